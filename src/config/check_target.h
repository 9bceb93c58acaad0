// The hosts a check contacts, read from its parameters so the checks API can
// resolve them and refuse private or special-purpose addresses before a
// check is saved; and the host:port and URL grammars the kind validators
// share.
//
//   TargetResult t = TargetHost("tcpcheck", with);
//   if (!t.error.empty()) problems.push_back(t.error);       // "with.address must be host:port"
//   else if (t.host) Resolve(*t.host);
//   for (const ContactedHost& h : ContactedHosts("httpcheck", with).hosts) Resolve(h.host);
//
// Thread-safety: pure functions; callable from any number of threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/check_params.h"

namespace vn::config {

// The host of a kind's target parameter: a host when one was found, or the
// text of the first problem (naming the field and what is wrong).
struct TargetResult {
  std::optional<std::string> host;
  std::string error;
};

// The host that a check of `kind` contacts through its target parameter.
// No host and no error for a kind without a network target, an unknown
// kind, or a target value that is not a non-empty string (the parameter
// rules report those).
TargetResult TargetHost(std::string_view kind, const CheckParams& with);

// One host a check sends to, and the parameter that names it.
struct ContactedHost {
  std::string field;  // "with.url", "with.oauth_token_url"
  std::string host;
};

// Every host that a check of `kind` sends to, read from its parameters: the
// target's host (TargetHost) and, for an httpcheck, the host of its
// `oauth_token_url`, which receives the client secret. Stops at the first
// problem, whose text is `error`; `hosts` then holds those found before it.
// Synthetic checks list their hosts per step elsewhere.
struct ContactedHostList {
  std::vector<ContactedHost> hosts;
  std::string error;
};
ContactedHostList ContactedHosts(std::string_view kind, const CheckParams& with);

// Why a host:port split failed.
enum class HostPortFailure {
  kNone,
  kMissingPort,  // no port at all ("example.com", "[2001:db8::1]")
  kOther,        // too many colons, stray brackets
};

// Splits "host:port" or "[v6]:port" (the port after the last colon). On
// success sets `host` (without brackets) and `port` (possibly empty) and
// answers kNone.
HostPortFailure splitHostPort(std::string_view text, std::string& host, std::string& port);

// The parts of a parsed URL that the check rules read.
struct URLParts {
  std::string scheme;     // lower case; empty for a relative reference
  bool has_user = false;  // the authority carries user information ("u@", "u:p@")
  bool has_authority = false;
  std::string host;      // the authority's host and port, decoded
  std::string hostname;  // the host without port and without IPv6 brackets
  std::string port;      // the port after the host's colon; may be empty
};

// Parses a URL or relative reference leniently, as common HTTP clients do:
// fails on control characters, a first path segment with a colon and no
// scheme, a colon before any scheme letters, bad user information, a bad
// port after the host, an unclosed "[" or a host character that must be
// escaped; otherwise answers its parts.
std::optional<URLParts> parseURL(std::string_view text);

// True when every character is an HTTP token character (tchar): visible
// ASCII other than the delimiters "(),/:;<=>?@[\]{} and the double quote.
// The empty text is true; callers that need a non-empty token test that.
bool httpToken(std::string_view text);

}  // namespace vn::config
