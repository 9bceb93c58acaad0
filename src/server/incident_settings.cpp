// The tenant's incident settings: the grouping window that decides how long
// an open incident keeps taking newly opened alerts of the same rule.
#include <cstdint>

#include "base/error.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/decode.h"
#include "httpx/reply.h"
#include "server/auth_internal.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "store/incidents.h"
#include "store/store.h"
#include "valid/record.h"

namespace vn::server {
namespace {

// The body of a settings update; its Describe table requires group_window_minutes and bounds it
// from 1 to 1440 minutes.
struct IncidentSettingsRequest {
  std::int64_t group_window_minutes = 0;

  static const valid::Fields<IncidentSettingsRequest>& Describe() {
    // Built once, as a function-local static, so every call returns the same field table.
    static const valid::Fields<IncidentSettingsRequest> f{
        {&IncidentSettingsRequest::group_window_minutes, "group_window_minutes", "required,min=1,max=1440"},
    };
    return f;
  }
};

}  // namespace

void ServerInternal::handleGetIncidentSettings(http::ResponseWriter& w, http::Request& r) {
  store::IncidentSettings settings;
  try {
    settings = httpx::StoreFromContext(r)->GetIncidentSettings();
  } catch (const base::Error& e) {
    // A read failure is answered through refuseStorageFailure, labelled with the operation;
    // nothing is written to the client here.
    return internal::refuseStorageFailure(w, "read incident settings", e);
  }
  httpx::WriteJSON(w, 200, settings);
}

void ServerInternal::handleSetIncidentSettings(http::ResponseWriter& w, http::Request& r) {
  IncidentSettingsRequest body;
  // A true result means the decode already answered the request, so the handler stops.
  if (httpx::DecodeJSON(w, r, body)) return;
  store::IncidentSettings settings;
  settings.GroupWindowMinutes = body.group_window_minutes;
  try {
    httpx::StoreFromContext(r)->SetIncidentSettings(settings);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "store incident settings", e);
  }
  // Reached only after the store write succeeded, so a failed update leaves no audit record; the
  // detail names the changed field, not its new value.
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "incident.settings.update",
        "group_window_minutes");
  httpx::WriteJSON(w, 200, settings);
}

}  // namespace vn::server
