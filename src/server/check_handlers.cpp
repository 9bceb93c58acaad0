// The check routes of a project: list, read, create, replace and delete its
// checks. Create and update run admission before the store write, and
// answer the stored check with advice: warnings, and credential-shaped
// literals found in `with`, which are stored all the same but never shown
// to callers who may not edit the check.
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "authz/decision.h"
#include "config/check_registry.h"
#include "config/check_validate.h"
#include "control/control.h"
#include "control/plans.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/decode.h"
#include "httpx/reply.h"
#include "httpx/validation.h"
#include "placement/check_admission.h"
#include "secrets/patterns.h"
#include "server/agent_floor_internal.h"
#include "server/auth_internal.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/store_replies.h"
#include "store/checks.h"
#include "store/quota_error.h"
#include "store/rules.h"
#include "store/store.h"
#include "valid/record.h"

namespace vn::server {
namespace {

using base::JsonValue;

// Used twice: as the message of the local-only pause and as a warning in create and update
// answers, so the two always read the same.
constexpr std::string_view kLocalOnlyMessage =
    "local-only: the nest no longer assigns this check; move it into the agent's YAML (enable_addons + a checks "
    "entry) on the box that runs it, then delete it here";
// Stands in for each flagged string in `with` when the caller may not edit checks; shownCheck
// takes its CheckInfo by value, so only the answer is changed, never the stored check.
constexpr std::string_view kRedacted = "[redacted]";

// An addon the registry does not know (FindAddon gives null) counts as not local-only, so it is
// never paused or warned about here.
bool localOnlyKind(std::string_view addon) {
  const config::AddonSpec* spec = config::FindAddon(addon);
  return spec != nullptr && spec->local_only;
}

// Built fresh on each call, with reason "local_only", the shared message and zero as its third
// field.
store::CheckPause localOnlyPause() { return store::CheckPause{"local_only", std::string(kLocalOnlyMessage), 0}; }

// The local-only pause; the browser pause (monthly minutes spent) follows
// it, from browser_run_handlers.cpp.
void attachPauses(std::vector<store::CheckInfo>& checks) {
  // Any pause already on the CheckInfo is cleared first, so the local-only pause reflects only the
  // current registry; attachCheckPauses adds the browser pause after this loop.
  for (store::CheckInfo& c : checks) {
    c.Paused.reset();
    if (localOnlyKind(c.addon)) c.Paused = localOnlyPause();
  }
}

// One credential-shaped literal found in `with`.
struct SecretWarning {
  // The dotted path built by walk, where list items appear as their index, e.g.
  // "with.steps.0.url".
  std::string field;  // "with.headers.Authorization"
  std::string kind;   // a pattern name, or "secret key name"

  // Maps both members to their JSON keys for valid::ToJSON when `secret_warnings` is written; the
  // static table is built once and shared by every call.
  static const valid::Fields<SecretWarning>& Describe() {
    static const valid::Fields<SecretWarning> fields{
        {&SecretWarning::field, "field"},
        {&SecretWarning::kind, "kind"},
    };
    return fields;
  }
};

// The walk over `with` behind both the warnings and the redaction: keys in
// byte order at every level, list items by index; `found` is told each
// flagged string with its path and kinds, and may replace it.
using FlagFn = std::function<void(const std::string& path, const std::vector<std::string>& kinds, JsonValue& value)>;

// `key` is the nearest enclosing object key, and array items inherit it, so a string in a list
// under a secret-looking key is still judged by that key's name.
void walk(JsonValue& v, const std::string& path, std::string_view key, const FlagFn& found) {
  switch (v.kind()) {
    case JsonValue::Kind::kObject: {
      // A repeated key: the last one is the value a decoder keeps.
      std::map<std::string, JsonValue*> members;
      // A std::map orders keys by bytes, so "X-Password" is visited before "z-bearer", because
      // uppercase sorts first; assignment overwrites, so a repeated key keeps only its last
      // value's pointer and only that value is walked.
      for (JsonValue::Member& m : v.MutableMembers()) members[std::string(m.Key())] = &m.Value();
      for (auto& [k, child] : members) walk(*child, path + "." + k, k, found);
      return;
    }
    case JsonValue::Kind::kArray: {
      std::span<JsonValue> items = v.MutableItems();
      // Only the path gains the index; `key` passes through unchanged.
      for (std::size_t i = 0; i < items.size(); ++i) walk(items[i], fmt::format("{}.{}", path, i), key, found);
      return;
    }
    case JsonValue::Kind::kString: {
      std::string_view text = v.Text();
      // A template is filled from the env at run time: not a literal.
      if (text.empty() || text.find("{{") != std::string_view::npos) return;
      std::vector<std::string> kinds;
      for (std::string_view name : secrets::Detect(text)) kinds.emplace_back(name);
      // The key-name check runs only when no pattern matched, so a string is reported either with
      // its pattern kinds or with "secret key name", never both.
      if (kinds.empty() && secrets::IsSecretKeyName(key)) kinds.emplace_back("secret key name");
      // The value is passed mutable so that redactSecrets can overwrite it in place;
      // checkSecretWarnings ignores it.
      if (!kinds.empty()) found(path, kinds, v);
      return;
    }
    // Numbers, booleans and null are never flagged.
    default:
      return;
  }
}

void walkWith(config::CheckParams& with, const FlagFn& found) {
  for (auto& [k, v] : with) walk(v, "with." + k, k, found);
}

// walkWith needs a mutable tree, so it walks a copy of `with`; one entry is added per kind, so a
// string that matches two patterns gives two entries with the same field.
std::vector<SecretWarning> checkSecretWarnings(const config::Check& check) {
  std::vector<SecretWarning> out;
  config::CheckParams with = check.with;
  walkWith(with, [&](const std::string& path, const std::vector<std::string>& kinds, JsonValue&) {
    for (const std::string& kind : kinds) out.push_back({path, kind});
  });
  return out;
}

// Mutates `check` in place; each flagged string becomes kRedacted, while strings that are not
// flagged and all non-strings stay as they are.
void redactSecrets(config::Check& check) {
  walkWith(check.with, [](const std::string&, const std::vector<std::string>&, JsonValue& value) {
    value = JsonValue::String(kRedacted);
  });
}

// The order is fixed: the single-vantage warning, then local-only, then the agent-version floor
// warnings.
std::vector<std::string> checkWarnings(store::Store& st, std::string_view project, const config::Check& check) {
  std::vector<std::string> out;
  if (std::string w = config::SingleVantageWarning(check); !w.empty()) out.push_back(std::move(w));
  if (localOnlyKind(check.addon)) out.emplace_back(kLocalOnlyMessage);
  for (std::string& w : internal::agentFloorWarnings(st, project, check)) out.push_back(std::move(w));
  return out;
}

// The arguments are taken by value so sorting never touches the callers' lists; order and repeats
// are ignored, so ["s","t"] equals ["t","s","t"].
bool sameSourceSet(std::vector<std::string> a, std::vector<std::string> b) {
  for (auto* v : {&a, &b}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  return a == b;
}

// A missing prior is not treated as repointing, because the store reports a missing check later as
// 404; a change to the interval alone is not repointing either. A `with` that fails to encode
// counts as repointing, so a closed plan refuses it.
bool checkRepoints(const config::Check* prior, const config::Check& next) {
  if (prior == nullptr) return false;
  if (prior->addon != next.addon || !sameSourceSet(prior->sources, next.sources)) return true;
  try {
    return base::EncodeJSON(valid::ToJSON(prior->with), base::JsonForm::kStored) !=
           base::EncodeJSON(valid::ToJSON(next.with), base::JsonForm::kStored);
  } catch (const base::Error&) {
    return true;
  }
}

// Whether the caller may edit the project's checks, and so read their
// literals as stored.
bool writesChecks(const http::Request& r, const std::string& project) {
  // Unlimited access uses the caller's own permissions; limited access computes the grants from
  // tenant roles for this one project only.
  static const control::Permission kWrite("checks:write");
  const control::ProjectAccess access = httpx::ProjectAccessFromContext(r);
  if (!access.Limited) return httpx::PermsFromContext(r).Has(kWrite);
  return authz::GrantPerms(httpx::TenantRolesFromContext(r), access, {project}).first.Has(kWrite);
}

// `info` is a copy, so redaction affects only the JSON built from it.
JsonValue shownCheck(store::CheckInfo info, bool full) {
  if (!full) redactSecrets(info);
  return store::CheckInfoJSON(info);
}

// The answer of a create or update: the check as stored, then the advice.
JsonValue checkResponse(store::Store& st, const std::string& project, const config::Check& admitted,
                        const std::string& detached, bool with_pause) {
  store::CheckInfo info;
  // The stored row is read back so that store-filled defaults appear, such as timeout_seconds 10
  // in the tests. If the row is gone, a default CheckInfo is answered. The advice is computed from
  // `admitted`, not from the stored row.
  if (std::optional<store::CheckInfo> stored = st.GetCheck(project, admitted.name)) info = std::move(*stored);
  // Create passes false and update passes true, so only an update's answer carries the local-only
  // pause.
  if (with_pause && localOnlyKind(info.addon)) info.Paused = localOnlyPause();
  JsonValue out = store::CheckInfoJSON(info);
  if (!detached.empty()) out.Add("detached_rule", JsonValue::String(detached));
  if (std::vector<std::string> w = checkWarnings(st, project, admitted); !w.empty()) out.Add("warnings", valid::ToJSON(w));
  if (std::vector<SecretWarning> s = checkSecretWarnings(admitted); !s.empty()) {
    out.Add("secret_warnings", valid::ToJSON(s));
  }
  return out;
}

}  // namespace

// Local-only first, then the browser pause, which runs on checks that already carry the local-only
// pause.
void ServerInternal::attachCheckPauses(const std::string& tenant_id, store::Store& st,
                                       std::vector<store::CheckInfo>& checks) {
  attachPauses(checks);
  attachBrowserPause(tenant_id, st, checks);
}

// Tried in order: duplicate name 409, reference problems, plan cap refusal, quota 429, then the
// generic storage reply.
void ServerInternal::writeCheckErr(http::ResponseWriter& w, const base::Error& err) {
  if (err.Is(store::ErrCheckExists)) return httpx::WriteError(w, 409, "a check with that name already exists");
  if (const auto* ref = err.As<store::RefError>()) return httpx::WriteProblems(w, ref->Problems());
  if (writeCapRefusal(w, err)) return;
  if (err.Is(store::ErrQuotaExceeded)) return httpx::WriteError(w, 429, "check quota exceeded");
  writeStorageErr(w, err);
}

// `check` is mutable, and what is stored afterwards is the admitted form; in the tests, admission
// picks the source of a single-placement check and clears the client's placement_note. Field
// errors come before problems. A refusal with any placement rule answers 422, and any other field
// error 400; for example, local_only gives 400 and single_placement gives 422.
bool ServerInternal::admitCheck(http::ResponseWriter& w, const http::Request& r, store::Store& st,
                                const std::string& project, config::Check& check, const config::Check* prior) {
  placement::CheckRefusal no =
      placement::checkAdmitted(r.Context(), st, resolveTarget_, base::UnixSeconds(now_()), project, check, prior);
  if (!no.fields.empty()) {
    const bool placement = std::any_of(no.fields.begin(), no.fields.end(), [](const valid::FieldError& f) {
      return f.rule == "single_placement" || f.rule == "agent_only";
    });
    httpx::WriteInvalidStatus(w, placement ? 422 : 400, no.fields);
    return false;
  }
  if (!no.problems.empty()) {
    httpx::WriteProblems(w, no.problems);
    return false;
  }
  return true;
}

void ServerInternal::handleListChecks(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  std::vector<store::CheckInfo> checks;
  try {
    checks = at->st->ListChecks(at->project);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "list checks", e);
  }
  try {
    // Pauses are attached before `full` is computed, and a failure here refuses the whole list.
    attachCheckPauses(httpx::TenantIDFromContext(r), *at->st, checks);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "browser pause", e);
  }
  // Computed once, and it applies to every check in the list.
  const bool full = writesChecks(r, at->project);
  JsonValue list = JsonValue::Array();
  list.Reserve(checks.size());
  for (store::CheckInfo& c : checks) list.Push(shownCheck(std::move(c), full));
  httpx::WriteJSON(w, 200, JsonValue::Object({{"checks", std::move(list)}}));
}

void ServerInternal::handleGetCheck(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  std::optional<store::CheckInfo> info = at->st->GetCheck(at->project, r.PathValue("name"));
  if (!info) return httpx::WriteError(w, 404, "unknown check");
  // Wrapped in a vector because attachCheckPauses works on lists.
  std::vector<store::CheckInfo> one{std::move(*info)};
  try {
    attachCheckPauses(httpx::TenantIDFromContext(r), *at->st, one);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "browser pause", e);
  }
  httpx::WriteJSON(w, 200, shownCheck(std::move(one[0]), writesChecks(r, at->project)));
}

void ServerInternal::handleCreateCheck(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  const std::string tenant_id = httpx::TenantIDFromContext(r);
  // A closed plan is answered before the body is read at all.
  if (std::optional<control::QuotaError> closed =
          control_.TenantPlan(tenant_id).Closed.CheckWrite(/*creating=*/true, /*repointing=*/false)) {
    writeCapRefusal(w, *closed);
    return;
  }
  config::Check check;
  // DecodeJSONOnly returns true when it has already written the error reply.
  if (httpx::DecodeJSONOnly(w, r, check)) return;
  if (!admitCheck(w, r, *at->st, at->project, check, nullptr)) return;
  try {
    // A duplicate name or a quota refusal surfaces here as an error, which writeCheckErr maps to a
    // status.
    at->st->CreateCheckWith(at->project, {}, base::UnixSeconds(now_()), check);
  } catch (const base::Error& e) {
    return writeCheckErr(w, e);
  }
  audit(tenant_id, httpx::AccountIDFromContext(r), "check.create", at->project + "/" + check.name);
  httpx::WriteJSON(w, 201, checkResponse(*at->st, at->project, check, "", /*with_pause=*/false));
}

void ServerInternal::handleUpdateCheck(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  const std::string tenant_id = httpx::TenantIDFromContext(r);
  const std::string name(r.PathValue("name"));
  config::Check check;
  if (httpx::DecodeJSONOnly(w, r, check)) return;
  // An empty body name is allowed and takes the path name; this test runs before any lookup, so a
  // mismatched name answers 400 even for an unknown path.
  if (!check.name.empty() && check.name != name) {
    return httpx::WriteError(w, 400, "a check's name is immutable; delete and recreate to rename");
  }
  check.name = name;
  // Read before the plan test, because repointing is judged against it; when it is missing, the
  // update still runs and its Found=false answers 404.
  std::optional<store::CheckInfo> prior = at->st->GetCheck(at->project, name);
  // The conversion from CheckInfo* to config::Check* is implicit, so CheckInfo derives from
  // config::Check.
  const config::Check* prior_check = prior ? &*prior : nullptr;
  if (std::optional<control::QuotaError> closed = control_.TenantPlan(tenant_id).Closed.CheckWrite(
          /*creating=*/false, checkRepoints(prior_check, check))) {
    writeCapRefusal(w, *closed);
    return;
  }
  if (!admitCheck(w, r, *at->st, at->project, check, prior_check)) return;
  store::CheckChange change;
  try {
    change = at->st->UpdateCheckWith(at->project, {}, base::UnixSeconds(now_()), check);
  } catch (const base::Error& e) {
    return writeCheckErr(w, e);
  }
  // A check deleted between the read and the write also lands here.
  if (!change.Found) return httpx::WriteError(w, 404, "unknown check");
  audit(tenant_id, httpx::AccountIDFromContext(r), "check.update", at->project + "/" + name);
  // DetachedRule is set when the update drops alert_if, and the rule itself is kept.
  httpx::WriteJSON(w, 200, checkResponse(*at->st, at->project, check, change.DetachedRule, /*with_pause=*/true));
}

void ServerInternal::handleDeleteCheck(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  const std::string name(r.PathValue("name"));
  store::CheckChange change;
  try {
    // Delete runs neither the plan test nor admission, and its errors go to writeStorageErr
    // instead of writeCheckErr.
    change = at->st->DeleteCheck(at->project, name, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    return writeStorageErr(w, e);
  }
  if (!change.Found) return httpx::WriteError(w, 404, "unknown check");
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "check.delete", at->project + "/" + name);
  JsonValue out = JsonValue::Object({{"deleted", JsonValue::Bool(true)}});
  // Names the alert rule that outlived the check.
  if (!change.DetachedRule.empty()) out.Add("detached_rule", JsonValue::String(change.DetachedRule));
  httpx::WriteJSON(w, 200, out);
}

}  // namespace vn::server
