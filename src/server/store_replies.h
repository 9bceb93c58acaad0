// The standard answers of tenant handlers for store failures: a lease the
// manager refused, a failed store operation, a plan or object cap, and the
// project named by the path.
//
//   try { lease = manager.Acquire(tenant_id); }
//   catch (const base::Error& e) { return writeAcquireErr(w, e); }  // 503, 404 or 500
//   ...
//   catch (const base::Error& e) {
//     if (writeCapRefusal(w, e)) return;                              // 429 "max_rules: ..."
//     return writeStorageErr(w, e);                                   // 404 or 500
//   }
//
// A 500 answer always says only "storage failure"; the failure itself goes
// to the log, never to the client.
//
// Thread-safety: pure functions of their arguments (and of the request's
// context); the writer is the caller's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vn::base {
class Error;
}  // namespace vn::base

namespace vn::http {
class Request;
class ResponseWriter;
}  // namespace vn::http

namespace vn::store {
class Store;
}  // namespace vn::store

namespace vn::dialect {
class ReadScope;
}  // namespace vn::dialect

namespace vn::server {

// Answers a failed control::Manager::Acquire: the open-store ceiling
// (control::ErrScopeCeiling) with writeBusy; a tenant that is gone or being
// dropped with 404 "tenant not found"; anything else with 500 "storage
// failure" (logged).
void writeAcquireErr(http::ResponseWriter& w, const base::Error& err);

// 503 {"error":"server busy; retry shortly"} with Retry-After: 5.
void writeBusy(http::ResponseWriter& w);

// 503 {"error":"database unavailable"} with Retry-After: 5: the database
// server could not be reached (dialect::ErrUnavailable).
void writeUnavailable(http::ResponseWriter& w);

// 404 "unknown project" when store::ErrUnknownProject is in the chain, else
// 500 "storage failure" (logged).
void writeStorageErr(http::ResponseWriter& w, const base::Error& err);

// When `err` holds a QuotaError (the store's or the control plane's): 429
// {"error": "<limit>: <message>"} without Retry-After, and true. Otherwise
// writes nothing and answers false.
bool writeCapRefusal(http::ResponseWriter& w, const base::Error& err);

// The request's leased store when the project exists and the caller sees
// it; otherwise writes 404 "unknown project" (or 500 "storage failure"
// when the look-up fails) and answers nullptr. REQUIRES: a tenant-plane
// request (a store on the request).
store::Store* projectStore(http::ResponseWriter& w, const http::Request& r, std::string_view project);

// The project named by the path parameter "id" and its store, when the name
// is well formed, the project exists and the caller sees it; otherwise
// answered (400, 404 or 500) and nullopt.
struct Addressed {
  std::string project;
  store::Store* st = nullptr;
};
std::optional<Addressed> addressProject(http::ResponseWriter& w, const http::Request& r);

// Opens `snapshot` over `st` (a dialect::ReadScope): the reads of a list
// across many rows, and of the projects it covers, then run in one snapshot
// on one of the store's readers. True when open; otherwise answered 500
// "storage failure" (logged under `what`; the busy answer once the wait for
// a reader gave up) and false.
bool openReadSnapshot(http::ResponseWriter& w, store::Store& st, std::optional<dialect::ReadScope>& snapshot,
                      std::string_view what);

}  // namespace vn::server
