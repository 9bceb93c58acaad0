// The answers of the endpoint routes to the reserved relay row's guards.
//
//   catch (const base::Error& e) {
//     if (writeRelayManaged(w, e)) return;       // 409 "managed by /v1/relay"
//     if (writeRelayNameReserved(w, e)) return;  // 422 ["name is reserved for the relay"]
//     ...
//   }
//
// The test-send admission (ServerInternal::admitRelayTest) sits with them in
// relay_guard_replies.cpp.
//
// Thread-safety: pure functions; the writer is the caller's.
#pragma once

namespace vn::base {
class Error;
}  // namespace vn::base

namespace vn::http {
class ResponseWriter;
}  // namespace vn::http

namespace vn::server {

// When `err` holds store::ErrRelayManaged: 409 {"error":"managed by
// /v1/relay"} and true. Otherwise writes nothing and answers false.
bool writeRelayManaged(http::ResponseWriter& w, const base::Error& err);

// When `err` holds store::ErrRelayNameReserved: 422 {"error":"request could
// not be processed","errors":["name is reserved for the relay"]} and true.
// Otherwise writes nothing and answers false.
bool writeRelayNameReserved(http::ResponseWriter& w, const base::Error& err);

}  // namespace vn::server
