// Taking a departed account off duty: out of every schedule layer, every
// escalation level and every override that has not ended, in all projects.
// Each step reads everything it needs before its first write (the store's
// single connection cannot begin a write while a result set is open), and
// each changed schedule or rule is written in a transaction of its own, so
// a failure part-way leaves the earlier writes, which the error reports.
// The write takes the project's lock and reads its object again first: an
// edit committed by someone else since the scan survives, with the account
// taken out of whatever that edit said.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "config/oncall.h"
#include "config/rule.h"
#include "dialect/database.h"
#include "store/oncall.h"
#include "store/oncall_internal.h"
#include "store/rules_internal.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {
namespace {

struct StoredRow {
  std::string id;  // schedules only
  std::string project;
  std::string name;
  std::string definition;
  bool operator<(const StoredRow& o) const { return std::tie(project, name) < std::tie(o.project, o.name); }
};

bool listed(const std::vector<std::string>& ids, std::string_view account_id) {
  return std::ranges::find(ids, account_id) != ids.end();
}

void dropAccount(std::vector<std::string>& ids, std::string_view account_id) {
  std::erase_if(ids, [&](const std::string& id) { return id == account_id; });
}

void mergeList(std::vector<std::string>& into, const std::vector<std::string>& from) {
  for (const std::string& entry : from) {
    if (!listed(into, entry)) into.push_back(entry);
  }
}

}  // namespace

void OnCallStrip::Merge(const OnCallStrip& other) {
  mergeList(Schedules, other.Schedules);
  mergeList(Escalations, other.Escalations);
  mergeList(Overrides, other.Overrides);
}

const valid::Fields<OnCallStrip>& OnCallStrip::Describe() {
  static const valid::Fields<OnCallStrip> fields{
      {&OnCallStrip::Schedules, "schedules"},
      {&OnCallStrip::Escalations, "escalations"},
      {&OnCallStrip::Overrides, "overrides"},
  };
  return fields;
}

OnCallStripError::OnCallStripError(const base::Error& cause, OnCallStrip done)
    : base::Error(cause.Message(), cause.Clone()), done_(std::move(done)) {}

OnCallStrip Store::StripAccountFromOnCall(std::string_view account_id, std::int64_t now) {
  OnCallStrip strip;
  if (account_id.empty()) return strip;
  try {
    internals().stripSchedules(account_id, now, strip.Schedules);
    internals().stripLadders(account_id, now, strip.Escalations);
    internals().stripOverrides(account_id, now, strip.Overrides);
  } catch (const base::Error& e) {
    throw OnCallStripError(e, std::move(strip));
  }
  return strip;
}

void StoreInternal::stripSchedules(std::string_view account_id, std::int64_t now, std::vector<std::string>& done) {
  std::vector<StoredRow> rows;
  for (const dialect::Row& r : db_->Query("SELECT id, project, name, definition_json FROM oncall_schedules")) {
    rows.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3)});
  }
  // Projects and names in byte order, whatever the database collates.
  std::sort(rows.begin(), rows.end());
  std::vector<const StoredRow*> kept;
  for (const StoredRow& row : rows) {
    config::OnCallSchedule schedule;
    try {
      schedule = decodeStoredSchedule(row.definition, row.name);
    } catch (const base::Error& e) {
      throw base::Wrapf(e, "store: schedule {}/{}", row.project, row.name);
    }
    if (listed(schedule.Participants(), account_id)) kept.push_back(&row);
  }
  if (before_strip_writes_for_test_) before_strip_writes_for_test_();

  // Each schedule is read again under its project's lock and written from
  // that read, so an edit committed since the scan above is kept.
  auto strip = [&](const StoredRow& row) -> std::optional<std::string> {
    dialect::Tx tx = db_->Begin();
    lockProjectBestEffort(tx, row.project);
    std::optional<dialect::Row> current = tx.QueryOne(
        "SELECT name, definition_json FROM oncall_schedules WHERE id = ? AND project = ?", {row.id, row.project});
    if (!current) return std::nullopt;  // deleted meanwhile
    const std::string name = current->Text(0);
    config::OnCallSchedule schedule = decodeStoredSchedule(current->Text(1), name);
    if (!listed(schedule.Participants(), account_id)) return std::nullopt;
    std::vector<config::OnCallLayer> layers;
    for (config::OnCallLayer& layer : schedule.layers) {
      dropAccount(layer.participants, account_id);
      if (!layer.participants.empty()) layers.push_back(std::move(layer));
    }
    schedule.layers = std::move(layers);
    tx.Exec("UPDATE oncall_schedules SET definition_json = ?, updated_at = ? WHERE id = ? AND project = ?",
            {encodeStoredSchedule(schedule), now, row.id, row.project});
    tx.Commit();
    return refEntry(row.project, name);
  };
  for (const StoredRow* row : kept) {
    std::optional<std::string> entry;
    try {
      entry = strip(*row);
    } catch (const base::Error& e) {
      throw base::Wrapf(e, "store: strip schedule {}/{}", row->project, row->name);
    }
    if (entry) done.push_back(std::move(*entry));
  }
}

void StoreInternal::stripLadders(std::string_view account_id, std::int64_t now, std::vector<std::string>& done) {
  std::vector<StoredRow> rows;
  for (const dialect::Row& r : db_->Query("SELECT project, name, definition_json FROM rules")) {
    rows.push_back({"", r.Text(0), r.Text(1), r.Text(2)});
  }
  std::sort(rows.begin(), rows.end());
  std::vector<const StoredRow*> kept;
  for (const StoredRow& row : rows) {
    config::Rule rule;
    try {
      rule = decodeStoredRule(row.definition, row.name);
    } catch (const base::Error& e) {
      throw base::Wrapf(e, "store: rule {}/{}", row.project, row.name);
    }
    if (listed(rule.AccountRefs(), account_id)) kept.push_back(&row);
  }
  if (before_strip_writes_for_test_) before_strip_writes_for_test_();

  // As for schedules: the rule is read again under the project's lock
  // (taken by the version bump every rule write makes first) and written as
  // UpdateRule writes it, from that read.
  auto strip = [&](const StoredRow& row) -> bool {
    dialect::Tx tx = db_->Begin();
    bumpProjectVersion(tx, row.project);
    std::optional<dialect::Row> current = tx.QueryOne(
        "SELECT definition_json FROM rules WHERE project = ? AND name = ?", {row.project, row.name});
    if (!current) return false;  // deleted meanwhile; the bump rolls back
    config::Rule rule = decodeStoredRule(current->Text(0), row.name);
    if (!listed(rule.AccountRefs(), account_id)) return false;
    std::vector<config::EscalationLevel> ladder;
    for (config::EscalationLevel& level : rule.escalations) {
      dropAccount(level.accounts, account_id);
      if (!level.accounts.empty() || !level.schedules.empty()) ladder.push_back(std::move(level));
    }
    rule.escalations = std::move(ladder);
    const bool alerts_changed = writeRuleInTx(tx, row.project, now, /*create=*/false, rule);
    tx.Commit();
    if (alerts_changed) wake();
    return true;
  };
  for (const StoredRow* row : kept) {
    bool written = false;
    try {
      written = strip(*row);
    } catch (const base::Error& e) {
      throw base::Wrapf(e, "store: strip ladder {}/{}", row->project, row->name);
    }
    if (written) done.push_back(refEntry(row->project, row->name));
  }
}

void StoreInternal::stripOverrides(std::string_view account_id, std::int64_t now, std::vector<std::string>& done) {
  std::vector<std::string> entries = OnCallOverridesReferencingAccount(account_id, now);
  if (entries.empty()) return;
  // Overrides that have ended stay as history.
  db_->Exec("DELETE FROM oncall_overrides WHERE account_id = ? AND ends_at > ?", {account_id, now});
  for (std::string& entry : entries) done.push_back(std::move(entry));
}

}  // namespace vn::store
