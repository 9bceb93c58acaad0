// Rule create, update and delete, with what hangs off a rule's name kept in
// step: the fire-after ledger, the escalation state of firing alerts, the
// source-silence monitors, and on delete its open alerts, mute, monitors,
// maintenance scope entries and the check it was generated for.
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "store/alerts.h"
#include "store/alerts_internal.h"
#include "store/rules.h"
#include "store/rules_internal.h"
#include "store/store.h"
#include "store/store_internal.h"
#include "valid/record.h"

namespace vn::store {
namespace {

// "store: unknown rule": an update addressed a rule that does not exist.
// Never leaves the store: UpdateRule answers it as "not updated".
const base::Error errRuleMissing = base::Error::Sentinel("store: unknown rule");

}  // namespace

void deleteRuleMutes(dialect::Executor& tx, std::string_view project, std::string_view rule) {
  tx.Exec("DELETE FROM rule_mutes WHERE project = ? AND rule = ?", {project, rule});
  tx.Exec("DELETE FROM muted_alerts WHERE project = ? AND rule = ?", {project, rule});
}

std::string ruleLedgerKey(const config::Rule& rule) {
  base::JsonValue key = base::JsonValue::Object();
  if (rule.fire_after) key.Add("fire_after", valid::ToJSON(*rule.fire_after));
  key.Add("match", valid::ToJSON(rule.match));
  if (!rule.conditions.empty()) key.Add("conditions", valid::ToJSON(rule.conditions));
  if (!rule.identifier_keys.empty()) key.Add("identifier_keys", valid::ToJSON(rule.identifier_keys));
  return base::EncodeJSON(key);
}

bool escalationShapeChanged(const std::vector<config::EscalationLevel>& before,
                            const std::vector<config::EscalationLevel>& after) {
  if (before.empty() != after.empty()) return true;
  if (after.size() < before.size()) return true;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i].schedules != after[i].schedules || before[i].accounts != after[i].accounts) return true;
  }
  return false;
}

bool StoreInternal::writeRuleInTx(dialect::Tx& tx, std::string_view project, std::int64_t now, bool create,
                                  const config::Rule& rule) {
  checkRuleWrite(tx, project, create, rule);
  config::Rule blank = rule;
  blank.name.clear();
  const std::string definition = config::EncodeRule(blank);

  if (create) {
    if (tx.QueryOne("SELECT 1 FROM rules WHERE project = ? AND name = ?", {project, rule.name})) throw ErrRuleExists;
    try {
      tx.Exec("INSERT INTO rules (project, name, definition_json, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
              {project, rule.name, definition, now, now});
    } catch (const base::Error& e) {
      if (dialect_->IsUniqueViolation(&e)) throw ErrRuleExists;
      throw;
    }
    syncSourceMonitors(tx, project, nullptr, now, rule);
    return false;
  }

  std::optional<dialect::Row> stored =
      tx.QueryOne("SELECT definition_json FROM rules WHERE project = ? AND name = ?", {project, rule.name});
  if (tx.Exec("UPDATE rules SET definition_json = ?, updated_at = ? WHERE project = ? AND name = ?",
              {definition, now, project, rule.name})
          .rows_affected == 0) {
    throw errRuleMissing;
  }
  std::optional<config::Rule> previous;
  if (stored) {
    try {
      previous = decodeStoredRule(stored->Text(0), rule.name);
    } catch (const base::Error& e) {
      // The new definition replaces the damaged one; everything derived
      // from the old shape is treated as changed.
      base::Log("tenant {}: stored rule {}/{} did not decode; overwritten: {}", tenant_id_,
                base::LogQuote(project), base::LogQuote(rule.name),
                e.what());
    }
  }
  bool ledger_changed = true;
  bool escalation_changed = true;
  if (previous) {
    try {
      ledger_changed = ruleLedgerKey(*previous) != ruleLedgerKey(rule);
    } catch (const base::Error& e) {
      base::Log("tenant {}: fire-after shape of rule {}/{}: {}", tenant_id_, base::LogQuote(project),
                base::LogQuote(rule.name), e.what());
    }
    escalation_changed = escalationShapeChanged(previous->escalations, rule.escalations);
  }
  if (ledger_changed) tx.Exec("DELETE FROM rule_hits WHERE project = ? AND rule = ?", {project, rule.name});
  bool alerts_changed = false;
  if (escalation_changed) {
    // The number is drawn even when no alert matches, so every writer
    // takes the sequence row after the project row in the same order.
    const std::int64_t seq = nextSeq(tx);
    alerts_changed = tx.Exec(
                           "UPDATE alerts SET escalation_level = 0, page_accounts = '[]', updated_seq = ? "
                           "WHERE project = ? AND rule = ? AND state = 'firing'",
                           {seq, project, rule.name})
                         .rows_affected > 0;
  }
  if (syncSourceMonitors(tx, project, previous ? &*previous : nullptr, now, rule)) alerts_changed = true;
  return alerts_changed;
}

void StoreInternal::writeRule(std::string_view project, std::int64_t now, bool create, const config::Rule& rule) {
  dialect::Tx tx = db_->Begin();
  bumpProjectVersion(tx, project);
  const bool alerts_changed = writeRuleInTx(tx, project, now, create, rule);
  tx.Commit();
  if (alerts_changed) wake();
}

void Store::CreateRule(std::string_view project, const config::Rule& rule, std::int64_t now) {
  internals().writeRule(project, now, true, rule);
}

bool Store::UpdateRule(std::string_view project, const config::Rule& rule, std::int64_t now) {
  try {
    internals().writeRule(project, now, false, rule);
  } catch (const base::Error& e) {
    if (e.Is(errRuleMissing)) return false;
    throw;
  }
  return true;
}

bool Store::DeleteRule(std::string_view project, std::string_view name, std::int64_t now) {
  dialect::Tx tx = db_->Begin();
  internals().bumpProjectVersion(tx, project);
  if (tx.Exec("DELETE FROM rules WHERE project = ? AND name = ?", {project, name}).rows_affected == 0) {
    tx.Rollback();
    return false;
  }
  tx.Exec("DELETE FROM rule_hits WHERE project = ? AND rule = ?", {project, name});
  tx.Exec("DELETE FROM source_monitors WHERE project = ? AND rule = ?", {project, name});
  tx.Exec("UPDATE checks SET alert_rule = NULL WHERE project = ? AND alert_rule = ?", {project, name});
  const std::vector<std::string> resolved = scanIDs(
      tx.Query("SELECT id FROM alerts WHERE project = ? AND rule = ? AND state IN ('firing', 'acked') ORDER BY id",
               {project, name}));
  // Resolved (and their notifications queued) before the mute rows go, so
  // the mute gate still sees the rule's mute and the alerts it holds.
  if (!resolved.empty()) internals().resolveAlertIDs(tx, resolved, now);
  deleteRuleMutes(tx, project, name);
  internals().dropFromMaintenanceScope(tx, project, "rule", name);
  tx.Commit();
  if (!resolved.empty()) internals().wake();
  return true;
}

}  // namespace vn::store
