// Helpers shared by the guarded client's tests.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "egress/ssrf_internal.h"

namespace vn::egress::testutil {

// Stands in for the host's interface listing while in scope, each
// judgement reading it anew; the system's listing is back afterwards.
class FakeInterfaces {
 public:
  explicit FakeInterfaces(std::vector<std::string> addresses) : addresses_(std::move(addresses)) {
    internal::SetInterfaceAddressesForTests(
        [this]() -> std::optional<std::vector<std::string>> {
          std::lock_guard lock(mu_);
          if (failing_) return std::nullopt;
          return addresses_;
        },
        std::chrono::steady_clock::duration::zero());
  }
  ~FakeInterfaces() { internal::SetInterfaceAddressesForTests({}, std::chrono::seconds(30)); }

  void Set(std::vector<std::string> addresses) {
    std::lock_guard lock(mu_);
    addresses_ = std::move(addresses);
  }
  void Fail() {
    std::lock_guard lock(mu_);
    failing_ = true;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> addresses_;
  bool failing_ = false;
};

}  // namespace vn::egress::testutil
