// The refusal predicate. Addresses are judged the way the dialler sees them:
// an IPv4-mapped IPv6 address is the IPv4 address it carries, so
// ::ffff:127.0.0.1 is loopback; every other IPv6 address meets the IPv6
// networks only.

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "webhook/client.h"
#include "webhook/ssrf_internal.h"

namespace vn::webhook {
namespace {

struct Addr {
  bool v4 = false;
  std::array<unsigned char, 16> bytes{};  // an IPv4 address in the first four
};

struct Net {
  Addr base;
  int bits = 0;
};

// Dotted decimal with exactly four parts, each 0-255 without leading zeros:
// the forms inet_aton also takes (a bare 2130706433, octal 0177.0.0.1, hex
// 0x7f.1) are not address literals, so they are refused here and reach the
// resolver instead, whose answer is judged in turn.
std::optional<Addr> ParseV4(std::string_view s) {
  Addr a;
  a.v4 = true;
  for (int i = 0; i < 4; ++i) {
    std::size_t dot = s.find('.');
    std::string_view part = i < 3 ? s.substr(0, dot) : s;
    if ((i < 3 && dot == std::string_view::npos) || part.empty() || part.size() > 3) return std::nullopt;
    if (part.size() > 1 && part[0] == '0') return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size() || value > 255) return std::nullopt;
    a.bytes[i] = static_cast<unsigned char>(value);
    if (i < 3) s.remove_prefix(dot + 1);
  }
  return a;
}

std::optional<Addr> Parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  if (text.find(':') == std::string_view::npos) return ParseV4(text);
  // A zone ("fe80::1%eth0") is refused: inet_pton does not take one.
  char buf[65];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  Addr a;
  if (::inet_pton(AF_INET6, buf, a.bytes.data()) != 1) return std::nullopt;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.bytes.data(), kMapped, 12) == 0) {
    Addr v4;
    v4.v4 = true;
    std::memcpy(v4.bytes.data(), a.bytes.data() + 12, 4);
    return v4;
  }
  return a;
}

Net ParseNet(const char* text) {
  std::string_view s(text);
  std::size_t slash = s.find('/');
  std::optional<Addr> base = slash == std::string_view::npos ? std::nullopt : Parse(s.substr(0, slash));
  int bits = -1;
  if (base) {
    std::string_view b = s.substr(slash + 1);
    auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
    if (ec != std::errc() || end != b.data() + b.size()) bits = -1;
  }
  // A network written with the IPv4-mapped prefix would be unmapped by
  // Parse and then no longer match as written; none of the list is.
  if (!base || bits < 0 || bits > (base->v4 ? 32 : 128) || (base->v4 && s.find(':') != std::string_view::npos)) {
    std::fprintf(stderr, "webhook: invalid refused network %s\n", text);
    std::abort();
  }
  return Net{*base, bits};
}

bool Contains(const Net& net, const Addr& a) {
  if (net.base.v4 != a.v4) return false;
  int full = net.bits / 8;
  if (std::memcmp(net.base.bytes.data(), a.bytes.data(), static_cast<std::size_t>(full)) != 0) return false;
  int rest = net.bits % 8;
  if (rest == 0) return true;
  unsigned mask = (0xffu << (8 - rest)) & 0xffu;
  return (net.base.bytes[full] & mask) == (a.bytes[full] & mask);
}

const std::vector<Net>& BlockedNets() {
  static const std::vector<Net> nets = [] {
    static constexpr const char* kTexts[] = {
        "0.0.0.0/8",      "10.0.0.0/8",      "127.0.0.0/8",    "169.254.0.0/16",    "172.16.0.0/12",
        "192.168.0.0/16", "192.0.0.0/24",    "100.64.0.0/10",  "::1/128",           "::/128",
        "fc00::/7",       "fe80::/10",       "ff00::/8",       "198.18.0.0/15",     "240.0.0.0/4",
        "64:ff9b::/96",   "64:ff9b:1::/48",  "2002::/16",      "2001::/32",         "::/96",
        "::ffff:0:0:0/96", "fec0::/10",      "168.63.129.16/32", "192.88.99.0/24",
    };
    std::vector<Net> out;
    for (const char* t : kTexts) out.push_back(ParseNet(t));
    return out;
  }();
  return nets;
}

// The networks are parsed when the program starts, so a bad entry stops it
// there rather than on the first delivery.
[[maybe_unused]] const bool kNetsParsed = !BlockedNets().empty();

bool IsUnspecified(const Addr& a) {
  for (int i = 0; i < (a.v4 ? 4 : 16); ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return true;
}

bool IsLoopback(const Addr& a) {
  if (a.v4) return a.bytes[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[15] == 1;
}

bool IsLinkLocalUnicast(const Addr& a) {
  if (a.v4) return a.bytes[0] == 169 && a.bytes[1] == 254;
  return a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80;
}

bool IsLinkLocalMulticast(const Addr& a) {
  if (a.v4) return a.bytes[0] == 224 && a.bytes[1] == 0 && a.bytes[2] == 0;
  return a.bytes[0] == 0xff && (a.bytes[1] & 0x0f) == 0x02;
}

bool IsMulticast(const Addr& a) {
  if (a.v4) return (a.bytes[0] & 0xf0) == 0xe0;
  return a.bytes[0] == 0xff;
}

}  // namespace

bool IsBlockedIP(std::string_view address) {
  std::optional<Addr> a = Parse(address);
  if (!a) return true;
  if (IsUnspecified(*a) || IsLoopback(*a) || IsLinkLocalUnicast(*a) || IsLinkLocalMulticast(*a) ||
      IsMulticast(*a)) {
    return true;
  }
  for (const Net& net : BlockedNets()) {
    if (Contains(net, *a)) return true;
  }
  return false;
}

namespace internal {

bool IsLoopbackIP(std::string_view address) {
  std::optional<Addr> a = Parse(address);
  return a && IsLoopback(*a);
}

bool IsIPLiteral(std::string_view address) { return Parse(address).has_value(); }

}  // namespace internal
}  // namespace vn::webhook
