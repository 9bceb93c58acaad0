// Acknowledging and resolving alerts: one conditional update under a fresh
// change number, its delivery rows and (for a resolution) the cause in the
// same transaction, then a wake-up of the tenant's long polls.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dialect/database.h"
#include "store/alert_transitions.h"
#include "store/alerts_internal.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {
namespace {

// Parameters of both: now, the change number, the alert's id.
constexpr std::string_view kAckUpdate =
    "UPDATE alerts SET state = 'acked', acked_at = ?, updated_seq = ?, page_accounts = '[]' "
    "WHERE id = ? AND state = 'firing'";
constexpr std::string_view kResolveUpdate =
    "UPDATE alerts SET state = 'resolved', resolved_at = ?, updated_seq = ?, page_accounts = '[]' "
    "WHERE id = ? AND state <> 'resolved'";

}  // namespace

std::optional<AlertSnapshot> Store::Ack(std::string_view id, std::int64_t now) {
  return internals().transition(id, "alert.acked", kAckUpdate, now, nullptr);
}

std::optional<AlertSnapshot> Store::Resolve(std::string_view id, std::int64_t now, const AlertCause& cause) {
  return internals().transition(id, "alert.resolved", kResolveUpdate, now, &cause);
}

std::optional<AlertSnapshot> StoreInternal::transition(std::string_view id, std::string_view event,
                                                       std::string_view update, std::int64_t now,
                                                       const AlertCause* cause) {
  bool changed = false;
  try {
    dialect::Tx tx = db_->Begin();
    const std::int64_t seq = nextSeq(tx);
    changed = tx.Exec(update, {now, seq, id}).rows_affected > 0;
    if (changed) {
      // The cause goes in with the resolution it explains: were it written
      // first, a failure below would leave it describing an alert that is
      // still open.
      if (cause != nullptr && !cause->Empty()) recordAlertCause(tx, id, *cause, now);
      enqueueForAlerts(tx, {std::string(id)}, event, now);
      tx.Commit();
    } else {
      // Nothing to order: the change number is given back.
      tx.Rollback();
    }
  } catch (const base::Error& e) {
    throw base::Wrapf(e, "store: {} {}", event, id);
  }
  if (changed) wake();
  // Read with a failure surfacing as one: after a committed change, "no such
  // alert" would be a wrong answer.
  std::optional<dialect::Row> row;
  try {
    row = db_->QueryOne(snapshotSelect() + " WHERE a.id = ?", {dialect::Value(id)});
  } catch (const base::Error& e) {
    throw base::Wrapf(e, "store: read alert {} after {}", id, event);
  }
  if (!row) return std::nullopt;
  return scanSnapshot(*row);
}

}  // namespace vn::store
