// The invite routes: a member who manages members invites an address at a
// role (optionally limited to projects), lists and revokes the tenant's
// pending invites; the invited person redeems the token once, signed in.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "control/control.h"
#include "control/invites.h"
#include "control/plans.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/decode.h"
#include "httpx/params.h"
#include "httpx/reply.h"
#include "server/auth_internal.h"
#include "server/member_json.h"
#include "server/roles_handler.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/store_replies.h"

namespace vn::server {
namespace {

// The one refusal text for tenants whose membership lives on the data plane. Both the
// hosted-tenant check and the ErrSelfHostedMembership catch use it, so either path gives the same
// message; the test expects it for a tenant made with a data-plane URL.
constexpr std::string_view kMembershipOnBox = "membership is managed on the data plane";

// The create route's body. DecodeJSON checks the rule strings before the handler reads a field. An
// empty role later becomes the member role. In projects, absent or null is told apart from an
// empty list: the grant check refuses [] with 422 (the test's "empty" case). current_password is
// checked only when reproveGrant asks for it.
struct CreateInviteRequest {
  std::string email;
  std::string role;
  std::optional<std::vector<ProjectGrantBody>> projects;  // absent or null: every project
  std::string current_password;

  // A function-local static, built on the first call and shared by every later decode.
  static const valid::Fields<CreateInviteRequest>& Describe() {
    static const valid::Fields<CreateInviteRequest> f{
        {&CreateInviteRequest::email, "email", "required,max=320,email"},
        {&CreateInviteRequest::role, "role", "max=64"},
        {&CreateInviteRequest::projects, "projects", "omitempty,max=500"},
        {&CreateInviteRequest::current_password, "current_password", "max=72"},
    };
    return f;
  }
};

// One pending invite as listed. id carries the token's SHA-256 and the record has no token field,
// so a listing holds nothing to redeem; the test compares id with credential::hashToken(token).
// Times are RFC 3339 strings.
struct InviteJSON {
  std::string id;
  std::string email;
  std::string role;
  std::string role_name;
  std::string created_by;
  std::string created_at;
  std::string expires_at;
  std::optional<std::vector<GrantJSON>> projects;  // null: every project

  static const valid::Fields<InviteJSON>& Describe() {
    static const valid::Fields<InviteJSON> f{
        {&InviteJSON::id, "id"},
        {&InviteJSON::email, "email"},
        {&InviteJSON::role, "role"},
        {&InviteJSON::role_name, "role_name"},
        {&InviteJSON::created_by, "created_by"},
        {&InviteJSON::created_at, "created_at"},
        {&InviteJSON::expires_at, "expires_at"},
        {&InviteJSON::projects, "projects"},
    };
    return f;
  }
};

// Wraps the list so it answers as {"invites":[...]}. With no pending invites it answers
// {"invites":[]}, as the test checks after a redemption.
struct InvitesAnswer {
  std::vector<InviteJSON> invites;

  static const valid::Fields<InvitesAnswer>& Describe() {
    static const valid::Fields<InvitesAnswer> f{{&InvitesAnswer::invites, "invites"}};
    return f;
  }
};

// The invite objects without their project lists.
std::vector<InviteJSON> pendingInvitesJSON(const std::vector<control::PendingInvite>& invites,
                                           const control::TenantRoles& roles) {
  // Built in the order of `invites`, with projects left nullopt. withInviteProjects then fills
  // entries by index, so out[i] must stay the answer for invites[i].
  std::vector<InviteJSON> out;
  out.reserve(invites.size());
  for (const control::PendingInvite& p : invites) {
    // role_name comes from the caller-context role set, so a renamed role shows its current name.
    out.push_back({p.TokenSHA256, p.Email, p.Role.str(), roles.Name(p.Role), p.CreatedBy, base::RFC3339(p.CreatedAt),
                   base::RFC3339(p.ExpiresAt), std::nullopt});
  }
  return out;
}

// Sets each invite's project list from the stored lists, named with the
// tenant's role set as it is now. Throws read failures.
void withInviteProjects(control::Control& control, const std::string& tenant_id,
                        const std::vector<control::PendingInvite>& invites, std::vector<InviteJSON>& out) {
  // One read gives every invite's project list, keyed by token hash, and one read gives the role
  // set. This avoids a read per invite. An invite missing from the map keeps projects null, which
  // means every project.
  std::map<std::string, std::vector<control::ProjectGrant>> lists = control.InviteProjects(tenant_id);
  control::TenantRoles roles = control.TenantRoles(tenant_id);
  // Indexes `out` by the position in `invites`, so `out` must have at least as many entries, in
  // the same order, as pendingInvitesJSON builds them.
  for (std::size_t i = 0; i < invites.size(); ++i) {
    auto it = lists.find(invites[i].TokenSHA256);
    // The test sends web then api and sees the listing answer api before web.
    if (it != lists.end()) out[i].projects = grantsJSON(roles, it->second);
  }
}

// Maps each known redemption error to its answer. Unknown token gives 404. Revoked and expired
// give 410, since they stay gone. A different address gives 403. Conflicts with the tenant's state
// as it is now give 409: role removed, creator outranked, demotion, last owner, or a limited
// owner. The checks run in order and the first match answers.
void writeRedeemErr(http::ResponseWriter& w, const base::Error& e) {
  if (e.Is(control::ErrNotFound)) return httpx::WriteError(w, 404, "unknown invite");
  if (e.Is(control::ErrInviteAlreadyRedeemed)) return httpx::WriteError(w, 409, "invite already redeemed");
  if (e.Is(control::ErrInviteRevoked)) return httpx::WriteError(w, 410, "invite revoked");
  if (e.Is(control::ErrInviteExpired)) return httpx::WriteError(w, 410, "invite expired");
  if (e.Is(control::ErrInviteEmailMismatch)) {
    return httpx::WriteError(w, 403, "invite was addressed to a different email");
  }
  if (e.Is(control::ErrInvalidRole)) return httpx::WriteError(w, 409, "the invite's role no longer exists");
  if (e.Is(control::ErrCreatorCannotGrant)) {
    return httpx::WriteError(w, 409, "the person who sent this invite can no longer grant its role");
  }
  if (e.Is(control::ErrInviteWouldDemote)) {
    return httpx::WriteError(w, 409, "invite would lower your existing role in this tenant");
  }
  if (e.Is(control::ErrLastOwner)) return httpx::WriteError(w, 409, "cannot demote the last owner of a tenant");
  if (e.Is(control::ErrOwnerLimited)) {
    return httpx::WriteError(w, 409, "clear your projects before accepting an owner invite");
  }
  // Any error not matched above is answered as a storage failure.
  internal::refuseStorageFailure(w, "redeem invite", e);
}

}  // namespace

// The checks run in a fixed order: path id, membership, hosted tenant, then the plan. All of them
// run before the body is decoded. A closed plan or a self-hosted tenant is refused without parsing
// the body.
void ServerInternal::handleCreateInvite(http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> tid = httpx::PathParam(w, r, "tid", httpx::kHexIDRule);
  if (!tid) return;
  std::optional<control::Membership> caller = requireMembership(w, r, *tid);
  if (!caller) return;
  if (!requireHostedTenant(w, *tid, kMembershipOnBox)) return;
  // A plan that closes invites is refused through writeCapRefusal. The test sees 429 and no invite
  // row.
  if (std::optional<control::QuotaError> closed = control_.TenantPlan(*tid).Closed.InviteCreate()) {
    writeCapRefusal(w, *closed);
    return;
  }
  CreateInviteRequest body;
  // Unlike the optional-returning helpers, DecodeJSON returns true when it has already answered,
  // for example with a 400 naming the failed field rule.
  if (httpx::DecodeJSON(w, r, body)) return;
  const control::Role role(body.role.empty() ? control::kRoleMember.str() : body.role);
  const control::TenantRoles roles = httpx::TenantRolesFromContext(r);
  if (!roles.Valid(role)) return httpx::WriteError(w, 400, "unknown role");
  // Checks against the caller's own role: an admin inviting an owner gets this 403.
  if (!roles.CanGrant(caller->Role, role)) return httpx::WriteError(w, 403, "cannot invite at a role above your own");
  // body.projects is engaged even for an empty list. So an owner with "projects":[] gets this 409
  // before checkGrants could call [] a 422.
  if (body.projects && role == control::kRoleOwner) {
    return httpx::WriteError(w, 409, "an owner cannot be limited to projects");
  }
  // When go_on is false, checkGrants has already answered. grants is the checked list, and it is
  // empty-or-absent for every project.
  auto [grants, go_on] = checkGrants(w, r, *tid, caller->Role, grantsOf(body.projects));
  if (!go_on) return;
  // Comes after every other check, so a password is asked for only on a request that would
  // otherwise pass. The test shows an admin invite without current_password answered 422 on that
  // field, while member invites need none.
  if (!reproveGrant(w, r, caller->AccountID, role, body.current_password)) return;

  std::string token;
  try {
    // The caller's role is passed so control re-checks the grant itself. The pending-invite cap is
    // enforced here: the test's 101st invite reaches writeCapRefusal as a 429.
    token = control_.CreateLimitedInvite(*tid, body.email, role, caller->Role, caller->AccountID, grants,
                                         base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    // writeCapRefusal returns true when the error was a quota refusal and it has answered.
    if (writeCapRefusal(w, e)) return;
    if (e.Is(control::ErrRoleAboveGranter)) return httpx::WriteError(w, 403, "cannot invite at a role above your own");
    if (e.Is(control::ErrEmptyEmail)) return httpx::WriteError(w, 400, "email is required");
    if (e.Is(control::ErrSelfHostedMembership)) return httpx::WriteError(w, 409, kMembershipOnBox);
    return internal::refuseStorageFailure(w, "create invite", e);
  }
  audit(*tid, caller->AccountID, "invite.create", body.email);
  // The raw token appears in this 201 answer; the test expects exactly 48 lowercase hex
  // characters.
  httpx::WriteJSON(w, 201, base::JsonValue::Object({{"token", base::JsonValue::String(token)}}));
}

// Lists invites pending as of now, so redeemed invites drop out, as the test shows after a
// redemption.
void ServerInternal::handleListInvites(http::ResponseWriter& w, http::Request& r) {
  const std::string tid(r.PathValue("tid"));
  if (!requireMembership(w, r, tid)) return;
  InvitesAnswer out;
  try {
    std::vector<control::PendingInvite> invites = control_.ListPendingInvites(tid, base::UnixSeconds(now_()));
    out.invites = pendingInvitesJSON(invites, httpx::TenantRolesFromContext(r));
    // Both reads sit in one try, so a failure in either answers 500 and writes no partial list.
    withInviteProjects(control_, tid, invites, out.invites);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "list invites", e);
  }
  httpx::WriteJSON(w, 200, out);
}

// Reads the invite's role and creator first, so the rank check runs before anything changes.
void ServerInternal::handleRevokeInvite(http::ResponseWriter& w, http::Request& r) {
  const std::string tid(r.PathValue("tid"));
  std::optional<control::Membership> caller = requireMembership(w, r, tid);
  if (!caller) return;
  const std::string id(r.PathValue("id"));
  control::InviteStanding standing;
  try {
    // PendingInviteRole is given tid as well as id, so an id from another tenant reads as not
    // found here.
    standing = control_.PendingInviteRole(id, tid);
  } catch (const base::Error& e) {
    if (e.Is(control::ErrNotFound)) return httpx::WriteError(w, 404, "unknown invite");
    return internal::refuseStorageFailure(w, "read invite", e);
  }
  // The creator may always revoke their own invite. Anyone else must outrank its role: the test's
  // admin revokes their own member invite but not the owner's invite.
  if (standing.CreatedBy != caller->AccountID &&
      !httpx::TenantRolesFromContext(r).Outranks(caller->Role, standing.Role)) {
    return httpx::WriteError(w, 403, "cannot revoke an invite for a role above your own");
  }
  std::string email;
  try {
    // Returns the address for the audit line. The invite can vanish between the read and this
    // call, which gives the same 404 as a second revoke in the test.
    email = control_.RevokeInvite(id, tid, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    if (e.Is(control::ErrNotFound)) return httpx::WriteError(w, 404, "unknown invite");
    return internal::refuseStorageFailure(w, "revoke invite", e);
  }
  audit(tid, caller->AccountID, "invite.revoke", email);
  // Success carries no body.
  w.WriteHeader(204);
}

// Needs no tenant in the path: the invite names its tenant. kTokenRule refuses an over-long token,
// such as 257 characters, before any lookup.
void ServerInternal::handleRedeemInvite(http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> token = httpx::PathParam(w, r, "token", httpx::kTokenRule);
  if (!token) return;
  const control::Account account = httpx::AccountFromContext(r);
  // Applies only when the daemon enforces email verification.
  if (emailVerification_ && !control_.EmailVerifiedFor(account.ID, account.Email)) {
    return httpx::WriteError(w, 403, "email not verified");
  }
  control::Invite invite;
  try {
    // The signed-in account's address is passed so control can refuse a different address with
    // 403.
    invite = control_.RedeemInvite(*token, account.ID, account.Email, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    return writeRedeemErr(w, e);
  }
  // Audited under the invite's tenant with the granted role as detail, for example "responder".
  audit(invite.TenantID, account.ID, "invite.redeem", invite.Role.str());
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"tenant_id", base::JsonValue::String(invite.TenantID)},
                                                    {"role", base::JsonValue::String(invite.Role.str())}}));
}

}  // namespace vn::server
