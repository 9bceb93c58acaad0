// Store-internal: the exact recognition of the reserved relay row in SQL,
// shared by every statement that must never touch it (the endpoint guard,
// integration updates, pointer stamps and reviews) and by the queries that
// must tell it apart.
//
//   std::string sql = "UPDATE webhook_endpoints SET ... WHERE id = ?";
//   sql.append(kNotRelayRow);
//   args.insert(args.end(), relayRowArgs().begin(), relayRowArgs().end());
//
// Thread-safety: constants.
#pragma once

#include <array>
#include <string_view>

#include "dialect/value.h"
#include "store/endpoints.h"

namespace vn::store {

// Appended to a WHERE clause: the row is not the reserved relay row. Takes
// relayRowArgs() as its arguments.
inline constexpr std::string_view kNotRelayRow = " AND NOT (type = ? AND name = ?)";

// The arguments of kNotRelayRow: the relay row's type and exact name.
inline const std::array<dialect::Value, 2>& relayRowArgs() {
  static const std::array<dialect::Value, 2> args{dialect::Value("webhook"), dialect::Value(kReservedRelayName)};
  return args;
}

// Whether a row of `type` and `name` is the reserved relay row (exact form).
inline bool isRelayEndpoint(std::string_view type, std::string_view name) {
  return type == "webhook" && name == kReservedRelayName;
}

}  // namespace vn::store
