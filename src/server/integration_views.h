// The answer records of the integration and plain webhook routes, built
// from the store's rows.
//
//   std::vector<IntegrationView> views =
//       integrationViews(st, project, st.ListIntegrations(project), seesEndpointURLs(r, project));
//   httpx::WriteJSON(w, 200, IntegrationList{std::move(views)});
//
// Thread-safety: plain values; integrationViews reads the store it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/endpoints.h"
#include "valid/record.h"

namespace vn::http {
class Request;
class ResponseWriter;
}  // namespace vn::http

namespace vn::store {
class Store;
}  // namespace vn::store

namespace vn::server {

// One endpoint row as the integration routes answer it: the row's keys,
// then the device count of a push integration (absent: no push registry
// in this daemon) and whether the row waits for a member to review where
// it points. Never a secret or credential.
struct IntegrationView {
  std::string id;
  std::string project;
  std::string type;
  std::string name;
  std::string url;
  bool enabled = false;
  std::string event_filter;
  std::string last_error;
  std::int64_t consecutive_failures = 0;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> device_count;
  bool pointer_review = false;

  static const valid::Fields<IntegrationView>& Describe();
};

struct IntegrationList {
  std::vector<IntegrationView> integrations;
  static const valid::Fields<IntegrationList>& Describe();
};

// A row as the plain webhook routes list it: no type, name or secret.
struct WebhookEndpointView {
  std::string id;
  std::string project;
  std::string url;
  bool enabled = false;
  std::string event_filter;
  std::string last_error;
  std::int64_t consecutive_failures = 0;
  std::int64_t created_at = 0;

  static const valid::Fields<WebhookEndpointView>& Describe();
};

// One delivery row as listed (the payload is not).
struct DeliveryView {
  std::string id;
  std::string alert_id;
  std::string event;
  std::string status;
  std::int64_t attempts = 0;
  std::string last_error;
  std::int64_t next_attempt_at = 0;
  std::int64_t created_at = 0;

  static const valid::Fields<DeliveryView>& Describe();
};

// Whether the caller is shown the endpoint URLs of `project` in full: only
// with "integrations:write" there (the tenant role's, or a project-limited
// member's grant on the project), which lets them point the endpoints
// anywhere anyway. Everyone else reads a URL in the form the audit log
// keeps (control::auditURL: scheme and host alone).
bool seesEndpointURLs(const http::Request& r, const std::string& project);

// The views of `rows`, all of `project`, with the project's review flags
// read once; URLs in full only when `full_urls`. Throws the store's read
// error.
std::vector<IntegrationView> integrationViews(store::Store& st, const std::string& project,
                                              const std::vector<store::Integration>& rows, bool full_urls);
WebhookEndpointView webhookEndpointView(const store::WebhookEndpoint& row, bool full_url);
DeliveryView deliveryView(const store::Delivery& row);

// The project's integration `id`; nullopt once it has answered for itself:
// 500 "storage failure" (the read error logged) or 404 "unknown
// integration".
std::optional<store::Integration> readIntegration(http::ResponseWriter& w, store::Store& st, const std::string& project,
                                                  const std::string& id);

// Whether the row is the reserved relay row (type "webhook" and the
// reserved name byte for byte).
bool isRelayRow(const store::Integration& row);

}  // namespace vn::server
