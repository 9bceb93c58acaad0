// What the fleet registry's files share.
//
// Thread-safety: as Control.
#pragma once

#include <string>
#include <vector>

namespace vn::dialect {
class Tx;
}  // namespace vn::dialect

namespace vn::control {

class Control;

namespace internal {

// Locks the `servers` rows of `ids` (ascending) until `tx` ends; a row gone
// since the IDs were read is skipped. Throws any other lock error.
void lockServers(Control& c, dialect::Tx& tx, const std::vector<std::string>& ids);

}  // namespace internal
}  // namespace vn::control
