// What an account leaves behind in a tenant: its outbound objects, switched
// off when it leaves, its sources, only listed, and its private views,
// deleted.
#include "store/created_objects.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dialect/database.h"
#include "store/endpoints_internal.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {
namespace {

// The rows `sql` answers for `args`, each made an object by `scan`.
std::vector<CreatedObject> createdRows(dialect::Executor& q, const std::string& sql,
                                       const std::vector<dialect::Value>& args,
                                       const std::function<CreatedObject(const dialect::Row&)>& scan) {
  std::vector<CreatedObject> out;
  for (const dialect::Row& r : q.Query(sql, args)) out.push_back(scan(r));
  return out;
}

constexpr std::string_view kEnabledOfAccount = " WHERE enabled = 1 AND (created_by = ? OR pointed_by = ?)";

}  // namespace

const valid::Fields<CreatedObject>& CreatedObject::Describe() {
  static const valid::Fields<CreatedObject> fields{
      {&CreatedObject::Kind, "kind"},
      {&CreatedObject::Project, "project"},
      {&CreatedObject::ID, "id,omitempty"},
      {&CreatedObject::Name, "name,omitempty"},
      {&CreatedObject::Type, "type,omitempty"},
      {&CreatedObject::URL, "url,omitempty"},
  };
  return fields;
}

OutboundDisableError::OutboundDisableError(const base::Error& cause, std::vector<CreatedObject> done)
    : base::Error(cause.Message(), cause.Clone()), done_(std::move(done)) {}

std::vector<CreatedObject> Store::DisableOutboundCreatedBy(std::string_view account_id) {
  if (account_id.empty()) return {};
  std::vector<dialect::Value> endpoint_args{account_id, account_id};
  endpoint_args.insert(endpoint_args.end(), relayRowArgs().begin(), relayRowArgs().end());
  // Both reads finish before anything changes.
  std::vector<CreatedObject> candidates = createdRows(
      *db_,
      "SELECT id, project, type, name, url FROM webhook_endpoints" + std::string(kEnabledOfAccount) +
          std::string(kNotRelayRow) + " ORDER BY project, created_at, id",
      endpoint_args, [this](const dialect::Row& r) {
        const bool webhook = r.Text(2) == "webhook";
        // Only a webhook keeps its destination in the `url` column.
        return CreatedObject{webhook && r.Text(3).empty() ? "webhook" : "integration", r.Text(1), r.Text(0),
                             r.Text(3), r.Text(2),
                             webhook ? internals().listedEndpointURL(r.Text(0), r.Text(4)) : ""};
      });
  std::vector<CreatedObject> actions = createdRows(
      *db_,
      "SELECT id, project, name, url FROM actions" + std::string(kEnabledOfAccount) +
          " ORDER BY project, created_at, id",
      {account_id, account_id},
      [this](const dialect::Row& r) {
        return CreatedObject{"action", r.Text(1), r.Text(0), r.Text(2), "",
                             internals().listedURL("actions", "action", r.Text(0), r.Text(3))};
      });
  candidates.insert(candidates.end(), std::make_move_iterator(actions.begin()),
                    std::make_move_iterator(actions.end()));

  // One guarded update per row: a row that changed hands or was switched
  // off meanwhile (by another pass for the same account, say) is left to
  // whoever changed it, so each row is reported by exactly one pass.
  std::vector<CreatedObject> out;
  for (CreatedObject& obj : candidates) {
    const std::string table = obj.Kind == "action" ? "actions" : "webhook_endpoints";
    try {
      const std::int64_t changed =
          db_->Exec("UPDATE " + table + " SET enabled = 0 WHERE id = ? AND project = ? AND enabled = 1" +
                        " AND (created_by = ? OR pointed_by = ?)",
                    {obj.ID, obj.Project, account_id, account_id})
              .rows_affected;
      if (changed == 1) out.push_back(std::move(obj));
    } catch (const base::Error& e) {
      throw OutboundDisableError(e, std::move(out));
    }
  }
  return out;
}

std::vector<CreatedObject> Store::SourcesCreatedBy(std::string_view account_id) {
  if (account_id.empty()) return {};
  return createdRows(*db_, "SELECT project, name FROM sources WHERE created_by = ? ORDER BY project, name",
                     {account_id},
                     [](const dialect::Row& r) { return CreatedObject{"source", r.Text(0), "", r.Text(1), "", ""}; });
}

std::int64_t Store::DeletePrivateViewsCreatedBy(std::string_view account_id) {
  return db_->Exec("DELETE FROM views WHERE created_by = ? AND shared = 0", {account_id}).rows_affected;
}

}  // namespace vn::store
