// Who chose where an outbound object sends: `created_by` and `pointed_by`
// of endpoints and runbook actions, and the review flag of rows that never
// had a pointing account. When a member leaves, everything they created or
// pointed is switched off, so no tenant data keeps flowing to a place only
// a former member chose. The relay row belongs to the relay configuration,
// not to a member: it is never stamped, flagged or switched off here.
#include <set>
#include <string>
#include <vector>

#include "dialect/database.h"
#include "dialect/read_scope.h"
#include "store/endpoints.h"
#include "store/endpoints_internal.h"
#include "store/store.h"

namespace vn::store {
namespace {

std::vector<dialect::Value> withRelayArgs(std::vector<dialect::Value> args) {
  args.insert(args.end(), relayRowArgs().begin(), relayRowArgs().end());
  return args;
}

std::set<std::string> pointerReviews(dialect::Executor& q, const std::string& sql,
                                     const std::vector<dialect::Value>& args) {
  std::set<std::string> out;
  for (const dialect::Row& r : q.Query(sql, args)) out.insert(r.Text(0));
  return out;
}

}  // namespace

void Store::StampEndpointPointer(std::string_view project, std::string_view id, std::string_view account_id) {
  db_->Exec("UPDATE webhook_endpoints SET pointed_by = ?, pointer_review = 0 WHERE project = ? AND id = ?" +
                std::string(kNotRelayRow),
            withRelayArgs({account_id, project, id}));
}

void Store::StampActionPointer(std::string_view project, std::string_view id, std::string_view account_id) {
  db_->Exec("UPDATE actions SET pointed_by = ?, pointer_review = 0 WHERE project = ? AND id = ?",
            {account_id, project, id});
}

std::set<std::string> Store::EndpointPointerReviews(std::string_view project) {
  return pointerReviews(
      dialect::ReadScope::On(*db_), "SELECT id FROM webhook_endpoints WHERE project = ? AND pointer_review = 1" + std::string(kNotRelayRow),
      withRelayArgs({project}));
}

std::set<std::string> Store::ActionPointerReviews(std::string_view project) {
  return pointerReviews(*db_, "SELECT id FROM actions WHERE project = ? AND pointer_review = 1", {project});
}

void Store::ClearEndpointPointerReview(std::string_view project, std::string_view id) {
  db_->Exec("UPDATE webhook_endpoints SET pointer_review = 0 WHERE project = ? AND id = ?", {project, id});
}

void Store::ClearActionPointerReview(std::string_view project, std::string_view id) {
  db_->Exec("UPDATE actions SET pointer_review = 0 WHERE project = ? AND id = ?", {project, id});
}

void Store::StampEndpointCreator(std::string_view project, std::string_view id, std::string_view account_id) {
  if (account_id.empty()) return;
  db_->Exec("UPDATE webhook_endpoints SET created_by = ? WHERE project = ? AND id = ? AND created_by = ''" +
                std::string(kNotRelayRow),
            withRelayArgs({account_id, project, id}));
}

void Store::StampActionCreator(std::string_view project, std::string_view id, std::string_view account_id) {
  if (account_id.empty()) return;
  db_->Exec("UPDATE actions SET created_by = ? WHERE project = ? AND id = ? AND created_by = ''",
            {account_id, project, id});
}

}  // namespace vn::store
