// Secret findings: detection over an event, recording what ingest found
// (one row per project, source and pattern, capped per project), the
// "secret-warning" alert a new or re-opened finding raises, resolving those
// alerts, the listing, and dismissal.
#include "store/secret_findings.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/random.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "dialect/placeholders.h"
#include "dialect/read_scope.h"
#include "secrets/patterns.h"
#include "store/quota_error.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {

const base::Error ErrFindingNotFound = base::Error::Sentinel("store: unknown secret finding");

const valid::Fields<SecretFinding>& SecretFinding::Describe() {
  static const valid::Fields<SecretFinding> fields{
      {&SecretFinding::ID, "id"},
      {&SecretFinding::Project, "project"},
      {&SecretFinding::Source, "source"},
      {&SecretFinding::Pattern, "pattern"},
      {&SecretFinding::State, "state"},
      {&SecretFinding::FirstSeen, "first_seen"},
      {&SecretFinding::LastSeen, "last_seen"},
      {&SecretFinding::Count, "count"},
      {&SecretFinding::LatestLineID, "latest_line_id"},
  };
  return fields;
}

std::string secretAlertIdentity(std::string_view source, std::string_view pattern) {
  return fmt::format("secret:{}:{}", source, pattern);
}

namespace {

// A detection moves the finding on: a dismissed finding stays dismissed,
// any other (open, or blocked and now seen again) is open.
constexpr char kStateAfterDetection[] = "CASE WHEN secret_findings.state = 'dismissed' THEN 'dismissed' ELSE 'open' END";

// The ids of the project's open secret-warning alerts with that identity.
constexpr char kOpenSecretAlerts[] =
    "FROM alerts a JOIN alert_origins o ON o.alert_id = a.id "
    "WHERE a.project = ? AND a.identity = ? AND o.kind = 'secret_warning' AND a.state IN ('firing', 'acked')";

}  // namespace

std::vector<std::string> StoreInternal::detectSecrets(std::string_view message,
                                                      const std::map<std::string, std::string>& attributes) const {
  return secrets::DetectEvent(message, attributes);
}

bool StoreInternal::recordSecretFindings(dialect::Tx& tx, std::string_view project, std::string_view source,
                                         const std::vector<std::string>& patterns, std::int64_t now) {
  bool opened = false;
  for (const std::string& pattern : patterns) opened = recordSecretFinding(tx, project, source, pattern, now) || opened;
  return opened;
}

bool StoreInternal::recordSecretFinding(dialect::Tx& tx, std::string_view project, std::string_view source,
                                        std::string_view pattern, std::int64_t now) {
  std::optional<std::string> before;
  for (const dialect::Row& r : tx.Query("SELECT state FROM secret_findings WHERE project = ? AND source = ? AND pattern = ?",
                                        {project, source, pattern})) {
    before = r.Text(0);
  }
  // The cap gates the insert inside the statement itself: the caller holds
  // the sequence row, so no other ingest of the tenant counts meanwhile.
  const dialect::ExecResult res = tx.Exec(
      fmt::format("INSERT INTO secret_findings (project, source, pattern, state, first_seen, last_seen, count) "
                  "SELECT ?, ?, ?, 'open', ?, ?, 1 WHERE (SELECT COUNT(*) FROM secret_findings WHERE project = ?) < ? "
                  "ON CONFLICT (project, source, pattern) DO UPDATE SET last_seen = excluded.last_seen, "
                  "count = secret_findings.count + 1, state = {}",
                  kStateAfterDetection),
      {project, source, pattern, now, now, project, kMaxFindingsPerProject});
  if (res.rows_affected == 0) {
    // A pattern new to a project at the cap is left out: no finding, no
    // alert. One the project already has is still counted and dated.
    if (!before) return false;
    tx.Exec(fmt::format("UPDATE secret_findings SET last_seen = ?, count = count + 1, state = {} "
                        "WHERE project = ? AND source = ? AND pattern = ?",
                        kStateAfterDetection),
            {now, project, source, pattern});
  }
  // An open finding whose alert was resolved by hand, and a dismissed one,
  // stay quiet; only a new finding or one a block had cleared warns.
  if (before && *before != kFindingBlocked) return false;
  const std::int64_t id =
      tx.QueryRow("SELECT id FROM secret_findings WHERE project = ? AND source = ? AND pattern = ?",
                  {project, source, pattern})
          .Int(0);
  return openSecretAlert(tx, project, source, pattern, id, now);
}

bool StoreInternal::openSecretAlert(dialect::Tx& tx, std::string_view project, std::string_view source,
                                    std::string_view pattern, std::int64_t finding_id, std::int64_t now) {
  const std::string identity = secretAlertIdentity(source, pattern);
  if (tx.QueryRow(fmt::format("SELECT COUNT(*) {}", kOpenSecretAlerts), {project, identity}).Int(0) > 0) return false;
  try {
    admitAlertCap(tx);
  } catch (const base::Error& e) {
    // At the plan's alert maximum the warning is left out; the event and
    // its finding are still stored.
    if (!e.Is(ErrQuotaExceeded)) throw;
    return false;
  }
  const std::int64_t seq = nextSeq(tx);
  const std::string id = base::RandomHex(16);
  base::JsonValue identifiers = base::JsonValue::Object();
  identifiers.Add("finding_id", base::JsonValue::String(std::to_string(finding_id)));
  identifiers.Add("pattern", base::JsonValue::String(pattern));
  const std::string message = fmt::format(
      "source {} sent something shaped like a {}; remove it from the client's code, then mark it safe or block the "
      "value",
      source, pattern);
  tx.Exec(
      "INSERT INTO alerts (id, project, rule, template_sha256, template, identity, identifiers_json, state, level, "
      "count, escalation_level, investigate, last_message, first_seen, last_seen, last_notified_at, updated_seq) "
      "VALUES (?, ?, ?, '', '', ?, ?, 'firing', ?, 1, 0, 0, ?, ?, ?, ?, ?)",
      {id, project, kSecretWarningRule, identity, base::EncodeJSON(identifiers, base::JsonForm::kStored),
       kSecretWarningLevel, message, now, now, now, seq});
  tx.Exec("INSERT INTO alert_origins (alert_id, project, rule, source, kind) VALUES (?, ?, ?, ?, ?)",
          {id, project, kSecretWarningRule, source, kSecretWarningKind});
  alertOpened(tx, id, now);
  return true;
}

std::int64_t StoreInternal::resolveSecretAlerts(dialect::Tx& tx, std::string_view project,
                                                const std::vector<SourcePattern>& pairs, std::int64_t now) {
  std::vector<std::string> ids;
  for (const SourcePattern& p : pairs) {
    for (const dialect::Row& r : tx.Query(fmt::format("SELECT a.id {} ORDER BY a.id", kOpenSecretAlerts),
                                          {project, secretAlertIdentity(p.Source, p.Pattern)})) {
      ids.push_back(r.Text(0));
    }
  }
  if (ids.empty()) return 0;
  resolveAlertIDs(tx, ids, now);
  return static_cast<std::int64_t>(ids.size());
}

std::vector<SecretFinding> Store::SecretFindings(const std::vector<std::string>& projects) {
  std::vector<SecretFinding> out;
  if (projects.empty()) return out;
  const std::vector<dialect::Value> args(projects.begin(), projects.end());
  // The newest flagged line walks the (project, source, id) index backwards
  // and stops at the first flagged row.
  for (const dialect::Row& r : dialect::ReadScope::On(*db_).Query(
           fmt::format("SELECT f.id, f.project, f.source, f.pattern, f.state, f.first_seen, f.last_seen, f.count, "
                       "(SELECT l.id FROM logs l WHERE l.project = f.project AND l.source = f.source "
                       "AND l.secret_warning = 1 ORDER BY l.id DESC LIMIT 1) "
                       "FROM secret_findings f WHERE f.project IN ({}) ORDER BY f.last_seen DESC, f.id DESC",
                       dialect::Placeholders(projects.size())),
           args)) {
    SecretFinding f;
    f.ID = r.Int(0);
    f.Project = r.Text(1);
    f.Source = r.Text(2);
    f.Pattern = r.Text(3);
    f.State = r.Text(4);
    f.FirstSeen = r.Int(5);
    f.LastSeen = r.Int(6);
    f.Count = r.Int(7);
    f.LatestLineID = r.OptInt(8);
    out.push_back(std::move(f));
  }
  return out;
}

void Store::DismissSecretFinding(std::string_view project, std::int64_t id, std::int64_t now) {
  std::int64_t resolved = 0;
  {
    dialect::Tx tx = db_->Begin();
    // The sequence row first, as ingest takes it before it touches a
    // finding: taking the finding's row first could deadlock with it.
    dialect_->LockRow(tx, "seq", "id", dialect::Value(1));
    dialect::Rows rows = tx.Query(
        "UPDATE secret_findings SET state = 'dismissed' WHERE project = ? AND id = ? RETURNING source, pattern",
        {project, id});
    if (rows.empty()) throw ErrFindingNotFound;
    resolved = internals().resolveSecretAlerts(tx, project, {SourcePattern{rows[0].Text(0), rows[0].Text(1)}}, now);
    tx.Commit();
  }
  if (resolved > 0) internals().wake();
}

}  // namespace vn::store
