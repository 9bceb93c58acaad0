// The refusal predicate. Addresses are judged the way the dialler sees them:
// an IPv4-mapped IPv6 address is the IPv4 address it carries, so
// ::ffff:127.0.0.1 is loopback; every other IPv6 address meets the IPv6
// networks only. Besides the fixed special-purpose networks, the addresses
// of the machine's own interfaces are refused: a public address of this
// host reaches its own listeners as surely as loopback does.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/integer.h"
#include "base/log.h"
#include "base/thread_annotations.h"
#include "egress/client.h"
#include "egress/ssrf_internal.h"

namespace vn::egress {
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
    std::optional<std::uint8_t> value = base::ParseInteger<std::uint8_t>(part);
    if (!value) return std::nullopt;
    a.bytes[i] = *value;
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
    bits = base::ParseInteger<int>(b).value_or(-1);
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
        // The rest of the IANA special-purpose registries: documentation
        // (TEST-NET-1 to 3, 2001:db8::/32, 3fff::/20), the AS112 and AMT
        // anycast services, discard-only and dummy IPv6 prefixes, the
        // whole block of IETF protocol assignments (Teredo, benchmarking,
        // ORCHID and the anycast services within it) and segment-routing
        // identifiers. No webhook receiver lives in any of them.
        "192.0.2.0/24",   "198.51.100.0/24", "203.0.113.0/24", "192.31.196.0/24",  "192.52.193.0/24",
        "192.175.48.0/24", "100::/64",       "100:0:0:1::/64", "2001::/23",         "2001:db8::/32",
        "2620:4f:8000::/48", "3fff::/20",    "5f00::/16",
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

bool SameAddr(const Addr& a, const Addr& b) { return a.v4 == b.v4 && a.bytes == b.bytes; }

}  // namespace

namespace internal {

std::optional<std::vector<std::string>> SystemInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    base::Log("WARNING webhook: cannot list this host's interface addresses ({}); keeping the last list",
              base::ErrnoText(errno));
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    out.emplace_back(buf);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace internal

namespace {

// How long a listing of the interface addresses stands before a judgement
// reads them anew: an address that appears later (a lease renewed, an
// interface brought up) is refused within this time.
constexpr std::chrono::steady_clock::duration kLocalRefresh = std::chrono::seconds(30);

// The machine's own addresses, read on first use and again by the first
// judgement after the listing has aged past its refresh time.
class LocalAddresses {
 public:
  static LocalAddresses& Get() {
    static LocalAddresses* const instance = new LocalAddresses();  // never destroyed: judged from any thread at exit
    return *instance;
  }

  bool Contains(const Addr& a) {
    std::shared_ptr<const std::vector<Addr>> addrs = Current();
    for (const Addr& own : *addrs) {
      if (SameAddr(own, a)) return true;
    }
    return false;
  }

  // Reads the addresses now (keeping the last list when the listing fails).
  void Refresh() {
    std::lock_guard lock(mu_);
    RefreshLocked();
  }

  void SetSource(std::function<std::optional<std::vector<std::string>>()> source,
                 std::chrono::steady_clock::duration refresh) {
    std::lock_guard lock(mu_);
    source_ = source ? std::move(source) : std::function(internal::SystemInterfaceAddresses);
    refresh_ = refresh;
    RefreshLocked();
  }

 private:
  std::shared_ptr<const std::vector<Addr>> Current() {
    std::lock_guard lock(mu_);
    if (!addrs_ || std::chrono::steady_clock::now() - read_at_ >= refresh_) RefreshLocked();
    return addrs_;
  }

  // REQUIRES: mu_ held. The listing is a few syscalls; a judgement that
  // waits for it waits no longer than one.
  void RefreshLocked() {
    read_at_ = std::chrono::steady_clock::now();
    std::optional<std::vector<std::string>> texts = source_();
    if (!texts) {
      if (!addrs_) addrs_ = std::make_shared<const std::vector<Addr>>();
      return;
    }
    auto parsed = std::make_shared<std::vector<Addr>>();
    for (const std::string& t : *texts) {
      if (std::optional<Addr> a = Parse(t)) parsed->push_back(*a);
    }
    addrs_ = std::move(parsed);
  }

  std::mutex mu_;
  std::function<std::optional<std::vector<std::string>>()> source_ VN_GUARDED_BY(mu_) =
      internal::SystemInterfaceAddresses;
  std::chrono::steady_clock::duration refresh_ VN_GUARDED_BY(mu_) = kLocalRefresh;
  std::shared_ptr<const std::vector<Addr>> addrs_ VN_GUARDED_BY(mu_);  // null until first read
  std::chrono::steady_clock::time_point read_at_ VN_GUARDED_BY(mu_);
};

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
  return LocalAddresses::Get().Contains(*a);
}

namespace internal {

bool IsLoopbackIP(std::string_view address) {
  std::optional<Addr> a = Parse(address);
  return a && IsLoopback(*a);
}

bool IsIPLiteral(std::string_view address) { return Parse(address).has_value(); }

void RefreshLocalAddresses() { LocalAddresses::Get().Refresh(); }

void SetInterfaceAddressesForTests(std::function<std::optional<std::vector<std::string>>()> source,
                                   std::chrono::steady_clock::duration refresh) {
  LocalAddresses::Get().SetSource(std::move(source), refresh);
}

}  // namespace internal
}  // namespace vn::egress
