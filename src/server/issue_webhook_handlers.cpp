// Inbound tracker webhooks: a GitHub or GitLab delivery, signed with the
// tracker's secret, that closes or reopens an issue or merges a request
// becomes timeline events on the incidents linked to it; and the rotation
// of a tracker's webhook secret.
#include <set>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "control/control.h"
#include "control/manager.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/reply.h"
#include "server/auth_internal.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/store_replies.h"
#include "store/issue_trackers.h"
#include "store/store.h"
#include "tracker/client.h"
#include "tracker/webhook.h"

namespace vn::server {
namespace {

// 5 MiB (5 × 1024 × 1024). Checked on the body before any lookup, and answered 413 without
// charging the failure limit.
constexpr std::size_t kMaxDeliveryBytes = 5242880;
// Longer delivery ids are cut to this length rather than refused.
constexpr std::size_t kMaxDeliveryIDBytes = 128;

// Spends one GitHub-style verification when there is no real secret, so a
// refusal takes the same work whatever was missing. Never accepted.
constexpr std::string_view issueWebhookDummySecret =
    "vigilnest-filler-secret-never-stored-never-accepted-0123456789ab";
// Fixes the filler's length at compile time.
static_assert(issueWebhookDummySecret.size() == 64);

// An absent header and an empty one both come back as "", and every caller treats them the same.
std::string header(const http::Request& r, std::string_view name) {
  std::optional<std::string_view> v = r.Header().Get(name);
  return v ? std::string(*v) : std::string();
}

// The verification's result is deliberately dropped.
void spendFillerVerification(const http::Request& r) {
  const bool ok =
      tracker::VerifyGitHub(issueWebhookDummySecret, r.Body(), header(r, "X-Hub-Signature-256"));
  (void)ok;  // the outcome is never used
}

// Trackers whose provider is "gitlab" compare the X-Gitlab-Token header. Every other provider is
// checked as GitHub, against the body and X-Hub-Signature-256. In both cases the event header must
// also be present, and a valid secret without it is still refused and charged.
bool issueWebhookVerify(const store::IssueTracker& t, const http::Request& r) {
  if (t.Provider == "gitlab") {
    const bool token_ok = tracker::VerifyGitLab(t.WebhookSecret, header(r, "X-Gitlab-Token"));
    return token_ok && !header(r, "X-Gitlab-Event").empty();
  }
  const bool sig_ok = tracker::VerifyGitHub(t.WebhookSecret, r.Body(), header(r, "X-Hub-Signature-256"));
  return sig_ok && !header(r, "X-GitHub-Event").empty();
}

// GitLab prefers Idempotency-Key and falls back to X-Gitlab-Event-UUID; GitHub uses
// X-GitHub-Delivery. An empty result makes the caller key the delivery on the body's digest.
std::string issueWebhookDeliveryID(const store::IssueTracker& t, const http::Request& r) {
  std::string id;
  if (t.Provider == "gitlab") {
    id = header(r, "Idempotency-Key");
    if (id.empty()) id = header(r, "X-Gitlab-Event-UUID");
  } else {
    id = header(r, "X-GitHub-Delivery");
  }
  if (id.size() > kMaxDeliveryIDBytes) id.resize(kMaxDeliveryIDBytes);
  return id;
}

// Compares the tracker's repo with each repo the delivery names, ignoring ASCII case. A tracker
// with no repo never matches, so its deliveries all answer zero events.
bool trackerRepo(const store::IssueTracker& t, const tracker::Webhook& hook) {
  const std::string want = base::LowerASCII(t.Repo);
  if (want.empty()) return false;
  for (const std::string& name : hook.Repos) {
    if (!name.empty() && base::LowerASCII(name) == want) return true;
  }
  return false;
}

bool jsonMediaType(std::string_view content_type) {
  // Keeps only the media type before any parameters, then trims spaces and tabs and lowercases it.
  // So "Application/JSON; charset=utf-8" matches.
  std::string_view media = content_type.substr(0, content_type.find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  return base::LowerASCII(media) == "application/json";
}

// Always 200 with ok true, so the provider does not retry. "duplicate" is added only for a
// delivery already claimed.
void writeResult(http::ResponseWriter& w, std::int64_t events, bool duplicate) {
  base::JsonValue out = base::JsonValue::Object(
      {{"ok", base::JsonValue::Bool(true)}, {"events", base::JsonValue::Int(events)}});
  if (duplicate) out.Add("duplicate", base::JsonValue::Bool(true));
  httpx::WriteJSON(w, 200, out);
}

// Trailing slashes are stripped first. GitLab with no base uses kGitLabWeb. GitHub with no base,
// or the public API base, uses kGitHubWeb. A base ending in "/api/v3" loses those seven
// characters; any other base is kept as is.
std::string trackerWebBase(const store::IssueTracker& t) {
  std::string base = t.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (t.Provider == "gitlab") return base.empty() ? std::string(tracker::kGitLabWeb) : base;
  if (base.empty() || base == tracker::kGitHubAPI) return std::string(tracker::kGitHubWeb);
  if (base.size() >= 7 && base.ends_with("/api/v3")) return base.substr(0, base.size() - 7);
  return base;
}

// Writes the delivery's events one by one; answers how many were written.
// Throws the first write error (the events before it stay).
std::int64_t recordIssueWebhook(store::Store& st, const store::IssueTracker& t, const tracker::Webhook& hook,
                                std::int64_t now, std::int64_t& written) {
  // Searches under the tracker's repo and every repo the delivery names, so a link stored under
  // either name is found.
  std::vector<std::string> names{t.Repo};
  names.insert(names.end(), hook.Repos.begin(), hook.Repos.end());
  // written is bumped only after each write succeeds. When a write throws, the caller's counter
  // holds the events already stored.
  auto event = [&](const std::string& incident, std::string_view kind, base::JsonValue data) {
    st.RecordIncidentEvent(incident, kind, "", "system", now, &data);
    ++written;
  };
  auto data = [&](const std::string& repo, std::int64_t number, const std::string& url) {
    base::JsonValue d = base::JsonValue::Map();
    d.Add("repo", base::JsonValue::String(repo));
    d.Add("number", base::JsonValue::Int(number));
    d.Add("url", base::JsonValue::String(url));
    d.Add("provider", base::JsonValue::String(t.Provider));
    return d;
  };
  // Each incident linked to the issue gets an event whose kind is the hook's kind; state_reason is
  // added only when the delivery gave one.
  if (hook.Kind == "issue_closed" || hook.Kind == "issue_reopened") {
    for (const store::LinkedIncident& l : store::IncidentsLinkedTo(st, t.Provider, names, "issue", hook.Number)) {
      base::JsonValue d = data(l.Repo, hook.Number, l.URL);
      if (!hook.StateReason.empty()) d.Add("state_reason", base::JsonValue::String(hook.StateReason));
      event(l.IncidentID, hook.Kind, std::move(d));
    }
  } else if (hook.Kind == "pull_merged") {
    // done holds incidents already given a pull_merged event, so an incident gets at most one per
    // delivery.
    std::set<std::string> done;
    for (const store::LinkedIncident& l : store::IncidentsLinkedTo(st, t.Provider, names, "pull", hook.Number)) {
      event(l.IncidentID, "pull_merged", data(l.Repo, hook.Number, l.URL));
      done.insert(l.IncidentID);
    }
    // The merged request's web URL. For number 7 it ends in "/-/merge_requests/7" on GitLab and
    // "/pull/7" on GitHub.
    const std::string request_url =
        trackerWebBase(t) + "/" + hook.Path + (t.Provider == "gitlab" ? "/-/merge_requests/" : "/pull/") +
        std::to_string(hook.Number);
    for (std::int64_t ref : hook.Refs) {
      for (const store::LinkedIncident& l : store::IncidentsLinkedTo(st, t.Provider, names, "issue", ref)) {
        // Skips an incident already recorded, whether it was linked to the pull or to an earlier
        // referenced issue.
        if (!done.insert(l.IncidentID).second) continue;
        // Data points at the merged request, with the referenced issue added as issue_number.
        base::JsonValue d = data(l.Repo, hook.Number, request_url);
        d.Add("issue_number", base::JsonValue::Int(ref));
        event(l.IncidentID, "pull_merged", std::move(d));
      }
    }
  }
  return written;
}

}  // namespace

// The order matters. Size cap, tenant, tracker and signature come first. The content type, parsing
// and repo filter follow, and only then the delivery is claimed and events written, so nothing
// unsigned is parsed or stored.
void ServerInternal::handleIssueWebhook(http::ResponseWriter& w, http::Request& r) {
  if (r.Body().size() > kMaxDeliveryBytes) return httpx::WriteError(w, 413, "delivery too large");
  const std::string tenant_id(r.PathValue("tenant"));
  const std::string tracker_id(r.PathValue("tracker"));
  // Only failures are charged, each to its own tracker and client: a
  // correctly signed delivery is verified and taken whatever others sent,
  // so a stranger's bad signatures (or a neighbour behind the same proxy)
  // never cost a tracker its real deliveries, which providers do not send
  // again by themselves.
  auto refuse = [&] {
    // Keyed by tenant, tracker and resolved client address, so failures against one tracker never
    // throttle another. Once the limit is spent, the answer is throttled instead of 401.
    const std::string key = tenant_id + "|" + tracker_id + "|" + clientIP_.Resolve(r).String();
    const ratelimit::Taken token = limits_.issueWebhookFailLimit.Take(key);
    if (!token.ok) return writeThrottled(w, token.retry);
    httpx::WriteError(w, 401, "invalid signature");
  };
  std::optional<control::Tenant> tenant;
  try {
    tenant = control_.Tenant(tenant_id);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "issue webhook: read tenant", e);
  }
  // An unknown or self-hosted tenant is refused exactly like a bad signature, after the same
  // verification work.
  if (!tenant || tenant->SelfHosted()) {
    spendFillerVerification(r);
    return refuse();
  }
  control::Lease lease;
  try {
    // The lease supplies the tenant's store and is held until the handler returns.
    lease = manager_.Acquire(tenant_id);
  } catch (const base::Error& e) {
    return writeAcquireErr(w, e);
  }
  store::Store& st = lease.Store();
  store::IssueTracker t;
  try {
    t = store::IssueTrackerWithToken(st, tracker_id);
  } catch (const base::Error& e) {
    // Read errors other than not-found are logged. Either way t keeps an empty secret, so the
    // request is refused as unsigned.
    if (!e.Is(store::ErrIssueTrackerNotFound)) {
      base::Log("issue webhook (tenant {}): read tracker {}: {}", tenant_id, tracker_id, e.what());
    }
  }
  if (t.WebhookSecret.empty()) {
    spendFillerVerification(r);
    return refuse();
  }
  if (!issueWebhookVerify(t, r)) return refuse();
  // Checked only after the signature, so only a signed delivery learns the content type is wrong.
  if (!jsonMediaType(header(r, "Content-Type"))) {
    return httpx::WriteError(w, 400, "set the webhook's content type to application/json");
  }
  tracker::Webhook hook;
  try {
    hook = t.Provider == "gitlab" ? tracker::ParseGitLab(header(r, "X-Gitlab-Event"), r.Body())
                                  : tracker::ParseGitHub(header(r, "X-GitHub-Event"), r.Body());
  } catch (const base::Error&) {
    return httpx::WriteError(w, 400, "the delivery is not JSON");
  }
  // A ping, an unknown kind or another repo answers zero events without claiming the delivery.
  if (hook.Kind.empty() || hook.Kind == "ping" || !trackerRepo(t, hook)) return writeResult(w, 0, false);
  const std::string digest = base::Sha256Hex(r.Body());
  std::string delivery = issueWebhookDeliveryID(t, r);
  // With no id header, identical bodies share one key and count as one delivery.
  if (delivery.empty()) delivery = "body:" + digest;
  const std::int64_t now = base::UnixSeconds(now_());
  try {
    // A delivery already claimed answers duplicate with zero events and writes nothing.
    if (!store::ClaimIssueWebhookDelivery(st, t.ID, delivery, digest, now)) return writeResult(w, 0, true);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "issue webhook: claim delivery", e);
  }
  std::int64_t written = 0;
  try {
    recordIssueWebhook(st, t, hook, now, written);
  } catch (const base::Error& e) {
    // Withdrawn, so the provider's next attempt is processed again.
    try {
      // A failed release is only logged; the answer is still the storage failure below.
      store::ReleaseIssueWebhookDelivery(st, t.ID, delivery);
    } catch (const base::Error& re) {
      base::Log("issue webhook (tenant {}): release delivery {}: {}", tenant_id, delivery, re.what());
    }
    return internal::refuseStorageFailure(w, "issue webhook: record delivery", e);
  }
  writeResult(w, written, false);
}

void ServerInternal::handleRotateIssueWebhookSecret(http::ResponseWriter& w, http::Request& r) {
  store::Store& st = *httpx::StoreFromContext(r);
  const std::string id(r.PathValue("id"));
  std::string secret;
  try {
    // The secret is minted before the store is touched, so a minting failure changes nothing.
    secret = base::RandomHex(32);
  } catch (const base::Error& e) {
    base::Log("rotate issue webhook secret: {}", e.what());
    return httpx::WriteError(w, 500, "could not mint a secret");
  }
  try {
    store::SetIssueWebhookSecret(st, id, secret, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    if (e.Is(store::ErrIssueTrackerNotFound)) return httpx::WriteError(w, 404, "unknown issue tracker");
    return internal::refuseStorageFailure(w, "rotate issue webhook secret", e);
  }
  // The tenant and account come from the request context, not from the path.
  const std::string tenant_id = httpx::TenantIDFromContext(r);
  audit(tenant_id, httpx::AccountIDFromContext(r), "issue_tracker.webhook_secret.rotate", id);
  // The answer carries the new secret and the inbound path built from the tenant and tracker ids.
  httpx::WriteJSON(w, 200,
                   base::JsonValue::Object({{"webhook_secret", base::JsonValue::String(secret)},
                                            {"webhook_path", base::JsonValue::String("/v1/issue-webhooks/" +
                                                                                     tenant_id + "/" + id)}}));
}

}  // namespace vn::server
