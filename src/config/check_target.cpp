/*
 * Finds the hosts a check will contact by reading its parameters, and holds the host:port and URL
 * grammars behind that. TargetHost looks the kind up in the registry, reads its target parameter
 * and branches on the target kind. A bare host passes through, host:port goes through
 * splitHostPort with the kind's default-port rules, and a URL goes through parseURL via urlTarget.
 * ContactedHosts adds an httpcheck's token endpoint to the target. parseURL cuts fragment, scheme,
 * query, authority and path in that order, and unescape's per-part mode decides which bytes each
 * part may carry.
 */
#include "config/check_target.h"

#include <fmt/format.h>

namespace vn::config {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Meant only for characters isHex accepted; anything else falls to the upper-case branch.
int unhex(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Characters a host may carry unescaped besides letters and digits.
bool hostByteAllowed(unsigned char c) {
  // Every byte from 0x80 up passes, so UTF-8 hosts need no escaping. The ASCII list includes ':'
  // and the brackets so that a port and an IPv6 literal survive the check.
  if (c >= 0x80 || isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
    case '=': case ':': case '[': case ']': case '<': case '>': case '"': case '-': case '_': case '.':
    case '~':
      return true;
    default:
      return false;
  }
}

// kHost and kZone also restrict literal and escaped bytes. kPath and kUser only require
// well-formed escapes.
enum class Escape { kPath, kHost, kZone, kUser };

// Percent-decodes `s`; nullopt for a malformed escape or, in a host, a
// character that would need escaping.
std::optional<std::string> unescape(std::string_view s, Escape mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      // An escape needs two hex digits after '%'. "%zz", or a '%' within two characters of the
      // end, fails.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      const int v = unhex(s[i + 1]) << 4 | unhex(s[i + 2]);
      // A first hex digit below 8 means an ASCII byte, which a host may not escape unless it is
      // "%25". For example, "h%41" fails, while "h%c3%a9" (first digits c and a) decodes to two
      // non-ASCII bytes.
      const bool pct25 = s.substr(i, 3) == "%25";
      // A host may escape only non-ASCII bytes (and % itself, for a zone).
      if (mode == Escape::kHost && unhex(s[i + 1]) < 8 && !pct25) return std::nullopt;
      if (mode == Escape::kZone && !pct25 && v != ' ' && !hostByteAllowed(static_cast<unsigned char>(v))) {
        return std::nullopt;
      }
      out += static_cast<char>(v);
      i += 3;
      continue;
    }
    if ((mode == Escape::kHost || mode == Escape::kZone) && !hostByteAllowed(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
    out += c;
    ++i;
  }
  return out;
}

// Empty, or ":" followed by digits only (":" alone included).
bool validOptionalPort(std::string_view port) {
  // A lone ":" is a valid empty port, so "h:" is accepted, while ":8x" is refused.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// '%' is allowed here without checking its escape, which parseURL checks afterwards. '@' is
// allowed because parseURL splits at the last '@'.
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlpha(c) || isDigit(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

std::optional<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
    // An IPv6 zone ("%25eth0") is escaped by its own rules.
    const std::size_t zone = host.substr(0, close).find("%25");
    // For "[fe80::1%25eth0]:1", the pieces "[fe80::1", "%25eth0" and "]:1" are decoded separately,
    // and the zone becomes "%eth0". The joined host keeps its brackets and port for parseURL to
    // split.
    if (zone != std::string_view::npos) {
      auto a = unescape(host.substr(0, zone), Escape::kHost);
      auto b = unescape(host.substr(zone, close - zone), Escape::kZone);
      auto c = unescape(host.substr(close), Escape::kHost);
      if (!a || !b || !c) return std::nullopt;
      return *a + *b + *c;
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // Only the text after the last colon must be a port. So "h:1:2" passes here, and parseURL
    // later splits it into "h:1" and "2".
    if (!validOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return unescape(host, Escape::kHost);
}

TargetResult urlTarget(std::string_view value, const std::string& field) {
  std::optional<URLParts> u = parseURL(value);
  if (!u || u->hostname.empty()) return {std::nullopt, fmt::format("{} must be an absolute URL with a host", field)};
  return {u->hostname, {}};
}

}  // namespace

// The port is whatever follows the last colon and may be empty; no digit check is made here.
HostPortFailure splitHostPort(std::string_view text, std::string& host, std::string& port) {
  const std::size_t last = text.rfind(':');
  if (last == std::string_view::npos) return HostPortFailure::kMissingPort;
  std::size_t j = 0, k = 0;
  std::string_view h;
  if (text.front() == '[') {
    const std::size_t end = text.find(']');
    if (end == std::string_view::npos) return HostPortFailure::kOther;
    if (end + 1 == text.size()) return HostPortFailure::kMissingPort;
    // The first ']' must sit right before the last colon. "[a]b:22" (a 'b' follows) counts as a
    // missing port, and "[a]:b:22" (a colon that is not the last) is kOther.
    if (end + 1 != last) {
      // "]" followed by something other than the last colon.
      return text[end + 1] == ':' ? HostPortFailure::kOther : HostPortFailure::kMissingPort;
    }
    h = text.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    // The unbracketed host may hold no colon, so a bare IPv6 literal like "2001:db8::53" gives
    // kOther.
    h = text.substr(0, last);
    if (h.find(':') != std::string_view::npos) return HostPortFailure::kOther;
  }
  // With j and k both zero in the unbracketed form, any bracket anywhere fails.
  if (text.substr(j).find('[') != std::string_view::npos) return HostPortFailure::kOther;
  if (text.substr(k).find(']') != std::string_view::npos) return HostPortFailure::kOther;
  host.assign(h);
  port.assign(text.substr(last + 1));
  return HostPortFailure::kNone;
}

std::optional<URLParts> parseURL(std::string_view raw) {
  URLParts out;
  std::string_view rest = raw;
  std::string_view fragment;
  // The fragment is checked only for well-formed escapes. Control characters are looked for only
  // in the text before '#'.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  for (char c : rest) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  if (!unescape(fragment, Escape::kPath)) return std::nullopt;
  if (rest == "*") return out;

  // The scheme: letters first, then letters, digits, "+", "-", "." up to a
  // colon. Anything else before a colon means there is no scheme.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      // A leading digit, '+', '-' or '.' means there is no scheme. "1a:b" then fails on the colon
      // in its first segment.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      // Setting bit 0x20 lowers letters, so "HTTPS" becomes "https".
      for (char s : rest.substr(0, i)) out.scheme += static_cast<char>(isAlpha(s) ? (s | 0x20) : s);
      rest.remove_prefix(i + 1);
    }
    break;
  }

  // In both branches the text from the first '?' on is dropped without decoding, so "?%zz" is
  // accepted.
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    rest = rest.substr(0, q);
  }

  // With a scheme and no leading '/', the URL is opaque and has no host ("a:b/c"). Without a
  // scheme, a colon in the first segment would read as a scheme, so it fails.
  if (rest.empty() || rest.front() != '/') {
    if (!out.scheme.empty()) return out;  // opaque: "mailto:x"
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return std::nullopt;
  }

  // A scheme-less "///x" is kept as a path, so its host stays empty.
  if ((!out.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    const std::size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    } else {
      rest = {};
    }
    out.has_authority = true;
    // The last '@' ends the user information: "u@h@g" gives user "u@h" and host "g".
    const std::size_t at = authority.rfind('@');
    std::optional<std::string> host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return std::nullopt;
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo)) return std::nullopt;
      const std::size_t colon = userinfo.find(':');
      // The name and the password after the first colon only have their escapes checked. The
      // decoded text is discarded; only has_user records them.
      if (!unescape(userinfo.substr(0, colon), Escape::kUser)) return std::nullopt;
      if (colon != std::string_view::npos && !unescape(userinfo.substr(colon + 1), Escape::kUser)) return std::nullopt;
      out.has_user = true;
    }
    out.host = std::move(*host);
  }
  if (!unescape(rest, Escape::kPath)) return std::nullopt;

  std::string_view hostname = out.host;
  // The split uses the decoded host. "[::1]" keeps ":1]" whole because it is no port, and the
  // brackets are then stripped by the step below.
  if (const std::size_t colon = hostname.rfind(':');
      colon != std::string_view::npos && validOptionalPort(hostname.substr(colon))) {
    out.port.assign(hostname.substr(colon + 1));
    hostname = hostname.substr(0, colon);
  }
  if (hostname.size() >= 2 && hostname.front() == '[' && hostname.back() == ']') {
    hostname = hostname.substr(1, hostname.size() - 2);
  }
  out.hostname.assign(hostname);
  return out;
}

// Bytes outside 33..126 fail, which covers space, DEL and non-ASCII bytes whichever signedness
// char has.
bool httpToken(std::string_view text) {
  static constexpr std::string_view kDelimiters = "\"(),/:;<=>?@[\\]{}";
  for (char c : text) {
    if (c < 33 || c > 126 || kDelimiters.find(c) != std::string_view::npos) return false;
  }
  return true;
}

TargetResult TargetHost(std::string_view kind, const CheckParams& with) {
  const AddonSpec* spec = FindAddon(kind);
  if (spec == nullptr || spec->target_kind == TargetKindNone) return {};
  auto it = with.find(spec->target);
  // A missing, non-string or empty value gives neither host nor error, leaving it to the parameter
  // rules.
  if (it == with.end() || it->second.kind() != base::JsonValue::Kind::kString || it->second.Text().empty()) return {};
  const std::string_view value = it->second.Text();
  const std::string field = "with." + spec->target;

  switch (spec->target_kind) {
    case TargetKindHost:
      return {std::string(value), {}};
    case TargetKindHostPort: {
      std::string host, port;
      const HostPortFailure failure = splitHostPort(value, host, port);
      // Only whether a default port exists matters here; its value is not used.
      if (failure != HostPortFailure::kNone) {
        if (spec->default_port.empty()) return {std::nullopt, fmt::format("{} must be host:port", field)};
        // For sshcheck, "2001:db8::22" splits with kOther, so it gets this message instead of a
        // fallback.
        if (spec->defaults_missing_port_only && failure != HostPortFailure::kMissingPort) {
          return {std::nullopt, fmt::format("{} must be host:port or a bare host; an IPv6 literal needs brackets, as "
                                            "in [2001:db8::1]",
                                            field)};
        }
        // The fallback host is the whole value with brackets trimmed from both ends.
        // "[2001:db8::53]" gives "2001:db8::53", and "[]" gives an empty host.
        std::string_view bare = value;
        while (!bare.empty() && (bare.front() == '[' || bare.front() == ']')) bare.remove_prefix(1);
        while (!bare.empty() && (bare.back() == '[' || bare.back() == ']')) bare.remove_suffix(1);
        host.assign(bare);
      }
      // An empty host is an error even after a successful split, for example ":53".
      if (host.empty()) return {std::nullopt, fmt::format("{} must name a host", field)};
      return {std::move(host), {}};
    }
    case TargetKindURL:
      return urlTarget(value, field);
    case TargetKindNone:
      break;
  }
  return {};
}

ContactedHostList ContactedHosts(std::string_view kind, const CheckParams& with) {
  ContactedHostList out;
  TargetResult target = TargetHost(kind, with);
  if (!target.error.empty()) {
    out.error = std::move(target.error);
    return out;
  }
  // A host means TargetHost found a spec with a target, so FindAddon cannot answer nullptr here.
  if (target.host) out.hosts.push_back({"with." + FindAddon(kind)->target, std::move(*target.host)});
  // The token endpoint receives the client secret: it is screened like the
  // target, whichever auth kind the check names (the HTTP rules refuse it
  // without oauth_client_credentials anyway).
  if (kind == "httpcheck") {
    auto it = with.find("oauth_token_url");
    if (it != with.end() && it->second.kind() == base::JsonValue::Kind::kString && !it->second.Text().empty()) {
      TargetResult token = urlTarget(it->second.Text(), "with.oauth_token_url");
      // On a bad token URL the target host already pushed stays in hosts alongside the error.
      if (!token.error.empty()) {
        out.error = std::move(token.error);
        return out;
      }
      out.hosts.push_back({"with.oauth_token_url", std::move(*token.host)});
    }
  }
  return out;
}

}  // namespace vn::config
