// The tenant role routes: the role listing with the permission catalogue
// and how much each custom role is used, and the owners' creation, change
// and deletion of custom roles.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "control/control.h"
#include "control/roles.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/decode.h"
#include "httpx/params.h"
#include "httpx/reply.h"
#include "httpx/validation.h"
#include "server/auth_internal.h"
#include "server/roles_handler.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "valid/rules.h"

namespace vn::server {
namespace {

// The refusal given by each role-changing handler when the tenant is not hosted here.
constexpr std::string_view kMembershipOnBox = "membership is managed on the data plane";

// Body of create and update. Describe caps the name at 200, the list at 100 entries of at most 64
// each, and the password at 72.
struct CustomRoleRequest {
  std::string name;
  std::vector<std::string> permissions;
  std::string current_password;  // read by updates only

  static const valid::Fields<CustomRoleRequest>& Describe() {
    static const valid::Fields<CustomRoleRequest> f{
        {&CustomRoleRequest::name, "name", "required,max=200"},
        {&CustomRoleRequest::permissions, "permissions", "max=100,dive,max=64"},
        {&CustomRoleRequest::current_password, "current_password", "max=72"},
    };
    return f;
  }

  // One Permission per string in request order, duplicates kept; nothing here checks that a name
  // exists.
  std::vector<control::Permission> Perms() const {
    std::vector<control::Permission> out;
    out.reserve(permissions.size());
    for (const std::string& p : permissions) out.emplace_back(p);
    return out;
  }
};

// Delete's body, read only when replace_with is set, and even then it may be absent.
struct DeleteRoleRequest {
  std::string current_password;

  static const valid::Fields<DeleteRoleRequest>& Describe() {
    static const valid::Fields<DeleteRoleRequest> f{
        {&DeleteRoleRequest::current_password, "current_password", "max=72"}};
    return f;
  }
};

struct PermissionJSON {
  std::string id;
  std::string area;
  std::string level;
  bool grantable = false;

  static const valid::Fields<PermissionJSON>& Describe() {
    static const valid::Fields<PermissionJSON> f{
        {&PermissionJSON::id, "id"},
        {&PermissionJSON::area, "area"},
        {&PermissionJSON::level, "level"},
        {&PermissionJSON::grantable, "grantable"},
    };
    return f;
  }
};

struct TenantRolesResponse {
  std::vector<RoleDefJSON> roles;
  std::vector<PermissionJSON> permissions;
  // Defaults to the cap, so every listing tells the client the custom-role limit.
  std::int64_t limit = control::kMaxCustomRoles;

  static const valid::Fields<TenantRolesResponse>& Describe() {
    static const valid::Fields<TenantRolesResponse> f{
        {&TenantRolesResponse::roles, "roles"},
        {&TenantRolesResponse::permissions, "permissions"},
        {&TenantRolesResponse::limit, "limit"},
    };
    return f;
  }
};

// Aggregate order: Members, Grants, Invites and PairCodes fill RoleUsageJSON's fields in
// declaration order.
RoleUsageJSON usageJSON(const control::RoleUsage& u) { return {u.Members, u.Grants, u.Invites, u.PairCodes}; }

// The same four counts as a raw JSON object, used in the 409 role-in-use answer.
base::JsonValue usageValue(const control::RoleUsage& u) {
  return base::JsonValue::Object({
      {"members", base::JsonValue::Int(u.Members)},
      {"grants", base::JsonValue::Int(u.Grants)},
      {"invites", base::JsonValue::Int(u.Invites)},
      {"pair_codes", base::JsonValue::Int(u.PairCodes)},
  });
}

// Answers a failed custom-role change; false (nothing written) without one.
bool writeCustomRoleErr(http::ResponseWriter& w, const base::Error* err) {
  if (err == nullptr) return false;
  // Checked in order, and the first match answers. The typed invalid-permission error comes first
  // so its permission name goes into the message.
  if (const auto* bad = err->As<control::InvalidPermissionError>()) {
    httpx::WriteError(w, 400, "unknown permission: " + bad->Permission().str());
  } else if (err->Is(control::ErrOwnershipPermission)) {
    httpx::WriteError(w, 400, "ownership permissions cannot be granted");
  } else if (err->Is(control::ErrRoleName)) {
    httpx::WriteError(w, 400, "role name must be 1 to 40 characters");
  } else if (err->Is(control::ErrRoleNameReserved)) {
    httpx::WriteError(w, 400, "role name is reserved");
  } else if (err->Is(control::ErrInvalidReplaceWith)) {
    httpx::WriteError(w, 400, "invalid replace_with");
  } else if (err->Is(control::ErrBuiltinRole)) {
    httpx::WriteError(w, 400, "built-in roles cannot be changed");
  } else if (err->Is(control::ErrRoleNameTaken)) {
    httpx::WriteError(w, 409, "role name taken");
  } else if (err->Is(control::ErrCustomRoleLimit)) {
    // The limit answer carries the cap as a number beside the error, as {"error": "custom role
    // limit reached", "limit": kMaxCustomRoles}.
    httpx::WriteJSON(w, 409, base::JsonValue::Object({{"error", base::JsonValue::String("custom role limit reached")},
                                                      {"limit", base::JsonValue::Int(control::kMaxCustomRoles)}}));
  } else if (err->Is(control::ErrNotFound)) {
    httpx::WriteError(w, 404, "unknown role");
  } else {
    // Any error not matched above is answered as a storage failure.
    internal::refuseStorageFailure(w, "custom role change", *err);
  }
  return true;
}

// The role answer with its usage; without a usage read the answer leaves
// in_use out rather than claim zeros.
RoleDefJSON withUsage(const control::RoleDef& def, const std::map<std::string, control::RoleUsage>* usage) {
  RoleDefJSON out = roleDefOut(def);
  if (usage == nullptr) return out;
  auto it = usage->find(def.ID.str());
  // A role missing from a usage map that was read gets all-zero counts.
  out.in_use = usageJSON(it == usage->end() ? control::RoleUsage{} : it->second);
  return out;
}

}  // namespace

// Any member may list. One usage read is made before the list is built, and if it fails the whole
// listing is refused. Built-in roles get no in_use; custom roles get their counts.
void ServerInternal::handleListTenantRoles(http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> tid = httpx::PathParam(w, r, "tid", httpx::kHexIDRule);
  if (!tid) return;
  if (!requireMembership(w, r, *tid)) return;
  std::map<std::string, control::RoleUsage> usage;
  try {
    usage = control_.CustomRoleUsage(*tid, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "read custom role usage", e);
  }
  TenantRolesResponse out;
  // Roles come from the request context, in that list's order, not from a fresh control read.
  for (const control::RoleDef& d : httpx::TenantRolesFromContext(r).All()) {
    out.roles.push_back(d.Builtin ? roleDefOut(d) : withUsage(d, &usage));
  }
  // Lists the whole permission catalogue with each entry's area, level and grantable flag.
  for (const control::Permission& p : control::Catalogue()) {
    out.permissions.push_back({p.str(), std::string(p.Area()), std::string(p.Level()), p.Grantable()});
  }
  httpx::WriteJSON(w, 200, out);
}

void ServerInternal::handleCreateTenantRole(http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> tid = httpx::PathParam(w, r, "tid", httpx::kHexIDRule);
  if (!tid) return;
  std::optional<control::Membership> caller = requireMembership(w, r, *tid);
  if (!caller) return;
  if (!requireHostedTenant(w, *tid, kMembershipOnBox)) return;
  CustomRoleRequest body;
  // A true result from DecodeJSON ends the handler here.
  if (httpx::DecodeJSON(w, r, body)) return;
  control::RoleDef def;
  try {
    def = control_.CreateCustomRole(*tid, body.name, body.Perms(), base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    writeCustomRoleErr(w, &e);
    return;
  }
  // The audit entry is written only after the create succeeded; its detail is "id: name".
  audit(*tid, caller->AccountID, "role.create", def.ID.str() + ": " + def.Name);
  RoleDefJSON out = roleDefOut(def);
  // A new role has no use yet, so in_use is zeros without a usage read.
  out.in_use = RoleUsageJSON{};
  httpx::WriteJSON(w, 201, out);
}

// Unlike create, this takes the role ID from the path, may ask for the password again, and reads
// usage after the commit.
void ServerInternal::handleUpdateTenantRole(http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> tid = httpx::PathParam(w, r, "tid", httpx::kHexIDRule);
  if (!tid) return;
  std::optional<control::Membership> caller = requireMembership(w, r, *tid);
  if (!caller) return;
  std::optional<std::string> rid = httpx::PathParam(w, r, "rid", httpx::kRoleIDRule);
  if (!rid) return;
  if (!requireHostedTenant(w, *tid, kMembershipOnBox)) return;
  CustomRoleRequest body;
  if (httpx::DecodeJSON(w, r, body)) return;

  // Managing members is the power to take the tenant over: adding it to a
  // role asks for the password again.
  const control::Permission members_write("members:write");
  bool adds_members_write = false;
  // An exact string match; any occurrence in the list sets the flag.
  for (const std::string& p : body.permissions) adds_members_write = adds_members_write || p == members_write.str();
  // The password is asked for only when the role does not already hold members:write, so re-saving
  // a role that has it needs none. A failed re-proof returns without writing anything more here.
  if (adds_members_write && !httpx::TenantRolesFromContext(r).Has(control::Role(*rid), members_write) &&
      !reproveOwnerAct(w, r, body.current_password, "giving a role members:write requires your current password",
                       caller->AccountID)) {
    return;
  }

  control::RoleDef def;
  try {
    // The body's name and permissions are passed as the role's new values, and failures are mapped
    // by writeCustomRoleErr.
    def = control_.UpdateCustomRole(*tid, control::Role(*rid), body.name, body.Perms(), base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    writeCustomRoleErr(w, &e);
    return;
  }
  // Committed: it is recorded now, and nothing after this may answer it as
  // a failure.
  audit(*tid, caller->AccountID, "role.update", def.ID.str() + ": " + def.Name);
  // A failed usage read here is only logged. The 200 still goes out, and withUsage gets a null
  // pointer so in_use is left out.
  std::map<std::string, control::RoleUsage> usage;
  bool usage_read = true;
  try {
    usage = control_.CustomRoleUsage(*tid, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    base::Log("read custom role usage after updating role {} of tenant {}: {}", def.ID.str(), *tid, e.what());
    usage_read = false;
  }
  httpx::WriteJSON(w, 200, withUsage(def, usage_read ? &usage : nullptr));
}

void ServerInternal::handleDeleteTenantRole(http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> tid = httpx::PathParam(w, r, "tid", httpx::kHexIDRule);
  if (!tid) return;
  std::optional<control::Membership> caller = requireMembership(w, r, *tid);
  if (!caller) return;
  std::optional<std::string> rid = httpx::PathParam(w, r, "rid", httpx::kRoleIDRule);
  if (!rid) return;
  // An absent query parameter and an empty one both mean no replacement.
  const std::string replace_with = r.Query("replace_with").value_or("");
  // Counted in runes, not bytes, and checked before the hosted-tenant lookup; over 64 gets a field
  // error.
  if (base::RuneCount(replace_with) > 64) {
    return httpx::WriteInvalid(w, {{"replace_with", "max", valid::FieldMessage("replace_with", "max", "64")}});
  }
  if (!requireHostedTenant(w, *tid, kMembershipOnBox)) return;
  if (!replace_with.empty()) {
    // go_on false ends the handler. Without a body, body.current_password stays empty for
    // reproveGrant.
    auto [present, go_on] = bodyPresent(w, r);
    if (!go_on) return;
    DeleteRoleRequest body;
    if (present && httpx::DecodeJSON(w, r, body)) return;
    // Naming a replacement goes through reproveGrant for that role with the body's password; this
    // is skipped when replace_with is empty.
    if (!reproveGrant(w, r, caller->AccountID, control::Role(replace_with), body.current_password)) return;
  }
  control::RoleUsage usage;
  try {
    usage = control_.DeleteCustomRole(*tid, control::Role(*rid), control::Role(replace_with),
                                      base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    // A role still in use gets 409 with its counts, as {"error": "role in use", "in_use":
    // {"members": 2, ...}}. Other errors are mapped as for create.
    if (const auto* in_use = e.As<control::RoleInUseError>()) {
      return httpx::WriteJSON(w, 409, base::JsonValue::Object({{"error", base::JsonValue::String("role in use")},
                                                               {"in_use", usageValue(in_use->Usage())}}));
    }
    writeCustomRoleErr(w, &e);
    return;
  }
  std::string detail = *rid;
  // Names the replacement only when the deleted role had some use, giving for example "r1 -> r2";
  // otherwise the detail is just the role ID.
  if (!replace_with.empty() && usage.Total() > 0) detail += " -> " + replace_with;
  audit(*tid, caller->AccountID, "role.delete", detail);
  // Success answers 204 with no body.
  w.WriteHeader(204);
}

}  // namespace vn::server
