// Rule mutes: setting, clearing and reading them, the rule notices they
// announce, and the one test of whether a rule is muted.
#include "store/mutes.h"

#include <map>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "store/notices_internal.h"
#include "store/rules.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {

// A sentinel, so callers and tests can match the thrown error by identity; mutes_test checks its
// exact text.
const base::Error ErrMuteRange = base::Error::Sentinel("store: mute must end in the future and within 90 days");

namespace {

// A first mute of a rule inserts its row; when a concurrent first mute
// inserted it meanwhile, the second try updates it.
constexpr int kMuteAttempts = 2;

}  // namespace

const valid::Fields<RuleMute>& RuleMute::Describe() {
  // Built once on first call and shared, this maps each member to the name it is described under.
  static const valid::Fields<RuleMute> fields{
      {&RuleMute::Rule, "rule"},
      {&RuleMute::Until, "until"},
      {&RuleMute::CreatedBy, "created_by,omitempty"},
      {&RuleMute::CreatedAt, "created_at"},
  };
  return fields;
}

std::string ruleMuteNoticePayload(std::string_view project, std::string_view rule, std::string_view event,
                                  std::string_view actor, std::int64_t until, std::int64_t now) {
  using base::JsonValue;
  // Only kRuleMuted gets the end time in its message; any other event reads as an unmute.
  const std::string message = event == kRuleMuted
                                  ? fmt::format("{} muted by {} until {}", rule, actor, base::RFC3339(until))
                                  : fmt::format("{} unmuted by {}", rule, actor);
  JsonValue p = noticeEvent(event, project, rule, message, now, "rule");
  p.Add("muted_by", JsonValue::String(actor));
  // An unmute passes 0, so its payload has no muted_until key.
  if (until != 0) p.Add("muted_until", JsonValue::Int(until));
  return base::EncodeJSON(p);
}

void StoreInternal::announceRuleMute(dialect::Tx& tx, std::string_view project, std::string_view rule,
                                     std::string_view event, std::string_view actor, std::int64_t until,
                                     std::int64_t now) {
  // The notice is queued in the caller's transaction, so it commits or rolls back together with
  // the mute change.
  enqueueNotice(tx, project, event, ruleMuteNoticePayload(project, rule, event, actor, until, now), now);
}

std::optional<RuleMute> Store::SetRuleMute(std::string_view project, std::string_view rule, std::int64_t until,
                                           std::string_view created_by, std::string_view actor, std::int64_t now) {
  // The range is checked before the rule lookup. With now = 1000, an end of 1000 is refused, 1001
  // is accepted, 1000 + 7776000 is accepted and one second more is refused.
  if (until <= now || until > now + kMaxMuteSeconds) throw ErrMuteRange;
  // Only the row's presence matters: a rule whose definition no longer
  // decodes can still be muted.
  if (!db_->QueryOne("SELECT 1 FROM rules WHERE project = ? AND name = ?", {project, rule})) return std::nullopt;
  // The returned mute is built from the arguments, not read back from the row.
  RuleMute mute{std::string(rule), until, std::string(created_by), now};
  for (int attempt = 1;; ++attempt) {
    try {
      dialect::Tx tx = db_->Begin();
      // Updating first replaces any stored row for the rule, including an ended one.
      const dialect::ExecResult updated =
          tx.Exec("UPDATE rule_mutes SET until = ?, created_by = ?, created_at = ? WHERE project = ? AND rule = ?",
                  {until, created_by, now, project, rule});
      // A concurrent first mute can insert its row between this update and this insert; the insert
      // then breaks the table's uniqueness.
      if (updated.rows_affected == 0) {
        tx.Exec("INSERT INTO rule_mutes (project, rule, until, created_by, created_at) VALUES (?, ?, ?, ?, ?)",
                {project, rule, until, created_by, now});
      }
      internals().announceRuleMute(tx, project, rule, kRuleMuted, actor, until, now);
      tx.Commit();
      return mute;
    } catch (const base::Error& e) {
      // Retries only once and only on a unique violation, when the next update will find the row;
      // any other error, or a second violation, goes to the caller.
      if (attempt < kMuteAttempts && dialect_->IsUniqueViolation(&e)) continue;
      throw;
    }
  }
}

bool Store::ClearRuleMute(std::string_view project, std::string_view rule, std::string_view actor,
                          std::int64_t now) {
  dialect::Tx tx = db_->Begin();
  const dialect::ExecResult deleted =
      tx.Exec("DELETE FROM rule_mutes WHERE project = ? AND rule = ?", {project, rule});
  // Clearing a rule that has no mute commits an empty transaction and queues no notice.
  if (deleted.rows_affected == 0) {
    tx.Commit();
    return false;
  }
  // An end of 0 leaves muted_until out of the unmute notice.
  internals().announceRuleMute(tx, project, rule, kRuleUnmuted, actor, 0, now);
  tx.Commit();
  return true;
}

std::map<std::string, RuleMute> Store::RuleMutes(std::string_view project, std::int64_t now) {
  std::map<std::string, RuleMute> out;
  for (const dialect::Row& r :
       db_->Query("SELECT rule, until, created_by, created_at FROM rule_mutes WHERE project = ? AND until > ?",
                  {dialect::Value(project), dialect::Value(now)})) {
    RuleMute m{r.Text(0), r.Int(1), r.Text(2), r.Int(3)};
    out.emplace(m.Rule, std::move(m));
  }
  return out;
}

// `q` may be an open transaction, so a mute written but not yet committed in it counts.
bool Store::ruleMuted(dialect::Executor& q, std::string_view project, std::string_view rule, std::int64_t now) {
  std::optional<dialect::Row> row =
      q.QueryOne("SELECT until FROM rule_mutes WHERE project = ? AND rule = ?", {project, rule});
  // The comparison is strict: an end equal to `now` has already ended.
  if (row && row->Int(0) > now) return true;
  // An ended mute stays stored until it is cleared; it no longer mutes, but
  // a window may still cover the rule.
  return ruleInMaintenance(q, project, rule, now);
}

bool Store::ruleMutedNow(std::string_view project, std::string_view rule, std::int64_t now) {
  return ruleMuted(*db_, project, rule, now);
}

}  // namespace vn::store
