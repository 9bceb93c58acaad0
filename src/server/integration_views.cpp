/*
 * Turns stored integration, webhook endpoint and delivery rows into the JSON views the routes
 * write, and holds the helpers those routes call before acting on a row. Each Describe table names
 * the JSON key of every field, with omitempty on the optional ones. integrationViews and
 * webhookEndpointView show a URL through control::auditURL unless the caller asks for it in full,
 * a choice routes make with seesEndpointURLs. readIntegration writes the 404 or 500 reply itself,
 * so callers just return when it yields nothing, and isRelayRow picks out the reserved relay row.
 */
#include "server/integration_views.h"

#include <set>

#include "authz/decision.h"
#include "base/error.h"
#include "base/log.h"
#include "control/audit_details.h"
#include "control/permissions.h"
#include "control/project_access.h"
#include "httpx/context.h"
#include "httpx/reply.h"
#include "server/integration_internal.h"
#include "store/store.h"

namespace vn::server {

const valid::Fields<IntegrationView>& IntegrationView::Describe() {
  static const valid::Fields<IntegrationView> fields{
      {&IntegrationView::id, "id"},
      {&IntegrationView::project, "project"},
      {&IntegrationView::type, "type"},
      {&IntegrationView::name, "name,omitempty"},
      {&IntegrationView::url, "url,omitempty"},
      {&IntegrationView::enabled, "enabled"},
      {&IntegrationView::event_filter, "event_filter,omitempty"},
      {&IntegrationView::last_error, "last_error,omitempty"},
      {&IntegrationView::consecutive_failures, "consecutive_failures"},
      {&IntegrationView::created_at, "created_at"},
      {&IntegrationView::device_count, "device_count,omitempty"},
      {&IntegrationView::pointer_review, "pointer_review"},
  };
  return fields;
}

const valid::Fields<IntegrationList>& IntegrationList::Describe() {
  static const valid::Fields<IntegrationList> fields{{&IntegrationList::integrations, "integrations"}};
  return fields;
}

const valid::Fields<WebhookEndpointView>& WebhookEndpointView::Describe() {
  static const valid::Fields<WebhookEndpointView> fields{
      {&WebhookEndpointView::id, "id"},
      {&WebhookEndpointView::project, "project"},
      {&WebhookEndpointView::url, "url"},
      {&WebhookEndpointView::enabled, "enabled"},
      {&WebhookEndpointView::event_filter, "event_filter,omitempty"},
      {&WebhookEndpointView::last_error, "last_error,omitempty"},
      {&WebhookEndpointView::consecutive_failures, "consecutive_failures"},
      {&WebhookEndpointView::created_at, "created_at"},
  };
  return fields;
}

const valid::Fields<DeliveryView>& DeliveryView::Describe() {
  static const valid::Fields<DeliveryView> fields{
      {&DeliveryView::id, "id"},
      {&DeliveryView::alert_id, "alert_id"},
      {&DeliveryView::event, "event"},
      {&DeliveryView::status, "status"},
      {&DeliveryView::attempts, "attempts"},
      {&DeliveryView::last_error, "last_error,omitempty"},
      {&DeliveryView::next_attempt_at, "next_attempt_at"},
      {&DeliveryView::created_at, "created_at"},
  };
  return fields;
}

// Seeing full URLs requires integrations:write: with limited project access the permissions are
// recomputed from the tenant roles for this one project, otherwise the request's own permission
// set decides.
bool seesEndpointURLs(const http::Request& r, const std::string& project) {
  static const control::Permission kWrite("integrations:write");
  const control::ProjectAccess access = httpx::ProjectAccessFromContext(r);
  if (!access.Limited) return httpx::PermsFromContext(r).Has(kWrite);
  return authz::GrantPerms(httpx::TenantRolesFromContext(r), access, {project}).first.Has(kWrite);
}

namespace {

// An empty URL stays empty, so omitempty drops it instead of an audit form of nothing being
// written.
std::string shownURL(const std::string& url, bool full) {
  return full || url.empty() ? url : control::auditURL(url);
}

}  // namespace

std::vector<IntegrationView> integrationViews(store::Store& st, const std::string& project,
                                              const std::vector<store::Integration>& rows, bool full_urls) {
  std::vector<IntegrationView> out;
  // With no rows the pointer-review read is skipped entirely.
  if (rows.empty()) return out;
  // One read fetches every flagged endpoint ID of the project; each row is then a set lookup
  // rather than a separate query.
  const std::set<std::string> flagged = st.EndpointPointerReviews(project);
  out.reserve(rows.size());
  for (const store::Integration& row : rows) {
    IntegrationView v;
    v.id = row.ID;
    v.project = row.Project;
    v.type = row.Type;
    v.name = row.Name;
    v.url = shownURL(row.URL, full_urls);
    v.enabled = row.Enabled;
    v.event_filter = row.EventFilter;
    v.last_error = row.LastError;
    v.consecutive_failures = row.ConsecutiveFailures;
    v.created_at = row.CreatedAt;
    v.pointer_review = flagged.contains(row.ID);
    out.push_back(std::move(v));
  }
  return out;
}

WebhookEndpointView webhookEndpointView(const store::WebhookEndpoint& row, bool full_url) {
  // Positional initialization: the order must match WebhookEndpointView's field order, or values
  // land in the wrong fields.
  return {row.ID,        row.Project,   shownURL(row.URL, full_url), row.Enabled, row.EventFilter,
          row.LastError, row.ConsecutiveFailures, row.CreatedAt};
}

DeliveryView deliveryView(const store::Delivery& row) {
  // Positional as well, in DeliveryView's field order; the delivery's last error is copied as
  // stored, with no URL masking.
  return {row.ID, row.AlertID, row.Event, row.Status, row.Attempts, row.LastError, row.NextAttemptAt, row.CreatedAt};
}

std::optional<store::Integration> readIntegration(http::ResponseWriter& w, store::Store& st, const std::string& project,
                                                  const std::string& id) {
  std::optional<store::Integration> row;
  try {
    row = st.GetIntegration(project, id);
  } catch (const base::Error& e) {
    base::Log("read integration {}/{}: {}", base::LogQuote(project), base::LogQuote(id), e.what());
    httpx::WriteError(w, 500, "storage failure");
    return std::nullopt;
  }
  // On a missing row the 404 is written here and the empty optional is returned, so the caller
  // must write nothing more.
  if (!row) httpx::WriteError(w, 404, "unknown integration");
  return row;
}

// A row counts as relay only if it is a "webhook" row carrying the reserved name; any other type
// with that name is an ordinary integration.
bool isRelayRow(const store::Integration& row) { return row.Type == "webhook" && row.Name == store::kReservedRelayName; }

}  // namespace vn::server
