// The reserved relay row: one row of type "webhook" per project that belongs
// to the relay configuration. Endpoint and integration changes may neither
// touch it nor give its name to another row. The guard sits inside the
// changing statement itself, so no interleaving lets a change reach the row.
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "dialect/database.h"
#include "store/endpoints.h"
#include "store/endpoints_internal.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {

const base::Error ErrRelayManaged = base::Error::Sentinel("store: managed by /v1/relay");
const base::Error ErrRelayNameReserved = base::Error::Sentinel("store: name is reserved for the relay");

// The hosted side recognises relayed deliveries by this name too, so it
// never changes.
const std::string_view kReservedRelayName = "vigilnest.com relay";

bool IsReservedRelayName(std::string_view name) {
  static const std::string folded = base::FoldCase(kReservedRelayName);
  return base::FoldCase(base::TrimSpace(name)) == folded;
}

bool StoreInternal::isRelayRow(std::string_view project, std::string_view id) {
  return db_
      ->QueryOne("SELECT 1 FROM webhook_endpoints WHERE project = ? AND id = ? AND type = ? AND name = ?",
                 {project, id, relayRowArgs()[0], relayRowArgs()[1]})
      .has_value();
}

bool StoreInternal::relayRefusal(std::string_view project, std::string_view id) {
  if (isRelayRow(project, id)) throw ErrRelayManaged;
  return false;
}

bool StoreInternal::execUnlessRelay(std::string_view project, std::string_view id, std::string_view statement,
                                    std::vector<dialect::Value> args) {
  std::string sql(statement);
  sql.append(kNotRelayRow);
  args.insert(args.end(), relayRowArgs().begin(), relayRowArgs().end());
  if (db_->Exec(sql, args).rows_affected > 0) return true;
  return relayRefusal(project, id);
}

}  // namespace vn::store
