// The member routes: the tenant's member list, a member's role change and a
// member's removal. Who may act on whom follows the tenant's role set (a
// caller must be able to grant the target's role and every role of its
// project grants), a tenant always keeps an owner, and acts that hand out or
// take away power ask for the caller's current password again.
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "control/audit_details.h"
#include "control/control.h"
#include "control/permissions.h"
#include "control/roles.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/decode.h"
#include "httpx/params.h"
#include "httpx/reply.h"
#include "server/auth_internal.h"
#include "server/integration_internal.h"
#include "server/member_json.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "store/created_objects.h"

namespace vn::server {
namespace {

// Shared refusal texts, so the same refusal is worded alike across the role and removal routes.
constexpr std::string_view kMembershipOnBox = "membership is managed on the data plane";
constexpr std::string_view kNotMember = "not a member of this tenant";
constexpr std::string_view kLastOwnerDemote = "cannot demote the last owner of a tenant";
constexpr std::string_view kLastOwnerRemove = "cannot remove the last owner of a tenant";

// The role is required. current_password is optional at decode time and is checked only when the
// change needs the caller to prove themselves again.
struct SetMemberRoleRequest {
  std::string role;
  std::string current_password;

  static const valid::Fields<SetMemberRoleRequest>& Describe() {
    static const valid::Fields<SetMemberRoleRequest> f{
        {&SetMemberRoleRequest::role, "role", "required,max=64"},
        {&SetMemberRoleRequest::current_password, "current_password", "max=72"},
    };
    return f;
  }
};

// The whole body is optional on removal. When it is absent, current_password stays empty.
struct RemoveMemberRequest {
  std::string current_password;

  static const valid::Fields<RemoveMemberRequest>& Describe() {
    static const valid::Fields<RemoveMemberRequest> f{
        {&RemoveMemberRequest::current_password, "current_password", "max=72"}};
    return f;
  }
};

struct MembersAnswer {
  std::vector<MemberJSON> members;  // [] when empty, never null

  static const valid::Fields<MembersAnswer>& Describe() {
    static const valid::Fields<MembersAnswer> f{{&MembersAnswer::members, "members"}};
    return f;
  }
};

}  // namespace

// Re-reads the full member list after a change and replies with this account's entry. That entry
// has the same shape as in the list route and is filtered by the caller's project access.
void ServerInternal::writeMember(http::ResponseWriter& w, const http::Request& r, const std::string& tenant_id,
                                 const std::string& account_id) {
  std::vector<MemberJSON> members;
  try {
    members = membersJSON(tenant_id, control_.TenantMembers(tenant_id), httpx::ProjectAccessFromContext(r));
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "read members", e);
  }
  for (const MemberJSON& m : members) {
    if (m.account_id == account_id) return httpx::WriteJSON(w, 200, m);
  }
  // Removed by someone else between the change and this read.
  httpx::WriteError(w, 404, kNotMember);
}

// The flag is false only when a storage failure has already been answered. An empty membership
// with the flag true means the account is not a member.
std::pair<std::optional<control::Membership>, bool> ServerInternal::readMember(http::ResponseWriter& w,
                                                                               const std::string& tenant_id,
                                                                               const std::string& account_id) {
  try {
    return {control_.Membership(account_id, tenant_id), true};
  } catch (const base::Error& e) {
    // Never "not a member": the member may well be there, and the caller
    // would be told otherwise.
    internal::refuseStorageFailure(w, "read member", e);
    return {std::nullopt, false};
  }
}

// The caller's membership is required before the target id is parsed, so a non-member is refused
// whatever `aid` holds.
std::optional<ServerInternal::MemberPath> ServerInternal::memberPath(http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> tid = httpx::PathParam(w, r, "tid", httpx::kHexIDRule);
  if (!tid) return std::nullopt;
  std::optional<control::Membership> caller = requireMembership(w, r, *tid);
  if (!caller) return std::nullopt;
  std::optional<std::string> aid = httpx::PathParam(w, r, "aid", httpx::kHexIDRule);
  if (!aid) return std::nullopt;
  return MemberPath{std::move(*tid), std::move(*caller), std::move(*aid)};
}

// Returns the target only when it is a member and the caller outranks it. Otherwise a 404 or a 403
// carrying `refusal` has been written, or outranksMember has already answered.
std::optional<control::Membership> ServerInternal::outrankedMember(http::ResponseWriter& w, const http::Request& r,
                                                                   const MemberPath& path, std::string_view refusal) {
  auto [target, read] = readMember(w, path.tenant_id, path.account_id);
  if (!read) return std::nullopt;
  if (!target) {
    httpx::WriteError(w, 404, kNotMember);
    return std::nullopt;
  }
  auto [outranks, go_on] = outranksMember(w, r, path.caller.Role, *target);
  if (!go_on) return std::nullopt;
  if (!outranks) {
    httpx::WriteError(w, 403, refusal);
    return std::nullopt;
  }
  return target;
}

void ServerInternal::handleListMembers(http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> tid = httpx::PathParam(w, r, "tid", httpx::kHexIDRule);
  if (!tid) return;
  if (!requireMembership(w, r, *tid)) return;
  MembersAnswer out;
  try {
    out.members = membersJSON(*tid, control_.TenantMembers(*tid), httpx::ProjectAccessFromContext(r));
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "list members", e);
  }
  httpx::WriteJSON(w, 200, out);
}

// The checks run in this order: path and caller, hosted tenant, body, rank over the target, role
// validity, grant right, owner-specific rules, password reproof, then the store change.
void ServerInternal::handleSetMemberRole(http::ResponseWriter& w, http::Request& r) {
  std::optional<MemberPath> path = memberPath(w, r);
  if (!path) return;
  const std::string& tid = path->tenant_id;
  const std::string& aid = path->account_id;
  const control::Membership& caller = path->caller;
  if (!requireHostedTenant(w, tid, kMembershipOnBox)) return;
  SetMemberRoleRequest body;
  if (httpx::DecodeJSON(w, r, body)) return;
  std::optional<control::Membership> target =
      outrankedMember(w, r, *path, "cannot change the role of a member with a higher role");
  if (!target) return;

  // The role is validated only after the rank check, so a caller facing a higher-ranked member
  // gets the 403 even when the requested role is unknown.
  const control::Role role(body.role);
  const control::TenantRoles roles = httpx::TenantRolesFromContext(r);
  if (!roles.Valid(role)) return httpx::WriteError(w, 400, "unknown role");
  if (!roles.CanGrant(caller.Role, role)) return httpx::WriteError(w, 403, "cannot grant a role above your own");

  // Promoting a member to owner needs that member's project access to be unlimited. A member
  // limited to some projects gets a 409 until those projects are cleared.
  const bool was_owner = target->Role == control::kRoleOwner;
  if (role == control::kRoleOwner && !was_owner) {
    control::ProjectAccess access;
    try {
      access = control_.ProjectAccess(aid, tid);
    } catch (const base::Error& e) {
      return internal::refuseStorageFailure(w, "read the member's project access", e);
    }
    if (access.Limited) return httpx::WriteError(w, 409, "clear the member's projects before making them owner");
  }
  // A demotion of an owner needs the owner-act reproof, and any other role change needs the grant
  // reproof. Setting the same role asks for no password.
  const bool demotes_owner = was_owner && role != control::kRoleOwner;
  if (demotes_owner) {
    // The last owner is refused before any password is asked: no password
    // could make the demotion possible.
    if (soleOwner(tid)) return httpx::WriteError(w, 409, kLastOwnerDemote);
    if (!reproveOwnerAct(w, r, body.current_password, "demoting an owner requires your current password",
                         caller.AccountID)) {
      return;
    }
  } else if (role != target->Role) {
    if (!reproveGrant(w, r, caller.AccountID, role, body.current_password)) return;
  }

  // The store checks the last-owner rule again, because another owner may have left since
  // soleOwner was checked. In that case it raises ErrLastOwner, which is answered with the same
  // 409.
  try {
    control_.ChangeMemberRole(aid, tid, role, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    if (e.Is(control::ErrLastOwner)) return httpx::WriteError(w, 409, kLastOwnerDemote);
    // Removed since it was read.
    if (e.Is(control::ErrNotFound)) return httpx::WriteError(w, 404, kNotMember);
    return internal::refuseStorageFailure(w, "change member role", e);
  }
  // The role audit is written only when the role actually changed. A demotion of an owner also
  // gets its own owner.demote entry.
  if (role != target->Role) {
    audit(tid, caller.AccountID, "member.role", aid + ": " + target->Role.str() + " -> " + role.str());
  }
  if (demotes_owner) audit(tid, caller.AccountID, "owner.demote", aid);
  writeMember(w, r, tid, aid);
}

// The target is read and rank-checked before the body, but the 404 for a non-member comes only
// after the body is decoded. A malformed body therefore gets its error first.
void ServerInternal::handleRemoveMember(http::ResponseWriter& w, http::Request& r) {
  std::optional<MemberPath> path = memberPath(w, r);
  if (!path) return;
  const std::string& tid = path->tenant_id;
  const std::string& aid = path->account_id;
  const control::Membership& caller = path->caller;

  auto [target, read] = readMember(w, tid, aid);
  if (!read) return;
  if (target) {
    auto [outranks, go_on] = outranksMember(w, r, caller.Role, *target);
    if (!go_on) return;
    if (!outranks) return httpx::WriteError(w, 403, "cannot remove a member with a higher role");
  }
  auto [present, go_on] = bodyPresent(w, r);
  if (!go_on) return;
  RemoveMemberRequest body;
  if (present && httpx::DecodeJSON(w, r, body)) return;
  if (!target) return httpx::WriteError(w, 404, kNotMember);

  // The sole owner is refused before any password is asked. Other owners need the removal reproof,
  // and non-owners need none.
  const bool owner = target->Role == control::kRoleOwner;
  if (owner) {
    if (soleOwner(tid)) return httpx::WriteError(w, 409, kLastOwnerRemove);
    if (!reproveOwnerRemoval(w, r, body.current_password, caller.AccountID)) return;
  }
  departures::MemberRemovalReport report;
  try {
    report = removeMember(tid, aid, caller.AccountID);
  } catch (const base::Error& e) {
    if (e.Is(control::ErrNotFound)) return httpx::WriteError(w, 404, kNotMember);
    if (e.Is(control::ErrLastOwner)) return httpx::WriteError(w, 409, kLastOwnerRemove);
    return internal::refuseStorageFailure(w, "remove member", e);
  }
  if (owner) audit(tid, caller.AccountID, "owner.remove", aid);
  // When the removal disabled nothing, the reply is a 204 with no body.
  if (report.empty()) {
    w.WriteHeader(204);
    return;
  }
  // An endpoint's URL may carry a credential: shown in full only to a
  // caller who may point endpoints anywhere anyway.
  if (!httpx::PermsFromContext(r).Has(control::Permission("integrations:write"))) {
    for (store::CreatedObject& obj : report.disabled) {
      // Action objects keep their URL. Any other disabled object with a URL has it replaced by its
      // control::auditURL form.
      if (obj.Kind != "action" && !obj.URL.empty()) obj.URL = control::auditURL(obj.URL);
    }
  }
  httpx::WriteJSON(w, 200, report);
}

}  // namespace vn::server
