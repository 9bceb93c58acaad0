// Field rules and their sentences for the user.
//
//   if (!IsListenAddr(text)) fields.push_back({"listen", "listenaddr", FieldMessage("listen", "listenaddr", "")});
//
// `FieldMessage` is the one table that turns a failed rule into the sentence
// shown to users and operators; every validation failure goes through it.
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace vn::valid {

// One validation failure: the field's JSON name, the rule that failed and
// the sentence for the user.
struct FieldError {
  std::string field;
  std::string rule;
  std::string message;
  bool operator==(const FieldError&) const = default;
};

// The sentence for `field` failing `rule` with parameter `param` (empty when
// the rule has none).
std::string FieldMessage(std::string_view field, std::string_view rule, std::string_view param);

// A listen address: host and port separated by a colon (an IPv6 host in
// brackets); the port a decimal number 0 to 65535; the host empty, an IP
// address, or a host name of dot-separated labels.
bool IsListenAddr(std::string_view text);

// One or more dot-separated labels of 1 to 63 ASCII letters, digits and
// hyphens, none beginning or ending with a hyphen.
bool IsHostName(std::string_view text);

// An IPv4 address in dotted-decimal form or an IPv6 address.
bool IsIPAddress(std::string_view text);

// An http or https URL (scheme compared without regard to case) with a
// host, no empty port after a colon, and a port, when given, from 1 to
// 65535. The empty text passes (the rule leaves emptiness to "required").
bool IsHTTPURL(std::string_view text);

// An https URL with a host and valid port as for IsHTTPURL, no user name or
// password, no fragment, and no bare "?" at the end. The empty text passes.
bool IsDataPlaneURL(std::string_view text);

// local@domain: a local part of dot-separated runs of letters, digits and
// !#$%&'*+-/=?^_`{|}~ (at most 64 bytes), and a domain that is a host name
// or a bracketed IP address.
bool IsEmail(std::string_view text);

// ASCII hex digits, with an optional "0x" or "0X" in front; not empty.
bool IsHexadecimal(std::string_view text);

// Only printable ASCII (space to tilde); the empty text passes.
bool IsPrintASCII(std::string_view text);

// An optional sign, digits, and optionally "." and more digits.
bool IsNumeric(std::string_view text);

// Splits "host:port" or "[v6]:port"; false when the text has no port or too
// many colons outside brackets.
bool SplitHostPort(std::string_view text, std::string& host, std::string& port);

}  // namespace vn::valid
