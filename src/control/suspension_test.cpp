/*
 * Runs the Control suspension, owned-tenant cap, session-handle, sign-up reissue, device and
 * relay-key operations on each engine through the IdentityTest fixture, then tests SuspendedSet
 * alone. The SuspendedSet tests use hand-written loaders that count their reads and can call Set
 * in the middle of a read. That lets them check that a failed load is retried, that an overtaken
 * read is discarded, that retries stop after three reads, that a quiet load stays cached, and that
 * a reader can race writers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "credential/tokens.h"
#include "testing/errors.h"
#include "control/identity_test_fixture.h"
#include "control/suspended_set.h"

namespace vn::control {
namespace {

using vn::testing::ErrorText;

class SuspensionTest : public IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    // A skipped engine returns before NewAccount, so account_ stays empty.
    if (IsSkipped()) return;
    account_ = NewAccount("a");
  }
  std::string account_;
};

TEST(SuspensionErrors, Texts) {
  EXPECT_STREQ(ErrOwnedTenantCapRange.what(), "control: owned-tenant cap must be 0..1000");
  // BadRowHandleError wraps the handle with base::Quote, so ABC appears in double quotes.
  EXPECT_STREQ(BadRowHandleError("ABC").what(), "control: bad row handle \"ABC\"");
}

TEST_P(SuspensionTest, NextRequestSeesSuspensionWithoutRestart) {
  std::string other = NewAccount("b");
  // The set is loaded by the first request, before anything changes.
  EXPECT_FALSE(c_->AccountSuspended(account_));
  EXPECT_FALSE(c_->AccountSuspended(other));

  // The row is updated first and Set then copies the cached snapshot with the account added, so
  // the next check is true without a reload.
  c_->SuspendAccount(account_, "abuse", 100);
  EXPECT_TRUE(c_->AccountSuspended(account_));
  EXPECT_FALSE(c_->AccountSuspended(other));
  EXPECT_EQ(c_->SuspendedAccounts(), std::vector<std::string>{account_});

  // A second suspension keeps the first time and takes the new reason.
  c_->SuspendAccount(account_, "still abuse", 200);
  dialect::Row r = c_->DB().QueryRow("SELECT suspended_at, suspended_reason FROM accounts WHERE id = ?", {account_});
  // COALESCE keeps the first suspension time of 100; only the reason is replaced.
  EXPECT_EQ(r.Int(0), 100);
  EXPECT_EQ(r.Text(1), "still abuse");

  c_->UnsuspendAccount(account_);
  EXPECT_FALSE(c_->AccountSuspended(account_));
  r = c_->DB().QueryRow("SELECT suspended_at, suspended_reason FROM accounts WHERE id = ?", {account_});
  EXPECT_TRUE(r.IsNull(0));
  EXPECT_EQ(r.Text(1), "");

  EXPECT_THROW_IS(c_->SuspendAccount("000000000000000000000000", "x", 1), ErrNotFound);
  EXPECT_THROW_IS(c_->UnsuspendAccount("000000000000000000000000"), ErrNotFound);
}

// On PostgreSQL another daemon may suspend the account, so every check reads
// the row; a SQLite control database has one daemon, whose set is reloaded on
// request.
TEST_P(SuspensionTest, ChangesMadeElsewhereArriveOnReload) {
  EXPECT_FALSE(c_->AccountSuspended(account_));
  c_->DB().Exec("UPDATE accounts SET suspended_at = 5 WHERE id = ?", {account_});
  if (IsPostgres()) {
    EXPECT_TRUE(c_->AccountSuspended(account_)) << "a suspension made elsewhere holds at once";
  } else {
    // The raw UPDATE never calls Set, so the SQLite snapshot loaded at the first check still lacks
    // the account.
    EXPECT_FALSE(c_->AccountSuspended(account_)) << "the cached set is only reloaded on request";
  }
  // On PostgreSQL the reload still runs, but AccountSuspended reads the row and never consults the
  // set.
  c_->ReloadSuspendedAccounts();
  EXPECT_TRUE(c_->AccountSuspended(account_));
}

TEST_P(SuspensionTest, OwnedTenantCap) {
  // A NULL cap column gives the default of 2 through value_or, and an unknown account gives it too
  // because QueryOne finds no row.
  EXPECT_EQ(c_->OwnedTenantCap(account_), 2);
  EXPECT_EQ(c_->OwnedTenantCap("000000000000000000000000"), 2);
  c_->SetOwnedTenantCap(account_, 0);
  EXPECT_EQ(c_->OwnedTenantCap(account_), 0);
  // Both values fall just outside 0..1000 and are rejected before the UPDATE, so the cap stays at
  // 0.
  for (std::int64_t bad : {-1, 1001}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW_IS(c_->SetOwnedTenantCap(account_, bad), ErrOwnedTenantCapRange);
  }
  EXPECT_EQ(c_->OwnedTenantCap(account_), 0);
  c_->SetOwnedTenantCap(account_, 1000);
  EXPECT_EQ(c_->OwnedTenantCap(account_), 1000);
  // nullopt stores NULL, which reads back as the default of 2.
  c_->SetOwnedTenantCap(account_, std::nullopt);
  EXPECT_EQ(c_->OwnedTenantCap(account_), 2);
  EXPECT_THROW_IS(c_->SetOwnedTenantCap("000000000000000000000000", 3), ErrNotFound);
}

TEST_P(SuspensionTest, SessionHandles) {
  std::string keep = c_->CreateSession(account_, 1);
  std::string drop = c_->CreateWebSession(account_, false, 1);
  std::vector<std::string> handles = c_->SessionHandles(account_);
  ASSERT_EQ(handles.size(), 2u);
  // A handle is the first 16 characters of the stored digest, matching substr(token_sha256, 1,
  // 16).
  std::string drop_handle = credential::hashToken(drop).substr(0, 16);
  // The uppercase value fails lowerHex; the other two are 15 and 17 characters long. validHandle
  // rejects each one before any DELETE runs.
  for (const std::string& bad : {std::string("ABCDEF0123456789"), drop_handle.substr(1), drop_handle + "0"}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(ErrorText([&] { c_->DeleteAccountSession(account_, bad); }).find("control: bad row handle"),
              std::string::npos);
  }
  // The handle names a session of account_, so the other account's DELETE matches no row and
  // returns 0.
  EXPECT_EQ(c_->DeleteAccountSession(NewAccount("b"), drop_handle), 0);
  EXPECT_EQ(c_->DeleteAccountSession(account_, drop_handle), 1);
  EXPECT_FALSE(c_->WebSession(drop, 2));
  // Only the web session was deleted; the other one stays until RevokeAccountSessions removes it
  // and counts 1.
  EXPECT_TRUE(c_->SessionAccount(keep, 2));
  EXPECT_EQ(c_->RevokeAccountSessions(account_), 1);
  EXPECT_TRUE(c_->SessionHandles(account_).empty());
}

TEST_P(SuspensionTest, ReissueSignup) {
  std::string old_digest = credential::hashToken("vnv_old");
  c_->DB().Exec(
      "INSERT INTO pending_signups (token_sha256, email, password_hash, created_at, expires_at) "
      "VALUES (?, 'new@example.com', 'h', 1, 2)",
      {old_digest});
  EXPECT_EQ(c_->PendingSignupHandles(), std::vector<std::string>{old_digest.substr(0, 16)});
  // A well-formed handle that matches no pending row makes QueryOne empty, which throws
  // ErrNotFound.
  EXPECT_THROW_IS(c_->ReissueSignup("0000000000000000", 10), ErrNotFound);
  // A three-character handle fails the length check before any query runs.
  EXPECT_THROW_MSG(c_->ReissueSignup("XYZ", 10), "control: bad row handle \"XYZ\"");
  ReissuedSignup r = c_->ReissueSignup(old_digest.substr(0, 16), 10);
  EXPECT_EQ(r.Email, "new@example.com");
  // 4 characters of "vnv_" plus 48 from randomHex(24) make 52.
  EXPECT_EQ(r.Token.size(), 52u);
  EXPECT_EQ(r.Token.rfind("vnv_", 0), 0u);
  dialect::Row row = c_->DB().QueryRow("SELECT token_sha256, created_at, expires_at FROM pending_signups");
  EXPECT_EQ(row.Text(0), credential::hashToken(r.Token));
  EXPECT_EQ(row.Int(1), 10);
  // expires_at is now + kSignupTokenLife, here 10 + 24 * 3600.
  EXPECT_EQ(row.Int(2), 10 + 86400);
}

TEST_P(SuspensionTest, DevicesAndRelayKeys) {
  c_->DB().Exec(
      "INSERT INTO device_tokens (token, account_id, platform, created_at, last_seen_at) "
      "VALUES ('dev1', ?, 'ios', 1, 1), ('dev2', ?, 'android', 2, 2)",
      {account_, account_});
  // Each stored token is hashed and compared in constant time against the digest; when none
  // matches, nothing is deleted and the call returns 0.
  EXPECT_EQ(c_->UnregisterDeviceByHash(account_, credential::hashToken("nope")), 0);
  EXPECT_EQ(c_->UnregisterDeviceByHash(account_, credential::hashToken("dev2")), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_tokens"), 1);

  std::string tenant = NewTenant(account_);
  c_->DB().Exec(
      "INSERT INTO relay_keys (id, tenant_id, secret, created_at, revoked_at) "
      "VALUES ('rk_1', ?, 's', 1, NULL), ('rk_2', ?, 's', 1, 5)",
      {tenant, tenant});
  // Only rk_1 has a NULL revoked_at; rk_2 keeps its 5, so exactly one row ends up at 9.
  EXPECT_EQ(c_->RevokeRelayKeys(tenant, 9), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM relay_keys WHERE revoked_at = 9"), 1);
}

VN_INSTANTIATE_ENGINES(SuspensionTest);

TEST(SuspendedSet, LoadsOnceAndRetriesAfterFailure) {
  SuspendedSet set;
  int loads = 0;
  auto failing = [&]() -> std::vector<std::string> {
    ++loads;
    throw base::Error("db down");
  };
  // The loader's error passes through Contains and nothing is cached, so the second call reads
  // again and loads reaches 2.
  EXPECT_THROW(set.Contains("a", failing), base::Error);
  EXPECT_THROW(set.Contains("a", failing), base::Error);
  EXPECT_EQ(loads, 2);
  auto ok = [&]() -> std::vector<std::string> {
    ++loads;
    return {"a"};
  };
  // The successful read is kept, so the check for "b" uses the snapshot and loads stays at 3.
  EXPECT_TRUE(set.Contains("a", ok));
  EXPECT_FALSE(set.Contains("b", ok));
  EXPECT_EQ(loads, 3);
}

TEST(SuspendedSet, ChangeDuringLoadIsNotLost) {
  SuspendedSet set;
  bool db_suspended = false;
  int loads = 0;
  auto load = [&]() -> std::vector<std::string> {
    ++loads;
    std::vector<std::string> read;
    if (db_suspended) read.push_back("a");
    // First read: it returns empty, then Set bumps the generation, so the result is dropped.
    // Second read: it sees "a" with the generation unchanged, so it is kept. The answer is true
    // after 2 loads.
    if (loads == 1) {
      // A suspension commits and is recorded right after this read.
      db_suspended = true;
      set.Set("a", true);
    }
    return read;
  };
  EXPECT_TRUE(set.Contains("a", load));
  EXPECT_EQ(loads, 2);
}

TEST(SuspendedSet, LoadsOvertakenByChangesGiveUpAfterThreeReads) {
  SuspendedSet set;
  bool db_suspended = false;
  int loads = 0;
  // Every read is overtaken by a change: the account is suspended and
  // reinstated in turn, each committed and recorded right after the read.
  auto busy = [&]() -> std::vector<std::string> {
    // An unbounded retry would never end: fail it instead of hanging.
    if (++loads > 10) throw base::Error("load retried without end");
    // Trace: read 1 returns empty and flips the flag to true, read 2 returns {"a"} and flips it to
    // false, read 3 returns empty and flips it to true. Every read is overtaken, so the third
    // answers false and the snapshot is reset.
    std::vector<std::string> read;
    if (db_suspended) read.push_back("a");
    db_suspended = !db_suspended;
    set.Set("a", db_suspended);
    return read;
  };
  // The third read answers: "a" was not suspended at the moment it read.
  EXPECT_FALSE(set.Contains("a", busy));
  EXPECT_EQ(loads, 3);
  // Nothing was cached, so the next call reads again and sees the last
  // committed change (the suspension recorded after the third read).
  auto quiet = [&]() -> std::vector<std::string> {
    ++loads;
    if (db_suspended) return {"a"};
    return {};
  };
  // Nothing changes during this read, so its {"a"} is cached and the next call makes no read.
  EXPECT_TRUE(set.Contains("a", quiet));
  EXPECT_EQ(loads, 4);
  EXPECT_TRUE(set.Contains("a", quiet));
  EXPECT_EQ(loads, 4) << "a quiet load is kept";

  // Reload gives up the same way and leaves the next reader to load.
  loads = 0;
  // Starting with the flag true, the three reads flip it to false, then true, then false. The
  // snapshot is reset, so the next Contains loads once and answers false.
  set.Reload(busy);
  EXPECT_EQ(loads, 3);
  EXPECT_EQ(set.Contains("a", quiet), db_suspended);
  EXPECT_EQ(loads, 4);
}

TEST(SuspendedSet, ReadersAndWritersRace) {
  SuspendedSet set;
  auto load = [] { return std::vector<std::string>{}; };
  // This first call caches an empty snapshot, so each Set below copies and replaces it instead of
  // returning early.
  ASSERT_FALSE(set.Contains("x", load));
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) (void)set.Contains("x", load);
  });
  // The last iteration, i = 1999, is odd and records false, so the final check is false.
  for (int i = 0; i < 2000; ++i) set.Set("x", i % 2 == 0);
  stop = true;
  reader.join();
  EXPECT_FALSE(set.Contains("x", load));
}

}  // namespace
}  // namespace vn::control
