// Capacity admission into a fleet region, and the reservations it leaves.
// Both limits allow equality: a check that exactly fills the capacity or
// the free-tier share is admitted.
#include <algorithm>
#include <string>
#include <vector>

#include "control/control.h"
#include "control/fleet.h"
#include "control/fleet_internal.h"
#include "dialect/database.h"

namespace vn::control {

// Reads the active member IDs before the transaction, then locks those rows in ascending order so
// concurrent admissions into one pool and region see each other's reservations. The count and sums
// are read again under the lock, so a server that stopped being active between the two reads drops
// out. Held reservations younger than kReservationLiveSeconds, plus req.Intended, give the booked
// load. The cost is tested against the larger of that and the servers' summed observed slots.
// Example: capacity 10, observed 8, nothing held, cost 3 gives Used 8, and 8 + 3 > 10 refuses.
PlacementVerdict AdmitPlacement(Control& c, const PlacementRequest& req, std::int64_t now) {
  std::vector<std::string> ids;
  for (const dialect::Row& r : c.DB().Query(
           "SELECT id FROM servers WHERE pool = ? AND region = ? AND status = 'active' ORDER BY id",
           {req.Pool, req.Region})) {
    ids.push_back(r.Text(0));
  }
  dialect::Tx tx = c.DB().Begin();
  internal::lockServers(c, tx, ids);
  const dialect::Row active = tx.QueryRow(
      "SELECT COUNT(*), COALESCE(SUM(capacity_slots), 0), COALESCE(SUM(observed_slots), 0) FROM servers "
      "WHERE pool = ? AND region = ? AND status = 'active'",
      {req.Pool, req.Region});
  PlacementVerdict v;
  v.Members = active.Int(0);
  // A fresh default verdict, not v, so every figure is 0 as documented; nothing is written and the
  // transaction is not committed.
  if (v.Members == 0) return PlacementVerdict{};
  v.Capacity = active.Double(1);
  const double observed = active.Double(2);
  // The requesting check's own reservations never count against it.
  const dialect::Row held = tx.QueryRow(
      "SELECT COALESCE(SUM(cost), 0), COALESCE(SUM(CASE WHEN free_tier = 1 THEN cost ELSE 0 END), 0) "
      "FROM fleet_reservations WHERE pool = ? AND region = ? AND reserved_at > ? "
      "AND NOT (tenant_id = ? AND project = ? AND name = ?)",
      {req.Pool, req.Region, now - kReservationLiveSeconds, req.TenantID, req.Project, req.Check});
  // The larger of booked and observed load counts, not their sum: held 2 plus Intended 1 against
  // observed 8 gives Used 8.
  v.Used = std::max(held.Double(0) + req.Intended, observed);
  v.FreeUsed = held.Double(1) + req.IntendedFree;
  v.ShareSlots = req.Share * v.Capacity;
  // Capacity is tested first, so OverShare is set only when capacity alone would admit. Only
  // strictly greater refuses: Used 0 with cost 10 against capacity 10 passes.
  if (v.Used + req.Cost > v.Capacity) return v;
  // A Share of 1 or more skips this test, and work that is not free-tier never meets it. Example:
  // Share 0.3 of capacity 10 gives ShareSlots 3; FreeUsed 3 plus cost 0.5 exceeds 3 and is
  // refused.
  if (req.FreeTier && req.Share < 1 && v.FreeUsed + req.Cost > v.ShareSlots) {
    v.OverShare = true;
    return v;
  }
  // Deleting the check's row in this region before inserting keeps one reservation per check and
  // region, and the new reserved_at restarts its sixty-second window.
  tx.Exec("DELETE FROM fleet_reservations WHERE tenant_id = ? AND project = ? AND name = ? AND region = ?",
          {req.TenantID, req.Project, req.Check, req.Region});
  tx.Exec("INSERT INTO fleet_reservations (tenant_id, project, name, pool, region, cost, free_tier, reserved_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          {req.TenantID, req.Project, req.Check, req.Pool, req.Region, req.Cost, req.FreeTier ? 1 : 0, now});
  // Only the admitted path commits; both refusals return before any write.
  tx.Commit();
  v.Admitted = true;
  return v;
}

// Reservations of any age are released. Each region is deleted by its own statement, so a failure
// partway leaves the earlier deletions in place.
void ReleasePlacementReservations(Control& c, const std::string& tenant_id, const std::string& project,
                                  const std::string& check, const std::vector<std::string>& keep) {
  std::vector<std::string> regions;
  for (const dialect::Row& r : c.DB().Query(
           "SELECT region FROM fleet_reservations WHERE tenant_id = ? AND project = ? AND name = ?",
           {tenant_id, project, check})) {
    regions.push_back(r.Text(0));
  }
  for (const std::string& region : regions) {
    if (std::find(keep.begin(), keep.end(), region) != keep.end()) continue;
    c.DB().Exec("DELETE FROM fleet_reservations WHERE tenant_id = ? AND project = ? AND name = ? AND region = ?",
                {tenant_id, project, check, region});
  }
}

void ClearPlacementReservations(Control& c, const std::string& tenant_id) {
  c.DB().Exec("DELETE FROM fleet_reservations WHERE tenant_id = ?", {tenant_id});
}

// With no age filter, expired reservations still name their check; DISTINCT lists a check reserved
// in several regions once.
std::vector<std::string> PlacementReservationChecks(Control& c, const std::string& tenant_id,
                                                    const std::string& project) {
  std::vector<std::string> out;
  for (const dialect::Row& r : c.DB().Query(
           "SELECT DISTINCT name FROM fleet_reservations WHERE tenant_id = ? AND project = ?", {tenant_id, project})) {
    out.push_back(r.Text(0));
  }
  return out;
}

// reserved_at must be strictly after now − 60, the same window AdmitPlacement uses: a reservation
// made exactly 60 seconds ago is left out.
std::vector<PlacementReservation> TenantPlacementReservations(Control& c, const std::string& tenant_id,
                                                              std::int64_t now) {
  std::vector<PlacementReservation> out;
  for (const dialect::Row& r : c.DB().Query(
           "SELECT project, name, region, cost FROM fleet_reservations WHERE tenant_id = ? AND reserved_at > ?",
           {tenant_id, now - kReservationLiveSeconds})) {
    out.push_back(PlacementReservation{r.Text(0), r.Text(1), r.Text(2), r.Double(3)});
  }
  return out;
}

}  // namespace vn::control
