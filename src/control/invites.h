// The records and fixed errors of invites: a member who may manage members
// invites an address into a tenant with a role (and, optionally, a project
// list that will limit the new member); the invitee redeems the token once,
// signed in under that address, within 7 days. An invite stays good only
// while its creator could still grant it. The operations are methods of
// Control (control.h).
//
//   std::string token = control.CreateInvite(tenant_id, "a@example.com", kRoleMember, caller_role, caller_id, now);
//   Invite joined = control.RedeemInvite(token, account.ID, account.Email, now);
//   catch (const base::Error& e) { if (e.Is(ErrInviteExpired)) ... }
//
// Thread-safety: plain values and immutable errors.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "control/permissions.h"

namespace vn::control {

// Life of an invite: 7 days.
inline constexpr std::int64_t kInviteLife = 7 * 86400;
// Live invites one tenant may hold.
inline constexpr std::int64_t kMaxPendingInvites = 100;

// A redeemed invite.
struct Invite {
  std::string TenantID;
  std::string Email;  // normalised: trimmed, lower case
  control::Role Role;
  std::int64_t ExpiresAt = 0;  // Unix seconds
  bool operator==(const Invite&) const = default;
};

// A live invite as listings show it (never the token).
struct PendingInvite {
  std::string TokenSHA256;  // names the invite for revocation
  std::string Email;
  control::Role Role;
  std::string CreatedBy;  // the creator's account ID; empty on invites older than creator tracking
  std::int64_t CreatedAt = 0;  // Unix seconds
  std::int64_t ExpiresAt = 0;  // Unix seconds
  bool operator==(const PendingInvite&) const = default;
};

// The role and creator of an invite that is neither redeemed nor revoked.
struct InviteStanding {
  control::Role Role;
  std::string CreatedBy;
  bool operator==(const InviteStanding&) const = default;
};

// "control: role is above the granter's own role".
extern const base::Error ErrRoleAboveGranter;
// "control: membership is managed on the tenant's own data plane".
extern const base::Error ErrSelfHostedMembership;
// "control: invite already redeemed".
extern const base::Error ErrInviteAlreadyRedeemed;
// "control: invite revoked".
extern const base::Error ErrInviteRevoked;
// "control: invite expired".
extern const base::Error ErrInviteExpired;
// "control: invite addressed to a different email".
extern const base::Error ErrInviteEmailMismatch;
// "control: invite would lower an existing membership role".
extern const base::Error ErrInviteWouldDemote;
// "control: the creator can no longer grant this role".
extern const base::Error ErrCreatorCannotGrant;

}  // namespace vn::control
