// The integration routes of a project: create, list, read, update, delete,
// enable and disable its typed notification endpoints (signed webhooks,
// Slack, Discord, Telegram, mobile push). The team-wide list is in
// team_lists.cpp, the test send and the delivery listing are in integration_sends.cpp. The
// integration checks answer 422 with a list of sentences; no answer but a
// creation's ever holds a secret or credential.
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "authz/visibility.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "control/control.h"
#include "control/plans.h"
#include "egress/endpoint_urls.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/decode.h"
#include "httpx/reply.h"
#include "server/integration_internal.h"
#include "server/integration_views.h"
#include "server/relay_guard_replies.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/store_replies.h"
#include "store/endpoints.h"
#include "store/projects.h"
#include "store/store.h"

namespace vn::server {
namespace {

using internal::IntegrationRequest;

store::IntegrationConfig ConfigOf(const IntegrationRequest& body) {
  store::IntegrationConfig cfg;
  cfg.URL = body.url;
  cfg.Secret = body.secret;
  cfg.Token = body.token;
  cfg.ChatID = body.chat_id;
  cfg.WebhookURL = body.webhook_url;
  return cfg;
}

// Whether the update sends the integration somewhere new: a new secret or
// token alone does not, nor a URL that differs from the stored one only in
// the letter case of its scheme or host (URLs are stored normalised).
bool Repoints(const IntegrationRequest& body, const store::IntegrationConfig& stored) {
  return (!body.url.empty() && egress::NormalizeEndpointURL(body.url) != stored.URL) ||
         (!body.webhook_url.empty() && egress::NormalizeEndpointURL(body.webhook_url) != stored.WebhookURL) ||
         (!body.chat_id.empty() && body.chat_id != stored.ChatID);
}

// The project of the path, resolved without the path check of the plain
// webhook routes (an over-long name is simply not a project).
std::optional<Addressed> IntegrationProject(http::ResponseWriter& w, const http::Request& r) {
  std::string project(r.PathValue("id"));
  store::Store* st = projectStore(w, r, project);
  if (st == nullptr) return std::nullopt;
  return Addressed{std::move(project), st};
}

// The created answer: the secret only for a signed webhook.
struct CreatedIntegration {
  std::string id;
  std::string type;
  std::string name;
  std::string secret;

  static const valid::Fields<CreatedIntegration>& Describe() {
    static const valid::Fields<CreatedIntegration> fields{
        {&CreatedIntegration::id, "id"},
        {&CreatedIntegration::type, "type"},
        {&CreatedIntegration::name, "name"},
        {&CreatedIntegration::secret, "secret,omitempty"},
    };
    return fields;
  }
};

}  // namespace

bool ServerInternal::refuseIntegrationWrite(http::ResponseWriter& w, const http::Request& r, bool creating,
                                            bool repointing) {
  std::optional<control::QuotaError> refusal =
      control_.TenantPlan(httpx::TenantIDFromContext(r)).Closed.IntegrationWrite(creating, repointing);
  if (refusal) writeCapRefusal(w, *refusal);
  return refusal.has_value();
}

void ServerInternal::handleCreateIntegration(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = IntegrationProject(w, r);
  if (!at) return;
  if (refuseIntegrationWrite(w, r, /*creating=*/true, /*repointing=*/false)) return;
  const std::string tenant_id = httpx::TenantIDFromContext(r);
  IntegrationRequest body;
  if (httpx::DecodeJSONOnly(w, r, body)) return;
  std::vector<std::string> problems = internal::validateIntegration(body, /*creating=*/true);
  if (!problems.empty()) return httpx::WriteProblems(w, problems);
  store::IntegrationConfig cfg = ConfigOf(body);
  if (body.type == "webhook" && cfg.Secret.empty()) cfg.Secret = internal::randomSecret();
  const std::string name = body.name.value_or("");
  std::string id;
  try {
    id = at->st->CreateIntegration(at->project, body.type, name, cfg, internal::joinEvents(body.events.value_or(std::vector<std::string>{})),
                                   base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    if (writeCapRefusal(w, e) || writeRelayNameReserved(w, e)) return;
    base::Log("create integration in {}: {}", base::LogQuote(at->project), e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  stampCreator(r, *at->st, "endpoint", at->project, id);
  audit(tenant_id, httpx::AccountIDFromContext(r), "integration.create", at->project + ": " + body.type);
  CreatedIntegration out{id, body.type, name, body.type == "webhook" ? cfg.Secret : ""};
  httpx::WriteJSON(w, 201, out);
}

void ServerInternal::handleListIntegrations(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = IntegrationProject(w, r);
  if (!at) return;
  std::vector<IntegrationView> out;
  try {
    out =
        integrationViews(*at->st, at->project, at->st->ListIntegrations(at->project), seesEndpointURLs(r, at->project));
    withDeviceCounts(httpx::TenantIDFromContext(r), out);
  } catch (const base::Error& e) {
    base::Log("list integrations of {}: {}", base::LogQuote(at->project), e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  httpx::WriteJSON(w, 200, IntegrationList{std::move(out)});
}

void ServerInternal::handleGetIntegration(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = IntegrationProject(w, r);
  if (!at) return;
  const std::string id(r.PathValue("iid"));
  std::optional<store::Integration> row;
  std::vector<IntegrationView> view;
  try {
    row = at->st->GetIntegration(at->project, id);
    if (row) view = integrationViews(*at->st, at->project, {*row}, seesEndpointURLs(r, at->project));
    withDeviceCounts(httpx::TenantIDFromContext(r), view);
  } catch (const base::Error& e) {
    base::Log("read integration {}/{}: {}", base::LogQuote(at->project), base::LogQuote(id), e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  if (!row) return httpx::WriteError(w, 404, "unknown integration");
  httpx::WriteJSON(w, 200, view.front());
}

void ServerInternal::handleUpdateIntegration(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = IntegrationProject(w, r);
  if (!at) return;
  const std::string id(r.PathValue("iid"));
  std::optional<store::Integration> row = readIntegration(w, *at->st, at->project, id);
  if (!row) return;
  if (isRelayRow(*row)) return httpx::WriteError(w, 409, "managed by /v1/relay");
  IntegrationRequest body;
  if (httpx::DecodeJSONOnly(w, r, body)) return;
  body.type = row->Type;
  std::vector<std::string> problems = internal::validateIntegration(body, /*creating=*/false);
  if (!problems.empty()) return httpx::WriteProblems(w, problems);
  const std::string name = body.name.value_or(row->Name);
  const std::string filter = body.events ? internal::joinEvents(*body.events) : row->EventFilter;
  if (body.pointsElsewhere() && refuseIntegrationWrite(w, r, /*creating=*/false, /*repointing=*/true)) return;
  const std::string tenant_id = httpx::TenantIDFromContext(r);
  std::optional<store::SendConfig> stored;
  bool updated = false;
  try {
    stored = at->st->IntegrationSendConfig(at->project, id);
    if (stored) updated = at->st->UpdateIntegration(at->project, id, name, filter, ConfigOf(body));
  } catch (const base::Error& e) {
    if (writeRelayManaged(w, e) || writeRelayNameReserved(w, e)) return;
    base::Log("update integration {}/{}: {}", base::LogQuote(at->project), base::LogQuote(id), e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  if (!updated) return httpx::WriteError(w, 404, "unknown integration");
  if (Repoints(body, stored->Config)) {
    stampPointer(r, *at->st, "endpoint", at->project, id);
  } else {
    reviewedPointer(r, *at->st, "endpoint", at->project, id);
  }
  audit(tenant_id, httpx::AccountIDFromContext(r), "integration.update", at->project + "/" + id);
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"updated", base::JsonValue::Bool(true)}}));
}

void ServerInternal::handleDeleteIntegration(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = IntegrationProject(w, r);
  if (!at) return;
  const std::string id(r.PathValue("iid"));
  bool deleted = false;
  try {
    deleted = at->st->DeleteWebhookEndpoint(at->project, id);
  } catch (const base::Error& e) {
    if (writeRelayManaged(w, e)) return;
    base::Log("delete integration {}/{}: {}", base::LogQuote(at->project), base::LogQuote(id), e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  if (!deleted) return httpx::WriteError(w, 404, "unknown integration");
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "integration.delete", at->project + "/" + id);
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"deleted", base::JsonValue::Bool(true)}}));
}

void ServerInternal::handleEnableIntegration(http::ResponseWriter& w, http::Request& r) {
  setIntegrationEnabled(w, r, true);
}

void ServerInternal::handleDisableIntegration(http::ResponseWriter& w, http::Request& r) {
  setIntegrationEnabled(w, r, false);
}

void ServerInternal::setIntegrationEnabled(http::ResponseWriter& w, http::Request& r, bool enabled) {
  std::optional<Addressed> at = IntegrationProject(w, r);
  if (!at) return;
  const std::string id(r.PathValue("iid"));
  bool changed = false;
  try {
    changed = at->st->SetWebhookEndpointEnabled(at->project, id, enabled);
  } catch (const base::Error& e) {
    if (writeRelayManaged(w, e)) return;
    base::Log("set integration {}/{} enabled: {}", base::LogQuote(at->project), base::LogQuote(id), e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  if (!changed) return httpx::WriteError(w, 404, "unknown integration");
  if (enabled) stampPointer(r, *at->st, "endpoint", at->project, id);
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "integration.update", at->project + "/" + id);
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"enabled", base::JsonValue::Bool(enabled)}}));
}

}  // namespace vn::server
