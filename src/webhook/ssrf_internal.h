// Module-only helpers of the address guard, over the same strict literal
// parsing as IsBlockedIP.
#pragma once

#include <string_view>

namespace vn::webhook::internal {

// True for 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool IsLoopbackIP(std::string_view address);

// True when `address` is an IPv4 literal in dotted decimal (four parts, no
// leading zeros) or an IPv6 literal without a zone.
bool IsIPLiteral(std::string_view address);

}  // namespace vn::webhook::internal
