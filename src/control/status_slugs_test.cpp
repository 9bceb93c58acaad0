/*
 * Tests the status slug registry and its neighbours on each engine: claiming, releasing, and
 * looking up slugs; lost races for the key, staged through internal::insertStatusSlug and run for
 * real with two threads; the pass key with and without a master key; nonce spending; and live
 * portal sessions. The fixture opens a Control with one owner account and two tenants, `a_` and
 * `b_`, and adds helpers that read status_slugs directly, so a test can see what a call wrote.
 */
#include <gtest/gtest.h>

#include "control/status_slugs.h"

#include <latch>
#include <thread>

#include "base/hex.h"
#include "control/control.h"
#include "dialect/database.h"
#include "testing/engines.h"
#include "testing/errors.h"
#include "testing/refuse_update.h"

namespace vn::control {
namespace {

using vn::testing::ErrorText;

class StatusSlugsTest : public vn::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    c_ = Control::OpenWith(Dialect(), DataDir());
    c_->DB().Exec("INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('o', 'o@example.com', 'h', 1)");
    a_ = c_->CreateTenantAt("A", "o", "", 1000).ID;
    b_ = c_->CreateTenantAt("B", "o", "", 1000).ID;
  }
  void TearDown() override {
    if (c_) c_->Close();
    EngineTest::TearDown();
  }
  // Reads the stored created_at, which shows whether a repeated claim rewrote the row.
  std::int64_t createdAt(const std::string& slug) {
    return c_->DB().QueryRow("SELECT created_at FROM status_slugs WHERE slug = ?", {slug}).Int(0);
  }
  std::int64_t rows() { return c_->DB().QueryRow("SELECT COUNT(*) FROM status_slugs").Int(0); }
  std::unique_ptr<Control> c_;
  std::string a_, b_;
};

TEST_P(StatusSlugsTest, TheTakenErrorsText) {
  EXPECT_EQ(std::string(ErrStatusSlugTaken.what()), "control: status page slug taken");
}

TEST_P(StatusSlugsTest, ClaimReportsWhetherItAddedTheRow) {
  EXPECT_EQ(TenantForStatusSlug(*c_, "acme"), std::nullopt);
  // The first claim inserts the row and reports Added, so only this caller may withdraw it.
  EXPECT_TRUE(ClaimStatusSlug(*c_, "acme", a_, 5).Added);
  EXPECT_EQ(TenantForStatusSlug(*c_, "acme"), a_);
  // Again by the same tenant: no error, nothing written, first time kept.
  EXPECT_FALSE(ClaimStatusSlug(*c_, "acme", a_, 9).Added);
  EXPECT_EQ(createdAt("acme"), 5);
  // Another tenant is refused and the row stays the first tenant's.
  EXPECT_THROW_IS(ClaimStatusSlug(*c_, "acme", b_, 10), ErrStatusSlugTaken);
  EXPECT_EQ(TenantForStatusSlug(*c_, "acme"), a_);
  EXPECT_EQ(rows(), 1);
}

TEST_P(StatusSlugsTest, ReleaseDeletesOnlyTheTenantsOwnRow) {
  ClaimStatusSlug(*c_, "acme", a_, 5);
  // The delete filters by tenant, so `b_` releasing `a_`'s slug removes nothing.
  ReleaseStatusSlug(*c_, "acme", b_);  // wrong tenant: no error, nothing deleted
  EXPECT_EQ(TenantForStatusSlug(*c_, "acme"), a_);
  ReleaseStatusSlug(*c_, "acme", a_);
  EXPECT_EQ(TenantForStatusSlug(*c_, "acme"), std::nullopt);
  ReleaseStatusSlug(*c_, "acme", a_);  // absent: no error
  EXPECT_TRUE(ClaimStatusSlug(*c_, "acme", b_, 6).Added);
}

// The insert of a claim that lost the race for the key, to whichever
// tenant, answers the taken error rather than the database's own conflict
// (which the API would turn into a storage failure).
TEST_P(StatusSlugsTest, AnInsertThatLostTheKeyIsATakenSlug) {
  // The lost race is staged twice, with `a_` and then `b_` as the winner; releasing for both
  // tenants first clears whichever row the previous pass left.
  for (const std::string* winner : {&a_, &b_}) {
    SCOPED_TRACE(*winner == a_ ? "same tenant" : "other tenant");
    ReleaseStatusSlug(*c_, "acme", a_);
    ReleaseStatusSlug(*c_, "acme", b_);
    ClaimStatusSlug(*c_, "acme", *winner, 5);
    // insertStatusSlug skips the look-up, so the insert hits the existing key. Even when the
    // winner is `a_` itself, the call answers taken, not Added.
    EXPECT_THROW_IS(internal::insertStatusSlug(*c_, "acme", a_, 6), ErrStatusSlugTaken);
    EXPECT_EQ(rows(), 1);
  }
}

TEST_P(StatusSlugsTest, TwoTenantsRacingForOneSlugLeaveOneRow) {
  // Both threads wait on the latch, so their claims start as close together as the scheduler
  // allows.
  std::latch start(2);
  std::string errs[2];
  const std::string* tenants[2] = {&a_, &b_};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // ErrorText answers "<no error>" when the claim does not throw, which the checks below count
      // as a win.
      errs[i] = ErrorText([&] { ClaimStatusSlug(*c_, "race", *tenants[i], 5); });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(rows(), 1);
  // Exactly one claim wins, and the table holds one row.
  int wins = (errs[0] == "<no error>") + (errs[1] == "<no error>");
  EXPECT_EQ(wins, 1) << errs[0] << " / " << errs[1];
  for (const std::string& e : errs) {
    if (e != "<no error>") {
      // The loser sees the same wrapped text whether it lost at the look-up or at the insert.
      EXPECT_EQ(e, "claim race: control: status page slug taken");
    }
  }
}

TEST_P(StatusSlugsTest, ErasingATenantFreesItsSlugs) {
  ClaimStatusSlug(*c_, "acme", a_, 5);
  ClaimStatusSlug(*c_, "acme-2", a_, 5);
  c_->DeleteTenant(a_);
  EXPECT_EQ(TenantForStatusSlug(*c_, "acme"), std::nullopt);
  EXPECT_TRUE(ClaimStatusSlug(*c_, "acme", b_, 6).Added);
}

TEST_P(StatusSlugsTest, AFailedLookUpReadsAsUnregistered) {
  ClaimStatusSlug(*c_, "acme", a_, 5);
  // With the table hidden, reads and inserts both fail.
  vn::testing::HideTable(c_->DB(), "status_slugs");
  EXPECT_EQ(TenantForStatusSlug(*c_, "acme"), std::nullopt);
  // The insert fails as well and no row explains it: the database's error.
  std::string err = ErrorText([&] { ClaimStatusSlug(*c_, "acme", a_, 6); });
  EXPECT_NE(err, "<no error>");
  EXPECT_EQ(err.find("slug taken"), std::string::npos) << err;
  // Restores the table so TearDown and later tests see it.
  vn::testing::RestoreTable(c_->DB(), "status_slugs");
}

TEST_P(StatusSlugsTest, ThePassKeyIsMadeOnceAndKept) {
  std::string key = StatusPassKey(*c_, 7);
  // The 32-byte key is stored as 64 lower-case hex characters when no master key is set.
  EXPECT_EQ(key.size(), 32u);
  std::string stored = c_->DB().QueryRow("SELECT secret FROM server_secrets WHERE name = 'status_pass'").Text(0);
  EXPECT_EQ(stored.size(), 64u);
  EXPECT_EQ(stored.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(StatusPassKey(*c_, 8), key);
}

TEST_P(StatusSlugsTest, WithAMasterKeyThePassKeyIsStoredSealed) {
  c_->SetSecretKey(std::string(32, 'k'));
  std::string key = StatusPassKey(*c_, 7);
  std::string stored = c_->DB().QueryRow("SELECT secret FROM server_secrets WHERE name = 'status_pass'").Text(0);
  // With a master key the stored value carries the "enc:v1:" prefix and does not contain the key's
  // hex form.
  EXPECT_TRUE(stored.starts_with("enc:v1:")) << stored;
  EXPECT_EQ(stored.find(base::HexEncode(key)), std::string::npos);
  EXPECT_EQ(StatusPassKey(*c_, 8), key);
  // Without the key the sealed value is refused, never replaced by a new one.
  c_->SetSecretKey("");
  // Without the master key, reading the sealed value fails instead of minting a new key, and the
  // old key returns once the master key is set again.
  EXPECT_NE(ErrorText([&] { StatusPassKey(*c_, 9); }), "<no error>");
  c_->SetSecretKey(std::string(32, 'k'));
  EXPECT_EQ(StatusPassKey(*c_, 10), key);
}

TEST_P(StatusSlugsTest, APassKeyStoredBeforeTheMasterKeyStillReads) {
  std::string key = StatusPassKey(*c_, 7);
  c_->SetSecretKey(std::string(32, 'k'));
  // A key stored in plain hex before a master key existed still reads unchanged afterwards.
  EXPECT_EQ(StatusPassKey(*c_, 8), key);
}

TEST_P(StatusSlugsTest, APassNonceIsSpentOnce) {
  EXPECT_TRUE(ConsumeStatusPassNonce(*c_, "n1", 100));
  // The second spend of `n1` is refused, while a different nonce is still accepted.
  EXPECT_FALSE(ConsumeStatusPassNonce(*c_, "n1", 100));
  EXPECT_TRUE(ConsumeStatusPassNonce(*c_, "n2", 100));
}

TEST_P(StatusSlugsTest, LiveWebSessionsAreTheUnexpiredOnesSeenWithinAWeek) {
  // The rows probe each bound. `idle` was last seen exactly 7 days ago and `expired` expires
  // exactly at now; both fail the strict comparisons. `bearer` is the wrong kind. Only `live`
  // qualifies.
  const std::int64_t now = 10'000'000;
  struct Row {
    const char* hash;
    const char* kind;
    std::int64_t expires_at;
    std::int64_t last_seen_at;
  } rows[] = {
      {"live", "web", now + 10, now - 7 * 86400 + 1},
      {"idle", "web", now + 10, now - 7 * 86400},
      {"expired", "web", now, now},
      {"bearer", "bearer", now + 10, now},
  };
  for (const Row& r : rows) {
    c_->DB().Exec("INSERT INTO sessions (token_sha256, account_id, created_at, expires_at, kind, persistent, "
                  "last_seen_at) VALUES (?, 'o', 1, ?, ?, 0, ?)",
                  {std::string(r.hash), r.expires_at, std::string(r.kind), r.last_seen_at});
  }
  EXPECT_EQ(LiveWebSessionHashes(*c_, "o", now), std::vector<std::string>{"live"});
  // An account with no sessions answers an empty list rather than an error.
  EXPECT_TRUE(LiveWebSessionHashes(*c_, "nobody", now).empty());
}

VN_INSTANTIATE_ENGINES(StatusSlugsTest);

}  // namespace
}  // namespace vn::control
