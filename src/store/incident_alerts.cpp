// Alerts linked to incidents: attaching (and moving), detaching, the
// read-outs, the grouping window setting and the escalation tick's two
// bookkeeping steps.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/random.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "store/endpoints.h"
#include "store/incidents.h"
#include "store/quota_error.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {
namespace {

// An incident (alias `r`) to note as having all its alerts resolved: open or
// in triage, with related alerts that have all resolved, and not noted
// since its latest attachment.
constexpr std::string_view kUnnotedAllResolved =
    "r.state IN ('open', 'triage') "
    "AND EXISTS (SELECT 1 FROM incident_alerts l WHERE l.incident_id = r.id AND l.related = 1) "
    "AND NOT EXISTS (SELECT 1 FROM incident_alerts l WHERE l.incident_id = r.id AND l.related = 1 "
    "AND l.resolved_at IS NULL) "
    "AND NOT EXISTS (SELECT 1 FROM incident_events e WHERE e.incident_id = r.id AND e.kind = "
    "'all_alerts_resolved' AND e.occurred_at >= (SELECT MAX(l.attached_at) FROM incident_alerts l "
    "WHERE l.incident_id = r.id AND l.related = 1))";

}  // namespace

// Built once, on first call, as a function-local static, so every caller shares one field-to-key
// table; only the resolved_at key carries the omitempty option.
const valid::Fields<IncidentAlert>& IncidentAlert::Describe() {
  static const valid::Fields<IncidentAlert> f{
      {&IncidentAlert::AlertID, "alert_id"},
      {&IncidentAlert::Project, "project"},
      {&IncidentAlert::Rule, "rule"},
      {&IncidentAlert::Message, "message"},
      {&IncidentAlert::OpenedAt, "opened_at"},
      {&IncidentAlert::ResolvedAt, "resolved_at,omitempty"},
      {&IncidentAlert::State, "state"},
      {&IncidentAlert::AttachedBy, "attached_by"},
      {&IncidentAlert::ActorType, "actor_type"},
      {&IncidentAlert::AttachedAt, "attached_at"},
      {&IncidentAlert::Grouped, "grouped"},
  };
  return f;
}

// Same one-time table for AlertIncident, the per-alert summary that IncidentsForAlerts fills.
const valid::Fields<AlertIncident>& AlertIncident::Describe() {
  static const valid::Fields<AlertIncident> f{
      {&AlertIncident::Number, "number"},
      {&AlertIncident::Reference, "reference"},
      {&AlertIncident::Title, "title"},
      {&AlertIncident::State, "state"},
  };
  return f;
}

namespace {

// Builds a JSON map whose values are all strings, in argument order, for the payloads of incident
// events.
base::JsonValue eventData(std::initializer_list<std::pair<std::string_view, std::string_view>> kv) {
  base::JsonValue d = base::JsonValue::Map();
  for (const auto& [k, v] : kv) d.Add(k, base::JsonValue::String(v));
  return d;
}

}  // namespace

// Every alert is checked before anything is written, so an unknown alert, a foreign link without
// `move`, or the cap throws with no rows changed. Returns false when no alert needs a new link.
// For example, ids {a, a, b}, with b already on this incident, leave only a to attach.
bool StoreInternal::attachInTx(dialect::Tx& tx, std::int64_t seq, std::string_view incident_id,
                               const std::vector<std::string>& alert_ids, bool move, std::string_view by,
                               std::string_view actor_type, std::int64_t now) {
  std::optional<dialect::Row> inc = tx.QueryOne("SELECT number FROM reports WHERE id = ?", {incident_id});
  if (!inc) throw ErrIncidentNotFound;
  // Computed once, for the moved_to field of the events written on the incidents the alerts leave.
  const std::string here = IncidentReference(inc->Int(0));

  struct Pending {
    std::string id;
    std::string project, rule, message;
    std::int64_t first_seen = 0;
    std::optional<std::int64_t> resolved_at;
    std::string origin_link;  // the link to detach on a move
    std::string origin_incident;
    std::int64_t origin_number = 0;
  };
  // Judged inside the transaction that holds the sequence row: two racing
  // calls see each other's links, so one alert is never linked twice and
  // the cap holds.
  std::vector<Pending> todo;
  std::set<std::string> seen;
  for (const std::string& id : alert_ids) {
    std::optional<dialect::Row> a = tx.QueryOne(
        "SELECT project, rule, last_message, first_seen, state, resolved_at FROM alerts WHERE id = ?", {id});
    // The existence check comes before the duplicate check, so every listed id must name an alert,
    // even one that is listed twice.
    if (!a) throw ErrUnknownAlert;
    if (!seen.insert(id).second) continue;  // named twice: attached once
    // Finds the alert's current related link. Moves first set the old link's related to 0, which
    // keeps this at most one row per alert.
    std::optional<dialect::Row> held = tx.QueryOne(
        "SELECT l.id, l.incident_id, r.number FROM incident_alerts l JOIN reports r ON r.id = l.incident_id "
        "WHERE l.alert_id = ? AND l.related = 1",
        {id});
    Pending p;
    if (held) {
      if (held->Text(1) == incident_id) continue;  // already here: nothing to do
      // Without `move`, an alert held by another incident aborts the whole call, and the error
      // carries that incident's number.
      if (!move) throw AlertOnAnotherIncidentError(id, held->Int(2));
      p.origin_link = held->Text(0);
      p.origin_incident = held->Text(1);
      p.origin_number = held->Int(2);
    }
    p.id = id;
    p.project = a->Text(0);
    p.rule = a->Text(1);
    p.message = a->Text(2);
    p.first_seen = a->Int(3);
    // resolved_at is copied only when the alert's state is resolved. Otherwise the new link starts
    // unresolved, whatever the column holds.
    if (a->Text(4) == "resolved") p.resolved_at = a->OptInt(5);
    todo.push_back(std::move(p));
  }
  // Nothing pending means nothing was written, so the caller can roll back.
  if (todo.empty()) return false;
  const std::int64_t related =
      tx.QueryRow("SELECT COUNT(*) FROM incident_alerts WHERE incident_id = ? AND related = 1", {incident_id}).Int(0);
  // Counts the existing related links plus the pending ones. With a cap of N, an incident holding
  // N-2 links and receiving three new alerts throws here, before any write.
  if (related + static_cast<std::int64_t>(todo.size()) > kMaxAlertsPerIncident) {
    throw QuotaError("max_alerts_per_incident", "an incident may hold at most 500 alerts");
  }
  for (const Pending& p : todo) {
    // Stamps each attached alert with this transaction's sequence value.
    tx.Exec("UPDATE alerts SET updated_seq = ? WHERE id = ?", {seq, p.id});
    base::JsonValue attached = eventData({{"alert_id", p.id}, {"rule", p.rule}});
    if (!p.origin_link.empty()) {
      // On a move, the old link is kept but made unrelated before the new one is inserted, so the
      // alert never has two related links. The incident it leaves gets an alert_detached event
      // naming the destination.
      tx.Exec("UPDATE incident_alerts SET related = 0, detached_at = ? WHERE id = ?", {now, p.origin_link});
      base::JsonValue detached = eventData({{"alert_id", p.id}, {"rule", p.rule}, {"moved_to", here}});
      recordIncidentEvent(tx, p.origin_incident, "alert_detached", by, actor_type, now, &detached);
      attached.Add("moved_from", base::JsonValue::String(IncidentReference(p.origin_number)));
    }
    // The link stores a copy of the alert's project, rule, message and first_seen, so the
    // read-outs still work after the alert row is gone. grouped is 0 here; groupNewAlert inserts
    // 1.
    tx.Exec("INSERT INTO incident_alerts (id, incident_id, alert_id, related, attached_by, actor_type, attached_at, "
            "detached_at, project, rule, message, opened_at, resolved_at, grouped) "
            "VALUES (?, ?, ?, 1, ?, ?, ?, NULL, ?, ?, ?, ?, ?, 0)",
            {base::RandomHex(12), incident_id, p.id, by, actor_type, now, p.project, p.rule, p.message, p.first_seen,
             p.resolved_at});
    recordIncidentEvent(tx, incident_id, "alert_attached", by, actor_type, now, &attached);
    // started_at only moves earlier. An incident started at 1000 that gets an alert first seen at
    // 900 becomes 900; one first seen at 1100 leaves it unchanged. Attachments by actor type "ai"
    // never move it.
    if (actor_type != "ai") {
      tx.Exec("UPDATE reports SET started_at = ? WHERE id = ? AND started_at > ?", {p.first_seen, incident_id,
                                                                                    p.first_seen});
    }
  }
  return true;
}

// The sequence value is taken before attachInTx runs, inside the same transaction. A call that
// changes nothing rolls back and skips the wake.
void Store::AttachIncidentAlerts(std::string_view incident_id, const std::vector<std::string>& alert_ids, bool move,
                                 std::string_view by, std::string_view actor_type, std::int64_t now) {
  bool changed = false;
  {
    dialect::Tx tx = db_->Begin();
    const std::int64_t seq = internals().nextSeq(tx);
    changed = internals().attachInTx(tx, seq, incident_id, alert_ids, move, by, actor_type, now);
    if (!changed) {
      tx.Rollback();
      return;
    }
    tx.Commit();
  }
  // Wakes waiters only after the transaction's scope has closed, so they see committed rows.
  internals().wake();
}

// Returns false when the alert has no related link on this incident; the sequence value taken for
// it is rolled back with the transaction.
bool Store::DetachIncidentAlert(std::string_view incident_id, std::string_view alert_id, std::string_view by,
                                std::string_view actor_type, std::int64_t now) {
  {
    dialect::Tx tx = db_->Begin();
    const std::int64_t seq = internals().nextSeq(tx);
    // The link is not deleted: related drops to 0 and detached_at records when, which is how
    // attachInTx also handles a move.
    if (tx.Exec("UPDATE incident_alerts SET related = 0, detached_at = ? WHERE incident_id = ? AND alert_id = ? "
                "AND related = 1",
                {now, incident_id, alert_id})
            .rows_affected == 0) {
      tx.Rollback();
      return false;
    }
    base::JsonValue data = eventData({{"alert_id", alert_id}});
    internals().recordIncidentEvent(tx, incident_id, "alert_detached", by, actor_type, now, &data);
    tx.Exec("UPDATE alerts SET updated_seq = ? WHERE id = ?", {seq, alert_id});
    tx.Commit();
  }
  internals().wake();
  return true;
}

// The LEFT JOIN keeps links whose alert row no longer exists; their state reads "pruned". Rows are
// ordered by opened_at, then alert_id, for a stable order.
std::vector<IncidentAlert> Store::IncidentAlerts(std::string_view incident_id) {
  std::vector<IncidentAlert> out;
  for (const dialect::Row& r : db_->Query(
           "SELECT l.alert_id, l.project, l.rule, l.message, l.opened_at, l.resolved_at, a.state, l.attached_by, "
           "l.actor_type, l.attached_at, l.grouped FROM incident_alerts l LEFT JOIN alerts a ON a.id = l.alert_id "
           "WHERE l.incident_id = ? AND l.related = 1 ORDER BY l.opened_at, l.alert_id",
           {incident_id})) {
    IncidentAlert a;
    a.AlertID = r.Text(0);
    a.Project = r.Text(1);
    a.Rule = r.Text(2);
    a.Message = r.Text(3);
    a.OpenedAt = r.Int(4);
    a.ResolvedAt = r.OptInt(5);
    a.State = r.OptText(6).value_or("pruned");
    a.AttachedBy = r.Text(7);
    a.ActorType = r.Text(8);
    a.AttachedAt = r.Int(9);
    a.Grouped = r.Bool(10);
    out.push_back(std::move(a));
  }
  return out;
}

// Only related links count, sorted by alert id.
std::vector<std::string> Store::IncidentAlertIDs(std::string_view incident_id) {
  std::vector<std::string> out;
  for (const dialect::Row& r :
       db_->Query("SELECT alert_id FROM incident_alerts WHERE incident_id = ? AND related = 1 ORDER BY alert_id",
                  {incident_id})) {
    out.push_back(r.Text(0));
  }
  return out;
}

// Runs one lookup per distinct id. Repeated ids are looked up once, and alerts with no related
// link are left out of the map.
std::map<std::string, AlertIncident> Store::IncidentsForAlerts(const std::vector<std::string>& alert_ids) {
  std::map<std::string, AlertIncident> out;
  for (const std::string& id : alert_ids) {
    if (out.count(id) != 0) continue;
    std::optional<dialect::Row> r = db_->QueryOne(
        "SELECT r.number, r.title, r.state FROM incident_alerts l JOIN reports r ON r.id = l.incident_id "
        "WHERE l.alert_id = ? AND l.related = 1",
        {id});
    if (!r) continue;
    AlertIncident ai;
    ai.Number = r->Int(0);
    ai.Reference = IncidentReference(ai.Number);
    ai.Title = r->Text(1);
    ai.State = r->Text(2);
    out.emplace(id, std::move(ai));
  }
  return out;
}

// Unlike the other read-outs, this one includes detached links. Each alert's current project is
// preferred, and the link's stored copy is used when the alert row is gone.
std::map<std::string, std::string> Store::IncidentAlertProjects(std::string_view incident_id) {
  std::map<std::string, std::string> out;
  for (const dialect::Row& r :
       db_->Query("SELECT l.alert_id, l.project, a.project FROM incident_alerts l LEFT JOIN alerts a ON a.id = "
                  "l.alert_id WHERE l.incident_id = ?",
                  {incident_id})) {
    out[r.Text(0)] = r.OptText(2).value_or(r.Text(1));
  }
  return out;
}

// Copies the alert's resolved_at onto every link, related or not, that has none yet, only when the
// alert is resolved with a positive time. A link that already has resolved_at is never changed
// here. Returns the number of links updated.
std::int64_t Store::RefreshIncidentAlerts() {
  return db_
      ->Exec("UPDATE incident_alerts SET resolved_at = (SELECT a.resolved_at FROM alerts a WHERE a.id = "
             "incident_alerts.alert_id) WHERE resolved_at IS NULL AND EXISTS (SELECT 1 FROM alerts a WHERE a.id = "
             "incident_alerts.alert_id AND a.state = 'resolved' AND a.resolved_at IS NOT NULL AND a.resolved_at > 0)")
      .rows_affected;
}

// Reads every candidate first, then gives each incident its own transaction: a re-check under the
// sequence row, the event, and at most one push delivery. Returns the incidents that were noted.
std::vector<std::string> Store::NoteAllAlertsResolved(std::int64_t now) {
  // Read whole before the first transaction: one connection per tenant.
  std::vector<std::string> ids;
  for (const dialect::Row& r : db_->Query("SELECT r.id FROM reports r WHERE " + std::string(kUnnotedAllResolved))) {
    ids.push_back(r.Text(0));
  }
  // Test hook that runs between the read and the first transaction.
  if (after_due_read_for_test_) after_due_read_for_test_("all alerts resolved");
  std::vector<std::string> noted;
  for (const std::string& id : ids) {
    dialect::Tx tx = db_->Begin();
    // Judged again behind the sequence row, which every alert change and
    // this pass on every daemon take first: an incident noted since the
    // read (by another daemon's pass, say) is not noted twice.
    dialect_->LockRow(tx, "seq", "id", dialect::Value(1));
    // An incident that no longer qualifies is skipped without commit or event.
    if (!tx.QueryOne("SELECT 1 FROM reports r WHERE r.id = ? AND " + std::string(kUnnotedAllResolved), {id})) {
      continue;
    }
    // The event's time is now. The predicate compares it with the latest attached_at using >=, so
    // only an attachment after now makes the incident eligible again.
    internals().recordIncidentEvent(tx, id, "all_alerts_resolved", "", "system", now, nullptr);
    std::optional<dialect::Row> inc;
    try {
      inc = tx.QueryOne("SELECT project, state, lead_account, title, number FROM reports WHERE id = ?", {id});
    } catch (const base::Error& e) {
      throw base::Wrapf(e, "store: incident push");
    }
    // Pushes only for incidents that are open (not triage) and have a lead account.
    if (inc && inc->Text(1) == "open" && !inc->Text(2).empty()) {
      // One endpoint carries the note to the lead's phone: the relay row
      // first, then push rows, oldest first.
      std::string sql =
          "SELECT id, event_filter FROM webhook_endpoints WHERE enabled = 1 AND (type = 'apns' OR (type = 'webhook' "
          "AND name = ?))";
      std::vector<dialect::Value> args{dialect::Value(kReservedRelayName)};
      // An incident with an empty project adds no project filter, so endpoints of every project
      // qualify.
      if (!inc->Text(0).empty()) {
        sql += " AND project = ?";
        args.emplace_back(inc->Text(0));
      }
      // The relay webhook sorts before apns rows (0 against 1), then by created_at and id.
      sql += " ORDER BY CASE WHEN type = 'apns' THEN 1 ELSE 0 END, created_at, id";
      for (const dialect::Row& t : tx.Query(sql, args)) {
        // An endpoint whose filter rejects the event is passed over, and the next one in order may
        // carry it. The break after the first insert keeps it to one delivery row.
        if (!ruleNoticeAdmitted(t.Text(1), "incident.alerts_resolved")) continue;
        WebhookEvent ev;
        ev.Event = "incident.alerts_resolved";
        ev.Kind = "incident";
        ev.Project = inc->Text(0);
        ev.At = now;
        ev.Message = inc->Text(3);
        ev.PageAccounts = {inc->Text(2)};
        ev.Incident = inc->Int(4);
        ev.IncidentID = id;
        internal::insertDeliveryRow(tx, t.Text(0), "", ev.Event, EncodeWebhookEvent(ev), now);
        break;
      }
    }
    tx.Commit();
    noted.push_back(id);
  }
  return noted;
}

// Returns now when either tick step has work, and nullopt otherwise. The first count matches the
// links that RefreshIncidentAlerts would update, restricted to alerts that still exist.
std::optional<std::int64_t> Store::IncidentAlertsDue(std::int64_t now) {
  const std::int64_t pending =
      db_->QueryRow("SELECT COUNT(*) FROM incident_alerts l JOIN alerts a ON a.id = l.alert_id "
                    "WHERE l.resolved_at IS NULL AND a.state = 'resolved' AND a.resolved_at > 0")
          .Int(0);
  if (pending > 0) return now;
  const std::int64_t unnoted =
      db_->QueryRow("SELECT COUNT(*) FROM reports r WHERE " + std::string(kUnnotedAllResolved)).Int(0);
  if (unnoted > 0) return now;
  return std::nullopt;
}

IncidentSettings Store::GetIncidentSettings() {
  IncidentSettings s;
  // With no settings row, the default-constructed value is returned unchanged.
  if (std::optional<dialect::Row> r = db_->QueryOne("SELECT group_window_minutes FROM incident_settings WHERE id = 1")) {
    s.GroupWindowMinutes = r->Int(0);
  }
  return s;
}

void Store::SetIncidentSettings(const IncidentSettings& settings) {
  dialect::Tx tx = db_->Begin();
  // An upsert: update row 1, and insert it only when no row was touched, both inside one
  // transaction.
  if (tx.Exec("UPDATE incident_settings SET group_window_minutes = ? WHERE id = 1", {settings.GroupWindowMinutes})
          .rows_affected == 0) {
    tx.Exec("INSERT INTO incident_settings (id, group_window_minutes) VALUES (1, ?)", {settings.GroupWindowMinutes});
  }
  tx.Commit();
}

// Returns the time until which groupNewAlert would still group into this incident, or 0. It uses
// the same activity measure, window and 24-hour limit, but not the link cap. Example: a 30-minute
// window, latest activity 10000 and first opening 5000 give min(11800, 91400) = 11800; at now
// 11000 it returns 11800, and at now 12000 it returns 0.
std::int64_t Store::IncidentGroupingUntil(std::string_view incident_id, std::int64_t now) {
  std::optional<dialect::Row> r = db_->QueryOne(
      "SELECT MAX(CASE WHEN l.attached_at > l.opened_at THEN l.attached_at ELSE l.opened_at END), MIN(l.opened_at) "
      "FROM reports r JOIN incident_alerts l ON l.incident_id = r.id AND l.related = 1 "
      "WHERE r.id = ? AND r.state = 'open' AND r.group_alerts = 1",
      {incident_id});
  // MAX over no rows still returns one row, with NULL. That covers an incident that is missing,
  // not open, not grouping, or without related links.
  if (!r || r->IsNull(0)) return 0;
  const std::int64_t window = GetIncidentSettings().GroupWindowMinutes * 60;
  const std::int64_t until = std::min(r->Int(0) + window, r->Int(1) + 24 * 3600);
  return now < until ? until : 0;
}

}  // namespace vn::store
