// Shape checks for presented credentials. Each runs before any look-up, so
// a token of the wrong kind or length costs no query and no digest.
// Prefixes are compared case-sensitively.
//
//   if (!sessionTokenShaped(token)) return std::nullopt;
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string_view>

namespace vn::control {

// True when `s` is non-empty and made only of 0-9 and a-f.
inline bool lowerHex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Random part of every session and API key token: 24 bytes as hex.
inline constexpr std::size_t kTokenRandomHex = 48;

// "vns_" and 48 lowercase hex characters.
inline bool sessionTokenShaped(std::string_view token) {
  constexpr std::string_view kPrefix = "vns_";
  return token.size() == kPrefix.size() + kTokenRandomHex && token.starts_with(kPrefix) &&
         lowerHex(token.substr(kPrefix.size()));
}

// `prefix` ("vnv_", "vne_", "vnr_") and 48 lowercase hex characters: the
// sign-up, e-mail change and password reset tokens.
inline bool prefixedTokenShaped(std::string_view token, std::string_view prefix) {
  return token.size() == prefix.size() + kTokenRandomHex && token.starts_with(prefix) &&
         lowerHex(token.substr(prefix.size()));
}

// 48 lowercase hex characters, no prefix: an invite token.
inline bool inviteTokenShaped(std::string_view token) {
  return token.size() == kTokenRandomHex && lowerHex(token);
}

// "vnk_", a tenant ID (1 to 64 characters, no "_"), "_" and 48 lowercase hex
// characters. The tenant part is informational only and never trusted.
inline bool apiKeyTokenShaped(std::string_view token) {
  constexpr std::string_view kPrefix = "vnk_";
  constexpr std::size_t kMaxTenant = 64;
  if (!token.starts_with(kPrefix) || token.size() < kPrefix.size() + 1 + 1 + kTokenRandomHex) return false;
  if (token.size() > kPrefix.size() + kMaxTenant + 1 + kTokenRandomHex) return false;
  std::string_view random = token.substr(token.size() - kTokenRandomHex);
  std::string_view tenant = token.substr(kPrefix.size(), token.size() - kPrefix.size() - kTokenRandomHex - 1);
  return token[token.size() - kTokenRandomHex - 1] == '_' && tenant.find('_') == std::string_view::npos &&
         lowerHex(random);
}

}  // namespace vn::control
