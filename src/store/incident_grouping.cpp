// What incidents do inside an alert's own transactions: grouping a newly
// opened alert into an open incident of the same rule, and recording a
// resolution's cause and fix with the incident that holds the alert (or
// one opened and resolved for it). Both run under the tenant's sequence
// row, which the alert's transaction already holds.
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "base/random.h"
#include "base/utf8.h"
#include "dialect/database.h"
#include "store/incidents.h"
#include "store/object_cap.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {

namespace {

// At most `max` bytes of `s`, cut before a character that would not fit.
std::string cutUTF8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  std::size_t end = max;
  // Step back over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

}  // namespace

std::string AlertCauseTitle(std::string_view rule, std::int64_t first_seen) {
  return cutUTF8(std::string(rule) + " alert (opened " + base::RFC3339(first_seen) + ")", 200);
}

std::string AlertCauseMarkdown(std::string_view rule, std::string_view cause, std::string_view fix) {
  return "Resolved alert " + std::string(rule) + ".\n\n**Cause:** " + std::string(cause) + "\n\n**Fix:** " +
         std::string(fix);
}

void StoreInternal::alertOpened(dialect::Tx& tx, const std::string& alert_id, std::int64_t now) {
  groupNewAlert(tx, alert_id, now);
  enqueueForAlerts(tx, {alert_id}, "alert.opened", now);
}

void StoreInternal::groupNewAlert(dialect::Tx& tx, const std::string& alert_id, std::int64_t now) {
  std::optional<dialect::Row> a =
      tx.QueryOne("SELECT project, rule, last_message, first_seen FROM alerts WHERE id = ?", {alert_id});
  if (!a) return;
  std::int64_t window = kDefaultGroupWindowMinutes;
  if (std::optional<dialect::Row> s = tx.QueryOne("SELECT group_window_minutes FROM incident_settings WHERE id = 1")) {
    window = s->Int(0);
  }
  // The candidates come from the partial index over related links of the
  // alert's project and rule; only they are measured.
  std::optional<dialect::Row> c = tx.QueryOne(
      "SELECT id FROM (SELECT r.id, r.number, "
      "(SELECT MAX(CASE WHEN l.attached_at > l.opened_at THEN l.attached_at ELSE l.opened_at END) "
      "FROM incident_alerts l WHERE l.incident_id = r.id AND l.related = 1) AS activity, "
      "(SELECT MIN(l.opened_at) FROM incident_alerts l WHERE l.incident_id = r.id AND l.related = 1) AS first_alert, "
      "(SELECT COUNT(*) FROM incident_alerts l WHERE l.incident_id = r.id AND l.related = 1) AS links "
      "FROM reports r WHERE r.state = 'open' AND r.group_alerts = 1 AND r.id IN "
      "(SELECT m.incident_id FROM incident_alerts m WHERE m.project = ? AND m.rule = ? AND m.related = 1)) AS c "
      "WHERE c.links < ? AND c.activity > ? AND c.first_alert > ? ORDER BY c.activity DESC, c.number DESC LIMIT 1",
      {a->Text(0), a->Text(1), kMaxAlertsPerIncident, now - window * 60, now - 24 * 3600});
  if (!c) return;
  const std::string incident_id = c->Text(0);
  tx.Exec("INSERT INTO incident_alerts (id, incident_id, alert_id, related, attached_by, actor_type, attached_at, "
          "detached_at, project, rule, message, opened_at, resolved_at, grouped) "
          "VALUES (?, ?, ?, 1, '', 'system', ?, NULL, ?, ?, ?, ?, NULL, 1)",
          {base::RandomHex(12), incident_id, alert_id, now, a->Text(0), a->Text(1), a->Text(2), a->Int(3)});
  base::JsonValue data = base::JsonValue::Map();
  data.Add("alert_id", base::JsonValue::String(alert_id));
  data.Add("rule", base::JsonValue::String(a->Text(1)));
  data.Add("project", base::JsonValue::String(a->Text(0)));
  recordIncidentEvent(tx, incident_id, "alert_grouped", "", "system", now, &data);
}

void StoreInternal::recordAlertCause(dialect::Tx& tx, std::string_view alert_id, const AlertCause& cause,
                                     std::int64_t now) {
  std::optional<dialect::Row> a =
      tx.QueryOne("SELECT project, rule, first_seen, updated_seq FROM alerts WHERE id = ?", {alert_id});
  if (!a) return;
  const std::string project = a->Text(0);
  const std::string rule = a->Text(1);
  NewIncidentEntry entry;
  entry.ContentMD = AlertCauseMarkdown(rule, cause.Cause, cause.Fix);
  entry.ContentHTML = RenderEntryMarkdown(entry.ContentMD);
  entry.EntryType = "update";
  entry.CreatedBy = cause.AccountID;
  entry.Visibility = "internal";
  entry.ActorType = "human";
  entry.CauseProject = project;

  std::optional<dialect::Row> held = tx.QueryOne(
      "SELECT incident_id FROM incident_alerts WHERE alert_id = ? AND related = 1", {alert_id});
  if (held) {
    addEntryInTx(tx, held->Text(0), entry, now);
  } else {
    // Opened, attached and resolved inside the resolution's transaction: a
    // failure anywhere leaves no incident behind, and a retry opens exactly
    // one, so the alert never ends up with two.
    NewIncident in;
    in.Project = project;
    in.AlertID = std::string(alert_id);
    in.Title = AlertCauseTitle(rule, a->Int(2));
    in.PublicUUID = NewPublicUUID();
    in.CreatedBy = cause.AccountID;
    const CreatedIncident created = createIncidentInTx(tx, in, now);
    recordIncidentEvent(tx, created.ID, "opened", cause.AccountID, "human", now, nullptr);
    attachInTx(tx, a->Int(3), created.ID, {std::string(alert_id)}, false, cause.AccountID, "human", now);
    Resolution res;
    res.Reason = "resolved";
    res.Cause = cause.Cause;
    res.Fix = cause.Fix;
    resolveInTx(tx, created.ID, res, cause.AccountID, "human", now);
  }
  if (alert_cause_for_test_) alert_cause_for_test_(tx, alert_id, cause);
}

}  // namespace vn::store
