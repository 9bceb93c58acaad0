/*
 * Validates a claimed custom-domain name into a canonical lower-case form, and keeps an in-memory
 * table of the verified domains read from the control store. CanonicalDomain stands alone.
 * CustomDomains guards its table and load time with one mutex. Lookup reloads lazily when the
 * table was never loaded, is 30 s old, or the clock went back, and Reload forces a read. A failed
 * read is logged and leaves the previous table and load time in place.
 */
#include "server/custom_domains.h"

#include <utility>

#include "base/ascii.h"
#include "base/log.h"
#include "base/unicode.h"
#include "httpx/client_ip.h"
#include "server/status_public.h"

namespace vn::server {

std::variant<std::string, DomainRefusal> CanonicalDomain(std::string_view raw) {
  std::string d = base::LowerASCII(base::TrimSpace(raw));
  if (d.ends_with('.')) d.pop_back();
  std::string bare = d;
  // Brackets are stripped only for the IP test, so "[::1]" is refused as "ip". d keeps the
  // brackets, so any bracketed name that is not an IP fails the format check.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (httpx::IPAddr::Parse(bare).Valid()) return DomainRefusal{"ip", "a custom domain is a host name, not an IP address"};
  const DomainRefusal format{
      "format",
      "a custom domain is a host name such as status.example.com: at least two labels of ASCII letters, digits and "
      "hyphens, no port, no wildcard (an internationalised name goes in its xn-- form)"};
  if (d.empty() || d.size() > 253) return format;
  std::size_t labels = 0;
  std::string_view last;
  for (std::string_view rest = d;;) {
    const std::size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    // Each label must be 1 to 63 characters with no leading or trailing hyphen. The empty-label
    // test catches "a..b", a leading dot and a second trailing dot.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return format;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return format;
    }
    ++labels;
    last = label;
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  if (labels < 2 || last.find_first_not_of("0123456789") == std::string_view::npos) return format;
  return d;
}

CustomDomains::CustomDomains(CustomDomainsConfig config, control::Control& control, base::ClockFn now)
    : config_(std::move(config)),
      control_(control),
      now_(now),
      verify_limit_(ratelimit::Fixed(config_.verify_rate, config_.verify_burst), now) {}

std::optional<control::StatusDomain> CustomDomains::Lookup(const std::string& domain) {
  std::lock_guard lock(mu_);
  const base::TimePoint now = now_();
  // The now < loaded_at_ test covers a backwards clock step. Without it, the difference would be
  // negative and the reload would wait until the clock caught up.
  if (!loaded_at_ || now - *loaded_at_ >= std::chrono::seconds(30) || now < *loaded_at_) reloadLocked();
  auto it = verified_.find(domain);
  if (it == verified_.end()) return std::nullopt;
  return it->second;
}

void CustomDomains::Reload() {
  std::lock_guard lock(mu_);
  reloadLocked();
}

void CustomDomains::reloadLocked() {
  try {
    // Builds the new table apart, so an exception partway leaves verified_ and loaded_at_
    // untouched. emplace keeps the first row when two rows share a domain.
    std::map<std::string, control::StatusDomain> fresh;
    for (control::StatusDomain& d : control::VerifiedStatusDomains(control_)) {
      std::string key = d.Domain;
      fresh.emplace(std::move(key), std::move(d));
    }
    verified_ = std::move(fresh);
    // Set only after a full read, so after a failed read the next Lookup tries again.
    loaded_at_ = now_();
  } catch (const base::Error& e) {
    base::Log("custom domains: reload: {}", e.what());
  }
}

}  // namespace vn::server
