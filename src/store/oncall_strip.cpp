// Taking a departed account off duty: out of every schedule layer, every
// escalation level and every override that has not ended, in all projects.
// Each step reads everything it needs before its first write (the store's
// single connection cannot begin a write while a result set is open), and
// each changed schedule or rule is written in a transaction of its own, so
// a failure part-way leaves the earlier writes, which the error reports.
// A write re-states the object as the step read it: an edit committed by
// someone else in between is replaced. Strips follow rare membership
// changes, and the account must leave whatever that edit said.
#include <algorithm>
#include <memory>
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
    stripSchedules(account_id, now, strip.Schedules);
    stripLadders(account_id, now, strip.Escalations);
    stripOverrides(account_id, now, strip.Overrides);
  } catch (const base::Error& e) {
    throw OnCallStripError(e, std::move(strip));
  }
  return strip;
}

void Store::stripSchedules(std::string_view account_id, std::int64_t now, std::vector<std::string>& done) {
  std::vector<StoredRow> rows;
  for (const dialect::Row& r : db_->Query("SELECT id, project, name, definition_json FROM oncall_schedules")) {
    rows.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3)});
  }
  // Projects and names in byte order, whatever the database collates.
  std::sort(rows.begin(), rows.end());
  std::vector<std::pair<const StoredRow*, config::OnCallSchedule>> kept;
  for (const StoredRow& row : rows) {
    config::OnCallSchedule schedule;
    try {
      schedule = decodeStoredSchedule(row.definition, row.name);
    } catch (const base::Error& e) {
      throw base::Wrapf(e, "store: schedule {}/{}", row.project, row.name);
    }
    if (listed(schedule.Participants(), account_id)) kept.emplace_back(&row, std::move(schedule));
  }
  for (auto& [row, schedule] : kept) {
    std::vector<config::OnCallLayer> layers;
    for (config::OnCallLayer& layer : schedule.layers) {
      dropAccount(layer.participants, account_id);
      if (!layer.participants.empty()) layers.push_back(std::move(layer));
    }
    schedule.layers = std::move(layers);
    bool written = false;
    try {
      written = UpdateOnCallSchedule(row->project, row->id, schedule, now);
    } catch (const base::Error& e) {
      throw base::Wrapf(e, "store: strip schedule {}/{}", row->project, row->name);
    }
    if (written) done.push_back(refEntry(row->project, row->name));
  }
}

void Store::stripLadders(std::string_view account_id, std::int64_t now, std::vector<std::string>& done) {
  std::vector<StoredRow> rows;
  for (const dialect::Row& r : db_->Query("SELECT project, name, definition_json FROM rules")) {
    rows.push_back({"", r.Text(0), r.Text(1), r.Text(2)});
  }
  std::sort(rows.begin(), rows.end());
  std::vector<std::pair<const StoredRow*, config::Rule>> kept;
  for (const StoredRow& row : rows) {
    config::Rule rule;
    try {
      rule = decodeStoredRule(row.definition, row.name);
    } catch (const base::Error& e) {
      throw base::Wrapf(e, "store: rule {}/{}", row.project, row.name);
    }
    if (listed(rule.AccountRefs(), account_id)) kept.emplace_back(&row, std::move(rule));
  }
  for (auto& [row, rule] : kept) {
    std::vector<config::EscalationLevel> ladder;
    for (config::EscalationLevel& level : rule.escalations) {
      dropAccount(level.accounts, account_id);
      if (!level.accounts.empty() || !level.schedules.empty()) ladder.push_back(std::move(level));
    }
    rule.escalations = std::move(ladder);
    bool written = false;
    try {
      written = UpdateRule(row->project, rule, now);
    } catch (const base::Error& e) {
      throw base::Wrapf(e, "store: strip ladder {}/{}", row->project, row->name);
    }
    if (written) done.push_back(refEntry(row->project, row->name));
  }
}

void Store::stripOverrides(std::string_view account_id, std::int64_t now, std::vector<std::string>& done) {
  std::vector<std::string> entries = OnCallOverridesReferencingAccount(account_id, now);
  if (entries.empty()) return;
  // Overrides that have ended stay as history.
  db_->Exec("DELETE FROM oncall_overrides WHERE account_id = ? AND ends_at > ?", {account_id, now});
  for (std::string& entry : entries) done.push_back(std::move(entry));
}

}  // namespace vn::store
