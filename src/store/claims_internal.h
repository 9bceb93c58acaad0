// The statements behind claims (store/claims.h), shared by the three queues.
// Each queue table has `status` ("pending" while queued), `next_attempt_at`,
// `claimed_by` (the holding claim's token; empty when none) and
// `claimed_until` (Unix seconds; 0 when none). A row is claimable while it
// is pending, due, and its claim's lease has ended.
//
//   const std::string token = internal::newClaimToken();
//   dialect::Rows rows = internal::claimDue(db, "issue_jobs", pick, pick_args, "id, action", token,
//                                           now + lease, now);
//   db.Exec("UPDATE issue_jobs SET status = 'done', claimed_by = '', claimed_until = 0 "
//           "WHERE id = ? AND claimed_by = ?", {id, token});   // settled only while still held
//
// Thread-safety: pure functions over the executor given (used as it allows).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dialect/rows.h"
#include "dialect/value.h"

namespace vn::dialect {
class Executor;
}  // namespace vn::dialect

namespace vn::store::internal {

// When a pending row (alias `q`) is next due for a drain: its next attempt,
// or the end of the lease that holds it when that is later.
inline constexpr std::string_view kDueOrLeaseEnd =
    "CASE WHEN q.claimed_until > q.next_attempt_at THEN q.claimed_until ELSE q.next_attempt_at END";

// A new claim token, different from every other token of every daemon: a
// random ID drawn once per process, then a running number.
std::string newClaimToken();

// Claims, in one statement, the rows of `table` whose IDs `pick` selects
// (a SELECT of one ID column, with `pick_args`; it picks the due rows and
// their order and limit) and that are still claimable at `now`: each gets
// `token` until `until`. The conditions are repeated outside `pick`, so of
// two statements racing for a row exactly one takes it. Answers the
// columns `returning` of the rows taken, in no fixed order. Throws the
// database error.
dialect::Rows claimDue(dialect::Executor& db, std::string_view table, std::string_view pick,
                       std::span<const dialect::Value> pick_args, std::string_view returning, std::string_view token,
                       std::int64_t until, std::int64_t now);

// Runs `sql` (a statement ending in "IN (") over `ids`, a bounded number at a
// time, each run with `lead` bound before the IDs. Throws the database
// error (earlier runs stay done unless the caller's transaction rolls back).
void execForIDs(dialect::Executor& db, std::string_view sql, std::span<const dialect::Value> lead,
                const std::vector<std::string>& ids);

// Runs the query `sql` (ending in "IN (") over `ids`, a bounded number at a
// time, with `tail` after the closing parenthesis (a RETURNING clause, say),
// and hands each row it answers to `row`. Throws the database error.
void queryForIDs(dialect::Executor& db, std::string_view sql, const std::vector<std::string>& ids,
                 const std::function<void(const dialect::Row&)>& row, std::string_view tail = "");

// The rows a claim returned (in no fixed order), each with the time it is
// ordered by, put in that order, ties by `id` of the row.
template <class T, class IdOf>
std::vector<T> inClaimOrder(std::vector<std::pair<std::int64_t, T>> claimed, IdOf id) {
  std::sort(claimed.begin(), claimed.end(), [&](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : id(a.second) < id(b.second);
  });
  std::vector<T> out;
  out.reserve(claimed.size());
  for (auto& [at, row] : claimed) out.push_back(std::move(row));
  return out;
}

// Gives back the rows of `table` among `ids` that `token` still holds,
// claimable again at once. Throws the database error.
void releaseClaimed(dialect::Executor& db, std::string_view table, std::string_view token,
                    const std::vector<std::string>& ids);

}  // namespace vn::store::internal
