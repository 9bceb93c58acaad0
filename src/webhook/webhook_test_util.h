// Helpers shared by the webhook module's tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/endpoints.h"
#include "webhook/ssrf_internal.h"

namespace vn::webhook::testutil {

// 2026-01-01T00:00:00Z.
inline constexpr std::int64_t kNow = 1767225600;

// An "alert.opened" event of the alert "a1" of rule "cpu" at kNow; level,
// count and the rest zero.
inline store::WebhookEvent AlertEvent(std::string_view project, std::string_view message) {
  store::WebhookEvent ev;
  ev.Event = "alert.opened";
  ev.AlertID = "a1";
  ev.Project = std::string(project);
  ev.Rule = "cpu";
  ev.Message = std::string(message);
  ev.At = kNow;
  ev.Kind = "event";
  return ev;
}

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

}  // namespace vn::webhook::testutil
