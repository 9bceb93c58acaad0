// The plain webhook routes of a project: the older, smaller API over the
// same endpoint rows as the integrations: create a signed webhook from a
// URL, a secret and an event filter, list every endpoint row, enable or
// disable one, delete one. Bodies are checked by field rules (400
// "validation failed"), not by the integration checks.
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "control/audit_details.h"
#include "control/control.h"
#include "control/plans.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/decode.h"
#include "httpx/reply.h"
#include "httpx/validation.h"
#include "server/integration_internal.h"
#include "server/integration_views.h"
#include "server/relay_guard_replies.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/store_replies.h"
#include "store/endpoints.h"
#include "store/store.h"
#include "valid/record.h"

namespace vn::server {
namespace {

// Request body of the create route; the field rules below are what DecodeJSON enforces, answering
// 400 "validation failed" with one entry per broken rule.
struct WebhookRequest {
  std::string url;
  std::string secret;
  std::vector<std::string> events;

  // The rule table is a function-local static, built once on first use. The url must be present,
  // at most 2048 long and an http or https URL (the tests show ports 0 and 70000 refused under
  // that rule). The secret may be absent, and the events may be absent, hold at most 16 entries
  // and each entry at most 64.
  static const valid::Fields<WebhookRequest>& Describe() {
    static const valid::Fields<WebhookRequest> fields{
        {&WebhookRequest::url, "url", "required,max=2048,httpurl"},
        {&WebhookRequest::secret, "secret", "omitempty,max=256"},
        {&WebhookRequest::events, "events", "omitempty,max=16,dive,max=64"},
    };
    return fields;
  }
};

struct WebhookUpdateRequest {
  // Optional so that an absent or null "enabled" can be told apart from false; the update route
  // refuses both with 400.
  std::optional<bool> enabled;

  static const valid::Fields<WebhookUpdateRequest>& Describe() {
    static const valid::Fields<WebhookUpdateRequest> fields{{&WebhookUpdateRequest::enabled, "enabled"}};
    return fields;
  }
};

// Reply of the create route. It is the only reply that carries the secret: the list view the tests
// check never includes one.
struct CreatedWebhook {
  std::string id;
  std::string secret;
  std::string url;

  static const valid::Fields<CreatedWebhook>& Describe() {
    static const valid::Fields<CreatedWebhook> fields{
        {&CreatedWebhook::id, "id"},
        {&CreatedWebhook::secret, "secret"},
        {&CreatedWebhook::url, "url"},
    };
    return fields;
  }
};

struct WebhookList {
  std::vector<WebhookEndpointView> endpoints;
  static const valid::Fields<WebhookList>& Describe() {
    static const valid::Fields<WebhookList> fields{{&WebhookList::endpoints, "endpoints"}};
    return fields;
  }
};

}  // namespace

// Refusals come in this order: project address, integration write policy (a closed plan answers
// 429), body rules, reserved secret prefix, then storage. Each refusal returns before any row or
// audit entry is written.
void ServerInternal::handleCreateWebhook(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  if (refuseIntegrationWrite(w, r, /*creating=*/true, /*repointing=*/false)) return;
  const std::string tenant_id = httpx::TenantIDFromContext(r);
  WebhookRequest body;
  if (httpx::DecodeJSON(w, r, body)) return;
  // A caller-supplied secret may not start with either sealed-value prefix; this check runs before
  // the empty check, so only supplied secrets reach it.
  if (body.secret.starts_with("enc:v1:") || body.secret.starts_with("enc:v2:")) {
    return httpx::WriteInvalid(
        w, {{"secret", "reserved_prefix", "secret must not begin with the reserved \"enc:v1:\" prefix"}});
  }
  // An omitted or empty secret is replaced with a generated one, which the caller sees only in
  // this 201 reply.
  if (body.secret.empty()) body.secret = internal::randomSecret();
  std::string id;
  try {
    id = at->st->CreateWebhookEndpoint(at->project, body.url, body.secret, internal::joinEvents(body.events),
                                       base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    // A store error that writeCapRefusal recognizes is answered by it; any other is logged with
    // the quoted project and answered 500.
    if (writeCapRefusal(w, e)) return;
    base::Log("create webhook in {}: {}", base::LogQuote(at->project), e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  // Records the caller as the row's creator; the tests read it back as created_by.
  stampCreator(r, *at->st, "endpoint", at->project, id);
  // Every role may read the audit log, and a webhook URL often carries a
  // token in its path, query or user information: the log keeps its scheme
  // and host alone.
  audit(tenant_id, httpx::AccountIDFromContext(r), "webhook.create",
        at->project + ": " + control::auditURL(body.url));
  // The reply echoes the URL exactly as sent, user information and query included; only the audit
  // entry is reduced.
  httpx::WriteJSON(w, 201, CreatedWebhook{id, body.secret, body.url});
}

void ServerInternal::handleListWebhooks(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  WebhookList out;
  try {
    const bool full_urls = seesEndpointURLs(r, at->project);
    // Every endpoint row of the project is listed, integrations such as Slack rows included, not
    // just rows made by the create route.
    for (const store::WebhookEndpoint& row : at->st->ListWebhookEndpoints(at->project)) {
      out.endpoints.push_back(webhookEndpointView(row, full_urls));
    }
  } catch (const base::Error& e) {
    base::Log("list webhooks of {}: {}", base::LogQuote(at->project), e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  httpx::WriteJSON(w, 200, out);
}

void ServerInternal::handleUpdateWebhook(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  WebhookUpdateRequest body;
  // Only "enabled" is read. A missing or null value fails the next check with 400 "enabled is
  // required".
  if (httpx::DecodeJSONOnly(w, r, body)) return;
  if (!body.enabled) return httpx::WriteError(w, 400, "enabled is required");
  const std::string id(r.PathValue("wid"));
  bool changed = false;
  try {
    // A false return means no row was changed; the tests show an id that belongs to another
    // project ends here and gets 404.
    changed = at->st->SetWebhookEndpointEnabled(at->project, id, *body.enabled);
  } catch (const base::Error& e) {
    // A store error that writeRelayManaged recognizes is answered by it; any other is logged with
    // project and id and answered 500.
    if (writeRelayManaged(w, e)) return;
    base::Log("set webhook {}/{} enabled: {}", base::LogQuote(at->project), base::LogQuote(id), e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  if (!changed) return httpx::WriteError(w, 404, "unknown endpoint");
  // Only enabling stamps the caller as the row's pointer; disabling leaves pointed_by as it was.
  if (*body.enabled) stampPointer(r, *at->st, "endpoint", at->project, id);
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "webhook.update", at->project + "/" + id);
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"enabled", base::JsonValue::Bool(*body.enabled)}}));
}

void ServerInternal::handleDeleteWebhook(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  const std::string id(r.PathValue("wid"));
  bool deleted = false;
  try {
    // Deletion is scoped to the addressed project, so a row of another project answers 404 below
    // and is left in place.
    deleted = at->st->DeleteWebhookEndpoint(at->project, id);
  } catch (const base::Error& e) {
    if (writeRelayManaged(w, e)) return;
    base::Log("delete webhook {}/{}: {}", base::LogQuote(at->project), base::LogQuote(id), e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  if (!deleted) return httpx::WriteError(w, 404, "unknown endpoint");
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "webhook.delete", at->project + "/" + id);
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"deleted", base::JsonValue::Bool(true)}}));
}

}  // namespace vn::server
