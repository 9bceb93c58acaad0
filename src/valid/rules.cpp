/*
 * Checks single field values against format rules (host names, IP and listen addresses, URLs,
 * email, hex, numbers) and builds the sentence shown for a failed rule. FieldMessage searches the
 * whole-sentence table, then the per-field table, then handles valuesize and bytelen, and
 * otherwise falls back to a generic sentence that quotes the rule. The URL predicates parse once
 * with SplitURL into URLParts and then test those parts, while IsListenAddr splits with
 * SplitHostPort before checking port and host.
 */
#include "valid/rules.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cctype>

#include "base/ascii.h"
#include "base/format.h"

namespace vn::valid {
namespace {

// One rule's sentence: the field name, then text, then the parameter when with_param is set.
struct Sentence {
  std::string_view rule;
  std::string_view text;  // appended to the field name
  bool with_param;
};

// FieldMessage scans this in order, and the first row whose rule matches wins.
constexpr Sentence kSentences[] = {
    {"gt", " must be greater than ", true},
    {"lt", " must be less than ", true},
    {"max", " must be at most ", true},
    {"min", " must be at least ", true},
    {"gte", " must be >= ", true},
    {"lte", " must be <= ", true},
    {"email", " must be a valid email address", false},
    {"oneof", " must be one of: ", true},
    {"eqfield", " fails a comparison against another field", false},
    {"nefield", " fails a comparison against another field", false},
    {"gtfield", " fails a comparison against another field", false},
    {"gtefield", " fails a comparison against another field", false},
    {"ltfield", " fails a comparison against another field", false},
    {"ltefield", " fails a comparison against another field", false},
    {"numeric", " must be a number", false},
    {"httpurl", " must be an http or https URL", false},
    {"required", " is required", false},
    {"listenaddr", " must be a host:port listen address", false},
    {"printascii", " must be printable ASCII", false},
    {"visible_text", " must not contain control or invisible formatting characters", false},
    {"hexadecimal", " must be hexadecimal", false},
    {"dataplaneurl", " must be an https URL with no credentials or fragment", false},
    {"hostname_port", " must be a host:port address", false},
    {"trigger_cron", " is not a 5-field cron expression: ", true},
    {"match_required", " needs at least one matcher", false},
    {"condition_scalar", " must be a string, number, boolean or null", false},
    {"max_renotify_dep", " requires renotify_minutes to be set", false},
    {"trigger_timezone", " must be an IANA timezone name", false},
    {"condition_numeric", " must be numeric for a gte/lte comparison", false},
    {"trigger_needs_cron", " belongs to a cron trigger (set trigger.cron)", false},
    {"condition_value_len", " must be at most 1024 bytes", false},
    {"trigger_horizon_max", " must be at most 525600 (a year)", false},
    {"trigger_horizon_min", " must be at least 1", false},
    {"trigger_cron_no_period",
     " cannot be set with trigger.cron (a cron trigger's horizon is its schedule plus grace_minutes)", false},
    {"trigger_sources_unique", " names a source more than once", false},
    {"trigger_silent_no_dedup", " is not accepted on a source_silent rule", false},
    {"trigger_silent_no_match", " is not accepted on a source_silent rule", false},
    {"trigger_silent_no_conditions", " is not accepted on a source_silent rule", false},
    {"trigger_silent_no_fire_after", " is not accepted on a source_silent rule", false},
    {"trigger_silent_no_auto_resolve", " is not accepted on a source_silent rule", false},
    {"trigger_silent_no_identifier_keys", " is not accepted on a source_silent rule", false},
    {"trigger_event_no_horizon", " belongs to a source_silent trigger", false},
    {"trigger_event_no_sources", " belongs to a source_silent trigger", false},
    {"trigger_sources_required", " must name at least one source to watch", false},
    {"escalation_target_required", " needs at least one schedule or account", false},
    {"escalation_after_minutes_order", " must strictly increase across levels and be positive", false},
    {"trigger_cron_timezone_required", " is required with trigger.cron", false},
};

// Whole sentences that do not name the field.
struct FixedSentence {
  std::string_view rule;
  std::string_view text;
};

// Searched before kSentences, so these rules never include the field or the parameter.
constexpr FixedSentence kFixedSentences[] = {
    {"investigate_level", "investigate requires match.min_level >= 400"},
    {"escalation_renotify_conflict",
     "escalations and renotify_minutes are mutually exclusive (ladder rules re-notify per level)"},
};

// Only ASCII 0 to 9 pass; the empty string and any sign fail, which rejects "", "+1" and "-1" as
// ports.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// ("password", "bytelen", "8-72") gives "password must be between 8 and 72 bytes"; the parameter
// "8" has no dash and gives "password has an invalid length".
std::string FieldMessage(std::string_view field, std::string_view rule, std::string_view param) {
  for (const FixedSentence& s : kFixedSentences) {
    if (s.rule == rule) return std::string(s.text);
  }
  for (const Sentence& s : kSentences) {
    if (s.rule != rule) continue;
    std::string out(field);
    out.append(s.text);
    if (s.with_param) out.append(param);
    return out;
  }
  if (rule == "valuesize") return fmt::format("{} must be at most {} bytes", field, param);
  if (rule == "bytelen") {
    auto dash = param.find('-');
    // Both sides of the first dash must be digits, so "8-" or "-72" fall through to the
    // invalid-length sentence.
    if (dash != std::string_view::npos && AllDigits(param.substr(0, dash)) && AllDigits(param.substr(dash + 1))) {
      return fmt::format("{} must be between {} and {} bytes", field, param.substr(0, dash), param.substr(dash + 1));
    }
    return fmt::format("{} has an invalid length", field);
  }
  // An unknown rule is named in quotes, with the parameter in parentheses only when there is one:
  // "len" with "48" gives code fails "len" (48).
  if (param.empty()) return fmt::format("{} fails {}", field, base::Quote(rule));
  return fmt::format("{} fails {} ({})", field, base::Quote(rule), param);
}

// Splitting on every '.' means "a..b", a leading dot or a trailing dot yields an empty label and
// fails; no total length is enforced here, and IsEmail adds one for domains.
bool IsHostName(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      // Underscore is rejected, so "host_x" fails; the unsigned char cast keeps bytes above 0x7F
      // in range for isalnum.
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool IsIPAddress(std::string_view text) {
  // Copied to get the terminating NUL that inet_pton reads; 16 bytes hold an IPv6 result, the
  // larger of the two.
  std::string s(text);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool SplitHostPort(std::string_view text, std::string& host, std::string& port) {
  // The last colon starts the port, so "[::1]:443" splits after the bracket, while an unbracketed
  // "::1:443" leaves colons in the host and fails.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = text.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    // "[::1]" alone splits at its inner colon, leaving "[:", which does not end in ']' and is
    // rejected.
    if (h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
    if (h.find_first_of("[]") != std::string_view::npos) return false;
  } else if (h.find_first_of(":[]") != std::string_view::npos) {
    return false;
  }
  host.assign(h);
  port.assign(text.substr(colon + 1));
  return true;
}

bool IsListenAddr(std::string_view text) {
  std::string host, port;
  if (!SplitHostPort(text, host, port)) return false;
  // The length check runs before stoi so a long digit run cannot overflow int; port 0 is accepted
  // here, unlike in URLs.
  if (!AllDigits(port) || port.size() > 5 || std::stoi(port) > 65535) return false;
  if (host.empty()) return true;
  return IsIPAddress(host) || IsHostName(host);
}

}  // namespace vn::valid

namespace vn::valid {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The parts of a URL that the URL rules look at.
struct URLParts {
  std::string scheme;  // lower case
  bool has_user = false;
  // These view into the text given to SplitURL, so a URLParts must not outlive that text.
  std::string_view host;      // without brackets
  std::string_view hostport;  // as written
  bool has_fragment = false;
  bool bare_query = false;  // ends in "?" with nothing after it
};

bool SplitURL(std::string_view text, URLParts& out) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') return false;
  }
  std::size_t colon = text.find(':');
  // The scheme runs to the first colon and must start with a letter, so "no scheme" (no colon)
  // fails.
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(text[0])) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
    out.scheme.push_back(base::ToLowerASCII(c));
  }
  std::string_view rest = text.substr(colon + 1);
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    out.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  out.bare_query = !rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1;
  // Without "//" the host stays empty, so "https:example.com" later fails HasHostAndPort.
  if (rest.substr(0, 2) != "//") return true;  // no authority: no host
  rest = rest.substr(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    out.has_user = true;
    authority = authority.substr(at + 1);
  }
  out.hostport = authority;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    out.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
  } else {
    out.host = authority.substr(0, authority.rfind(':'));
    if (out.host.find_first_of("[]") != std::string_view::npos) return false;
  }
  return true;
}

// The host is not empty, no empty port follows a colon, and a port, when
// given, is 1 to 65535.
bool HasHostAndPort(const URLParts& u) {
  if (u.host.empty()) return false;
  std::string_view hp = u.hostport;
  std::string_view port;
  // front() is safe because a non-empty host implies a non-empty hostport; SplitURL already
  // ensured ']' exists and is followed by nothing or ':'.
  if (hp.front() == '[') {
    std::string_view after = hp.substr(hp.find(']') + 1);
    if (after.empty()) return true;
    port = after.substr(1);
  } else {
    std::size_t colon = hp.rfind(':');
    if (colon == std::string_view::npos) return true;
    port = hp.substr(colon + 1);
  }
  // The size limit keeps stoi in int range; "example.com:" gives an empty port that fails
  // AllDigits, and 0 or 70000 fail the range.
  if (!AllDigits(port) || port.size() > 5) return false;
  int n = std::stoi(std::string(port));
  return n >= 1 && n <= 65535;
}

}  // namespace

bool IsHTTPURL(std::string_view text) {
  if (text.empty()) return true;
  URLParts u;
  if (!SplitURL(text, u)) return false;
  // User info, a fragment and a bare '?' pass here; only IsDataPlaneURL refuses them.
  return (u.scheme == "http" || u.scheme == "https") && HasHostAndPort(u);
}

bool IsDataPlaneURL(std::string_view text) {
  if (text.empty()) return true;
  URLParts u;
  if (!SplitURL(text, u)) return false;
  return u.scheme == "https" && HasHostAndPort(u) && !u.has_user && !u.has_fragment && !u.bare_query;
}

bool IsEmail(std::string_view text) {
  std::size_t at = text.rfind('@');
  // at == 0 means an empty local part; at > 64 means a local part longer than 64 bytes.
  if (at == std::string_view::npos || at == 0 || at > 64) return false;
  std::string_view local = text.substr(0, at);
  std::string_view domain = text.substr(at + 1);
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
  static constexpr std::string_view kAtext = "!#$%&'*+-/=?^_`{|}~.";
  for (char c : local) {
    // '@' is not in kAtext, so any '@' before the last one fails.
    if (!IsAlpha(c) && !IsDigit(c) && kAtext.find(c) == std::string_view::npos) return false;
  }
  // A bracketed domain longer than "[]" is an IP literal; "[]" itself goes to IsHostName and
  // fails.
  if (domain.size() > 2 && domain.front() == '[' && domain.back() == ']') {
    return IsIPAddress(domain.substr(1, domain.size() - 2));
  }
  return domain.size() <= 253 && IsHostName(domain);
}

bool IsHexadecimal(std::string_view text) {
  // "0x" alone strips to empty and fails the next check.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool IsPrintASCII(std::string_view text) {
  for (char c : text) {
    // Bytes above 0x7E fail whether char is signed (they are negative, so below 0x20) or unsigned.
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

bool IsNumeric(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  std::size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  // The whole part needs a digit, so "." and ".5" fail; "5." fails on its empty fraction; "-3.25"
  // passes.
  if (!AllDigits(whole)) return false;
  return dot == std::string_view::npos || AllDigits(text.substr(dot + 1));
}

}  // namespace vn::valid
