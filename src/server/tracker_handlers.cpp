// The tracker and incident-issue API: the team's GitHub and GitLab
// trackers, issues opened on request, retries of failed issue jobs, and
// links to issues and requests added by address.
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/decode.h"
#include "httpx/reply.h"
#include "httpx/validation.h"
#include "server/auth_internal.h"
#include "server/incident_internal.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/store_replies.h"
#include "store/incidents.h"
#include "store/issue_trackers.h"
#include "store/store.h"
#include "tracker/client.h"
#include "valid/record.h"

namespace vn::server {
namespace {

using namespace std::chrono_literals;

// The body of both tracker create and update. The tags let an empty token through decoding:
// trackerFromRequest then requires one on creation and falls back to the stored token on update.
// Labels may number up to 10, each 1 to 50 characters, and the trigger is on_open or manual.
struct IssueTrackerRequest {
  std::string provider;
  std::string base_url;
  std::string repo;
  std::string token;
  // Optional, so an absent list and an empty one both decode. trackerFromRequest turns an absent
  // list into an empty one in the tracker it hands to the store.
  std::optional<std::vector<std::string>> labels;
  std::string trigger;
  std::string min_severity;
  // These two flags carry no rule and start false. public_repo_ok is read only by
  // trackerFromRequest, where it allows a public repository.
  bool close_on_resolve = false;
  bool public_repo_ok = false;

  // Built once, on first call, by C++ static-local initialisation. Every decode of this type
  // shares the same table.
  static const valid::Fields<IssueTrackerRequest>& Describe() {
    static const valid::Fields<IssueTrackerRequest> f{
        {&IssueTrackerRequest::provider, "provider", "required,oneof=github gitlab"},
        {&IssueTrackerRequest::base_url, "base_url", "omitempty,max=512"},
        {&IssueTrackerRequest::repo, "repo", "required,max=255"},
        {&IssueTrackerRequest::token, "token", "omitempty,min=8,max=512"},
        {&IssueTrackerRequest::labels, "labels", "omitempty,max=10,dive,min=1,max=50"},
        {&IssueTrackerRequest::trigger, "trigger", "required,oneof=on_open manual"},
        {&IssueTrackerRequest::min_severity, "min_severity", "omitempty,oneof=sev1 sev2 sev3"},
        {&IssueTrackerRequest::close_on_resolve, "close_on_resolve"},
        {&IssueTrackerRequest::public_repo_ok, "public_repo_ok"},
    };
    return f;
  }
};

// Only the tracker's ID is checked here. Whether that tracker exists is learned from
// EnqueueIssueCreate, whose ErrIssueTrackerNotFound is answered as a field error on tracker_id.
struct IncidentIssueRequest {
  std::string tracker_id;

  static const valid::Fields<IncidentIssueRequest>& Describe() {
    static const valid::Fields<IncidentIssueRequest> f{
        {&IncidentIssueRequest::tracker_id, "tracker_id", "required,max=64"},
    };
    return f;
  }
};

// Only the length is checked at decode. The address's shape is judged by tracker::ParseLink in
// handleAddIncidentLink.
struct IncidentLinkRequest {
  std::string url;

  static const valid::Fields<IncidentLinkRequest>& Describe() {
    static const valid::Fields<IncidentLinkRequest> f{
        {&IncidentLinkRequest::url, "url", "required,max=512"},
    };
    return f;
  }
};

// The effective API base of a tracker: its own, or the provider's public one.
std::string effectiveBase(const std::string& provider, const std::string& base_url) {
  // Any non-empty base wins, whatever the provider. An empty one maps to the provider's public
  // constant, so a tracker with an empty base_url and one naming that constant outright compare as
  // the same destination.
  if (!base_url.empty()) return base_url;
  return std::string(provider == "gitlab" ? tracker::kGitLabWeb : tracker::kGitHubAPI);
}

bool httpsBase(const std::string& base_url) {
  auto parsed = boost::urls::parse_uri(base_url);
  if (!parsed) return false;
  const std::string scheme = base::LowerASCII(parsed->scheme());
  return scheme == "https" && !parsed->encoded_host().empty() && !parsed->has_userinfo() && !parsed->has_query();
}

// The tracker a create or update body describes, checked in order and
// probed through `http`; nullopt once a refusal is answered. `stored` is the
// tracker being updated (with its token), null on creation.
std::optional<store::IssueTracker> trackerFromRequest(const tracker::Transport* http, http::ResponseWriter& w,
                                                      const http::Request& r, const IssueTrackerRequest& body,
                                                      const store::IssueTracker* stored) {
  // The order matters: normalise, check formats, settle the token, then probe the provider. The
  // probe, a network call, is made only for a body that passed every local check.
  store::IssueTracker t;
  t.Provider = body.provider;
  t.BaseURL = body.base_url;
  while (!t.BaseURL.empty() && t.BaseURL.back() == '/') t.BaseURL.pop_back();
  t.Repo = body.repo;
  while (!t.Repo.empty() && t.Repo.back() == '/') t.Repo.pop_back();
  while (!t.Repo.empty() && t.Repo.front() == '/') t.Repo.erase(0, 1);
  t.Labels = body.labels.value_or(std::vector<std::string>{});
  t.Trigger = body.trigger;
  t.MinSeverity = body.min_severity;
  t.CloseOnResolve = body.close_on_resolve;
  t.Token = body.token;
  // An empty base_url is not checked here; it stands for the provider's public base.
  if (!t.BaseURL.empty() && !httpsBase(t.BaseURL)) {
    httpx::WriteInvalid(w, {{"base_url", "format", "base_url is an https URL, e.g. https://gitlab.example.com"}});
    return std::nullopt;
  }
  // A GitHub repo must have exactly one slash, so "acme" and "acme/web/x" are refused. A GitLab
  // repo's slashes are not counted.
  if (t.Provider == "github" && std::count(t.Repo.begin(), t.Repo.end(), '/') != 1) {
    httpx::WriteInvalid(w, {{"repo", "format", "a GitHub repo is \"owner/name\""}});
    return std::nullopt;
  }
  // On update the stored ID is kept so that the save writes over the existing tracker. A token
  // given in the body always replaces the stored one.
  if (stored != nullptr) {
    t.ID = stored->ID;
    if (t.Token.empty()) {
      // The stored token goes only where it went before: a tracker pointed
      // at another provider or API base must be given its token again.
      const bool moved = t.Provider != stored->Provider ||
                         effectiveBase(t.Provider, t.BaseURL) != effectiveBase(stored->Provider, stored->BaseURL);
      if (moved) {
        httpx::WriteInvalid(w, {{"token", "required_on_redirect",
                                 "token must be re-supplied when the provider or the base_url changes; the stored "
                                 "value is sealed and is not sent to a new destination"}});
        return std::nullopt;
      }
      // Same provider and same effective base, so the stored token is reused unseen by the client.
      t.Token = stored->Token;
    }
  }
  // On creation an empty token always stops here. On update it is reached only when the stored
  // token was empty as well.
  if (t.Token.empty()) {
    httpx::WriteInvalid(w, {{"token", "required", "token is required"}});
    return std::nullopt;
  }
  // Without a transport the answer is 503. This comes after the field checks, so a malformed body
  // still gets its field errors.
  if (http == nullptr) {
    httpx::WriteError(w, 503, "issue trackers are not available on this server");
    return std::nullopt;
  }
  bool is_public = false;
  try {
    // The probe is bounded to 15s, with the deadline derived from the request's context.
    // Repository reports whether the repo is public, and any base::Error it throws becomes a field
    // error on token.
    const base::Context ctx = base::Context::WithTimeout(r.Context(), 15s);
    is_public = tracker::Client(*http, {t.Provider, t.BaseURL, t.Repo, t.Token}).Repository(ctx);
  } catch (const base::Error& e) {
    httpx::WriteInvalid(w, {{"token", "provider", "could not read the repository: " + tracker::issueErrorText(e)}});
    return std::nullopt;
  }
  // A public repository needs explicit consent in the body. The outcome is recorded as RepoPublic
  // on the tracker.
  if (is_public && !body.public_repo_ok) {
    httpx::WriteInvalid(w, {{"public_repo_ok", "public",
                             "the repository is public: confirm it with public_repo_ok, and its issues will carry "
                             "only a title and a link"}});
    return std::nullopt;
  }
  t.RepoPublic = is_public;
  return t;
}

}  // namespace

// Lists the trackers of the tenant store that earlier layers put in the request context. A storage
// error is answered by refuseStorageFailure.
void ServerInternal::handleListIssueTrackers(http::ResponseWriter& w, http::Request& r) {
  store::Store& st = *httpx::StoreFromContext(r);
  std::vector<store::IssueTracker> trackers;
  try {
    trackers = store::ListIssueTrackers(st);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "list issue trackers", e);
  }
  base::JsonValue list = base::JsonValue::Array();
  for (const store::IssueTracker& t : trackers) list.Push(valid::ToJSON(t));
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"issue_trackers", std::move(list)}}));
}

// DecodeJSON returns true once it has already answered. The secret is minted only after
// trackerFromRequest accepted and probed the body, so a refused body mints nothing.
void ServerInternal::handleCreateIssueTracker(http::ResponseWriter& w, http::Request& r) {
  IssueTrackerRequest body;
  if (httpx::DecodeJSON(w, r, body)) return;
  std::optional<store::IssueTracker> t = trackerFromRequest(issueHTTP_, w, r, body, nullptr);
  if (!t) return;
  t->CreatedBy = httpx::AccountIDFromContext(r);
  try {
    t->WebhookSecret = base::RandomHex(32);
  } catch (const base::Error& e) {
    base::Log("create issue tracker: mint a webhook secret: {}", e.what());
    return httpx::WriteError(w, 500, "could not mint a secret");
  }
  // Kept aside so the reply carries the minted secret whatever SaveIssueTracker returns. The
  // secret is added to this 201 reply explicitly.
  const std::string secret = t->WebhookSecret;
  store::Store& st = *httpx::StoreFromContext(r);
  store::IssueTracker saved;
  try {
    saved = store::SaveIssueTracker(st, *t, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    // A cap refusal from the store gets its own answer before the generic storage failure.
    if (writeCapRefusal(w, e)) return;
    return internal::refuseStorageFailure(w, "create issue tracker", e);
  }
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "issue_tracker.create", saved.ID);
  base::JsonValue out = valid::ToJSON(saved);
  out.Add("webhook_secret", base::JsonValue::String(secret));
  httpx::WriteJSON(w, 201, out);
}

// The tracker is read with its token, so that trackerFromRequest can reuse it. An unknown ID gets
// a 404 before any probe is made.
void ServerInternal::handleUpdateIssueTracker(http::ResponseWriter& w, http::Request& r) {
  IssueTrackerRequest body;
  if (httpx::DecodeJSON(w, r, body)) return;
  store::Store& st = *httpx::StoreFromContext(r);
  const std::string id(r.PathValue("id"));
  store::IssueTracker stored;
  try {
    stored = store::IssueTrackerWithToken(st, id);
  } catch (const base::Error& e) {
    if (e.Is(store::ErrIssueTrackerNotFound)) return httpx::WriteError(w, 404, "unknown issue tracker");
    return internal::refuseStorageFailure(w, "read issue tracker", e);
  }
  std::optional<store::IssueTracker> t = trackerFromRequest(issueHTTP_, w, r, body, &stored);
  if (!t) return;
  store::IssueTracker saved;
  try {
    saved = store::SaveIssueTracker(st, *t, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "update issue tracker", e);
  }
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "issue_tracker.update", saved.ID);
  httpx::WriteJSON(w, 200, saved);
}

// The audit detail is the ID from the path. Success is a bare 204.
void ServerInternal::handleDeleteIssueTracker(http::ResponseWriter& w, http::Request& r) {
  store::Store& st = *httpx::StoreFromContext(r);
  const std::string id(r.PathValue("id"));
  try {
    store::DeleteIssueTracker(st, id);
  } catch (const base::Error& e) {
    if (e.Is(store::ErrIssueTrackerNotFound)) return httpx::WriteError(w, 404, "unknown issue tracker");
    return internal::refuseStorageFailure(w, "delete issue tracker", e);
  }
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "issue_tracker.delete", id);
  w.WriteHeader(204);
}

// The triage check is best effort. If reading the state fails, the failure is logged and the
// request goes on to queueing, which reads again.
void ServerInternal::handleCreateIncidentIssue(http::ResponseWriter& w, http::Request& r) {
  IncidentIssueRequest body;
  if (httpx::DecodeJSON(w, r, body)) return;
  store::Store& st = *httpx::StoreFromContext(r);
  std::optional<store::IncidentRef> ref = internal::loadIncident(w, r, st);
  if (!ref) return;
  try {
    std::optional<store::IncidentListItem> inc = st.IncidentOf(ref->ID);
    // A suggested incident still in triage is answered with 409, and no job is queued.
    if (inc && inc->Fields.State == "triage") {
      return httpx::WriteError(w, 409, "accept the incident first: a suggested incident opens no issues");
    }
  } catch (const base::Error& e) {
    // The state only refines the answer; the queueing below reads again.
    base::Log("{}: read incident state: {}", internal::incidentDetail(r), e.what());
  }
  try {
    store::EnqueueIssueCreate(st, ref->ID, body.tracker_id, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    if (e.Is(store::ErrIssueTrackerNotFound)) {
      return httpx::WriteInvalid(w, {{"tracker_id", "exists", "unknown issue tracker"}});
    }
    return internal::refuseStorageFailure(w, "queue incident issue", e);
  }
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "incident.issue.create",
        internal::incidentDetail(r));
  httpx::WriteJSON(w, 202, base::JsonValue::Object({{"queued", base::JsonValue::Bool(true)}}));
}

// The reply carries how many jobs RetryIssueJobs reports, which may be 0. The retry is audited
// even then.
void ServerInternal::handleRetryIncidentIssues(http::ResponseWriter& w, http::Request& r) {
  store::Store& st = *httpx::StoreFromContext(r);
  std::optional<store::IncidentRef> ref = internal::loadIncident(w, r, st);
  if (!ref) return;
  std::int64_t n = 0;
  try {
    n = store::RetryIssueJobs(st, ref->ID, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "retry incident issues", e);
  }
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "incident.issue.retry",
        internal::incidentDetail(r));
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"retried", base::JsonValue::Int(n)}}));
}

void ServerInternal::handleAddIncidentLink(http::ResponseWriter& w, http::Request& r) {
  IncidentLinkRequest body;
  if (httpx::DecodeJSON(w, r, body)) return;
  // The address is judged before the incident, so a bad one is answered
  // the same for every incident number.
  std::optional<tracker::Link> parsed = tracker::ParseLink(body.url);
  if (!parsed) {
    return httpx::WriteInvalid(
        w, {{"url", "format", "url is a GitHub or GitLab issue, pull request or merge request URL"}});
  }
  store::Store& st = *httpx::StoreFromContext(r);
  std::optional<store::IncidentRef> ref = internal::loadIncident(w, r, st);
  if (!ref) return;
  // Only the stored copy is trimmed of surrounding whitespace; ParseLink was given the untrimmed
  // body.url. The unsigned char cast keeps isspace defined for bytes above 127.
  std::string_view url = body.url;
  while (!url.empty() && std::isspace(static_cast<unsigned char>(url.front()))) url.remove_prefix(1);
  while (!url.empty() && std::isspace(static_cast<unsigned char>(url.back()))) url.remove_suffix(1);
  store::IncidentLink link;
  link.Provider = parsed->Provider;
  link.Repo = parsed->Repo;
  link.Kind = parsed->Kind;
  link.Number = parsed->Number;
  link.URL = std::string(url);
  link.CreatedBy = httpx::AccountIDFromContext(r);
  // Links added here are marked as human. The 404 below covers both unknown link IDs and links a
  // tracker opened.
  link.ActorType = "human";
  try {
    link = store::AddIncidentLink(st, ref->ID, link, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "add incident link", e);
  }
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "incident.link.add",
        internal::incidentDetail(r));
  httpx::WriteJSON(w, 201, link);
}

void ServerInternal::handleRemoveIncidentLink(http::ResponseWriter& w, http::Request& r) {
  store::Store& st = *httpx::StoreFromContext(r);
  std::optional<store::IncidentRef> ref = internal::loadIncident(w, r, st);
  if (!ref) return;
  bool removed = false;
  try {
    removed = store::RemoveIncidentLink(st, ref->ID, r.PathValue("lid"));
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "remove incident link", e);
  }
  // A false result from the store, with no error, means nothing was removed, so nothing is
  // audited.
  if (!removed) return httpx::WriteError(w, 404, "unknown link, or one a tracker opened");
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "incident.link.remove",
        internal::incidentDetail(r));
  w.WriteHeader(204);
}

// Fills both arrays for an incident's reply, reading links and issue jobs independently. Either
// read failing is logged and leaves its array empty, so no base::Error from these reads reaches
// the caller.
void internal::incidentIssueState(store::Store& st, const std::string& incident_id, base::JsonValue& links,
                        base::JsonValue& jobs) {
  links = base::JsonValue::Array();
  jobs = base::JsonValue::Array();
  try {
    for (const store::IncidentLink& l : store::IncidentLinks(st, incident_id)) links.Push(valid::ToJSON(l));
  } catch (const base::Error& e) {
    base::Log("incident {} (tenant {}): read links: {}", incident_id, st.TenantID(), e.what());
    // Reset because the loop may have pushed some items before the read failed; the caller gets an
    // empty list, not a partial one.
    links = base::JsonValue::Array();
  }
  try {
    for (const store::IssueJob& j : store::IncidentIssueJobs(st, incident_id)) jobs.Push(valid::ToJSON(j));
  } catch (const base::Error& e) {
    base::Log("incident {} (tenant {}): read issue jobs: {}", incident_id, st.TenantID(), e.what());
    jobs = base::JsonValue::Array();
  }
}

}  // namespace vn::server
