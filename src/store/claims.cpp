#include "store/claims.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <span>
#include <string>
#include <vector>

#include "base/random.h"
#include "dialect/database.h"
#include "dialect/placeholders.h"
#include "store/claims_internal.h"

namespace vn::store {

std::int64_t ClaimLeaseSeconds(base::Duration hold) {
  return std::chrono::ceil<std::chrono::seconds>(std::max(hold, base::Duration::zero()) + kClaimMargin).count();
}

namespace internal {
namespace {

// The most IDs one statement lists: far inside both engines' limits on
// bound parameters.
constexpr std::size_t kIDsPerStatement = 200;

// Hands `ids` to `run` a bounded number at a time, with the placeholders
// that list them.
template <class Run>
void inChunks(const std::vector<std::string>& ids, Run run) {
  for (std::size_t at = 0; at < ids.size(); at += kIDsPerStatement) {
    const std::size_t n = std::min(kIDsPerStatement, ids.size() - at);
    run(std::span<const std::string>(ids).subspan(at, n), dialect::Placeholders(n));
  }
}

}  // namespace

std::string newClaimToken() {
  static const std::string process = base::RandomHex(8);
  static std::atomic<std::uint64_t> drawn{0};
  return fmt::format("{}-{}", process, drawn.fetch_add(1, std::memory_order_relaxed));
}

dialect::Rows claimDue(dialect::Executor& db, std::string_view table, std::string_view pick,
                       std::span<const dialect::Value> pick_args, std::string_view returning, std::string_view token,
                       std::int64_t until, std::int64_t now) {
  // The outer conditions are what makes a race safe on PostgreSQL: a
  // statement that waited for another's row lock judges the row again as
  // the other left it, and a row just claimed is no longer claimable.
  const std::string sql = fmt::format(
      "UPDATE {0} SET claimed_by = ?, claimed_until = ? WHERE status = 'pending' AND next_attempt_at <= ? "
      "AND claimed_until <= ? AND id IN ({1}) RETURNING {2}",
      table, pick, returning);
  std::vector<dialect::Value> args{dialect::Value(token), dialect::Value(until), dialect::Value(now),
                                   dialect::Value(now)};
  args.insert(args.end(), pick_args.begin(), pick_args.end());
  return db.Query(sql, args);
}

void execForIDs(dialect::Executor& db, std::string_view sql, std::span<const dialect::Value> lead,
                const std::vector<std::string>& ids) {
  inChunks(ids, [&](std::span<const std::string> chunk, const std::string& marks) {
    std::vector<dialect::Value> args(lead.begin(), lead.end());
    args.insert(args.end(), chunk.begin(), chunk.end());
    db.Exec(std::string(sql) + marks + ")", args);
  });
}

void queryForIDs(dialect::Executor& db, std::string_view sql, const std::vector<std::string>& ids,
                 const std::function<void(const dialect::Row&)>& row, std::string_view tail) {
  inChunks(ids, [&](std::span<const std::string> chunk, const std::string& marks) {
    const std::vector<dialect::Value> args(chunk.begin(), chunk.end());
    for (const dialect::Row& r : db.Query(std::string(sql) + marks + ")" + std::string(tail), args)) row(r);
  });
}

void releaseClaimed(dialect::Executor& db, std::string_view table, std::string_view token,
                    const std::vector<std::string>& ids) {
  const dialect::Value lead[] = {dialect::Value(token)};
  execForIDs(db, fmt::format("UPDATE {} SET claimed_by = '', claimed_until = 0 WHERE claimed_by = ? AND id IN (", table),
             lead, ids);
}

}  // namespace internal
}  // namespace vn::store
