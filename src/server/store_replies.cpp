/*
 * Turns store and lease failures into the shared HTTP answers, and resolves the project a path
 * names to the request's store. Only the unrecognised failures reach the log, while the client
 * sees just "storage failure"; tenant-gone, unknown-project and cap refusals are answered without
 * logging. projectStore checks existence first and visibility second, answering both with the same
 * 404, and openReadSnapshot opens a read scope the caller owns for the rest of its handler.
 */
#include "server/store_replies.h"

#include "authz/visibility.h"
#include "base/error.h"
#include "base/log.h"
#include "base/quota_error.h"
#include "control/manager.h"
#include "dialect/read_scope.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/params.h"
#include "httpx/reply.h"
#include "store/store.h"

namespace vn::server {

void writeAcquireErr(http::ResponseWriter& w, const base::Error& err) {
  // The open-store ceiling means the store was only busy, so it gets the retryable 503 rather than
  // a failure.
  if (err.Is(control::ErrScopeCeiling)) return writeBusy(w);
  if (err.Is(control::ErrTenantGone) || err.Is(control::ErrTenantDropping)) {
    return httpx::WriteError(w, 404, "tenant not found");
  }
  // Any other error, including ErrInvalidTenantID, is logged in full and answered 500.
  base::Log("lease tenant store: {}", err.what());
  httpx::WriteError(w, 500, "storage failure");
}

void writeBusy(http::ResponseWriter& w) {
  w.Header().Set("Retry-After", "5");
  httpx::WriteError(w, 503, "server busy; retry shortly");
}

void writeUnavailable(http::ResponseWriter& w) {
  w.Header().Set("Retry-After", "5");
  httpx::WriteError(w, 503, "database unavailable");
}

void writeStorageErr(http::ResponseWriter& w, const base::Error& err) {
  // Is() looks through wrapped errors, so a "create rule: unknown project" wrap still answers 404,
  // and is not logged.
  if (err.Is(store::ErrUnknownProject)) return httpx::WriteError(w, 404, "unknown project");
  base::Log("storage failure: {}", err.what());
  httpx::WriteError(w, 500, "storage failure");
}

bool writeCapRefusal(http::ResponseWriter& w, const base::Error& err) {
  if (const auto* q = err.As<base::QuotaError>()) {
    // For example limit "max_api_keys" with message "too many keys" answers "max_api_keys: too
    // many keys".
    httpx::WriteError(w, 429, q->Limit() + ": " + q->Message());
    return true;
  }
  return false;
}

store::Store* projectStore(http::ResponseWriter& w, const http::Request& r, std::string_view project) {
  store::Store* st = httpx::StoreFromContext(r);
  bool exists = false;
  try {
    // A request without a store counts as a project that does not exist, answering 404 rather than
    // dereferencing null.
    exists = st != nullptr && st->ProjectExists(project);
  } catch (const base::Error& e) {
    base::Log("look up project {}: {}", base::LogQuote(project), e.what());
    httpx::WriteError(w, 500, "storage failure");
    return nullptr;
  }
  // A project the caller may not see answers exactly like a missing one.
  if (!exists || !authz::callerSees(r, project)) {
    httpx::WriteError(w, 404, "unknown project");
    return nullptr;
  }
  return st;
}

std::optional<Addressed> addressProject(http::ResponseWriter& w, const http::Request& r) {
  std::optional<std::string> project = httpx::PathParam(w, r, "id", httpx::kIDRule);
  if (!project) return std::nullopt;
  store::Store* st = projectStore(w, r, *project);
  if (st == nullptr) return std::nullopt;
  return Addressed{std::move(*project), st};
}

bool openReadSnapshot(http::ResponseWriter& w, store::Store& st, std::optional<dialect::ReadScope>& snapshot,
                      std::string_view what) {
  try {
    // The optional belongs to the caller, so the snapshot stays open until its handler returns.
    snapshot.emplace(st.DB());
    return true;
  } catch (const base::Error& e) {
    base::Log("{}: {}", what, e.what());
    httpx::WriteError(w, 500, "storage failure");
    return false;
  }
}

}  // namespace vn::server
