/*
 * Turns socket and forwarded address text into IPAddr values and derives rate-limit keys from
 * them. ParseHostAddr tries the "host:port" forms through ParseAddrPort first, then falls back to
 * a bare address with optional brackets; IPAddr::Parse drops a zone and unmaps IPv4-mapped IPv6.
 * ClientIP::Resolve parses the TCP peer and reads the header canonicalized by NewClientIP only
 * when that peer is loopback. LimitKey sends loopback, unspecified and invalid addresses to one
 * shared "local" key; any other address is keyed through PrefixKey and Masked.
 */
#include "httpx/client_ip.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/format.h"
#include "http/request.h"

namespace vn::httpx {
namespace {

// The HTTP token character set: ASCII letters, digits and these punctuation marks. Every non-ASCII
// byte fails, so a name such as "x\xc3\xa9" is refused.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view TrimSpace(std::string_view s) {
  // The same set as C isspace in the "C" locale, checked here without any locale lookup.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// "ip:port" or "[v6]:port" with a decimal port of at most 65535.
IPAddr ParseAddrPort(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    // A bracketed form with no port, such as "[2001:db8::1]", fails here; ParseHostAddr then
    // strips the brackets and parses it bare.
    std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return {};
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (host.find(':') == std::string_view::npos) return {};  // brackets hold IPv6 only
  } else {
    // The last colon splits host from port, so an unbracketed IPv6 address is caught by the colon
    // check on the host below.
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return {};
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return {};  // IPv6 needs brackets
  }
  // Five digits at most keeps stoi far from int overflow. "70000" passes here, and the next check
  // refuses it.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return {};
  }
  if (std::stoi(std::string(port)) > 65535) return {};
  return IPAddr::Parse(host);
}

}  // namespace

IPAddr IPAddr::Parse(std::string_view text) {
  std::size_t pct = text.find('%');
  std::string s(text.substr(0, pct));
  if (pct != std::string_view::npos && (pct + 1 == text.size() || s.find(':') == std::string::npos)) return {};
  IPAddr a;
  if (s.find(':') == std::string::npos) {
    // inet_pton fills only bytes 0–3, and the fresh IPAddr keeps the rest zero, so equal IPv4
    // addresses compare equal with the defaulted ==.
    if (::inet_pton(AF_INET, s.c_str(), a.bytes_.data()) != 1) return {};
    a.family_ = Family::k4;
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes_.data()) != 1) return {};
  a.family_ = Family::k6;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped, kMapped + 12, a.bytes_.begin())) {
    std::copy(a.bytes_.begin() + 12, a.bytes_.end(), a.bytes_.begin());
    std::fill(a.bytes_.begin() + 4, a.bytes_.end(), 0);
    a.family_ = Family::k4;
  }
  return a;
}

bool IPAddr::IsLoopback() const {
  // Any 127.x.y.z address counts. For IPv6 only ::1 does, because mapped loopback was already
  // unmapped by Parse.
  if (family_ == Family::k4) return bytes_[0] == 127;
  if (family_ == Family::k6) {
    return std::all_of(bytes_.begin(), bytes_.begin() + 15, [](std::uint8_t b) { return b == 0; }) && bytes_[15] == 1;
  }
  return false;
}

bool IPAddr::IsUnspecified() const {
  if (family_ == Family::kInvalid) return false;
  return std::all_of(bytes_.begin(), bytes_.begin() + BitLen() / 8, [](std::uint8_t b) { return b == 0; });
}

int IPAddr::BitLen() const {
  switch (family_) {
    case Family::k4: return 32;
    case Family::k6: return 128;
    default: return 0;
  }
}

std::string IPAddr::String() const {
  if (family_ == Family::kInvalid) return "invalid IP";
  char buf[INET6_ADDRSTRLEN];
  ::inet_ntop(family_ == Family::k4 ? AF_INET : AF_INET6, bytes_.data(), buf, sizeof buf);
  return buf;
}

// Byte i keeps clamp(bits−8i, 0, 8) high bits. With bits=20: bytes 0–1 keep all 8 (mask 0xFF),
// byte 2 keeps 4 (0xF0), and byte 3 keeps 0, since 0xFF<<8 truncates to 0x00.
IPAddr IPAddr::Masked(int bits) const {
  IPAddr out = *this;
  int len = BitLen();
  bits = std::clamp(bits, 0, len);
  for (int i = 0; i < len / 8; ++i) {
    int keep = std::clamp(bits - i * 8, 0, 8);
    out.bytes_[i] &= static_cast<std::uint8_t>(0xFF << (8 - keep));
  }
  return out;
}

BadClientIPHeaderError::BadClientIPHeaderError(std::string_view name)
    : base::Error(fmt::format("client IP header {} is not a valid HTTP header name", base::Quote(name)), nullptr) {}

// Canonical form puts a capital letter first and after each '-', and lower case everywhere else;
// digits pass unchanged. So "CF-CONNECTING-IP" becomes "Cf-Connecting-Ip". The error carries the
// trimmed name.
ClientIP NewClientIP(std::string_view header) {
  std::string_view name = TrimSpace(header);
  ClientIP c;
  if (name.empty()) return c;
  if (!std::all_of(name.begin(), name.end(), IsTokenChar)) throw BadClientIPHeaderError(name);
  bool upper = true;
  for (char ch : name) {
    if (ch >= 'a' && ch <= 'z' && upper) ch = static_cast<char>(ch - 'a' + 'A');
    if (ch >= 'A' && ch <= 'Z' && !upper) ch = static_cast<char>(ch - 'A' + 'a');
    c.header_.push_back(ch);
    upper = ch == '-';
  }
  return c;
}

IPAddr ClientIP::Resolve(const http::Request& r) const {
  IPAddr peer = ParseHostAddr(r.RemoteAddr());
  // The header is consulted only when the peer parses and is loopback. Otherwise it is ignored,
  // and an unparsable peer returns as invalid.
  if (header_.empty() || !peer.Valid() || !peer.IsLoopback()) return peer;
  std::vector<std::string_view> values = r.Header().Values(header_);
  if (values.empty()) return peer;
  // Only the last line's last comma-separated entry is used. A trailing comma leaves an empty
  // entry, which fails to parse and yields the peer.
  std::string_view last = values.back();
  std::size_t comma = last.rfind(',');
  if (comma != std::string_view::npos) last = last.substr(comma + 1);
  IPAddr forwarded = ParseHostAddr(TrimSpace(last));
  return forwarded.Valid() ? forwarded : peer;
}

IPAddr ParseHostAddr(std::string_view text) {
  IPAddr a = ParseAddrPort(text);
  if (a.Valid()) return a;
  // Each bracket is removed independently of the other. Parse then refuses anything still holding
  // a bracket or a port.
  if (!text.empty() && text.front() == '[') text.remove_prefix(1);
  if (!text.empty() && text.back() == ']') text.remove_suffix(1);
  return IPAddr::Parse(text);
}

bool Identified(const IPAddr& a) { return a.Valid() && !a.IsLoopback() && !a.IsUnspecified(); }

std::string PrefixKey(const IPAddr& a, int v4_bits, int v6_bits) {
  int bits = a.Is4() ? v4_bits : v6_bits;
  // A length covering the whole address gives the bare text with no "/32" or "/128". An invalid
  // address has BitLen 0 and prints "invalid IP".
  if (bits < a.BitLen()) return a.Masked(bits).String() + "/" + std::to_string(bits);
  return a.String();
}

// IPv4 clients are keyed per address; IPv6 clients are keyed per /64, so one client's subnet
// shares a single key.
std::string LimitKey(const IPAddr& a) { return Identified(a) ? PrefixKey(a, 32, 64) : "local"; }

}  // namespace vn::httpx
