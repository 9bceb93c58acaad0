// The mute gate: every alert notification asks it, inside the transaction
// of the alert change, before anything is queued. A rule counts as muted
// while its mute is live or a maintenance window covers it; an alert that
// opens then is held, and its later events stay withheld until the hold
// ends (an ack or resolution, or the release pass).
#include <string>

#include "dialect/database.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {
namespace {

bool endsHold(std::string_view event) { return event == "alert.acked" || event == "alert.resolved"; }

}  // namespace

bool StoreInternal::withheldByMute(dialect::Tx& tx, std::int64_t now, const GateEvent& ev) {
  if (tx.QueryOne("SELECT 1 FROM muted_alerts WHERE alert_id = ?", {ev.alert_id})) {
    // An acked or resolved alert needs no announcement later, so its hold
    // ends here; nothing of a held alert goes out before the release pass.
    if (endsHold(ev.event)) tx.Exec("DELETE FROM muted_alerts WHERE alert_id = ?", {ev.alert_id});
    return true;
  }
  if (!ruleMuted(tx, ev.project, ev.rule, now)) return false;
  if (ev.event == "alert.opened") {
    tx.Exec("INSERT INTO muted_alerts (alert_id, project, rule, created_at) VALUES (?, ?, ?, ?)",
            {ev.alert_id, ev.project, ev.rule, now});
    return true;
  }
  // An alert opened before the mute was announced already, so its ack or
  // resolution goes out to close the story; its bumps and escalations wait.
  return !endsHold(ev.event);
}

}  // namespace vn::store
