// The tenant routes of a signed-in account: creating a team (under the
// owned-team cap), listing the caller's teams, renaming one and deleting one
// with its storage.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "control/control.h"
#include "control/manager.h"
#include "http/request.h"
#include "httpx/context.h"
#include "httpx/decode.h"
#include "httpx/params.h"
#include "httpx/reply.h"
#include "httpx/validation.h"
#include "server/account_json.h"
#include "server/auth_internal.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/tenant_gate.h"
#include "valid/rules.h"

namespace vn::server {
namespace {

struct CreateTenantRequest {
  std::string name;
  std::string data_plane_url;

  static const valid::Fields<CreateTenantRequest>& Describe() {
    static const valid::Fields<CreateTenantRequest> f{
        {&CreateTenantRequest::name, "name", "required,max=200,visible_text"},
        {&CreateTenantRequest::data_plane_url, "data_plane_url", "max=2048"},
    };
    return f;
  }
};

struct RenameTenantRequest {
  std::string name;

  static const valid::Fields<RenameTenantRequest>& Describe() {
    static const valid::Fields<RenameTenantRequest> f{
        {&RenameTenantRequest::name, "name", "required,max=200,visible_text"}};
    return f;
  }
};

struct DeleteTenantRequest {
  std::string email;  // checked for form only; never compared with the caller's
  std::string current_password;

  static const valid::Fields<DeleteTenantRequest>& Describe() {
    static const valid::Fields<DeleteTenantRequest> f{
        {&DeleteTenantRequest::email, "email", "required,max=320,email"},
        {&DeleteTenantRequest::current_password, "current_password", "required"},
    };
    return f;
  }
};

struct TenantsAnswer {
  std::vector<MembershipJSON> tenants;

  static const valid::Fields<TenantsAnswer>& Describe() {
    static const valid::Fields<TenantsAnswer> f{{&TenantsAnswer::tenants, "tenants"}};
    return f;
  }
};

struct RenamedAnswer {
  std::string id;
  std::string name;

  static const valid::Fields<RenamedAnswer>& Describe() {
    static const valid::Fields<RenamedAnswer> f{{&RenamedAnswer::id, "id"}, {&RenamedAnswer::name, "name"}};
    return f;
  }
};

}  // namespace

void ServerInternal::handleCreateTenant(http::ResponseWriter& w, http::Request& r) {
  CreateTenantRequest body;
  if (httpx::DecodeJSON(w, r, body)) return;
  if (!body.data_plane_url.empty()) {
    const char* rule = insecureDataPlaneURL_ ? "httpurl" : "dataplaneurl";
    bool ok = insecureDataPlaneURL_ ? valid::IsHTTPURL(body.data_plane_url) : valid::IsDataPlaneURL(body.data_plane_url);
    if (!ok) {
      return httpx::WriteInvalid(w, {{"data_plane_url", rule, valid::FieldMessage("data_plane_url", rule, "")}});
    }
  }
  const std::string account_id = httpx::AccountFromContext(r).ID;

  // Held from the count to the written answer, so two creations by one
  // account cannot both pass the cap.
  std::lock_guard<std::mutex> hold(tenantCreateMu_);
  std::int64_t owned = 0;
  try {
    owned = control_.OwnedTenants(account_id);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "count owned tenants", e);
  }
  std::int64_t cap = control_.OwnedTenantCap(account_id);
  if (owned >= cap) return httpx::WriteProblems(w, {control::OwnedTenantCapError(owned, cap).what()});
  control::Tenant tenant;
  try {
    tenant = control_.CreateTenantAt(body.name, account_id, body.data_plane_url, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "create tenant", e);
  }
  audit(tenant.ID, account_id, "tenant.create", body.name);
  httpx::WriteJSON(w, 201, tenantJSON(tenant, control::kRoleOwner));
}

void ServerInternal::handleListTenants(http::ResponseWriter& w, http::Request& r) {
  std::vector<control::Membership> memberships;
  try {
    memberships = control_.Memberships(httpx::AccountFromContext(r).ID);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "list memberships", e);
  }
  RoleNamer names(control_);
  httpx::WriteJSON(w, 200, TenantsAnswer{membershipsJSON(memberships, names)});
}

void ServerInternal::handleRenameTenant(http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> tid = httpx::PathParam(w, r, "tid", httpx::kHexIDRule);
  if (!tid) return;
  std::optional<control::Membership> caller = requireMembership(w, r, *tid);
  if (!caller) return;
  RenameTenantRequest body;
  if (httpx::DecodeJSON(w, r, body)) return;
  try {
    control_.RenameTenant(*tid, body.name);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "rename tenant", e);
  }
  audit(*tid, caller->AccountID, "tenant.rename", body.name);
  httpx::WriteJSON(w, 200, RenamedAnswer{*tid, body.name});
}

void ServerInternal::handleDeleteTenant(http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> tid = httpx::PathParam(w, r, "tid", httpx::kHexIDRule);
  if (!tid) return;
  std::optional<control::Membership> caller = requireMembership(w, r, *tid);
  if (!caller) return;
  DeleteTenantRequest body;
  if (httpx::DecodeJSON(w, r, body)) return;
  // The body rule already refuses an empty password, so the missing-password
  // sentence is never shown.
  if (!reproveOwnerAct(w, r, body.current_password, "", caller->AccountID)) return;

  // Read before the rows go: afterwards there is no one left to name.
  std::vector<std::string> co_owners = coOwners(*tid, caller->AccountID);
  try {
    control_.DeleteTenant(*tid);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "delete tenant", e);
  }
  logTenantDeletedOverCoOwners(*tid, caller->AccountID, co_owners);

  std::optional<base::Error> dropped;
  try {
    manager_.Drop(*tid);
  } catch (const base::Error& e) {
    dropped = e;
  }
  // Whatever the drop did, the tenant is gone: its buckets must not carry
  // over to anything that later reuses the key.
  limits_.ingestLimit.Forget(*tid);
  limits_.dataLimit.Forget(*tid);
  if (dropped) {
    base::Log("drop deleted tenant {} (retry queued): {}", *tid, dropped->what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"deleted", base::JsonValue::Bool(true)}}));
}

}  // namespace vn::server
