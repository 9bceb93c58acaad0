// Pieces of the sender that its tests reach directly.
//
//   webhook::userAgentFor("api-1.1.0");  // "vigilnest-webhook/1 (vigilnest/api-1.1.0)"
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace vn::webhook {

// The user agent for a program version: "vigilnest-webhook/1 (vigilnest/
// <version>)" for a version that, trimmed, is non-empty, at most 64 bytes
// and free of spaces and parentheses; otherwise "vigilnest-webhook/1".
std::string userAgentFor(std::string_view version);

}  // namespace vn::webhook
