// The alert transition routes: acknowledge and resolve one alert, audit
// the request whenever the alert exists, and answer its view.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/decode.h"
#include "httpx/params.h"
#include "httpx/reply.h"
#include "server/alert_handlers_internal.h"
#include "server/auth_internal.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/store_replies.h"
#include "store/alert_transitions.h"
#include "store/store.h"
#include "valid/record.h"

namespace vn::server {
namespace {

// The optional body of a resolution.
struct ResolveBody {
  std::string cause;
  std::string fix;

  static const valid::Fields<ResolveBody>& Describe() {
    static const valid::Fields<ResolveBody> f{
        {&ResolveBody::cause, "cause", "omitempty,valuesize=2000"},
        {&ResolveBody::fix, "fix", "omitempty,valuesize=2000"},
    };
    return f;
  }
};

}  // namespace

namespace internal {

void decorateAlerts(store::Store& st, std::vector<store::AlertSnapshot>& alerts, std::int64_t now) {
  st.WithReporters(alerts);
  st.WithActivity(alerts, now);
}

}  // namespace internal

void ServerInternal::handleAck(http::ResponseWriter& w, http::Request& r) {
  handleTransition(w, r, "alert.ack", nullptr);
}

void ServerInternal::handleResolve(http::ResponseWriter& w, http::Request& r) {
  store::AlertCause cause;
  // Only a declared body is read: a resolve without one is the common case.
  if (r.ContentLength().value_or(0) > 0) {
    ResolveBody body;
    if (httpx::DecodeJSON(w, r, body)) return;
    cause.Cause = std::move(body.cause);
    cause.Fix = std::move(body.fix);
    cause.AccountID = httpx::AccountIDFromContext(r);
  }
  handleTransition(w, r, "alert.resolve", &cause);
}

void ServerInternal::handleTransition(http::ResponseWriter& w, http::Request& r, std::string_view action,
                                      const store::AlertCause* resolve_cause) {
  std::optional<std::string> id = httpx::PathParam(w, r, "id", httpx::kIDRule);
  if (!id) return;
  store::Store& st = *httpx::StoreFromContext(r);
  const std::int64_t now = base::UnixSeconds(now_());
  std::optional<store::AlertSnapshot> alert;
  try {
    alert = resolve_cause == nullptr ? st.Ack(*id, now) : st.Resolve(*id, now, *resolve_cause);
  } catch (const base::Error& e) {
    // The incident that would hold the cause may refuse it at its cap.
    if (writeCapRefusal(w, e)) return;
    return internal::refuseStorageFailure(w, action, e);
  }
  if (!alert) return httpx::WriteError(w, 404, "unknown alert");
  // Also when nothing changed: the request itself is what is audited.
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), std::string(action), *id);

  // Each decoration is tried on a copy and kept only when it succeeded, so a
  // failed one leaves the answer without it rather than half filled; the
  // transition has happened either way.
  std::vector<store::AlertSnapshot> one{std::move(*alert)};
  const std::int64_t decorated_at = base::UnixSeconds(now_());
  try {
    std::vector<store::AlertSnapshot> copy = one;
    st.WithReporters(copy);
    one = std::move(copy);
  } catch (const base::Error& e) {
    base::Log("{} {}: answered without reporters: {}", action, base::LogQuote(*id), e.what());
  }
  try {
    std::vector<store::AlertSnapshot> copy = one;
    st.WithActivity(copy, decorated_at);
    one = std::move(copy);
  } catch (const base::Error& e) {
    base::Log("{} {}: answered without activity: {}", action, base::LogQuote(*id), e.what());
  }
  base::JsonValue view;
  try {
    view = std::move(internal::withIncidents(st, one).front());
  } catch (const base::Error& e) {
    base::Log("{} {}: answered without its incident: {}", action, base::LogQuote(*id), e.what());
    view = valid::ToJSON(one.front());
  }
  httpx::WriteJSON(w, 200, view);
}

}  // namespace vn::server
