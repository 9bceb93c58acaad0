// The client address of a request, behind a trusted reverse proxy on the
// same host, and the rate-limit keys that cover a client's network.
//
//   vn::httpx::ClientIP ips = vn::httpx::NewClientIP(" x-real-ip ");  // header X-Real-Ip
//   vn::httpx::IPAddr a = ips.Resolve(r);      // the header's address only from a loopback peer
//   std::string key = vn::httpx::LimitKey(a);  // "203.0.113.9" or "2001:db8:1:2::/64" or "local"
//   std::string net = vn::httpx::PrefixKey(a, 24, 48);  // "203.0.113.0/24"
//
// Only a proxy on this host can speak for a client: the trusted header is
// read only when the TCP peer is a loopback address, so a forged header from
// anywhere else changes nothing.
//
// Thread-safety: ClientIP and IPAddr are immutable values; every function is
// pure.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vn::http {
class Request;
}  // namespace vn::http

namespace vn::httpx {

// An IPv4 or IPv6 address, or the invalid address (the default). Addresses
// handed out here are unmapped (an IPv4-mapped IPv6 address becomes IPv4)
// and carry no zone.
class IPAddr {
 public:
  IPAddr() = default;

  // A bare address ("192.0.2.1", "2001:db8::1", "fe80::1%eth0"); the zone
  // is dropped and a mapped address unmapped. Invalid for anything else.
  static IPAddr Parse(std::string_view text);

  bool Valid() const { return family_ != Family::kInvalid; }
  bool Is4() const { return family_ == Family::k4; }
  // 127.0.0.0/8 or ::1.
  bool IsLoopback() const;
  // 0.0.0.0 or ::.
  bool IsUnspecified() const;
  // 32 or 128; 0 for the invalid address.
  int BitLen() const;
  // The usual text form ("192.0.2.1", "2001:db8::1"); "invalid IP" for the
  // invalid address.
  std::string String() const;
  // The address with every bit past the first `bits` cleared.
  IPAddr Masked(int bits) const;

  friend bool operator==(const IPAddr&, const IPAddr&) = default;

 private:
  enum class Family : std::uint8_t { kInvalid, k4, k6 };
  Family family_ = Family::kInvalid;
  std::array<std::uint8_t, 16> bytes_{};  // IPv4 in the first four
};

// A client-IP header name that is not an HTTP token: "client IP header
// <quoted name> is not a valid HTTP header name".
class BadClientIPHeaderError : public base::Error {
 public:
  explicit BadClientIPHeaderError(std::string_view name);
  VN_ERROR_CLONE(BadClientIPHeaderError)
};

class ClientIP {
 public:
  // No trusted header: every request resolves to its peer.
  ClientIP() = default;

  // The canonical name of the trusted header ("X-Real-Ip"); empty when none.
  const std::string& Header() const { return header_; }

  // The client's address: the peer; or, when a header is trusted and the
  // peer is a loopback address, the last address of the header's last line
  // (after its last comma) when that parses.
  IPAddr Resolve(const http::Request& r) const;

 private:
  friend ClientIP NewClientIP(std::string_view header);
  std::string header_;
};

// The resolver for the trusted header `header` (surrounding white space
// trimmed; empty trusts none). Throws BadClientIPHeaderError when a
// character is not an HTTP token character.
ClientIP NewClientIP(std::string_view header);

// "ip:port", "[v6]:port", or a bare address with or without brackets; the
// invalid address otherwise.
IPAddr ParseHostAddr(std::string_view text);

// Valid, not loopback and not unspecified: only such a client gets a key of
// its own.
bool Identified(const IPAddr& a);

// The network of `a` at `v4_bits` or `v6_bits` in prefix notation
// ("203.0.113.0/24", "2001:db8:1::/48"), or the address itself when the
// length covers all of it.
std::string PrefixKey(const IPAddr& a, int v4_bits, int v6_bits);

// PrefixKey(a, 32, 64) for an identified address, else "local".
std::string LimitKey(const IPAddr& a);

}  // namespace vn::httpx
