#include "drain/drain_test_util.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "base/error.h"

namespace vn::drain::testing {
namespace {

thread_local base::Duration t_elapsed{0};

// Far beyond any healthy run; only ends a test that would otherwise hang.
constexpr auto kLimit = std::chrono::seconds(30);

}  // namespace

SteadyTime FakeNow() { return SteadyTime{} + t_elapsed; }
void FakeSleep(base::Duration d) { t_elapsed += d; }

std::vector<std::string> TenantIDs(int n, const std::string& prefix) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(fmt::format("{}{:02}", prefix, i));
  return ids;
}

void TestPasses::SetTenants(std::vector<std::string> tenants) {
  std::lock_guard<std::mutex> lock(mu_);
  tenants_ = std::move(tenants);
}

void TestPasses::FailListing(bool fail) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_listing_ = fail;
}

void TestPasses::SetTakes(const std::string& tenant, base::Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  takes_[tenant] = d;
}

void TestPasses::Hold(const std::string& tenant) {
  std::lock_guard<std::mutex> lock(mu_);
  held_.insert(tenant);
}

void TestPasses::HoldAll() {
  std::lock_guard<std::mutex> lock(mu_);
  hold_all_ = true;
}

void TestPasses::Release(const std::string& tenant) {
  std::lock_guard<std::mutex> lock(mu_);
  opened_.insert(tenant);
  cv_.notify_all();
}

void TestPasses::ReleaseAll() {
  std::lock_guard<std::mutex> lock(mu_);
  held_.clear();
  hold_all_ = false;
  opened_.clear();
  cv_.notify_all();
}

void TestPasses::Throw(const std::string& tenant) {
  std::lock_guard<std::mutex> lock(mu_);
  throws_.insert(tenant);
}

TenantsFn TestPasses::Tenants() {
  return [this] {
    std::lock_guard<std::mutex> lock(mu_);
    if (fail_listing_) throw base::Error("test: listing failed");
    return tenants_;
  };
}

PassFn TestPasses::Pass() {
  return [this](const base::Context& ctx, const std::string& tenant, const YieldFn& yield) {
    // A cancelled context ends the hold too, so a failed test's scheduler
    // can still be destroyed. Registered before taking mu_: on a context
    // already cancelled the callback runs at once, on this thread.
    const std::uint64_t on_cancel = ctx.Cancelled()->OnClose([this] {
      std::lock_guard<std::mutex> l(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    started_.push_back(tenant);
    ++passes_[tenant];
    running_.insert(tenant);
    snapshots_.push_back(running_);
    yields_[tenant] = yield;
    contexts_.insert_or_assign(tenant, ctx);
    cv_.notify_all();
    auto it = takes_.find(tenant);
    if (it != takes_.end()) FakeSleep(it->second);
    cv_.wait(lock, [&] { return !(hold_all_ || held_.contains(tenant)) || opened_.contains(tenant) || ctx.Done(); });
    opened_.erase(tenant);
    running_.erase(tenant);
    yields_.erase(tenant);
    ++finished_;
    cv_.notify_all();
    lock.unlock();
    ctx.Cancelled()->RemoveCallback(on_cancel);
    if (throws_.contains(tenant)) throw base::Error("test: pass failed");
  };
}

std::vector<std::string> TestPasses::Started() const {
  std::lock_guard<std::mutex> lock(mu_);
  return started_;
}

int TestPasses::Passes(const std::string& tenant) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = passes_.find(tenant);
  return it == passes_.end() ? 0 : it->second;
}

int TestPasses::TotalPasses() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(started_.size());
}

std::set<std::string> TestPasses::RunningNow() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

int TestPasses::MaxConcurrent(const std::set<std::string>& among) const {
  std::lock_guard<std::mutex> lock(mu_);
  int best = 0;
  for (const auto& snapshot : snapshots_) {
    int n = static_cast<int>(
        std::count_if(snapshot.begin(), snapshot.end(), [&](const std::string& t) { return among.contains(t); }));
    best = std::max(best, n);
  }
  return best;
}

YieldFn TestPasses::YieldOf(const std::string& tenant) const {
  std::lock_guard<std::mutex> lock(mu_);
  return yields_.at(tenant);
}

base::Context TestPasses::ContextOf(const std::string& tenant) const {
  std::lock_guard<std::mutex> lock(mu_);
  return contexts_.at(tenant);
}

bool TestPasses::WaitFinished(int n) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, kLimit, [&] { return finished_ >= n; });
}

bool TestPasses::WaitRunning(const std::string& tenant) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, kLimit, [&] { return running_.contains(tenant); });
}

}  // namespace vn::drain::testing
