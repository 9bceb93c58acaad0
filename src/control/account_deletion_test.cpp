/*
 * Tests account deletion on every engine instantiated below. They check which tenants are erased
 * (the account was their only member) and which are retained, and that the last-owner refusal
 * leaves everything in place. They also check the retry when the account joins a tenant between
 * reading its lock set and locking it, and the give-up after three stale attempts. Two races are
 * covered: two members of a shared tenant deleted through one Manager, and an invite redemption
 * against the erasure of its tenant. The hook set with SetDeleteAccountHookForTest runs in each
 * attempt after the lock set is read and before the transaction opens; that is where the tests
 * slip in a late membership.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "credential/tokens.h"
#include "testing/errors.h"
#include "control/manager.h"
#include "control/teams_internal.h"
#include "control/teams_test_fixture.h"

namespace vn::control {
namespace account_deletion_test {

using vn::testing::ErrorText;

// The `now` passed to every call; revoked invites carry it as revoked_at, and the relay-key audit
// entry is written with it.
constexpr std::int64_t kNow = 5000;

class AccountDeletionTest : public TeamsTest {
 protected:
  // A tenant owned by `owner` with `others` added at `role`; its ID.
  std::string Team(const std::string& owner, const std::vector<std::string>& others = {}, const Role& role = kRoleViewer,
                   const std::string& data_plane_url = "") {
    std::string id = NewTenant(owner, data_plane_url);
    // Each extra member joins at `role` with time 2, so a Team with others always has at least two
    // members.
    for (const std::string& o : others) c_->AddMembership(o, id, role, 2);
    return id;
  }
  // The deletion lists follow the tenant-ID sort of the membership read, so expected lists must be
  // sorted the same way.
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  // Whether the tenant's store exists under the engine under test.
  bool StorageExists(const std::string& tenant_id) {
    std::string where = Dialect()->TenantDir(TenantsRoot(), tenant_id);
    // On engines other than Postgres, the store is the path TenantDir returns; under Postgres,
    // that same value is looked up as a schema name.
    if (!IsPostgres()) return std::filesystem::exists(where);
    return c_->DB().QueryOne("SELECT 1 FROM information_schema.schemata WHERE schema_name = ?", {where}).has_value();
  }
};

TEST(AccountDeletionErrors, Texts) {
  EXPECT_STREQ(errDeleteAccountLockSetStale.what(), "control: the account joined a tenant after its lock set was read");
  EXPECT_STREQ(errDeleteAccountNotConverged.what(), "control: DeleteAccount did not converge");
}

TEST_P(AccountDeletionTest, ErasesTheTenantsItAloneBelongedToAndKeepsTheOthers) {
  std::string a = NewAccount("a");
  std::string alone = Team(a);
  std::string shared = Team(owner_, {a}, kRoleAdmin);
  // Here `a` is a second owner, so co_owned keeps an owner after `a` leaves. The relay key lets
  // the end of `a`'s ownership write one audit entry.
  std::string co_owned = Team(owner_, {a}, kRoleOwner, "https://box.example");
  c_->DB().Exec("INSERT INTO relay_keys (id, tenant_id, secret, created_at) VALUES ('rk_aaaaaaaaaaaaaaaa', ?, 's', 1)",
                {co_owned});
  std::string session = c_->CreateSession(a, kNow);
  MintedAPIKey key = c_->MintAPIKey(a, shared, kNow);
  std::string invite = c_->CreateInvite(shared, "x@example.com", kRoleViewer, kRoleAdmin, a, kNow);
  // This invite belongs to the tenant that will be erased, so it must vanish with it rather than
  // be revoked.
  c_->CreateInvite(alone, "y@example.com", kRoleViewer, kRoleOwner, a, kNow);
  c_->DB().Exec("INSERT INTO device_tokens (token, account_id, platform, created_at, last_seen_at) "
                "VALUES ('dev', ?, 'ios', 1, 1)",
                {a});
  c_->DB().Exec("INSERT INTO client_versions (account_id, client_kind, version, first_seen, last_seen) "
                "VALUES (?, 'cli', '1.0', 1, 1)",
                {a});
  c_->DB().Exec("INSERT INTO password_resets (token_sha256, account_id, created_at, expires_at) VALUES ('r', ?, 1, 9)",
                {a});

  // Erased holds `alone`, where `a` is the only member. `shared` and `co_owned` are retained
  // because owner_ stays in both.
  const AccountDeletion want{{alone}, Sorted({shared, co_owned})};
  EXPECT_EQ(c_->PlanAccountDeletion(a), want);
  // PlanAccountDeletion only reads, so `alone` must still be present after it.
  EXPECT_TRUE(c_->TenantExists(alone));  // the dry run writes nothing
  EXPECT_EQ(c_->DeleteAccount(a, kNow), want);

  EXPECT_FALSE(c_->TenantExists(alone));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM invites WHERE tenant_id = ?", {alone}), 0);
  EXPECT_TRUE(c_->TenantExists(shared));
  EXPECT_TRUE(c_->TenantExists(co_owned));
  EXPECT_EQ(c_->Membership(owner_, co_owned)->Role, kRoleOwner);
  EXPECT_FALSE(c_->Membership(a, shared));
  EXPECT_FALSE(c_->Account(a));
  EXPECT_FALSE(c_->AccountByEmail("a@example.com"));
  EXPECT_FALSE(c_->SessionAccount(session, kNow));
  EXPECT_FALSE(c_->APIKeyIdentity(key.Token));
  // Its invites elsewhere stay, revoked.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM invites WHERE token_sha256 = ? AND revoked_at = ?", {credential::hashToken(invite), kNow}),
            1);
  for (const char* table : {"device_tokens", "client_versions", "password_resets", "api_keys", "sessions"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE account_id = ?", {a}), 0);
  }
  // Only co_owned is flagged. The owner membership in `alone` is erased with its tenant, and `a`
  // is only an admin in `shared`.
  std::vector<AuditEntry> flagged = c_->ListAudit(co_owned, "", "account.delete.relay-key-live", 10);
  ASSERT_EQ(flagged.size(), 1u);
  EXPECT_EQ(flagged[0].Detail, "rk_aaaaaaaaaaaaaaaa");
  // The address is free again.
  EXPECT_FALSE(c_->RequestSignup("a@example.com", "pw", kNow).Existing);
}

// Here `a` is the only owner of `shared`, which also has an admin, so classification throws
// ErrLastOwner. DeleteAccount rethrows it at once because it is not the stale-lock-set error.
TEST_P(AccountDeletionTest, TheLastOwnerOfASharedTenantIsRefusedAndNothingChanges) {
  std::string a = NewAccount("a");
  std::string alone = Team(a);
  std::string shared = Team(a, {NewAccount("m")}, kRoleAdmin);
  EXPECT_THROW_IS(c_->PlanAccountDeletion(a), ErrLastOwner);
  EXPECT_THROW_IS(c_->DeleteAccount(a, kNow), ErrLastOwner);
  EXPECT_TRUE(c_->Account(a));
  // `alone` survives even though it would be erased, because classification throws before any
  // tenant is erased.
  EXPECT_TRUE(c_->TenantExists(alone));
  EXPECT_EQ(c_->Membership(a, shared)->Role, kRoleOwner);

  // An owner who is the only member is erased, not refused.
  std::string b = NewAccount("b");
  std::string b_alone = Team(b);
  // The only-member branch is tested before the owner check, so a sole owner who is also the sole
  // member is erased, not refused.
  EXPECT_EQ(c_->DeleteAccount(b, kNow), (AccountDeletion{{b_alone}, {}}));
  // Without memberships: two empty lists.
  EXPECT_EQ(c_->DeleteAccount(NewAccount("c"), kNow), AccountDeletion{});
}

TEST_P(AccountDeletionTest, ATenantJoinedBetweenTheReadsIsTakenByTheRetry) {
  std::string a = NewAccount("a");
  std::string alone = Team(a);
  std::string late = Team(owner_);
  std::vector<int> attempts;
  c_->SetDeleteAccountHookForTest([&](int attempt) {
    attempts.push_back(attempt);
    // On the first attempt only, the hook adds `a` to `late` after the lock set was read. The
    // re-read then finds a tenant that was not locked, and the attempt throws a stale error. The
    // second attempt locks `late` too and retains it, because owner_ is still a member there.
    if (attempt == 0) c_->AddMembership(a, late, kRoleViewer, kNow);
  });
  EXPECT_EQ(c_->DeleteAccount(a, kNow), (AccountDeletion{{alone}, {late}}));
  EXPECT_EQ(attempts, (std::vector<int>{0, 1}));
  EXPECT_FALSE(c_->Membership(a, late));
}

TEST_P(AccountDeletionTest, GivesUpAfterThreeStaleAttempts) {
  std::string a = NewAccount("a");
  std::string alone = Team(a);
  // A new tenant is joined before every attempt, so all three attempts go stale.
  c_->SetDeleteAccountHookForTest([&](int) { c_->AddMembership(a, Team(owner_), kRoleViewer, kNow); });
  try {
    c_->DeleteAccount(a, kNow);
    ADD_FAILURE() << "converged";
  } catch (const base::Error& e) {
    EXPECT_TRUE(e.Is(errDeleteAccountNotConverged));
    EXPECT_TRUE(e.Is(errDeleteAccountLockSetStale)) << "both causes are in the chain";
    const auto* nc = e.As<DeleteAccountNotConvergedError>();
    ASSERT_NE(nc, nullptr);
    EXPECT_EQ(nc->Attempts(), 3);
    EXPECT_TRUE(nc->Last().Is(errDeleteAccountLockSetStale));
    // The tenant ID varies, so `rfind` at position 0 checks only the message prefix: the outer
    // sentinel, the account, the attempt count and then the last stale error's text.
    EXPECT_EQ(std::string(e.what()).rfind("control: DeleteAccount did not converge: " + a +
                                              " after 3 attempts: control: the account joined a tenant after its "
                                              "lock set was read: tenant ",
                                          0),
              0u)
        << e.what();
  }
  // Each attempt throws before its commit, so nothing of the account is deleted.
  EXPECT_TRUE(c_->Account(a));
  EXPECT_TRUE(c_->TenantExists(alone));
}

TEST_P(AccountDeletionTest, RacingDeletionsEraseASharedTenantExactlyOnceThroughTheManager) {
  std::string a = NewAccount("a");
  std::string b = NewAccount("b");
  std::string a_alone = Team(a);
  std::string b_alone = Team(b);
  std::string shared = Team(a, {b}, kRoleOwner);
  std::unique_ptr<Manager> manager =
      NewManager(Dialect(), TenantsRoot(), std::chrono::minutes(10), nullptr, nullptr, nullptr);
  // Each tenant is touched through the manager so that it has a store for the drops to remove, as
  // the assert below confirms for `shared`.
  for (const std::string& t : {a_alone, b_alone, shared}) manager->Acquire(t).Release();
  ASSERT_TRUE(StorageExists(shared));
  // Each dry run sees the other member and would keep the shared tenant.
  EXPECT_EQ(c_->PlanAccountDeletion(a).Retained, std::vector<std::string>{shared});
  EXPECT_EQ(c_->PlanAccountDeletion(b).Retained, std::vector<std::string>{shared});

  // A second Control on the same data directory runs `b`'s deletion alongside `a`'s on `c_`.
  auto other = Control::OpenWith(Dialect(), DataDir());
  AccountDeletion got[2];
  std::string errors[2];
  std::thread ta([&] { errors[0] = ErrorText([&] { got[0] = DeleteAccountAndDropStores(*c_, *manager, a, kNow); }); });
  std::thread tb(
      [&] { errors[1] = ErrorText([&] { got[1] = DeleteAccountAndDropStores(*other, *manager, b, kNow); }); });
  ta.join();
  tb.join();
  other->Close();
  ASSERT_EQ(errors[0], "<no error>");
  ASSERT_EQ(errors[1], "<no error>");

  // Whoever went second was the shared tenant's only member by then.
  int erased = 0;
  for (const AccountDeletion& d : got) {
    // Whichever deletion locks `shared` second finds itself the only member and erases it. The
    // first sees two owners and retains it, so each result names two tenants.
    erased += static_cast<int>(std::count(d.Erased.begin(), d.Erased.end(), shared));
    EXPECT_EQ(d.Erased.size() + d.Retained.size(), 2u);
  }
  EXPECT_EQ(erased, 1);
  for (const std::string& t : {a_alone, b_alone, shared}) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(c_->TenantExists(t));
    // DeleteAccountAndDropStores drops the store of every erased tenant, so none of the three
    // stores remains.
    EXPECT_FALSE(StorageExists(t));
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM memberships WHERE tenant_id = ?", {shared}), 0);
  manager->Close();
}

TEST_P(AccountDeletionTest, ARedemptionRacingTheErasureOfItsTenantEitherWinsOrFindsNothing) {
  auto other = Control::OpenWith(Dialect(), DataDir());
  // Five rounds give the two threads several chances to interleave either way.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::string n = std::to_string(round);
    std::string a = NewAccount("a" + n);
    std::string b = NewAccount("b" + n);
    std::string team = Team(a);
    std::string token = c_->CreateInvite(team, "b" + n + "@example.com", kRoleViewer, kRoleOwner, a, kNow);
    std::string deleted, redeemed;
    std::thread td([&] { deleted = ErrorText([&] { c_->DeleteAccount(a, kNow); }); });
    std::thread tr([&] { redeemed = ErrorText([&] { other->RedeemInvite(token, b, "b" + n + "@example.com", kNow); }); });
    td.join();
    tr.join();
    // Only two outcomes are allowed. Either the deletion won, the tenant was erased and the
    // redemption found nothing, or the invitee joined first and the deletion was refused with both
    // memberships kept.
    if (deleted == "<no error>") {
      // The tenant went with its only member; the invite went with it.
      EXPECT_EQ(redeemed, "control: not found");
      EXPECT_FALSE(c_->TenantExists(team));
      EXPECT_EQ(Count("SELECT COUNT(*) FROM memberships WHERE tenant_id = ?", {team}), 0);
    } else {
      // The invitee joined first: the account is now the last owner of a
      // shared tenant.
      EXPECT_EQ(deleted, "control: cannot remove the last owner of a tenant");
      EXPECT_EQ(redeemed, "<no error>");
      EXPECT_EQ(Count("SELECT COUNT(*) FROM memberships WHERE tenant_id = ?", {team}), 2);
    }
  }
  other->Close();
}

// Runs each TEST_P above once per engine that the macro instantiates.
VN_INSTANTIATE_ENGINES(AccountDeletionTest);

}  // namespace account_deletion_test
}  // namespace vn::control
