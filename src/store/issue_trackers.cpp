// Issue trackers and the links of incidents to issues and requests, and the
// record of accepted inbound webhook deliveries.
#include "store/issue_trackers.h"

#include <set>
#include <utility>

#include "base/ascii.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/random.h"
#include "dialect/database.h"
#include "dialect/placeholders.h"
#include "store/object_cap.h"
#include "store/quota_error.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {

// Keeps a tenant's issue trackers, the links from incidents to issues and requests, and the record
// of accepted inbound webhook deliveries, each operation a few SQL statements on the store's
// database. Trackers are read through scanTracker, which opens the sealed token and webhook secret
// only when asked; SaveIssueTracker seals them on the way in and re-reads the stored row, so its
// answer shows the persisted state. Links carry an empty tracker id when a member added them,
// which decides both their timeline event and whether they may be removed. Delivery claims rely on
// the table's unique keys, with a purge of old records before each claim.
const base::Error ErrIssueTrackerNotFound = base::Error::Sentinel("store: unknown issue tracker");

// Field names feed valid's JSON; "-" keeps Token and WebhookSecret out of it, and WebhookSecretSet
// tells a reader whether a secret is stored without showing it.
const valid::Fields<IssueTracker>& IssueTracker::Describe() {
  static const valid::Fields<IssueTracker> f{
      {&IssueTracker::ID, "id"},
      {&IssueTracker::Provider, "provider"},
      {&IssueTracker::BaseURL, "base_url,omitempty"},
      {&IssueTracker::Repo, "repo"},
      {&IssueTracker::Token, "-"},
      {&IssueTracker::Labels, "labels"},
      {&IssueTracker::Trigger, "trigger"},
      {&IssueTracker::MinSeverity, "min_severity,omitempty"},
      {&IssueTracker::CloseOnResolve, "close_on_resolve"},
      {&IssueTracker::RepoPublic, "repo_public"},
      {&IssueTracker::CreatedBy, "created_by,omitempty"},
      {&IssueTracker::CreatedAt, "created_at"},
      {&IssueTracker::UpdatedAt, "updated_at"},
      {&IssueTracker::LastError, "last_error,omitempty"},
      {&IssueTracker::WebhookSecret, "-"},
      {&IssueTracker::WebhookSecretSet, "webhook_secret_set"},
      {&IssueTracker::WebhookPath, "webhook_path"},
  };
  return f;
}

const valid::Fields<IncidentLink>& IncidentLink::Describe() {
  static const valid::Fields<IncidentLink> f{
      {&IncidentLink::ID, "id"},
      {&IncidentLink::TrackerID, "tracker_id,omitempty"},
      {&IncidentLink::Provider, "provider"},
      {&IncidentLink::Repo, "repo"},
      {&IncidentLink::Kind, "kind"},
      {&IncidentLink::Number, "number"},
      {&IncidentLink::URL, "url"},
      {&IncidentLink::CreatedBy, "created_by,omitempty"},
      {&IncidentLink::ActorType, "actor_type"},
      {&IncidentLink::CreatedAt, "created_at"},
  };
  return f;
}

// IncidentID, NextAttemptAt and Claim are marked "-", so only the job's tracker, action, status,
// attempts and error reach JSON.
const valid::Fields<IssueJob>& IssueJob::Describe() {
  static const valid::Fields<IssueJob> f{
      {&IssueJob::ID, "id"},
      {&IssueJob::IncidentID, "-"},
      {&IssueJob::TrackerID, "tracker_id"},
      {&IssueJob::Action, "action"},
      {&IssueJob::Status, "status"},
      {&IssueJob::Attempts, "attempts"},
      {&IssueJob::LastError, "last_error,omitempty"},
      {&IssueJob::NextAttemptAt, "-"},
      {&IssueJob::Claim, "-"},
  };
  return f;
}

// Higher means more severe; empty or unknown severities rank 0, below "sev3".
int severityRank(std::string_view severity) {
  if (severity == "sev1") return 3;
  if (severity == "sev2") return 2;
  if (severity == "sev3") return 1;
  return 0;
}

namespace {

// The Store a caller holds is reached as StoreInternal only for sealSecret and openSecret.
StoreInternal& internalsOf(Store& st) { return static_cast<StoreInternal&>(st); }

// The order here fixes the indexes scanTracker reads, 0 to 14; a column added or moved must be
// matched there.
constexpr std::string_view kTrackerColumns =
    "id, provider, base_url, repo, token_sealed, labels_json, trigger_on, min_severity, close_on_resolve, "
    "repo_public, created_by, created_at, updated_at, last_error, webhook_secret_sealed";

// The order matches both scanLink's indexes and the VALUES order of the insert in AddIncidentLink.
constexpr std::string_view kLinkColumns =
    "id, incident_id, tracker_id, provider, repo, kind, number, url, created_by, actor_type, created_at";

// A stored value that is not an array of strings yields an empty list as a whole, never the
// strings read before the bad element.
std::vector<std::string> decodeLabels(const std::string& text) {
  std::vector<std::string> out;
  try {
    base::JsonValue doc = base::ParseJSONDocument(text);
    if (doc.kind() != base::JsonValue::Kind::kArray) return {};
    for (const base::JsonValue& v : doc.Items()) {
      if (v.kind() != base::JsonValue::Kind::kString) return {};
      out.emplace_back(v.Text());
    }
  } catch (const base::Error&) {
    // A column that does not decode reads as no labels.
    return {};
  }
  return out;
}

std::string encodeLabels(const std::vector<std::string>& labels) {
  base::JsonValue list = base::JsonValue::Array();
  for (const std::string& l : labels) list.Push(base::JsonValue::String(l));
  return base::EncodeJSON(list, base::JsonForm::kStored);
}

// WebhookSecretSet and WebhookPath are filled on every read, even without with_token; the path is
// built from the tenant id and tracker id and is never stored. Only with with_token are the sealed
// values opened, and the secret only when one is stored, so opening errors can only come from that
// branch.
IssueTracker scanTracker(Store& st, const dialect::Row& r, bool with_token) {
  IssueTracker t;
  t.ID = r.Text(0);
  t.Provider = r.Text(1);
  t.BaseURL = r.Text(2);
  t.Repo = r.Text(3);
  const std::string token_sealed = r.Text(4);
  t.Labels = decodeLabels(r.Text(5));
  t.Trigger = r.Text(6);
  t.MinSeverity = r.Text(7);
  t.CloseOnResolve = r.Int(8) != 0;
  t.RepoPublic = r.Int(9) != 0;
  t.CreatedBy = r.Text(10);
  t.CreatedAt = r.Int(11);
  t.UpdatedAt = r.Int(12);
  t.LastError = r.Text(13);
  const std::string secret_sealed = r.Text(14);
  t.WebhookSecretSet = !secret_sealed.empty();
  t.WebhookPath = "/v1/issue-webhooks/" + st.TenantID() + "/" + t.ID;
  if (with_token) {
    const StoreInternal& si = internalsOf(st);
    t.Token = si.openSecret(token_sealed);
    if (!secret_sealed.empty()) t.WebhookSecret = si.openSecret(secret_sealed);
  }
  return t;
}

// Column 1, incident_id, is skipped: IncidentLink does not carry its incident.
IncidentLink scanLink(const dialect::Row& r) {
  IncidentLink l;
  l.ID = r.Text(0);
  l.TrackerID = r.Text(2);
  l.Provider = r.Text(3);
  l.Repo = r.Text(4);
  l.Kind = r.Text(5);
  l.Number = r.Int(6);
  l.URL = r.Text(7);
  l.CreatedBy = r.Text(8);
  l.ActorType = r.Text(9);
  l.CreatedAt = r.Int(10);
  return l;
}

// The count query covers every row of issue_trackers, so the limit is the whole tenant's, checked
// against kMaxIssueTrackers.
ObjectCap issueTrackersCap() {
  return {"max_issue_trackers", kMaxIssueTrackers, "team", "issue trackers", "SELECT COUNT(*) FROM issue_trackers",
          {}};
}

}  // namespace

std::vector<IssueTracker> ListIssueTrackers(Store& st) {
  std::vector<IssueTracker> out;
  for (const dialect::Row& r : st.DB().Query(std::string("SELECT ") + std::string(kTrackerColumns) +
                                             " FROM issue_trackers ORDER BY created_at, id")) {
    out.push_back(scanTracker(st, r, false));
  }
  return out;
}

IssueTracker IssueTrackerWithToken(Store& st, std::string_view id) {
  std::optional<dialect::Row> r = st.DB().QueryOne(
      std::string("SELECT ") + std::string(kTrackerColumns) + " FROM issue_trackers WHERE id = ?", {id});
  if (!r) throw ErrIssueTrackerNotFound;
  return scanTracker(st, *r, true);
}

// A non-empty ID means update, which never touches created_by, created_at or the webhook secret
// and always clears last_error; an empty Token picks the statement that leaves token_sealed as
// stored.
IssueTracker SaveIssueTracker(Store& st, const IssueTracker& t, std::int64_t now) {
  StoreInternal& si = internalsOf(st);
  const std::string labels = encodeLabels(t.Labels);
  std::string id = t.ID;
  if (!id.empty()) {
    dialect::ExecResult res;
    if (t.Token.empty()) {
      res = st.DB().Exec(
          "UPDATE issue_trackers SET provider = ?, base_url = ?, repo = ?, labels_json = ?, trigger_on = ?, "
          "min_severity = ?, close_on_resolve = ?, repo_public = ?, updated_at = ?, last_error = '' WHERE id = ?",
          {t.Provider, t.BaseURL, t.Repo, labels, t.Trigger, t.MinSeverity, std::int64_t{t.CloseOnResolve},
           std::int64_t{t.RepoPublic}, now, id});
    } else {
      res = st.DB().Exec(
          "UPDATE issue_trackers SET provider = ?, base_url = ?, repo = ?, labels_json = ?, trigger_on = ?, "
          "min_severity = ?, close_on_resolve = ?, repo_public = ?, updated_at = ?, last_error = '', "
          "token_sealed = ? WHERE id = ?",
          {t.Provider, t.BaseURL, t.Repo, labels, t.Trigger, t.MinSeverity, std::int64_t{t.CloseOnResolve},
           std::int64_t{t.RepoPublic}, now, si.sealSecret(t.Token), id});
    }
    // No row changed means the id is unknown; nothing was written.
    if (res.rows_affected == 0) throw ErrIssueTrackerNotFound;
  } else {
    // The secret column stays empty when none is given, which later reads as WebhookSecretSet
    // false.
    id = base::RandomHex(12);
    const std::string secret = t.WebhookSecret.empty() ? std::string() : si.sealSecret(t.WebhookSecret);
    dialect::Tx tx = st.DB().Begin();
    // The count is checked inside the same transaction as the insert, and a refusal throws before
    // the insert runs.
    issueTrackersCap().check(tx);
    tx.Exec("INSERT INTO issue_trackers (id, provider, base_url, repo, token_sealed, labels_json, trigger_on, "
            "min_severity, close_on_resolve, repo_public, created_by, created_at, updated_at, last_error, "
            "webhook_secret_sealed) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '', ?)",
            {id, t.Provider, t.BaseURL, t.Repo, si.sealSecret(t.Token), labels, t.Trigger, t.MinSeverity,
             std::int64_t{t.CloseOnResolve}, std::int64_t{t.RepoPublic}, t.CreatedBy, now, now, secret});
    tx.Commit();
  }
  // The answer is re-read rather than built from the input, so it carries the stored labels,
  // timestamps and derived fields; the read opens the secrets, so an opening error can surface
  // after the write succeeded.
  IssueTracker out = IssueTrackerWithToken(st, id);
  out.Token.clear();
  out.WebhookSecret.clear();
  return out;
}

void DeleteIssueTracker(Store& st, std::string_view id) {
  if (st.DB().Exec("DELETE FROM issue_trackers WHERE id = ?", {id}).rows_affected == 0) {
    throw ErrIssueTrackerNotFound;
  }
  // Only pending jobs go; done and failed jobs and the tracker's incident links remain.
  st.DB().Exec("DELETE FROM issue_jobs WHERE tracker_id = ? AND status = 'pending'", {id});
  st.DB().Exec("DELETE FROM issue_webhook_deliveries WHERE tracker_id = ?", {id});
}

// Errors are logged with the tenant, not thrown, so a caller reporting a tracker failure is not
// interrupted by a second one.
void SetIssueTrackerError(Store& st, std::string_view id, std::string_view message) {
  try {
    st.DB().Exec("UPDATE issue_trackers SET last_error = ? WHERE id = ?", {message, id});
  } catch (const base::Error& e) {
    base::Log("issue tracker {} (tenant {}): write last error: {}", id, st.TenantID(), e.what());
  }
}

void SetIssueTrackerVisibility(Store& st, std::string_view id, bool repo_public) {
  // No rows-affected check: an unknown id changes nothing and throws nothing.
  st.DB().Exec("UPDATE issue_trackers SET repo_public = ? WHERE id = ?", {std::int64_t{repo_public}, id});
}

void SetIssueWebhookSecret(Store& st, std::string_view id, std::string_view secret, std::int64_t now) {
  const std::string sealed = internalsOf(st).sealSecret(secret);
  if (st.DB()
          .Exec("UPDATE issue_trackers SET webhook_secret_sealed = ?, updated_at = ? WHERE id = ?", {sealed, now, id})
          .rows_affected == 0) {
    throw ErrIssueTrackerNotFound;
  }
}

// Duplicates are matched by exact URL within the incident; then the link comes back as given, with
// an empty ID and its CreatedAt untouched, and no event is recorded.
IncidentLink AddIncidentLink(Store& st, std::string_view incident_id, IncidentLink link, std::int64_t now) {
  const std::int64_t same =
      st.DB()
          .QueryRow("SELECT COUNT(*) FROM incident_links WHERE incident_id = ? AND url = ?", {incident_id, link.URL})
          .Int(0);
  if (same > 0) return link;
  link.ID = base::RandomHex(12);
  link.CreatedAt = now;
  st.DB().Exec("INSERT INTO incident_links (" + std::string(kLinkColumns) +
                   ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               {link.ID, incident_id, link.TrackerID, link.Provider, link.Repo, link.Kind, link.Number, link.URL,
                link.CreatedBy, link.ActorType, now});
  base::JsonValue data = base::JsonValue::Map();
  data.Add("url", base::JsonValue::String(link.URL));
  data.Add("provider", base::JsonValue::String(link.Provider));
  data.Add("repo", base::JsonValue::String(link.Repo));
  data.Add("number", base::JsonValue::Int(link.Number));
  data.Add("kind", base::JsonValue::String(link.Kind));
  try {
    // A non-empty TrackerID marks the tracker's own issue ("issue_opened"); an empty one a
    // member's link ("linked").
    st.RecordIncidentEvent(incident_id, link.TrackerID.empty() ? "linked" : "issue_opened", link.CreatedBy,
                           link.ActorType, now, &data);
  } catch (const base::Error& e) {
    // The link stands without its event; the timeline only misses a line.
    base::Log("incident {} (tenant {}): record link event: {}", incident_id, st.TenantID(), e.what());
  }
  return link;
}

bool RemoveIncidentLink(Store& st, std::string_view incident_id, std::string_view link_id) {
  // The tracker_id = '' condition keeps tracker links from being removed; the incident_id
  // condition stops a link id from another incident matching.
  return st.DB()
             .Exec("DELETE FROM incident_links WHERE id = ? AND incident_id = ? AND tracker_id = ''",
                   {link_id, incident_id})
             .rows_affected > 0;
}

std::vector<IncidentLink> IncidentLinks(Store& st, std::string_view incident_id) {
  std::vector<IncidentLink> out;
  for (const dialect::Row& r :
       st.DB().Query("SELECT " + std::string(kLinkColumns) +
                         " FROM incident_links WHERE incident_id = ? ORDER BY created_at, id",
                     {incident_id})) {
    out.push_back(scanLink(r));
  }
  return out;
}

std::optional<std::int64_t> TrackerIssue(Store& st, std::string_view incident_id, std::string_view tracker_id) {
  // With several links from the tracker, the oldest by created_at, then id, gives the number.
  std::optional<dialect::Row> r =
      st.DB().QueryOne("SELECT number FROM incident_links WHERE incident_id = ? AND tracker_id = ? "
                       "ORDER BY created_at, id LIMIT 1",
                       {incident_id, tracker_id});
  if (!r) return std::nullopt;
  return r->Int(0);
}

bool ClaimIssueWebhookDelivery(Store& st, std::string_view tracker_id, std::string_view delivery_id,
                               std::string_view body_sha256, std::int64_t now) {
  // Records of this tracker older than the keep window go first; for example with now at kNow +
  // keep + 1 the cutoff is kNow + 1, so a record received at kNow is purged and its identifier and
  // body can be claimed again.
  st.DB().Exec("DELETE FROM issue_webhook_deliveries WHERE tracker_id = ? AND received_at < ?",
               {tracker_id, now - kIssueWebhookDeliveryKeepSeconds});
  // Either unique key wins the conflict: a repeat of the identifier or of
  // the exact body is the same delivery.
  return st.DB()
             .Exec("INSERT INTO issue_webhook_deliveries (tracker_id, delivery_id, body_sha256, received_at) "
                   "VALUES (?, ?, ?, ?) ON CONFLICT DO NOTHING",
                   {tracker_id, delivery_id, body_sha256, now})
             .rows_affected > 0;
}

// Deleting by identifier removes the whole record, which frees its body digest too.
void ReleaseIssueWebhookDelivery(Store& st, std::string_view tracker_id, std::string_view delivery_id) {
  st.DB().Exec("DELETE FROM issue_webhook_deliveries WHERE tracker_id = ? AND delivery_id = ?",
               {tracker_id, delivery_id});
}

std::int64_t IssueWebhookDeliveries(Store& st, std::string_view tracker_id) {
  return st.DB().QueryRow("SELECT COUNT(*) FROM issue_webhook_deliveries WHERE tracker_id = ?", {tracker_id}).Int(0);
}

std::vector<LinkedIncident> IncidentsLinkedTo(Store& st, std::string_view provider,
                                              const std::vector<std::string>& repos, std::string_view kind,
                                              std::int64_t number) {
  // Argument order follows the placeholders: provider, kind, number, then one lowered name per
  // non-empty repo.
  std::vector<dialect::Value> args{std::string(provider), std::string(kind), number};
  std::size_t repo_count = 0;
  for (const std::string& name : repos) {
    if (name.empty()) continue;
    args.emplace_back(base::LowerASCII(name));
    ++repo_count;
  }
  // With no usable name there is nothing to match, and an empty IN list would not be valid SQL.
  if (repo_count == 0) return {};
  const std::string in = dialect::Placeholders(repo_count);
  std::vector<LinkedIncident> out;
  std::set<std::string> seen;
  for (const dialect::Row& r :
       st.DB().Query("SELECT incident_id, repo, url FROM incident_links WHERE provider = ? AND kind = ? AND "
                     "number = ? AND LOWER(repo) IN (" + in + ") ORDER BY created_at, id",
                     std::span<const dialect::Value>(args))) {
    // An incident with several matching links is reported once, with the repo and URL of its
    // oldest link, since rows come by link age.
    if (!seen.insert(r.Text(0)).second) continue;
    out.push_back({r.Text(0), r.Text(1), r.Text(2)});
  }
  return out;
}

}  // namespace vn::store
