// The browser routes under a check (script versions, runs, run-now and the
// download of a run's artifact), the recording of the browser part of agent
// results, and the monthly browser-minutes pause of fleet browser checks.
// Refusals a client is expected to act on carry a machine-readable `reason`.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "authz/decision.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/integer.h"
#include "base/json.h"
#include "base/log.h"
#include "config/check.h"
#include "control/control.h"
#include "control/plans.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/reply.h"
#include "httpx/validation.h"
#include "server/agent_results_internal.h"
#include "server/auth_internal.h"
#include "server/browser_results_internal.h"
#include "server/browser_runs.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/store_replies.h"
#include "store/browser_runs.h"
#include "store/store.h"
#include "valid/record.h"

namespace vn::server {

// The run-now hook and the artifact relay throw these sentinels. The handlers tell them apart with
// e.Is, and the test pins their texts.
const base::Error ErrRunPending = base::Error::Sentinel("server: a run of this check is already pending");
const base::Error ErrRunnerOffline = base::Error::Sentinel("server: runner offline");
const base::Error ErrArtifactMissing = base::Error::Sentinel("server: artifact missing on runner");
const base::Error ErrRunnerTimeout = base::Error::Sentinel("server: runner did not answer in time");

namespace {

using base::JsonValue;

// Appended to every refusal about artifacts held on a runner box, so each of those refusals states
// where the files live.
constexpr std::string_view kRunnerSuffix =
    " (artifacts are kept only on the runner box's own disk, for 7 days, and are lost with the box)";
// How much of a relayed artifact is held at once on its way to the client.
constexpr std::size_t kArtifactChunk = 64 * 1024;

// Refusals that a client is expected to act on carry a machine-readable reason next to the
// human-readable error.
void writeReason(http::ResponseWriter& w, int status, std::string_view error, std::string_view reason) {
  httpx::WriteJSON(w, status, JsonValue::Object({{"error", JsonValue::String(error)},
                                                 {"reason", JsonValue::String(reason)}}));
}

void writeRunnerOffline(http::ResponseWriter& w) {
  writeReason(w, 503, fmt::format("the runner box that holds this run's artifacts cannot be reached{}", kRunnerSuffix),
              "runner_offline");
}

void writeSealedArtifacts(http::ResponseWriter& w) {
  writeReason(w, 403, "this check has sealed env, so its runs' artifacts need checks:write",
              "artifacts_need_checks_write");
}

// The same judgement as the checks routes make for showing a check whole.
bool writesChecks(const http::Request& r, const std::string& project) {
  // The permission object is built once, on first call.
  static const control::Permission kWrite("checks:write");
  const control::ProjectAccess access = httpx::ProjectAccessFromContext(r);
  // Unlimited access uses the caller's own permissions. Limited access grants permissions from the
  // tenant roles for this one project.
  if (!access.Limited) return httpx::PermsFromContext(r).Has(kWrite);
  return authz::GrantPerms(httpx::TenantRolesFromContext(r), access, {project}).first.Has(kWrite);
}

bool namesFleetRegion(const config::Check& c) {
  // True when any source is a reserved region. attachBrowserPause uses it so that checks only on
  // agent sources are never paused.
  return std::any_of(c.sources.begin(), c.sources.end(), [](const std::string& s) { return config::IsReservedRegion(s); });
}

// The check every browser route addresses, with its project and store;
// answered (400, 404, 500) and nullopt otherwise.
struct BrowserCheck {
  std::string project;
  // Points at the store that addressProject resolved for this request.
  store::Store* st = nullptr;
  store::CheckInfo check;
};

// The order of the answers is: project addressing (which answers itself on failure), then unknown
// check, then a check whose addon is not browsercheck. Both 404s answer before any route-specific
// parsing.
std::optional<BrowserCheck> browserCheck(http::ResponseWriter& w, const http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return std::nullopt;
  std::optional<store::CheckInfo> info = at->st->GetCheck(at->project, r.PathValue("name"));
  if (!info) {
    httpx::WriteError(w, 404, "unknown check");
    return std::nullopt;
  }
  if (info->addon != "browsercheck") {
    httpx::WriteError(w, 404, "not a browser check");
    return std::nullopt;
  }
  return BrowserCheck{at->project, at->st, std::move(*info)};
}

}  // namespace

void ServerInternal::handleListBrowserScriptVersions(http::ResponseWriter& w, http::Request& r) {
  std::optional<BrowserCheck> bc = browserCheck(w, r);
  if (!bc) return;
  std::vector<store::BrowserScriptVersion> versions;
  try {
    versions = bc->st->ListBrowserScriptVersions(bc->project, bc->check.name);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "list script versions", e);
  }
  httpx::WriteJSON(w, 200, JsonValue::Object({{"versions", valid::ToJSON(versions)}}));
}

void ServerInternal::handleGetBrowserScriptVersion(http::ResponseWriter& w, http::Request& r) {
  std::optional<BrowserCheck> bc = browserCheck(w, r);
  if (!bc) return;
  const std::string_view text = r.PathValue("version");
  // A value that does not parse becomes 0, so non-numbers, zero and negative numbers all get the
  // same 400.
  const std::int64_t version = base::ParseInteger<std::int64_t>(text).value_or(0);
  if (version <= 0) {
    return httpx::WriteInvalid(w, {valid::FieldError{"version", "numeric", "version must be a positive integer"}});
  }
  std::optional<store::BrowserScriptVersion> v;
  try {
    v = bc->st->GetBrowserScriptVersion(bc->project, bc->check.name, version);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "read script version", e);
  }
  if (!v) return httpx::WriteError(w, 404, "unknown script version");
  httpx::WriteJSON(w, 200, valid::ToJSON(*v));
}

void ServerInternal::handleListBrowserRuns(http::ResponseWriter& w, http::Request& r) {
  std::optional<BrowserCheck> bc = browserCheck(w, r);
  if (!bc) return;
  // The limit defaults to 20 and must lie from 1 to 100. bad_limit carries the field problem that
  // is answered.
  auto [limit, bad_limit] = httpx::QueryInt(r, "limit", 20, 1, 100);
  if (bad_limit) return httpx::WriteInvalid(w, {*bad_limit});
  std::vector<store::BrowserRun> runs;
  try {
    runs = bc->st->ListBrowserRuns(bc->project, bc->check.name, limit, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "list browser runs", e);
  }
  httpx::WriteJSON(w, 200, JsonValue::Object({{"runs", valid::ToJSON(runs)}}));
}

void ServerInternal::handleRunBrowserCheck(http::ResponseWriter& w, http::Request& r) {
  std::optional<BrowserCheck> bc = browserCheck(w, r);
  if (!bc) return;
  std::string source = r.Query("source").value_or("");
  const std::vector<std::string>& sources = bc->check.sources;
  // An empty source is allowed here and replaced below with the first fleet source.
  if (!source.empty() && std::find(sources.begin(), sources.end(), source) == sources.end()) {
    return httpx::WriteInvalid(w, {valid::FieldError{"source", "oneof", "source must be one of the check's sources"}});
  }
  if (source.empty()) source = internal::firstFleetSource(sources);
  // This also catches an empty default, which happens when the check names no fleet region.
  if (!browserRunNow_ || !config::IsReservedRegion(source)) {
    return writeReason(w, 501,
                       "run now works only in Vigilnest's browser regions; checks on your own agents run on their "
                       "schedule",
                       "run_now_unsupported");
  }
  if (!config::IsEnabled(bc->check)) {
    return writeReason(w, 409, "the check is disabled; enable it to run it", "check_disabled");
  }
  const std::string tenant_id = httpx::TenantIDFromContext(r);
  std::optional<store::CheckPause> pause;
  try {
    // Storage is read only after the source and enabled checks pass, so a disabled check answers
    // 409 without it.
    pause = browserPause(tenant_id, *bc->st);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "browser pause", e);
  }
  if (pause) return writeReason(w, 409, pause->message, pause->reason);
  const base::TimePoint now = now_();
  RunNowTicket ticket;
  try {
    ticket = browserRunNow_(RunNowRequest{tenant_id, bc->st, bc->project, bc->check.name, source, now});
  } catch (const base::Error& e) {
    if (e.Is(ErrRunPending)) {
      return writeReason(w, 429, "a run of this check is already waiting for its result", "run_pending");
    }
    if (e.Is(ErrRunnerOffline)) {
      return writeReason(w, 503, "no browser runner in " + source + " can take the run now; try again shortly",
                         "runner_offline");
    }
    return internal::refuseStorageFailure(w, "run browser check", e);
  }
  // Only a request that the hook accepted is audited.
  audit(tenant_id, httpx::AccountIDFromContext(r), "check.run", bc->project + "/" + bc->check.name);
  httpx::WriteJSON(w, 202, JsonValue::Object({{"requested_at", JsonValue::Int(base::UnixSeconds(now))},
                                              {"script_version", JsonValue::Int(ticket.ScriptVersion)},
                                              {"expires_at", JsonValue::Int(base::UnixSeconds(ticket.ExpiresAt))}}));
}

void ServerInternal::handleGetBrowserArtifact(http::ResponseWriter& w, http::Request& r) {
  std::optional<BrowserCheck> bc = browserCheck(w, r);
  if (!bc) return;
  // Before anything about the request is judged, so a caller without the
  // right learns nothing of which runs or kinds exist.
  const bool may_write = writesChecks(r, bc->project);
  // An existing env key seals the check at once. The run's own SealedEnv flag is checked again
  // after the lookup below.
  if (!bc->check.EnvKeys.empty() && !may_write) return writeSealedArtifacts(w);
  const std::string kind(r.PathValue("kind"));
  if (!internal::kBrowserArtifactTypes.contains(kind)) {
    return httpx::WriteInvalid(w, {valid::FieldError{"kind", "oneof", "kind must be one of screenshot video trace"}});
  }
  const std::string run_id(r.PathValue("run"));
  if (!internal::browserRunID(run_id)) return httpx::WriteError(w, 404, "unknown run");
  store::BrowserRunArtifactFind found;
  try {
    found = bc->st->BrowserRunArtifact(bc->project, bc->check.name, run_id, kind, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "read browser run", e);
  }
  // The env may have been cleared since: the run remembers it had one.
  if (found.Run.SealedEnv && !may_write) return writeSealedArtifacts(w);
  // Expiry is answered before the unknown-run and kept-kind checks.
  if (found.Expired) {
    return writeReason(
        w, 410,
        fmt::format("this run's artifacts were kept for 7 days on the runner box and have been deleted{}", kRunnerSuffix),
        "artifacts_expired");
  }
  if (found.Run.RunID.empty()) return httpx::WriteError(w, 404, "unknown run");
  if (!found.Artifact) return httpx::WriteError(w, 404, "this run kept no " + kind);
  // A run recorded from an agent has no server ID, so there is no box to relay from.
  if (!artifactRelay_ || found.Run.ServerID.empty()) return writeRunnerOffline(w);

  ArtifactStream stream;
  try {
    stream = artifactRelay_(r.Context(), found.Run.ServerID, run_id, kind);
  } catch (const base::Error& e) {
    if (e.Is(ErrArtifactMissing)) {
      return writeReason(w, 410, fmt::format("the runner box no longer has this file{}", kRunnerSuffix),
                         "artifact_missing");
    }
    if (e.Is(ErrRunnerTimeout)) {
      return writeReason(w, 504, fmt::format("the runner box did not send the file in time; try again{}", kRunnerSuffix),
                         "runner_timeout");
    }
    base::Log("artifact relay ({}/{} run {}): {}", bc->project, bc->check.name, run_id, e.what());
    return writeRunnerOffline(w);
  }
  // No header has been sent yet, so a JSON 502 can still be answered. Finish is told about the
  // mismatch so the stream can close.
  if (stream.Length != found.Artifact->Bytes) {
    if (stream.Finish) stream.Finish(base::Error("artifact length differs from the run's record"));
    return writeReason(
        w, 502, fmt::format("the runner box sent a file that does not match this run's record{}", kRunnerSuffix),
        "artifact_mismatch");
  }
  http::HeaderMap& h = w.Header();
  // The kind passed the contains check on this map above. The names lookup relies on
  // kBrowserArtifactNames holding the same keys.
  h.Set("Content-Type", internal::kBrowserArtifactTypes.at(kind));
  h.Set("Content-Length", std::to_string(stream.Length));
  h.Set("Content-Disposition",
        fmt::format("attachment; filename=\"{}-{}\"", run_id, internal::kBrowserArtifactNames.at(kind)));
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Cache-Control", "private, no-store");
  // After the status is sent, a failure can only cut the answer short through Abort, not change
  // the status.
  w.WriteHeader(200);
  // Exactly the recorded number of bytes, a chunk at a time: the file is
  // never held whole. A short or failing body cuts the answer, so the
  // client sees no complete file.
  std::optional<base::Error> copy_err;
  std::array<char, kArtifactChunk> buf;
  std::int64_t left = stream.Length;
  try {
    while (left > 0) {
      // Asks for the lesser of what is left and one chunk. A 5-byte file is read in a single call
      // with a request for 5 bytes.
      const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size()));
      const std::size_t got = stream.Body(std::span<char>(buf.data(), want));
      // A body that returns 0 before the recorded length has been reached counts as ending early.
      if (got == 0) {
        copy_err = base::Error("artifact body ended early");
        break;
      }
      w.Write(std::string_view(buf.data(), got));
      left -= static_cast<std::int64_t>(got);
    }
  } catch (const base::Error& e) {
    copy_err = e;
  }
  // Finish learns the outcome either way; nullopt means every byte was sent.
  if (stream.Finish) stream.Finish(copy_err);
  if (copy_err) w.Abort();
}

void ServerInternal::recordBrowserRun(store::Store& st, const httpx::AgentIdentity& agent,
                                      const config::Check& check, const internal::AssignmentResult& res) {
  // Only browser checks are recorded or metered.
  if (check.addon != "browsercheck") return;
  const std::int64_t budget_ms = store::BrowserRunBudgetSeconds(check.timeout_seconds) * 1000;
  // A result counts as a fleet result only when it carries a runner server ID.
  const bool fleet = !res.server_id.empty();
  const std::int64_t now = base::UnixSeconds(now_());
  std::optional<internal::BrowserResult> part;
  (void)internal::BrowserProblems(res.browser, part);
  std::int64_t meter = 0;
  if (part) {
    store::BrowserRun run;
    run.RunID = part->run_id;
    run.Source = agent.Name;
    run.ServerID = res.server_id;
    run.ScriptVersion = part->script_version;
    run.Status = internal::resultStatus(res);
    run.DurationMS = part->duration_ms;
    run.Vitals = store::BrowserVitals{part->vitals.lcp_ms, part->vitals.cls, part->vitals.inp_ms};
    run.Trigger = res.manual ? "manual" : "schedule";
    for (const internal::BrowserResultStep& s : part->steps) run.Steps.push_back({s.name, s.status, s.ms, s.error});
    // Only a fleet runner keeps artifacts; an agent's claim of some has
    // nothing behind it to download.
    if (fleet) {
      for (const internal::BrowserResultArtifact& a : part->artifacts) run.Artifacts.push_back({a.kind, a.bytes, a.sha256});
    }
    bool inserted = false;
    try {
      inserted = st.RecordBrowserRun(agent.Project, check.name, now, run);
    } catch (const base::Error& e) {
      base::Log("record browser run ({}/{}): {}", agent.Project, check.name, e.what());
      return;
    }
    // Only a newly stored fleet run is metered, with the duration capped at the budget plus 30 s.
    // With a 60000 ms budget, a 120000 ms run meters 90000 and a 70000 ms run meters 70000.
    if (inserted && fleet) meter = std::min(part->duration_ms, budget_ms + 30000);
  } else if (fleet && std::find(res.tags.begin(), res.tags.end(), "browser:not_started") == res.tags.end()) {
    // A fleet run that reported no browser part still held its slot for
    // the whole budget.
    meter = budget_ms;
  }
  // Agent runs are never metered, and nothing is written when the meter comes to 0.
  if (!fleet || meter == 0) return;
  try {
    st.AddBrowserUsage(now, meter);
  } catch (const base::Error& e) {
    base::Log("meter browser run ({}/{}): {}", agent.Project, check.name, e.what());
  }
}

std::optional<store::CheckPause> ServerInternal::browserPause(const std::string& tenant_id, store::Store& st) {
  // A tenant that is not found is judged by its plan alone.
  std::optional<control::Tenant> tenant = control_.Tenant(tenant_id);
  if (tenant && tenant->SelfHosted()) return std::nullopt;
  const control::Plan& plan = control_.TenantPlan(tenant_id);
  if (plan.BrowserMinutesPerMonth <= 0) return std::nullopt;
  const base::TimePoint now = now_();
  const std::int64_t used = st.BrowserUsage(base::UnixSeconds(now));
  // Usage is in milliseconds, so a 100-minute plan pauses from 6000000 ms used, equality included.
  if (used < plan.BrowserMinutesPerMonth * 60000) return std::nullopt;
  const base::TimePoint reset = control::BrowserMinutesResetAt(now);
  // Carries the reason, a message naming the reset time in RFC 3339, and the reset time in Unix
  // seconds.
  return store::CheckPause{"browser_minutes_exhausted",
                           fmt::format("this plan's {} browser minutes for the month are used; browser checks on the "
                                       "fleet resume {}",
                                       plan.BrowserMinutesPerMonth, base::RFC3339(base::UnixSeconds(reset))),
                           base::UnixSeconds(reset)};
}

// The pause is judged at most once, and only when a fleet browser check is present. If there is no
// pause, the loop stops at once, since the result would hold for every check. Other checks are
// left untouched.
void ServerInternal::attachBrowserPause(const std::string& tenant_id, store::Store& st,
                                        std::vector<store::CheckInfo>& checks) {
  std::optional<store::CheckPause> pause;
  bool judged = false;
  for (store::CheckInfo& c : checks) {
    if (c.addon != "browsercheck" || !namesFleetRegion(c)) continue;
    if (!judged) {
      pause = browserPause(tenant_id, st);
      judged = true;
      if (!pause) return;
    }
    c.Paused = pause;
  }
}

}  // namespace vn::server
