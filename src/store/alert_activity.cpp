// How busy an alert has been lately and when it is next due: the five-minute
// event buckets ingest counts, and the decoration of snapshots with the last
// hour of buckets, the last notification and the next escalation.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dialect/database.h"
#include "dialect/placeholders.h"
#include "store/alert_engine_internal.h"
#include "store/alerts.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {
namespace {

constexpr std::int64_t kBucketSeconds = 300;
// The activity window: the running bucket and the eleven before it.
constexpr std::int64_t kWindowSlots = 12;
// Alerts per decoration chunk: with the window's lower bound, a query binds
// at most 501 parameters.
constexpr std::size_t kActivityChunk = 500;

// `candidate` replaces `next` when there is none yet or it is earlier.
void earliest(std::int64_t& next, std::int64_t candidate) {
  if (next == 0 || candidate < next) next = candidate;
}

}  // namespace

std::int64_t alertBucketStart(std::int64_t now) {
  // Floor, not truncation toward zero, so a bucket always starts at or
  // before `now`.
  std::int64_t r = now % kBucketSeconds;
  if (r < 0) r += kBucketSeconds;
  return now - r;
}

void noteAlertBucket(dialect::Tx& tx, std::string_view alert_id, std::string_view project, std::int64_t now) {
  tx.Exec(
      "INSERT INTO alert_buckets (alert_id, project, bucket, count) VALUES (?, ?, ?, 1) "
      "ON CONFLICT (alert_id, bucket) DO UPDATE SET count = alert_buckets.count + 1",
      {alert_id, project, alertBucketStart(now)});
}

std::int64_t nextEscalationAt(const AlertSnapshot& alert, const config::Rule& rule) {
  if (alert.State != kAlertFiring) return 0;
  const std::int64_t e = alert.EscalationLevel;
  const auto n = static_cast<std::int64_t>(rule.escalations.size());
  std::int64_t next = 0;
  if (e >= 0 && e < n) earliest(next, alert.FirstSeen + 60 * rule.escalations[e].after_minutes);
  if (e >= 1 && e <= n && rule.escalations[e - 1].repeat_minutes > 0) {
    earliest(next, alert.LastNotifiedAt + 60 * rule.escalations[e - 1].repeat_minutes);
  }
  if (rule.renotify_minutes > 0 && (rule.max_renotify == 0 || e < rule.max_renotify)) {
    earliest(next, alert.LastNotifiedAt + 60 * rule.renotify_minutes);
  }
  return next;
}

void Store::WithActivity(std::vector<AlertSnapshot>& alerts, std::int64_t now) {
  if (alerts.empty()) return;
  RuleCache cache;
  for (std::size_t i = 0; i < alerts.size(); i += kActivityChunk) {
    const std::size_t n = std::min(kActivityChunk, alerts.size() - i);
    internals().fillActivity(std::span<AlertSnapshot>(alerts.data() + i, n), cache, now);
  }
}

void StoreInternal::fillActivity(std::span<AlertSnapshot> chunk, RuleCache& cache, std::int64_t now) {
  const std::string in = dialect::Placeholders(chunk.size());
  const std::int64_t low = alertBucketStart(now) - (kWindowSlots - 1) * kBucketSeconds;
  // The window's lower bound, then the IDs; the first query binds the IDs
  // alone.
  std::vector<dialect::Value> args;
  args.reserve(chunk.size() + 1);
  args.emplace_back(low);
  for (const AlertSnapshot& a : chunk) args.emplace_back(a.ID);
  const std::span<const dialect::Value> all(args);

  std::map<std::string, std::int64_t, std::less<>> notified;
  for (const dialect::Row& r :
       db_->Query("SELECT id, last_notified_at FROM alerts WHERE id IN (" + in + ")", all.subspan(1))) {
    notified[r.Text(0)] = r.Int(1);
  }

  std::map<std::string, std::vector<std::int64_t>, std::less<>> slots;
  for (const dialect::Row& r :
       db_->Query("SELECT alert_id, bucket, count FROM alert_buckets WHERE bucket >= ? AND alert_id IN (" + in + ")",
                  all)) {
    std::vector<std::int64_t>& counts = slots[r.Text(0)];
    if (counts.empty()) counts.assign(kWindowSlots, 0);
    // A bucket after the running one (an event stamped ahead of this
    // reader's clock) gives the alert its list but lands in no slot.
    const std::int64_t slot = (r.Int(1) - low) / kBucketSeconds;
    if (slot >= 0 && slot < kWindowSlots) counts[slot] += r.Int(2);
  }

  // Rules are read only now: the database handle has one connection, and
  // both queries above are finished.
  for (AlertSnapshot& a : chunk) {
    if (auto it = notified.find(a.ID); it != notified.end()) a.LastNotifiedAt = it->second;
    if (auto it = slots.find(a.ID); it != slots.end()) {
      a.RecentCounts = it->second;
    } else if (a.LastSeen < low) {
      a.RecentCounts = std::vector<std::int64_t>(kWindowSlots, 0);
    } else {
      // Seen inside the window without buckets: an alert that did not come
      // from events (source health, checks, secret warnings) counts none.
      a.RecentCounts = std::vector<std::int64_t>();
    }
    const auto& rules = rulesByName(a.Project, cache);
    auto rule = rules.find(a.Rule);
    a.NextEscalationAt = rule == rules.end() ? 0 : nextEscalationAt(a, rule->second);
  }
}

const std::map<std::string, config::Rule, std::less<>>& StoreInternal::rulesByName(const std::string& project,
                                                                                   RuleCache& cache) {
  if (auto it = cache.by_project.find(project); it != cache.by_project.end()) return it->second;
  std::map<std::string, config::Rule, std::less<>> by_name;
  // A stored rule that no longer decodes is left out (logged and counted),
  // so only its own alerts lose their due time, not the project's feed.
  for (const std::shared_ptr<const config::Rule>& rule : decodedRules(*db_, project)) by_name.emplace(rule->name, *rule);
  return cache.by_project.emplace(project, std::move(by_name)).first->second;
}

}  // namespace vn::store
