// Claims on the queued rows that leave the machine: deliveries, runbook
// action executions and issue jobs. Several daemons may work one database,
// so a drain takes its due rows with one statement that marks them as its
// own until a lease ends, settles a row only while it still holds it, and
// releases the rows it did not get to. Rows held by a daemon that died are
// taken over by another daemon once their lease ends: nothing is lost, and
// a send that was in flight at the death may be repeated once.
//
//   const std::int64_t lease = store::ClaimLeaseSeconds(pass_deadline);
//   std::vector<store::DueDelivery> due = store.DueDeliveries(now, 100, lease);
//   ... send each, settle it with its Claim ...
//   store.ReleaseDeliveries(due.front().Claim, unsent_ids);
//
// Thread-safety: pure functions and constants.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/duration.h"

namespace vn::store {

// What a lease adds to the longest a drain can hold a claimed row before it
// settles or releases it: the commit of its last settlements, and clocks
// that differ a little between daemons.
inline constexpr base::Duration kClaimMargin = std::chrono::seconds(30);

// The lease, in whole seconds, for rows a drain holds at most `hold`: `hold`
// rounded up, plus kClaimMargin.
std::int64_t ClaimLeaseSeconds(base::Duration hold);

}  // namespace vn::store
