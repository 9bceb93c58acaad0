// What the status-page routes share: the caller's view of a page and of a
// component's phases, the admission of a component into a window or report,
// and the JSON forms of pages, components and phases.
//
//   store::StatusPage shown = internal::pageForCaller(r, page);
//   auto phases = internal::phasesForCaller(r, st, st.StatusPhases(c.ID, from, to), c);
//   bool ok = internal::componentAllowed(r, st, component_id, internal::inProject("web"));
//
// A member limited to projects keeps every page and component but sees
// only the bindings of its projects, and only the phases those bindings (or
// nothing of another project) stand behind.
//
// Thread-safety: free functions over one request; nothing shared.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "store/status_pages.h"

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

namespace vn::server::internal {

// True for no error. ErrStatusPageNotFound: 404 "unknown status page";
// anything else: 500 "storage failure" (logged); both answer false.
bool statusPageFound(http::ResponseWriter& w, const base::Error* err);

// The page as the caller may see it: unchanged for a caller not limited to
// projects; otherwise every component stays, with only the bindings of
// projects the caller holds a grant on.
store::StatusPage pageForCaller(const http::Request& r, store::StatusPage page);

// The component's phases the caller may see. Throws the store's error.
std::vector<store::StatusPhase> phasesForCaller(const http::Request& r, store::Store& st,
                                                std::vector<store::StatusPhase> phases,
                                                const store::StatusComponent& component);

// Whether the caller may name the component: one of its bound projects
// (ascending) passes `accepts`; a component without bindings only for a
// caller not limited to projects. Throws the store's error.
bool componentAllowed(const http::Request& r, store::Store& st, std::string_view component_id,
                      const std::function<bool(std::string_view)>& accepts);
std::function<bool(std::string_view)> inProject(std::string project);

// Sets each binding's `Missing` flag: a check gone or no longer alerting, a
// rule gone. Throws the store's error.
void markMissing(store::Store& st, std::vector<store::StatusBinding>& bindings);
void withBindingState(store::Store& st, store::StatusPage& page);

// JSON forms, keys in the order of the answers.
base::JsonValue componentJSON(const store::StatusComponent& c);
base::JsonValue phaseJSON(const store::StatusPhase& p);

}  // namespace vn::server::internal
