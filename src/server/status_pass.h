// Signed texts of private-page passes: a short-lived pass minted on the
// portal and a 12-hour cookie on the status host, both bound to one portal
// session through its session id.
//
//   std::string t = internal::signStatusPass(key, internal::kPassLabel, {slug, account, exp, nonce, sid});
//   auto fields = internal::openStatusPass(key, internal::kPassLabel, t, 5, now);  // nullopt: invalid
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vn::server::internal {

// Purposes that keep the key's three uses apart.
inline constexpr std::string_view kPassLabel = "pass";
inline constexpr std::string_view kCookieLabel = "cookie";
inline constexpr std::string_view kSessionLabel = "session";

// Lower-case hex HMAC-SHA256 under `key` of purpose + "|" + text.
std::string statusPassMAC(std::string_view key, std::string_view purpose, std::string_view text);
// The fields joined with "|", then "|" and their MAC, in base64url without
// padding.
std::string signStatusPass(std::string_view key, std::string_view purpose, const std::vector<std::string>& fields);
// The `n` fields of a text signed under `purpose` whose expiry (field 3, in
// Unix seconds) is not before `now`; nullopt for anything else.
std::optional<std::vector<std::string>> openStatusPass(std::string_view key, std::string_view purpose,
                                                       std::string_view text, std::size_t n, std::int64_t now);
// The session id of a portal session's stored token digest.
std::string statusSessionID(std::string_view key, std::string_view token_hash);

}  // namespace vn::server::internal
