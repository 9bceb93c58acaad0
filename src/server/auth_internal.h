// Internals of the tenant-plane wrappers shared by their .cpp files and
// tests.
//
// Thread-safety: pure functions; the writer is the caller's.
#pragma once

#include <optional>
#include <string_view>

#include "http/handler.h"

namespace vn::base {
class Error;
}  // namespace vn::base

namespace vn::server::internal {

// The tenant ID a token names after `prefix` ("vni_", "vnp_"): the text up
// to the next "_", when it has the form of a tenant ID (16 of 0-9a-f);
// nullopt for any other token.
std::optional<std::string_view> tenantOfToken(std::string_view token, std::string_view prefix);

// 401 {"error":"unknown api key"}; also the answer for a key whose tenant
// lives on its own box.
void refuseUnknownAPIKey(http::ResponseWriter& w);
// 403 {"error":"account suspended"}.
void refuseSuspended(http::ResponseWriter& w);
// Logs "<what>: <error>" and answers 500 {"error":"storage failure"}.
void refuseStorageFailure(http::ResponseWriter& w, std::string_view what, const base::Error& err);

}  // namespace vn::server::internal
