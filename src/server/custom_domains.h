// The optional custom-domain facility: serving a public status page on a
// domain of its owner's, once DNS shows the domain is theirs. The daemon's
// start-up installs none; a deployment that has a DNS resolver and a front
// proxy terminating TLS installs one with Server::SetCustomDomains.
//
//   CustomDomains f({.target = "domains.example.net", .ask_token = token, .resolver = dns}, control, clock);
//   std::optional<control::StatusDomain> row = f.Lookup("status.acme.test");
//
// Thread-safety: CustomDomains may be used from any number of threads; its
// mutex is held while the verified-domain table reloads, never across DNS.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/thread_annotations.h"
#include "control/status_domains.h"
#include "ratelimit/limiter.h"

namespace vn::base {
class Context;
}  // namespace vn::base

namespace vn::control {
class Control;
}  // namespace vn::control

namespace vn::server {

// DNS lookups of the ownership checks. Both throw base::Error on a failed
// lookup; `ctx` carries the deadline.
class DomainResolver {
 public:
  virtual ~DomainResolver() = default;
  virtual std::vector<std::string> LookupTXT(const base::Context& ctx, const std::string& name) = 0;
  virtual std::string LookupCNAME(const base::Context& ctx, const std::string& name) = 0;
};

struct CustomDomainsConfig {
  std::string target;     // every custom domain must be a CNAME to it
  std::string ask_token;  // the front proxy's TLS ask token; empty disables the ask
  std::shared_ptr<DomainResolver> resolver;
  double verify_rate = 1.0 / 60;  // verification attempts per second, per page
  std::int64_t verify_burst = 5;
};

// Why a claimed name is refused: the field rule and its message.
struct DomainRefusal {
  std::string rule;
  std::string message;
};
// The name trimmed, lower-cased and without one trailing dot, or its
// refusal ("ip" or "format").
std::variant<std::string, DomainRefusal> CanonicalDomain(std::string_view raw);

class CustomDomains {
 public:
  CustomDomains(CustomDomainsConfig config, control::Control& control, base::ClockFn now);
  CustomDomains(const CustomDomains&) = delete;
  CustomDomains& operator=(const CustomDomains&) = delete;

  // The verified row of `domain`, reloading the table first when it was
  // never loaded, is 30 s old, or the clock went back.
  std::optional<control::StatusDomain> Lookup(const std::string& domain);
  // Reads every verified row afresh; a failed read keeps the old table and
  // its load time, so the next lookup tries again.
  void Reload();

  const CustomDomainsConfig& Config() const { return config_; }
  ratelimit::Limiter& VerifyLimit() { return verify_limit_; }

 private:
  // REQUIRES: mu_ held.
  void reloadLocked();

  const CustomDomainsConfig config_;
  control::Control& control_;
  const base::ClockFn now_;
  ratelimit::Limiter verify_limit_;
  std::mutex mu_;
  std::map<std::string, control::StatusDomain> verified_ VN_GUARDED_BY(mu_);
  std::optional<base::TimePoint> loaded_at_ VN_GUARDED_BY(mu_);
};

}  // namespace vn::server
