// Turning an event that a rule accepted into an alert: the alert identity,
// the fire-after ledger, the source's share of open alerts, and the opening
// or bumping of the alert with its activity bucket and reporters. Every step
// runs inside the ingest transaction after the sequence row lock, so the
// lookups and counts of one tenant never interleave with another writer.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/random.h"
#include "config/rule.h"
#include "dialect/database.h"
#include "store/alert_engine_internal.h"
#include "store/quota_error.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {
namespace {

// A source may hold a quarter of the alert cap in open alerts, but never
// fewer than this many.
constexpr std::int64_t kMinSourceShare = 10;

}  // namespace

RuleIdentity ruleIdentity(std::string_view template_sha, const config::EventKeys& attributes,
                          const config::Rule& rule) {
  if (rule.identifier_keys.empty()) return RuleIdentity{std::string(template_sha), ""};
  std::vector<std::string> keys = rule.identifier_keys;
  std::sort(keys.begin(), keys.end());
  std::string lines;
  base::JsonValue identifiers = base::JsonValue::Map();
  for (const std::string& key : keys) {
    auto it = attributes.find(key);
    const std::string_view value = it == attributes.end() ? std::string_view() : std::string_view(it->second);
    fmt::format_to(std::back_inserter(lines), "{}:{}={}:{}\n", key.size(), key, value.size(), value);
    identifiers.Add(key, base::JsonValue::String(value));
  }
  return RuleIdentity{base::Sha256Hex(lines), base::EncodeJSON(identifiers, base::JsonForm::kStored)};
}

bool StoreInternal::evaluateRule(dialect::Tx& tx, const config::Rule& rule, const RuleEvent& event) {
  static const config::EventKeys kNoAttributes;
  return evaluateRule(tx, rule, ruleIdentity(event.template_sha, event.attributes ? *event.attributes : kNoAttributes, rule),
                      event);
}

bool StoreInternal::evaluateRule(dialect::Tx& tx, const config::Rule& rule, const RuleIdentity& id,
                                 const RuleEvent& event) {
  const std::string firing = firingAlert(tx, event.project, id.Identity, event.now, rule);
  // A firing alert lets the event through without a ledger row: the
  // threshold only guards the opening.
  if (rule.fire_after && firing.empty() &&
      !recordHit(tx, event.project, id.Identity, event.source, rule, event.now)) {
    return false;
  }
  openOrBumpFrom(tx, rule, event, id, firing);
  return true;
}

std::string StoreInternal::firingAlert(dialect::Tx& tx, std::string_view project, std::string_view identity,
                                       std::int64_t now, const config::Rule& rule) {
  std::optional<FiringAlert> found = firingAlertSeen(tx, project, identity, now, rule);
  return found ? std::move(found->ID) : std::string();
}

std::optional<FiringAlert> StoreInternal::firingAlertSeen(dialect::Tx& tx, std::string_view project,
                                                          std::string_view identity, std::int64_t now,
                                                          const config::Rule& rule) {
  const std::int64_t cutoff = now - rule.EffectiveDedupWindowMinutes() * 60;
  // An identity has one firing alert, rarely a few, so the latest is picked
  // here: an ORDER BY would build a temporary b-tree on SQLite for every
  // event, since the identity index does not hold last_seen.
  std::optional<FiringAlert> latest;
  for (const dialect::Row& row :
       tx.Query("SELECT id, last_seen FROM alerts WHERE project = ? AND rule = ? AND identity = ? "
                "AND state = 'firing' AND last_seen >= ?",
                {project, rule.name, identity, cutoff})) {
    FiringAlert a{row.Text(0), row.Int(1)};
    if (!latest || a.LastSeen > latest->LastSeen || (a.LastSeen == latest->LastSeen && a.ID < latest->ID)) {
      latest = std::move(a);
    }
  }
  return latest;
}

bool StoreInternal::recordHit(dialect::Tx& tx, std::string_view project, std::string_view identity,
                              std::string_view source, const config::Rule& rule, std::int64_t now) {
  const config::FireAfter& fa = *rule.fire_after;
  tx.Exec("INSERT INTO rule_hits (project, rule, identity, source, created_at) VALUES (?, ?, ?, ?, ?)",
          {project, rule.name, identity, source, now});
  const std::int64_t cutoff = now - fa.window_minutes * 60;
  const std::int64_t hits =
      tx.QueryRow(fa.distinct_sources
                      ? "SELECT COUNT(DISTINCT source) FROM rule_hits "
                        "WHERE project = ? AND rule = ? AND identity = ? AND created_at >= ?"
                      : "SELECT COUNT(*) FROM rule_hits "
                        "WHERE project = ? AND rule = ? AND identity = ? AND created_at >= ?",
                  {project, rule.name, identity, cutoff})
          .Int(0);
  return hits >= fa.count;
}

void StoreInternal::openOrBumpFrom(dialect::Tx& tx, const config::Rule& rule, const RuleEvent& event,
                                   const RuleIdentity& id, const std::string& firing) {
  // `firing` stays true for the whole evaluation: nothing else of the
  // tenant writes alerts while the sequence row is held, so the alert
  // opened or bumped is the one openOrBump answers.
  admitSourceShare(tx, event.project, event.source, firing);
  const std::string alert_id = openOrBump(tx, rule, event, id, firing);
  noteAlertBucket(tx, alert_id, event.project, event.now);

  dialect::Row counts = tx.QueryRow(
      "SELECT a.count, (SELECT COUNT(*) FROM alert_sources s WHERE s.alert_id = a.id) FROM alerts a WHERE a.id = ?",
      {alert_id});
  const std::int64_t count = counts.Int(0);
  const std::int64_t known = counts.Int(1);
  if (count == 1 && known == 0 && rule.fire_after) {
    // The alert opened once the threshold was met: the events that met it
    // are in the ledger, so its reporters start from there.
    tx.Exec(
        "INSERT INTO alert_sources (alert_id, project, source, count, first_seen, last_seen) "
        "SELECT ?, ?, source, COUNT(*), MIN(created_at), MAX(created_at) FROM rule_hits "
        "WHERE project = ? AND rule = ? AND identity = ? AND created_at >= ? "
        "GROUP BY source ORDER BY MIN(created_at), source LIMIT ?",
        {alert_id, event.project, event.project, rule.name, id.Identity,
         event.now - rule.fire_after->window_minutes * 60, kMaxAlertReporters});
    return;
  }
  noteAlertReporter(tx, alert_id, event.project, event.source, known, event.now);
}

void StoreInternal::admitSourceShare(dialect::Tx& tx, std::string_view project, std::string_view source,
                                     const std::string& firing) {
  const std::int64_t cap = limitsNow().MaxAlerts;
  if (cap <= 0 || !firing.empty()) return;
  // The stored count of the source's open alerts, kept by triggers in the
  // transactions that open, resolve and delete them; exact here, as every
  // opener holds the sequence row.
  std::optional<dialect::Row> row =
      tx.QueryOne("SELECT open_alerts FROM source_open_alerts WHERE project = ? AND source = ?", {project, source});
  const std::int64_t open = row ? row->Int(0) : 0;
  const std::int64_t share = std::max(kMinSourceShare, cap / 4);
  if (open >= share) throw ErrQuotaExceeded;
}

std::string StoreInternal::openOrBump(dialect::Tx& tx, const config::Rule& rule, const RuleEvent& event,
                                      const RuleIdentity& id, const std::string& firing) {
  if (!firing.empty()) {
    const std::int64_t seq = nextSeq(tx);
    tx.Exec(
        "UPDATE alerts SET count = count + 1, level = CASE WHEN level < ? THEN ? ELSE level END, "
        "last_message = ?, last_seen = ?, updated_seq = ? WHERE id = ?",
        {event.level, event.level, event.message, event.now, seq, firing});
    enqueueForAlerts(tx, {firing}, "alert.bumped", event.now);
    return firing;
  }
  admitAlertCap(tx);
  const std::int64_t seq = nextSeq(tx);
  std::string alert_id = base::RandomHex(16);
  tx.Exec(
      "INSERT INTO alerts (id, project, rule, template_sha256, template, identity, identifiers_json, state, level, "
      "count, escalation_level, investigate, last_message, first_seen, last_seen, last_notified_at, updated_seq) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, 'firing', ?, 1, 0, ?, ?, ?, ?, ?, ?)",
      {alert_id, event.project, rule.name, event.template_sha, event.template_text, id.Identity,
       id.IdentifiersJSON, event.level, rule.investigate, event.message, event.now, event.now, event.now, seq});
  alertOpened(tx, alert_id, event.now);
  enqueueActionsForAlerts(tx, event.project, {alert_id}, "alert.opened", rule, event.now);
  return alert_id;
}

}  // namespace vn::store
