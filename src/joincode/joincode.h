// Join codes: the box URL, the hosted tenant ID, a pairing or seat code and
// the seat flag, packed into one string a person can copy or follow as a
// link: "vnj_" and the unpadded base64url of compact JSON with the keys
// u, t, c, s (only when true) and v, in that order.
//
//   std::string j = vn::joincode::Encode({"https://box.example", "t1", code, true});
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace vn::joincode {

// The hosted service's domain name, as this box names it to people.
inline constexpr char kHostedServiceDomain[] = "vigilnest.com";

// The prefix of every join code.
inline constexpr char kPrefix[] = "vnj_";

struct Join {
  std::string BoxURL;          // u: the box's public URL
  std::string HostedTenantID;  // t: the tenant's ID on the hosted service
  std::string Code;            // c: the pairing or seat code
  bool Seat = false;           // s: a seat code; left out when false
  int V = 1;                   // v: the format version, always 1 when encoded
  bool operator==(const Join&) const = default;
};

// The join code of `join` (its version set to 1). Throws, checking in this
// order: "joincode: box url, hosted tenant id, and code are all required",
// "joincode: box url, hosted tenant id, and code must be valid UTF-8",
// "joincode: box url: <parser's reason>", "joincode: box url \"<url>\" is
// not an absolute http(s) url".
std::string Encode(Join join);

// The payload of a join code; nullopt for a text that is not one (wrong
// prefix, bad base64url, JSON that is not an object of the five keys).
std::optional<Join> Decode(const std::string& text);

}  // namespace vn::joincode
