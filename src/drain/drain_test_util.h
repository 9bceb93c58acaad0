// Test passes for the scheduler's tests: passes that "sleep" in fake time,
// count, and can be held until the test releases them.
//
// Time: each worker thread keeps its own fake monotonic clock (FakeNow), and
// a pass sleeps by moving its own thread's clock (FakeSleep). The scheduler
// times a pass on the pass's thread, so every pass takes exactly the time it
// slept, whatever else runs at once and however slow the machine is.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/duration.h"
#include "drain/scheduler.h"

namespace vn::drain::testing {

SteadyTime FakeNow();
void FakeSleep(base::Duration d);

// Tenant IDs "t00", "t01", ...
std::vector<std::string> TenantIDs(int n, const std::string& prefix = "t");

class TestPasses {
 public:
  // The tenants the scheduler lists at its next tick.
  void SetTenants(std::vector<std::string> tenants);
  // The next listings throw.
  void FailListing(bool fail);
  // How long each pass over `tenant` sleeps (default 0).
  void SetTakes(const std::string& tenant, base::Duration d);
  // Passes over `tenant` block (after sleeping) until released.
  void Hold(const std::string& tenant);
  void HoldAll();
  // Lets the running (or else the next) pass over `tenant` return; later
  // passes are held as before.
  void Release(const std::string& tenant);
  // Stops holding anything and lets every pass return.
  void ReleaseAll();
  // Passes over `tenant` throw after sleeping.
  void Throw(const std::string& tenant);

  TenantsFn Tenants();
  PassFn Pass();

  // Tenants in the order their passes started.
  std::vector<std::string> Started() const;
  int Passes(const std::string& tenant) const;
  int TotalPasses() const;
  std::set<std::string> RunningNow() const;
  // The most passes that ran at once over tenants in `among`.
  int MaxConcurrent(const std::set<std::string>& among) const;
  // The yield test of the running pass over `tenant`. REQUIRES: it runs.
  YieldFn YieldOf(const std::string& tenant) const;
  // The context of the last pass over `tenant`.
  base::Context ContextOf(const std::string& tenant) const;

  // Waits (with a generous limit) until `n` passes have finished in all, or
  // until `tenant` is running; false on timeout.
  bool WaitFinished(int n) const;
  bool WaitRunning(const std::string& tenant) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> tenants_;
  bool fail_listing_ = false;
  std::map<std::string, base::Duration> takes_;
  std::set<std::string> held_;
  bool hold_all_ = false;
  std::set<std::string> opened_;  // released once
  std::set<std::string> throws_;
  std::vector<std::string> started_;
  std::map<std::string, int> passes_;
  int finished_ = 0;
  std::set<std::string> running_;
  std::map<std::string, YieldFn> yields_;
  std::map<std::string, base::Context> contexts_;
  std::vector<std::set<std::string>> snapshots_;  // running set at each start
};

}  // namespace vn::drain::testing
