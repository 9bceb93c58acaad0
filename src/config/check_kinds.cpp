/*
 * Validates check definitions kind by kind. ex5Problems first refuses a negative value of the one
 * duration parameter each of six kinds names, then routes grpccheck, websocket, udpcheck, the
 * three mail kinds, httpcheck and synthetic to their own rules, concatenating the problems in that
 * order. The rules read the decoded `with` map through lookups such as stringParam, so a parameter
 * that is absent or of another JSON type is skipped. udpcheck and the mail kinds share
 * hostPortProblems, and udpcheck resolves its text-or-hex pairs through textOrHex. Nothing keeps
 * state; each call returns a fresh list, empty when nothing is wrong.
 */
#include "config/check_kinds.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/unicode.h"
#include "config/check_hooks.h"
#include "config/check_target.h"

namespace vn::config {
namespace {

using base::JsonValue;
using valid::FieldError;

// Limits for a WebSocket send text, for a UDP payload and for mail env values, all in bytes. The
// payload limit is measured after hex decoding, so payload_hex may carry up to 2048 hex digits.
constexpr std::size_t kMaxSendBytes = 4096;
constexpr std::size_t kMaxPayloadBytes = 1024;
constexpr std::int64_t kMaxAttempts = 5;
constexpr std::size_t kMaxMailEnvBytes = 4096;

// The duration parameter of each kind that must not be negative.
std::string_view nonNegativeDuration(std::string_view kind) {
  // Names the parameter whose negative value ex5Problems refuses. An empty view means the kind has
  // no such parameter, and the duration check is skipped.
  if (kind == "grpccheck") return "max_rpc";
  if (kind == "websocket") return "max_response";
  if (kind == "udpcheck") return "max_rtt";
  if (kind == "smtpcheck" || kind == "imapcheck" || kind == "popcheck") return "warn_before";
  return {};
}

bool isMailKind(std::string_view kind) { return kind == "smtpcheck" || kind == "imapcheck" || kind == "popcheck"; }

// Returns null when the key is absent or its value is not a JSON string; this is how the rules
// below leave type errors to ValidateParams. The pointer refers into `with` and stays valid only
// while that map is unchanged.
const JsonValue* stringParam(const CheckParams& with, std::string_view key) {
  auto it = with.find(std::string(key));
  if (it == with.end() || it->second.kind() != JsonValue::Kind::kString) return nullptr;
  return &it->second;
}

// The explicit length of 3 is needed: built from the literal alone, the view would stop at the
// embedded NUL, and only carriage return and line feed would be searched.
bool hasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// A port must be decimal digits with a value from 1 to 65535. A service name such as "http" fails
// to parse and is refused, as are 0 and 65536.
bool validPort(std::string_view port) {
  std::optional<std::int64_t> n = parseDecimal(port);
  return n && *n >= 1 && *n <= 65535;
}

// Compares an ASCII-lowercased copy, so "Sec-WebSocket-Key" and "HOST" match too; bytes outside
// A–Z are left as they are.
bool reservedHandshakeHeader(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "host" || lower == "upgrade" || lower == "connection" || lower.starts_with("sec-websocket-");
}

// Returns nullopt on an odd length or any non-hex digit, and accepts both letter cases: "0A0b"
// gives the two bytes 0x0a and 0x0b, while "abc" fails on its length. An empty input gives an
// empty string rather than nullopt, so an empty payload_hex reaches the "required" rule instead of
// the "hex" one.
std::optional<std::string> decodeHex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // High nibble first: "78" gives (7 << 4) | 8 = 0x78.
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// Moves each problem of `more` to the end of `out` and keeps their order, so the combined list
// follows the order of the calls.
void append(std::vector<FieldError>& out, std::vector<FieldError> more) {
  for (FieldError& e : more) out.push_back(std::move(e));
}

}  // namespace

// Any negative-duration problem is listed before the kind's own problems.
std::vector<FieldError> ex5Problems(const Check& check) {
  std::vector<FieldError> out;
  if (std::string_view param = nonNegativeDuration(check.addon); !param.empty()) {
    auto it = check.with.find(std::string(param));
    // The value must pass the duration type rule before budgetSpan is read, so "-x" is left to
    // ValidateParams. A bare number counts as well (the tests refuse -5), and zero is not
    // negative.
    if (it != check.with.end() && paramTypeMismatch("duration", it->second).empty() &&
        budgetSpan(it->second) < Duration{0}) {
      out.push_back({fmt::format("with.{}", param), "range", fmt::format("with.{} must not be negative", param)});
    }
  }
  // Only one branch runs. udpcheck adds its address problem before its payload problems, and the
  // mail kinds get theirs through mailProblems. A kind with no branch gets nothing here beyond the
  // duration check, which is empty for it unless nonNegativeDuration names it.
  const std::string& kind = check.addon;
  if (kind == "grpccheck") {
    append(out, hostPortProblems(check.with));
  } else if (kind == "websocket") {
    append(out, webSocketProblems(check.with));
  } else if (kind == "udpcheck") {
    append(out, hostPortProblems(check.with));
    append(out, udpProblems(check.with));
  } else if (isMailKind(kind)) {
    append(out, mailProblems(check));
  } else if (kind == "httpcheck") {
    append(out, httpCheckProblems(check));
  } else if (kind == "synthetic") {
    append(out, syntheticProblems(check));
  }
  return out;
}

// Unknown kinds and kinds not marked agent_only pass. Otherwise only the first fleet region in
// list order is reported, so ["own","us-nyc","eu-fra"] yields one problem naming us-nyc.
std::vector<FieldError> agentOnlyProblems(const Check& check) {
  const AddonSpec* spec = FindAddon(check.addon);
  if (spec == nullptr || !spec->agent_only) return {};
  for (const std::string& source : check.sources) {
    if (IsReservedRegion(source)) {
      return {{"sources", "agent_only",
               fmt::format("{} runs only on your own agent; source {} is a fleet region", check.addon, source)}};
    }
  }
  return {};
}

// Only a string address is checked; its absence and a wrong type belong to other rules.
// splitHostPort must succeed, with a non-empty host and a valid port. "h:1" and
// "[2001:db8::1]:443" pass, while "h", ":80", "h:0" and the unbracketed "2001:db8::1:443" all draw
// the same single problem.
std::vector<FieldError> hostPortProblems(const CheckParams& with) {
  const JsonValue* address = stringParam(with, "address");
  if (address == nullptr) return {};
  std::string host, port;
  if (splitHostPort(address->Text(), host, port) == HostPortFailure::kNone && !host.empty() && validPort(port)) {
    return {};
  }
  return {{"with.address", "host_port", "with.address must be host:port with a port from 1 to 65535"}};
}

bool webSocketURL(std::string_view text) {
  std::optional<URLParts> u = parseURL(text);
  if (!u || u->has_user || u->hostname.empty()) return false;
  if (u->scheme != "ws" && u->scheme != "wss") return false;
  return u->port.empty() || validPort(u->port);
}

// Problems come in a fixed order: url, subprotocol, send, then the headers in name order. An empty
// subprotocol passes, as the tests show.
std::vector<FieldError> webSocketProblems(const CheckParams& with) {
  std::vector<FieldError> out;
  if (const JsonValue* url = stringParam(with, "url"); url && !webSocketURL(url->Text())) {
    out.push_back({"with.url", "url",
                   "with.url must be an absolute ws or wss URL with a host, a valid port and no credentials"});
  }
  if (const JsonValue* sub = stringParam(with, "subprotocol"); sub && !httpToken(sub->Text())) {
    out.push_back({"with.subprotocol", "token", "with.subprotocol must be a protocol token"});
  }
  // The size counts bytes of the decoded JSON text, so 4097 bytes are refused and 4096 pass.
  if (const JsonValue* send = stringParam(with, "send"); send && send->Text().size() > kMaxSendBytes) {
    out.push_back({"with.send", "max_bytes",
                   fmt::format("with.send is {} bytes; the most is {}", send->Text().size(), kMaxSendBytes)});
  }
  auto headers = with.find("headers");
  if (headers != with.end() && headers->second.kind() == JsonValue::Kind::kObject) {
    // Names in byte order; a repeated name counts once, with its last value.
    std::map<std::string_view, const JsonValue*> byName;
    // The keys are views into the JSON members, which live as long as `with`. Byte order puts ""
    // before "Host", "Sec-WebSocket-Key", "Upgrade" and "X Bad", which is the order the problems
    // come out in.
    for (const JsonValue::Member& m : headers->second.Members()) byName[m.Key()] = &m.Value();
    for (const auto& [name, value] : byName) {
      // A non-string value is checked as empty text, so only its name is judged: "Upgrade": 5
      // still draws header_reserved.
      const std::string_view text = value->kind() == JsonValue::Kind::kString ? value->Text() : std::string_view();
      // A bad name or value wins over the reserved check, so "Host": "a\nb" draws header and not
      // header_reserved. The bad name goes through quoteName because it may hold bytes unfit to
      // print; a reserved name has passed httpToken and is printed as is.
      if (name.empty() || !httpToken(name) || hasLineBreakOrNul(text)) {
        out.push_back({"with.headers", "header",
                       fmt::format("with.headers {} has a name or value a handshake cannot carry", quoteName(name))});
      } else if (reservedHandshakeHeader(name)) {
        out.push_back({"with.headers", "header_reserved",
                       fmt::format("with.headers {} is set by the WebSocket handshake", name)});
      }
    }
  }
  return out;
}

// `given` is true whenever either key holds a string, even an empty one, which lets callers tell
// an omitted value from an empty one. Both forms given is refused on with.<key>, and hex that
// fails to decode is refused on with.<key>_hex; in both cases `bytes` stays empty.
TextOrHex textOrHex(const CheckParams& with, std::string_view key) {
  TextOrHex out;
  const std::string hex_key = std::string(key) + "_hex";
  const JsonValue* plain = stringParam(with, key);
  const JsonValue* hex = stringParam(with, hex_key);
  out.given = plain != nullptr || hex != nullptr;
  if (plain && hex) {
    out.problem = FieldError{fmt::format("with.{}", key), "exclusive",
                             fmt::format("set with.{} or with.{}, not both", key, hex_key)};
  } else if (plain) {
    out.bytes.assign(plain->Text());
  } else if (hex) {
    if (std::optional<std::string> bytes = decodeHex(hex->Text())) {
      out.bytes = std::move(*bytes);
    } else {
      out.problem = FieldError{"with." + hex_key, "hex", fmt::format("with.{} must be hex-encoded bytes", hex_key)};
    }
  }
  return out;
}

// The payload checks are exclusive and taken in order: a textOrHex problem, neither form given,
// more than 1024 decoded bytes, then empty. So a payload draws at most one problem, 2048 hex
// digits (1024 bytes) pass, and an empty payload_hex falls to "required".
std::vector<FieldError> udpProblems(const CheckParams& with) {
  std::vector<FieldError> out;
  TextOrHex payload = textOrHex(with, "payload");
  if (payload.problem) {
    out.push_back(std::move(*payload.problem));
  } else if (!payload.given) {
    out.push_back({"with.payload", "required", "one of with.payload or with.payload_hex is required by udpcheck"});
  } else if (payload.bytes.size() > kMaxPayloadBytes) {
    out.push_back({"with.payload", "max_bytes",
                   fmt::format("the payload is {} bytes; the most is {}", payload.bytes.size(), kMaxPayloadBytes)});
  } else if (payload.bytes.empty()) {
    out.push_back({"with.payload", "required", "the payload must not be empty"});
  }
  // The reply is optional, but when given it must not be empty, since omitting it already means
  // any reply is accepted.
  TextOrHex expect = textOrHex(with, "expect");
  if (expect.problem) {
    out.push_back(std::move(*expect.problem));
  } else if (expect.given && expect.bytes.empty()) {
    out.push_back({"with.expect", "required", "the expected reply must not be empty; omit it to accept any reply"});
  }
  // Only a value that isInt accepts is range-checked, so the string "9" is judged and refused
  // while 2.5 is left to the type rule. budgetFactor gives the integer, which must be from 1 to 5.
  if (auto it = with.find("attempts"); it != with.end() && isInt(it->second)) {
    const std::int64_t n = budgetFactor(it->second);
    if (n < 1 || n > kMaxAttempts) {
      out.push_back({"with.attempts", "range", fmt::format("with.attempts must be between 1 and {}", kMaxAttempts)});
    }
  }
  return out;
}

// The address problem comes first. A missing or non-string tls counts as starttls, and an unknown
// mode draws only oneof, because mail_auth_tls fires just for "none".
std::vector<FieldError> mailProblems(const Check& check) {
  std::vector<FieldError> out = hostPortProblems(check.with);
  const JsonValue* tls = stringParam(check.with, "tls");
  const std::string_view mode = tls ? tls->Text() : std::string_view("starttls");
  if (mode != "starttls" && mode != "implicit" && mode != "none") {
    out.push_back({"with.tls", "oneof", "with.tls must be one of starttls, implicit or none"});
  }
  const JsonValue* user = stringParam(check.with, "username");
  const std::string_view username = user ? user->Text() : std::string_view();
  if (hasLineBreakOrNul(username)) {
    out.push_back({"with.username", "line_break", "with.username must not contain a line break or NUL"});
  }
  // PASSWORD counts as soon as the key is present, even with an empty value, which mailEnvProblems
  // then refuses.
  const bool has_password = check.env && check.env->contains("PASSWORD");
  if ((!username.empty() || has_password) && mode == "none") {
    out.push_back({"with.tls", "mail_auth_tls", "a mail check authenticates only over TLS; set with.tls to starttls or implicit"});
  }
  // The pairing rules run only when the definition has an env. A username with no env at all is
  // accepted here, while an empty env object draws mail_password.
  if (check.env) {
    append(out, mailEnvProblems(check.addon, *check.env));
    if (!username.empty() && !has_password) {
      out.push_back({"env", "mail_password", "with.username needs env PASSWORD"});
    }
    if (has_password && username.empty()) {
      out.push_back({"with.username", "mail_username", "env PASSWORD needs with.username"});
    }
  }
  return out;
}

// std::map yields the names in byte order, so a "KKK…" key is reported before PASSWORD. Each entry
// draws at most one problem, the first that applies: a wrong name (quoted through quoteName and
// cut to 64 bytes), an empty value, more than 4096 bytes, the enc: prefix, then a line break or
// NUL.
std::vector<FieldError> mailEnvProblems(std::string_view kind, const std::map<std::string, std::string>& env) {
  std::vector<FieldError> out;
  for (const auto& [name, value] : env) {
    const std::string field = "env." + name;
    if (name != "PASSWORD") {
      out.push_back({"env", "env_key", fmt::format("a {}'s env takes only PASSWORD, not {}", kind, quoteName(name))});
    } else if (value.empty()) {
      out.push_back({field, "required", "env PASSWORD must not be empty; send {} to clear it"});
    } else if (value.size() > kMaxMailEnvBytes) {
      out.push_back({field, "max_bytes",
                     fmt::format("env {} is {} bytes; the most is {}", name, value.size(), kMaxMailEnvBytes)});
    } else if (value.starts_with("enc:")) {
      out.push_back({field, "reserved_prefix", fmt::format("env {} must not begin with the reserved prefix enc:", name)});
    } else if (hasLineBreakOrNul(value)) {
      out.push_back({field, "line_break", fmt::format("env {} must not contain a line break or NUL", name)});
    }
  }
  return out;
}

}  // namespace vn::config
