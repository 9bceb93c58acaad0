/*
 * Copies this Quota's alert, log, project and check limits into the given store.
 */
#include "control/plans.h"
#include "store/store.h"

namespace vn::control {

void Quota::apply(store::Store& store) const {
  store.SetQuota(MaxAlerts, MaxLogs, MaxProjects);
  store.SetCheckQuota(Checks);
}

}  // namespace vn::control
