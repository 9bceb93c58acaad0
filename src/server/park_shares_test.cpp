#include "server/park_shares.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vn::server {
namespace {

using Refusal = ParkShares::Refusal;

TEST(ParkSharesTest, RefusesPastEachShareAndCountsNothingThen) {
  struct Step {
    const char* tenant;
    const char* credential;
    Refusal want;
  };
  // Shares of 3 per tenant and 2 per credential.
  const Step steps[] = {
      {"t1", "k1", Refusal::kNone},      {"t1", "k1", Refusal::kNone},
      {"t1", "k1", Refusal::kCredential},  // k1 holds its 2
      {"t1", "k2", Refusal::kNone},        // t1 holds its 3
      {"t1", "k3", Refusal::kTenant},      {"t1", "k1", Refusal::kTenant},  // the tenant's share is named first
      {"t2", "k9", Refusal::kNone},        // another tenant is not held back
      {"t2", "", Refusal::kNone},          // no credential: only the tenant counts
      {"", "k9", Refusal::kNone},          // no tenant: only the credential counts
      {"", "k9", Refusal::kCredential},
  };
  ParkShares shares({.per_tenant = 3, .per_credential = 2});
  std::vector<ParkShares::Ticket> held;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.tenant) + "/" + s.credential);
    ParkShares::Ticket t = shares.Enter(s.tenant, s.credential);
    EXPECT_EQ(t.Refused(), s.want);
    held.push_back(std::move(t));
  }
  EXPECT_EQ(shares.TenantOpen("t1"), 3u);
  EXPECT_EQ(shares.TenantOpen("t2"), 2u);
  EXPECT_EQ(shares.CredentialOpen("k1"), 2u);
  EXPECT_EQ(shares.CredentialOpen("k9"), 2u);
  held.clear();
  EXPECT_EQ(shares.TenantOpen("t1"), 0u) << "every ticket gave its counts back, refused ones nothing";
  EXPECT_EQ(shares.TenantOpen("t2"), 0u);
  EXPECT_EQ(shares.CredentialOpen("k1"), 0u);
  EXPECT_EQ(shares.CredentialOpen("k9"), 0u);
}

TEST(ParkSharesTest, AMovedTicketGivesBackOnce) {
  ParkShares shares({.per_tenant = 1, .per_credential = 1});
  {
    ParkShares::Ticket a = shares.Enter("t", "k");
    ParkShares::Ticket b(std::move(a));
    EXPECT_EQ(shares.TenantOpen("t"), 1u);
  }
  EXPECT_EQ(shares.TenantOpen("t"), 0u);
  EXPECT_EQ(shares.Enter("t", "k").Refused(), Refusal::kNone);
}

// Many threads racing for one tenant's share: exactly the share is
// granted, and all of it comes back.
TEST(ParkSharesTest, ExactUnderConcurrency) {
  constexpr int kThreads = 16;
  constexpr int kTries = 200;
  ParkShares shares({.per_tenant = 37, .per_credential = 1000});
  std::vector<std::vector<ParkShares::Ticket>> kept(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int n = 0; n < kTries; ++n) {
        ParkShares::Ticket t = shares.Enter("t", "k" + std::to_string(n % 7));
        if (t.Refused() == Refusal::kNone) kept[i].push_back(std::move(t));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::size_t granted = 0;
  for (const auto& k : kept) granted += k.size();
  EXPECT_EQ(granted, 37u);
  EXPECT_EQ(shares.TenantOpen("t"), 37u);
  kept.clear();
  EXPECT_EQ(shares.TenantOpen("t"), 0u);
}

}  // namespace
}  // namespace vn::server
