// The pull feed: every alert change after the client's cursor, waiting up
// to a minute for one when there is none, with the configuration versions
// of the projects the caller sees.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "authz/visibility.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/signal.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/reply.h"
#include "server/alert_handlers_internal.h"
#include "server/auth_internal.h"
#include "server/park.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "store/alert_transitions.h"
#include "store/store.h"
#include "valid/record.h"
#include "valid/reply.h"

namespace vn::server {
namespace {

// The longest a pull may wait for a change, in seconds.
constexpr int kMaxPullWait = 60;

// Pull with a failure answered: false after 500 "storage failure".
bool pullAfter(http::ResponseWriter& w, store::Store& st, std::int64_t cursor, store::PullPage& page) {
  try {
    page = st.Pull(cursor);
    return true;
  } catch (const base::Error& e) {
    internal::refuseStorageFailure(w, "pull", e);
    return false;
  }
}

}  // namespace

void ServerInternal::handlePull(http::ResponseWriter& w, http::Request& r) {
  auto [cursor, bad_cursor] = valid::QueryInt64(r, "cursor", 0, 0);
  if (bad_cursor) return valid::WriteError(w, {*bad_cursor});
  auto [wait, bad_wait] = valid::QueryInt(r, "wait", 0, 0, kMaxPullWait);
  if (bad_wait) return valid::WriteError(w, {*bad_wait});

  store::Store* st = httpx::StoreFromContext(r);
  store::PullPage page;
  if (!pullAfter(w, *st, cursor, page)) return;
  if (page.Alerts.empty() && wait > 0) {
    // The signal is taken before the second read, so a change committed
    // after that read still ends the wait.
    std::shared_ptr<base::Signal> wake;
    try {
      wake = st->WakeChannel();
    } catch (const base::Error& e) {
      return internal::refuseStorageFailure(w, "pull: wake channel", e);
    }
    if (!pullAfter(w, *st, cursor, page)) return;
    if (page.Alerts.empty()) {
      Parked parked = parkReleased(w, r, st, wake, std::chrono::steady_clock::now() + std::chrono::seconds(wait));
      if (!parked.ok) return;
      st = parked.store;
      // Timed out or draining: the empty answer with the given cursor.
      if (parked.outcome == ParkOutcome::kWoken && !pullAfter(w, *st, cursor, page)) return;
    }
  }

  std::map<std::string, std::int64_t> versions;
  try {
    versions = st->ConfigVersions();
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "pull: config versions", e);
  }
  std::erase_if(versions, [&r](const auto& v) { return !authz::callerSees(r, v.first); });
  // The cursor still passes the alerts dropped here: the caller is done
  // with changes it may not see.
  std::erase_if(page.Alerts, [&r](const store::AlertSnapshot& a) { return !authz::callerSees(r, a.Project); });

  std::vector<base::JsonValue> views;
  try {
    internal::decorateAlerts(*st, page.Alerts, base::UnixSeconds(now_()));
    views = internal::withIncidents(*st, page.Alerts);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "pull: decorate alerts", e);
  }
  base::JsonValue body = base::JsonValue::Object();
  body.Reserve(3);
  body.Add("alerts", base::JsonValue::Array(std::move(views)));
  body.Add("config_versions", valid::ToJSON(versions));
  body.Add("cursor", base::JsonValue::Int(page.Cursor));
  httpx::WriteJSON(w, 200, body);
}

}  // namespace vn::server
