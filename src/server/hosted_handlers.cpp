// The routes only the hosted role serves (Server::HostedRouteTable): a
// signed-in account registers the phones that take its push notes, and a
// team's owner mints the relay key its box signs relayed events with, while
// its admins see and revoke which hosted accounts stand for the box's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "control/control.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/decode.h"
#include "httpx/params.h"
#include "httpx/reply.h"
#include "httpx/validation.h"
#include "server/auth_internal.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "valid/record.h"
#include "valid/rules.h"

namespace vn::server {
namespace {

// APNs tokens are 64 hex characters and FCM registration tokens a few
// hundred; the room above them (4 KiB) is for services that lengthen theirs.
struct RegisterDeviceRequest {
  // The push service's token. Decoding caps it at 4096 bytes, and deviceTokenProblem then limits
  // its characters.
  std::string token;
  std::string platform;
  // This field has no rule string, so a body may leave it out.
  bool critical_alerts = false;

  // Built once, on first use, and shared by every call. Each entry ties a member to its JSON name
  // and, where given, its validation rules. The names here are the names a "validation failed"
  // reply reports.
  static const valid::Fields<RegisterDeviceRequest>& Describe() {
    static const valid::Fields<RegisterDeviceRequest> f{
        {&RegisterDeviceRequest::token, "token", "required,max=4096"},
        {&RegisterDeviceRequest::platform, "platform", "required,oneof=ios macos android"},
        {&RegisterDeviceRequest::critical_alerts, "critical_alerts"},
    };
    return f;
  }
};

// The hosted tests compare whole reply bodies, whose keys appear in the order of the Describe
// entries below.
struct DeviceJSON {
  std::string token;
  std::string platform;
  // Set at first registration and kept on refresh. A device registered at 1767225600 and refreshed
  // 5 s later still reads 1767225600.
  std::int64_t created_at = 0;    // Unix seconds
  // Updated on every registration. In that example it becomes 1767225605.
  std::int64_t last_seen_at = 0;  // Unix seconds
  bool critical_alerts = false;

  static const valid::Fields<DeviceJSON>& Describe() {
    static const valid::Fields<DeviceJSON> f{
        {&DeviceJSON::token, "token"},
        {&DeviceJSON::platform, "platform"},
        {&DeviceJSON::created_at, "created_at"},
        {&DeviceJSON::last_seen_at, "last_seen_at"},
        {&DeviceJSON::critical_alerts, "critical_alerts"},
    };
    return f;
  }
};

struct DevicesAnswer {
  std::vector<DeviceJSON> devices;

  static const valid::Fields<DevicesAnswer>& Describe() {
    static const valid::Fields<DevicesAnswer> f{{&DevicesAnswer::devices, "devices"}};
    return f;
  }
};

// The body of the 409 that refuses a new device over the per-account cap.
struct DeviceLimitAnswer {
  std::string error;
  std::int64_t limit = 0;

  static const valid::Fields<DeviceLimitAnswer>& Describe() {
    static const valid::Fields<DeviceLimitAnswer> f{{&DeviceLimitAnswer::error, "error"},
                                                    {&DeviceLimitAnswer::limit, "limit"}};
    return f;
  }
};

// Only the rotate reply uses this shape, so it is the one answer that carries a secret.
struct RelayKeyJSON {
  std::string id;
  std::string secret;
  std::int64_t created_at = 0;  // Unix seconds

  static const valid::Fields<RelayKeyJSON>& Describe() {
    static const valid::Fields<RelayKeyJSON> f{
        {&RelayKeyJSON::id, "id"}, {&RelayKeyJSON::secret, "secret"}, {&RelayKeyJSON::created_at, "created_at"}};
    return f;
  }
};

struct PairingJSON {
  std::string account_id;
  std::string box_account_id;
  std::int64_t created_at = 0;              // Unix seconds
  // Written as JSON null while the pairing is live, and as the revoke time once it is revoked.
  std::optional<std::int64_t> revoked_at;  // Unix seconds; null while live

  static const valid::Fields<PairingJSON>& Describe() {
    static const valid::Fields<PairingJSON> f{
        {&PairingJSON::account_id, "account_id"},
        {&PairingJSON::box_account_id, "box_account_id"},
        {&PairingJSON::created_at, "created_at"},
        {&PairingJSON::revoked_at, "revoked_at"},
    };
    return f;
  }
};

struct PairingsAnswer {
  std::vector<PairingJSON> pairings;

  static const valid::Fields<PairingsAnswer>& Describe() {
    static const valid::Fields<PairingsAnswer> f{{&PairingsAnswer::pairings, "pairings"}};
    return f;
  }
};

// Aggregate initialization follows DeviceJSON's member order, so reordering those members would
// misassign the values.
DeviceJSON deviceJSON(const control::Device& d) {
  return {d.Token, d.Platform, d.CreatedAt, d.LastSeenAt, d.CriticalAlerts};
}

// A token is one path segment of DELETE /v1/devices/{token} and a path
// segment of the push services' own URLs, so it holds only the characters
// their tokens are made of.
bool deviceTokenChar(char c) {
  // The test accepts "fcm:tok-en_2.x" and refuses "a/b" and "a b". A slash would split the DELETE
  // path segment.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == ':' || c == '.';
}

// Reports the first bad character as one FieldError under "token", with the tag "devicetoken". An
// empty token yields no problem here.
std::optional<valid::FieldError> deviceTokenProblem(std::string_view token) {
  for (char c : token) {
    if (!deviceTokenChar(c)) {
      return valid::FieldError{"token", "devicetoken", "token may hold only letters, digits, '-', '_', ':' and '.'"};
    }
  }
  return std::nullopt;
}

}  // namespace

// The account comes from the request context, so this handler relies on the session wrapper having
// run first. An account with no devices gets {"devices":[]} rather than an error.
void ServerInternal::handleListDevices(http::ResponseWriter& w, http::Request& r) {
  const control::Account account = httpx::AccountFromContext(r);
  DevicesAnswer out;
  try {
    for (const control::Device& d : control_.DevicesForAccount(account.ID)) out.devices.push_back(deviceJSON(d));
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "list push devices", e);
  }
  httpx::WriteJSON(w, 200, out);
}

void ServerInternal::handleRegisterDevice(http::ResponseWriter& w, http::Request& r) {
  const control::Account account = httpx::AccountFromContext(r);
  RegisterDeviceRequest body;
  // DecodeJSON returns true once it has already written a 400 reply, either "malformed JSON body"
  // or "validation failed" naming the field. The handler must then write nothing more. The rules
  // in Describe, such as required, max=4096 and the platform set, are enforced there.
  if (httpx::DecodeJSON(w, r, body)) return;
  // The character check runs only after decoding. By then the token is present and at most 4096
  // bytes long, because an empty token passes deviceTokenProblem and is refused only by the
  // "required" rule.
  if (std::optional<valid::FieldError> bad = deviceTokenProblem(body.token)) return httpx::WriteInvalid(w, {*bad});
  std::optional<control::Device> stored;
  try {
    // Registering an existing token refreshes it rather than adding a row. It keeps created_at and
    // updates platform, flag and last_seen_at. A token held by another account moves to this one.
    // At the cap, a new token throws ErrDeviceLimit, while an already registered token still
    // refreshes.
    control_.RegisterDevice(account.ID, body.token, body.platform, body.critical_alerts, base::UnixSeconds(now_()));
    // The stored row is read back by scanning the account's devices for the token. That way the
    // reply carries the kept created_at, not the time of this request.
    for (const control::Device& d : control_.DevicesForAccount(account.ID)) {
      if (d.Token == body.token) stored = d;
    }
  } catch (const base::Error& e) {
    // The cap is reported as a 409 whose body names the limit. With a cap of 20 the body is
    // {"error":"device limit exceeded","limit":20}.
    if (e.Is(control::ErrDeviceLimit)) {
      return httpx::WriteJSON(w, 409, DeviceLimitAnswer{"device limit exceeded", control::kMaxDevicesPerAccount});
    }
    return internal::refuseStorageFailure(w, "register push device", e);
  }
  // Gone again only when a concurrent unregistration or dead-token prune
  // removed it since: the answer then says so.
  if (!stored) return httpx::WriteError(w, 404, "unknown device");
  httpx::WriteJSON(w, 200, deviceJSON(*stored));
}

void ServerInternal::handleUnregisterDevice(http::ResponseWriter& w, http::Request& r) {
  const control::Account account = httpx::AccountFromContext(r);
  // PathParam writes its own 400 and yields nullopt when the segment breaks the rule. The
  // character set is not checked here, because a token that was never registered simply is not
  // found.
  std::optional<std::string> token = httpx::PathParam(w, r, "token", "required,max=4096");
  if (!token) return;
  try {
    // The removal is scoped to the caller's account. Another account's token therefore fails with
    // ErrNotFound and reads exactly like a token that never existed.
    control_.UnregisterDevice(account.ID, *token);
  } catch (const base::Error& e) {
    if (e.Is(control::ErrNotFound)) return httpx::WriteError(w, 404, "unknown device");
    return internal::refuseStorageFailure(w, "unregister push device", e);
  }
  w.WriteHeader(204);
}

void ServerInternal::handleRotateRelayKey(http::ResponseWriter& w, http::Request& r) {
  // The team id must match the hex id rule before any lookup is made.
  std::optional<std::string> tid = httpx::PathParam(w, r, "tid", httpx::kHexIDRule);
  if (!tid) return;
  // requireMembership answers "not a member of this tenant" itself. No owner check is made here,
  // because the route's rule in the authorization table decides which role may rotate. The
  // membership is kept for the caller's account id in the audit entry.
  std::optional<control::Membership> caller = requireMembership(w, r, *tid);
  if (!caller) return;
  control::RelayKey key;
  try {
    // Rotation mints a new key and revokes the earlier one, so a team has one live key at a time.
    key = control_.RotateRelayKey(*tid, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "rotate relay key", e);
  }
  // The audit entry records the key's id, never its secret.
  audit(*tid, caller->AccountID, "relay-key.rotate", key.ID);
  // 201 with the secret: this reply is the only place this file sends the secret.
  httpx::WriteJSON(w, 201, RelayKeyJSON{key.ID, key.Secret, key.CreatedAt});
}

void ServerInternal::handleListBoxPairings(http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> tid = httpx::PathParam(w, r, "tid", httpx::kHexIDRule);
  if (!tid) return;
  // Any member may list pairings, including a viewer.
  if (!requireMembership(w, r, *tid)) return;
  PairingsAnswer out;
  try {
    for (const control::BoxPairing& p : control_.BoxPairings(*tid)) {
      // Revoked pairings stay in the list, with revoked_at set instead of null.
      out.pairings.push_back({p.AccountID, p.BoxAccountID, p.CreatedAt, p.RevokedAt});
    }
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "list box pairings", e);
  }
  httpx::WriteJSON(w, 200, out);
}

void ServerInternal::handleRevokeBoxPairing(http::ResponseWriter& w, http::Request& r) {
  // memberPath yields the team, the target account and the caller's membership. When it yields
  // nothing it has already written the error.
  std::optional<MemberPath> path = memberPath(w, r);
  if (!path) return;
  // Revoking one's own pairing skips the rank check. That lets an owner revoke its own pairing,
  // which no one outranks.
  if (path->account_id != path->caller.AccountID) {
    // Another member's pairing takes a rank above theirs, as their keys do;
    // a former member's has no rank left to respect.
    auto [target, read] = readMember(w, path->tenant_id, path->account_id);
    // read false means an error reply was already written. An empty target means the account is no
    // longer a member, so its pairing can be revoked without a rank comparison.
    if (!read) return;
    if (target) {
      // go_on false means outranksMember already answered. outranks false, as for an admin against
      // the owner, is answered here with a 403.
      auto [outranks, go_on] = outranksMember(w, r, path->caller.Role, *target);
      if (!go_on) return;
      if (!outranks) {
        return httpx::WriteError(w, 403, "cannot revoke a pairing belonging to a member with a higher role");
      }
    }
  }
  try {
    control_.RevokeBoxPairing(path->tenant_id, path->account_id, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    // A pairing that was already revoked, or that never existed, is ErrNotFound. A second revoke
    // of the same account therefore gets 404 "unknown pairing".
    if (e.Is(control::ErrNotFound)) return httpx::WriteError(w, 404, "unknown pairing");
    return internal::refuseStorageFailure(w, "revoke box pairing", e);
  }
  // The audit detail is the paired account's id, recorded only after the revoke succeeds.
  audit(path->tenant_id, path->caller.AccountID, "pair.revoke", path->account_id);
  w.WriteHeader(204);
}

}  // namespace vn::server
