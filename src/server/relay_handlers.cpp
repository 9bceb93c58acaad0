// The relay routes: an admin stores the tenant's relay URL and secret, which
// gives every project the reserved relay row; members read how the relay
// stands in each project they see.
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/utf8.h"
#include "control/control.h"
#include "httpx/validation.h"
#include "joincode/joincode.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/decode.h"
#include "httpx/reply.h"
#include "server/auth_internal.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/store_replies.h"
#include "store/endpoints.h"
#include "store/store.h"
#include "valid/rules.h"

namespace vn::server {
namespace {

// The URL rules run one field at a time, after the others (handleSetRelay).
struct SetRelayRequest {
  // relay_url and box_public_url have no rule tags here; relayURLProblem checks them once the body
  // is decoded.
  std::string relay_url;
  std::string relay_secret;
  std::string hosted_tenant_id;
  std::string box_public_url;

  static const valid::Fields<SetRelayRequest>& Describe() {
    static const valid::Fields<SetRelayRequest> f{
        {&SetRelayRequest::relay_url, "relay_url"},
        {&SetRelayRequest::relay_secret, "relay_secret", "required,hexadecimal,min=32,max=128"},
        {&SetRelayRequest::hosted_tenant_id, "hosted_tenant_id", "omitempty,hexadecimal,max=64"},
        {&SetRelayRequest::box_public_url, "box_public_url"},
    };
    return f;
  }
};

// One project's relay row as answered. last_error and failing_since are left out when empty or
// zero.
struct RelayEndpointJSON {
  std::string project;
  std::string relay_url;
  bool enabled = false;
  std::string last_error;
  std::int64_t consecutive_failures = 0;
  std::int64_t failing_since = 0;

  static const valid::Fields<RelayEndpointJSON>& Describe() {
    static const valid::Fields<RelayEndpointJSON> f{
        {&RelayEndpointJSON::project, "project"},
        {&RelayEndpointJSON::relay_url, "relay_url"},
        {&RelayEndpointJSON::enabled, "enabled"},
        {&RelayEndpointJSON::last_error, "last_error,omitempty"},
        {&RelayEndpointJSON::consecutive_failures, "consecutive_failures"},
        {&RelayEndpointJSON::failing_since, "failing_since,omitempty"},
    };
    return f;
  }
};

// The relay as a whole, judged over every project, followed by the project rows the caller may
// see.
struct RelayAnswer {
  bool configured = false;
  std::string relay_url;
  std::string name;
  bool enabled = false;
  bool failing = false;
  std::int64_t failing_since = 0;  // the earliest start of a project's failing streak; 0: none
  std::vector<RelayEndpointJSON> projects;

  static const valid::Fields<RelayAnswer>& Describe() {
    static const valid::Fields<RelayAnswer> f{
        {&RelayAnswer::configured, "configured"},
        {&RelayAnswer::relay_url, "relay_url"},
        {&RelayAnswer::name, "name"},
        {&RelayAnswer::enabled, "enabled"},
        {&RelayAnswer::failing, "failing"},
        {&RelayAnswer::failing_since, "failing_since,omitempty"},
        {&RelayAnswer::projects, "projects"},
    };
    return f;
  }
};

}  // namespace

// An empty URL is a "required" error only when the field is required. Length is counted in UTF-8
// runes, not bytes, so 2049 runes fails "max". The rule named in the error is the check that was
// actually used.
std::optional<valid::FieldError> ServerInternal::relayURLProblem(std::string_view field, const std::string& url,
                                                                 bool required) const {
  if (url.empty()) {
    if (!required) return std::nullopt;
    return valid::FieldError{std::string(field), "required", valid::FieldMessage(field, "required", "")};
  }
  if (base::RuneCount(url) > 2048) {
    return valid::FieldError{std::string(field), "max", valid::FieldMessage(field, "max", "2048")};
  }
  const char* rule = insecureDataPlaneURL_ ? "httpurl" : "dataplaneurl";
  const bool ok = insecureDataPlaneURL_ ? valid::IsHTTPURL(url) : valid::IsDataPlaneURL(url);
  if (ok) return std::nullopt;
  return valid::FieldError{std::string(field), rule, valid::FieldMessage(field, rule, "")};
}

void ServerInternal::handleSetRelay(http::ResponseWriter& w, http::Request& r) {
  // A hosted deployment has no box to relay from, so it refuses the request before reading the
  // body.
  if (role_ == "hosted") {
    return httpx::WriteError(w, 409,
                             "the relay is configured on a self-hosted box; a tenant hosted by " +
                                 std::string(joincode::kHostedServiceDomain) + " has no box to relay from");
  }
  const std::string tenant_id = httpx::TenantIDFromContext(r);
  // The plan's cap on integration writes is checked before the body is decoded.
  if (std::optional<control::QuotaError> closed = control_.TenantPlan(tenant_id).Closed.IntegrationWrite(true, false)) {
    writeCapRefusal(w, *closed);
    return;
  }
  SetRelayRequest body;
  // DecodeJSON returns true when it has already written the error reply.
  if (httpx::DecodeJSON(w, r, body)) return;
  // Only the first failing URL is reported: relay_url, which is required, then box_public_url,
  // which is optional.
  if (std::optional<valid::FieldError> bad = relayURLProblem("relay_url", body.relay_url, true)) {
    return httpx::WriteInvalid(w, {*bad});
  }
  if (std::optional<valid::FieldError> bad = relayURLProblem("box_public_url", body.box_public_url, false)) {
    return httpx::WriteInvalid(w, {*bad});
  }
  store::Store& st = *httpx::StoreFromContext(r);
  try {
    // The relay config is stored first. If recording the counterpart then fails, the reply is 500
    // but the relay config stays stored.
    st.SetRelayConfig(body.relay_url, body.relay_secret, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "configure relay", e);
  }
  // The counterpart is recorded only when both values are given; either one alone is ignored.
  if (!body.hosted_tenant_id.empty() && !body.box_public_url.empty()) {
    try {
      control_.SetHostedCounterpart(tenant_id, body.hosted_tenant_id, body.box_public_url);
    } catch (const base::Error& e) {
      return internal::refuseStorageFailure(w, "record hosted counterpart", e);
    }
  }
  // The audit entry records the URL, not the secret.
  audit(tenant_id, httpx::AccountIDFromContext(r), "relay.configure", body.relay_url);
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"relay_url", base::JsonValue::String(body.relay_url)}}));
}

void ServerInternal::handleGetRelay(http::ResponseWriter& w, http::Request& r) {
  store::Store& st = *httpx::StoreFromContext(r);
  std::optional<std::string> url;
  std::vector<store::RelayEndpoint> endpoints;
  try {
    url = st.RelayConfigured();
    endpoints = st.RelayEndpoints();
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "read relay", e);
  }
  RelayAnswer out;
  out.configured = url.has_value();
  out.relay_url = url.value_or("");
  out.name = std::string(store::kReservedRelayName);
  // Judged over every project, before the caller's view is applied: a
  // project-limited member still learns that the relay is not whole, or
  // that it fails.
  out.enabled = out.configured;
  // A single disabled row, or a row pointing at another URL, makes the relay not enabled; with no
  // rows, enabled equals configured. failing_since takes the earliest positive start: rows failing
  // since 300 and 200 give 200.
  for (const store::RelayEndpoint& e : endpoints) {
    if (!e.Enabled || e.URL != out.relay_url) out.enabled = false;
    if (e.FailingSince > 0 && (!out.failing || e.FailingSince < out.failing_since)) {
      out.failing = true;
      out.failing_since = e.FailingSince;
    }
  }
  const control::ProjectAccess access = httpx::ProjectAccessFromContext(r);
  for (const store::RelayEndpoint& e : endpoints) {
    // A caller without project limits sees every row.
    if (access.Limited && !access.Sees(e.Project)) continue;
    out.projects.push_back({e.Project, e.URL, e.Enabled, e.LastError, e.ConsecutiveFailures, e.FailingSince});
  }
  httpx::WriteJSON(w, 200, out);
}

}  // namespace vn::server
