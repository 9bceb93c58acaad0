/*
 * Tests pairing codes, seat codes, receipts, key origins, the hosted counterpart and relay pruning
 * through Control, on a fixture derived from TeamsTest that supplies c_, tenant_, owner_ and the
 * Count and Text query helpers. Each TEST_P runs once per database engine through
 * VN_INSTANTIATE_ENGINES. Every call uses the fixed clock kNow, so expected expiries are exact
 * sums, such as kNow + kPairingCodeLife = 4600.
 */
#include "control/pairings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "control/invites.h"
#include "control/oauth.h"
#include "control/quota_error.h"
#include "control/teams_test_fixture.h"
#include "control/tokens_internal.h"
#include "credential/tokens.h"
#include "testing/errors.h"

namespace vn::control {
namespace pairings_test {

// The fixed clock for every call; expected expiries are computed from it.
constexpr std::int64_t kNow = 1000;

class PairingsTest : public TeamsTest {
 protected:
  // The default life of 0 makes CreateSeatPairing apply kPairingCodeLife, and the empty email
  // leaves the code unbound.
  std::string Seat(const std::string& email = "", const Role& role = kRoleMember, std::int64_t life = 0) {
    return c_->CreateSeatPairing(tenant_, email, role, life, kNow);
  }
  // An account with a password that works.
  std::string Account(const std::string& email, const std::string& password) {
    return c_->CreateAccount(email, password, kNow).ID;
  }
  std::int64_t Accounts() { return Count("SELECT COUNT(*) FROM accounts"); }
  // Counts only unrevoked keys, so revoking one frees room under the key cap.
  std::int64_t Keys(const std::string& account) {
    return Count("SELECT COUNT(*) FROM api_keys WHERE account_id = ? AND revoked_at IS NULL", {account});
  }
};

// Pins the exact error texts.
TEST(PairingErrors, Texts) {
  EXPECT_STREQ(ErrPairingTTLTooLong.what(), "control: pairing code lifetime is capped at 7 days");
  EXPECT_STREQ(ErrPairingConsumed.what(), "control: pairing code already redeemed");
  EXPECT_STREQ(ErrPairingExpired.what(), "control: pairing code expired");
  EXPECT_STREQ(ErrSeatCredentialsRequired.what(), "control: this code needs an email and password");
  EXPECT_STREQ(ErrSeatBoundToAnotherEmail.what(), "control: this code was issued for a different email");
  EXPECT_STREQ(ErrNoMembership.what(), "control: account has no membership in this tenant");
}

TEST_P(PairingsTest, AnAccountCodeRedeemsOnceForItsAccount) {
  EXPECT_THROW_IS(c_->CreatePairing(tenant_, NewAccount("stranger"), kNow), ErrNoMembership);
  const std::string code = c_->CreatePairing(tenant_, owner_, kNow);
  ASSERT_EQ(code.size(), 48u);
  EXPECT_TRUE(lowerHex(code));
  EXPECT_EQ(Text("SELECT token_sha256 FROM pairings"), credential::hashToken(code));  // never the code itself
  EXPECT_FALSE(c_->PairingIsSeat(code));

  // An account code ignores the empty seat credentials.
  auto [pairing, receipt] = c_->RedeemPairing(code, {}, kNow + 10);
  // The expected Pairing carries the code's own expiry, an empty bound email and an empty role.
  EXPECT_EQ(pairing, (Pairing{tenant_, owner_, "", Role(""), kNow + kPairingCodeLife}));
  EXPECT_FALSE(pairing.IsSeat());
  EXPECT_EQ(receipt.size(), 48u);
  // Count reads the single value here: 1010 + 600 = 1610.
  EXPECT_EQ(Count("SELECT receipt_expires_at FROM pairings"), kNow + 10 + kPairingReceiptLife);
  EXPECT_THROW_IS(c_->RedeemPairing(code, {}, kNow + 11), ErrPairingConsumed);
  // A string of 48 'a' characters has the right shape but matches no row.
  EXPECT_THROW_IS(c_->RedeemPairing(std::string(48, 'a'), {}, kNow), ErrNotFound);
  EXPECT_THROW_IS(c_->PairingIsSeat(std::string(48, 'a')), ErrNotFound);
}

// Two codes made in the same second: one is tried at its expiry second, the other one second
// earlier.
TEST_P(PairingsTest, TheExpirySecondIsExpired) {
  const std::string at = c_->CreatePairing(tenant_, owner_, kNow);
  const std::string before = c_->CreatePairing(tenant_, owner_, kNow);
  // kNow + 3600 = 4600 equals expires_at, so the code is already expired.
  EXPECT_THROW_IS(c_->RedeemPairing(at, {}, kNow + kPairingCodeLife), ErrPairingExpired);
  EXPECT_NO_THROW(c_->RedeemPairing(before, {}, kNow + kPairingCodeLife - 1));
  // The refused code changed nothing.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pairings WHERE consumed_at IS NULL"), 1);
}

// Non-positive lifetimes default to 3600 seconds, the cap itself is accepted, and one second more
// is refused.
TEST_P(PairingsTest, SeatLifetimesAndRoles) {
  struct Case {
    std::int64_t life;
    std::int64_t want_expiry;  // 0: refused with ErrPairingTTLTooLong
  };
  const Case cases[] = {{0, kNow + 3600}, {-5, kNow + 3600}, {60, kNow + 60},
                        {kMaxSeatCodeLife, kNow + kMaxSeatCodeLife}, {kMaxSeatCodeLife + 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.life);
    if (c.want_expiry == 0) {
      EXPECT_THROW_IS(Seat("", kRoleMember, c.life), ErrPairingTTLTooLong);
      continue;
    }
    const std::string code = Seat("", kRoleMember, c.life);
    EXPECT_EQ(Count("SELECT expires_at FROM pairings WHERE token_sha256 = ?", {credential::hashToken(code)}), c.want_expiry);
  }
  // The empty role fails the explicit check, and an unknown name is refused by the later role
  // check.
  EXPECT_THROW_IS(Seat("", Role("")), ErrInvalidRole);
  EXPECT_THROW_IS(Seat("", Role("nobody")), ErrInvalidRole);
  const std::string bound = Seat("  Alice@Example.COM ", kRoleViewer);
  EXPECT_EQ(Text("SELECT bound_email FROM pairings WHERE token_sha256 = ?", {credential::hashToken(bound)}), "alice@example.com");
  // Four unbound codes, one from each accepted lifetime case; the refused case wrote nothing.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pairings WHERE bound_email IS NULL"), 4);
  EXPECT_TRUE(c_->PairingIsSeat(bound));
}

TEST_P(PairingsTest, ASeatCodeCreatesTheAccountAndItsMembership) {
  const std::string code = Seat("  New@Example.com ", kRoleResponder);
  // Missing credentials and another address leave the code redeemable.
  EXPECT_THROW_IS(c_->RedeemPairing(code, {"new@example.com", ""}, kNow), ErrSeatCredentialsRequired);
  EXPECT_THROW_IS(c_->RedeemPairing(code, {"", "long-password"}, kNow), ErrSeatCredentialsRequired);
  EXPECT_THROW_IS(c_->RedeemPairing(code, {"other@example.com", "long-password"}, kNow), ErrSeatBoundToAnotherEmail);
  // Counted after the refusals, so the check below measures only the successful redemption.
  const std::int64_t accounts = Accounts();

  // The mixed-case email is normalised and matches the bound address, and "Pager" becomes the new
  // account's display name.
  PairingRedemption got = c_->RedeemPairingWithKey(code, {"NEW@example.com", "long-password"}, "Pager", kNow);
  EXPECT_EQ(Accounts(), accounts + 1);
  std::optional<control::Account> made = c_->AccountByEmail("new@example.com");
  ASSERT_TRUE(made);
  EXPECT_EQ(got.Pairing.AccountID, made->ID);
  EXPECT_EQ(made->DisplayName, "Pager");
  EXPECT_EQ(c_->Membership(made->ID, tenant_)->Role, kRoleResponder);
  // A newly created account gets a pairing-origin key.
  EXPECT_TRUE(got.PairingOrigin);
  EXPECT_EQ(c_->APIKeyOrigin(got.Key.KeyID), "pairing");
  EXPECT_EQ(c_->APIKeyIdentity(got.Key.Token)->AccountID, made->ID);
  EXPECT_FALSE(c_->PairingIsSeat(code));  // the row has its account now
  EXPECT_THROW_IS(c_->RedeemPairing(code, {"new@example.com", "long-password"}, kNow), ErrPairingConsumed);
}

TEST_P(PairingsTest, ASeatCodeSignsInToAnExistingAccount) {
  const std::string alice = Account("alice@example.com", "alice-password");
  c_->AddMembership(alice, tenant_, kRoleAdmin, kNow);
  const std::string code = Seat("", kRoleViewer);
  const std::int64_t accounts = Accounts();
  // A wrong password throws before any key is minted.
  EXPECT_THROW_IS(c_->RedeemPairingWithKey(code, {"alice@example.com", "wrong-password"}, std::nullopt, kNow),
                  ErrInvalidCredentials);
  EXPECT_EQ(Keys(alice), 0);

  PairingRedemption got = c_->RedeemPairingWithKey(code, {"alice@example.com", "alice-password"}, std::nullopt, kNow);
  EXPECT_EQ(got.Pairing.AccountID, alice);
  EXPECT_EQ(Accounts(), accounts);
  EXPECT_EQ(c_->Membership(alice, tenant_)->Role, kRoleAdmin);  // keeps its present role
  EXPECT_FALSE(got.PairingOrigin);
  // A key minted for an existing account has an empty origin, while an unknown key ID gives
  // nullopt.
  EXPECT_EQ(c_->APIKeyOrigin(got.Key.KeyID), "");
  EXPECT_EQ(c_->APIKeyOrigin("0000000000000000"), std::nullopt);
}

TEST_P(PairingsTest, ASeatCodeOfADemotedCreatorIsRefused) {
  const std::string admin = NewMember("admin", kRoleAdmin);
  const std::string code = c_->CreateSeatPairingBy(tenant_, admin, "", kRoleMember, 0, kNow);
  EXPECT_EQ(Text("SELECT created_by FROM pairing_creators WHERE token_sha256 = ?", {credential::hashToken(code)}), admin);
  // A raw demotion: the role change itself would expire the code.
  c_->DB().Exec("UPDATE memberships SET role = 'member' WHERE account_id = ?", {admin});
  // Redemption rechecks the recorded creator and refuses before any account is made.
  EXPECT_THROW_IS(c_->RedeemPairing(code, {"x@example.com", "long-password"}, kNow), ErrCreatorCannotGrant);
  EXPECT_FALSE(c_->AccountByEmail("x@example.com"));
}

// A key cap reached at redemption leaves everything as it was: the code is
// still live, no account was made, and it redeems once the cap allows.
TEST_P(PairingsTest, AKeyThatCannotBeMintedLeavesTheCodeLive) {
  // 100 keys fill the per-member cap that the quota message names.
  for (int i = 0; i < 100; ++i) c_->MintAPIKey(owner_, tenant_, kNow);
  const std::string code = c_->CreatePairing(tenant_, owner_, kNow);
  try {
    c_->RedeemPairingWithKey(code, {}, std::nullopt, kNow);
    ADD_FAILURE() << "redeemed over the key cap";
  } catch (const QuotaError& e) {
    EXPECT_EQ(e.Limit(), "max_api_keys");
    EXPECT_EQ(e.Message(), "a tenant may hold at most 100 active API keys per member and 100 exist");
  }
  // The failed redemption left the code unconsumed.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pairings WHERE consumed_at IS NULL"), 1);

  // Made before the accounts are counted; creating a code adds no account.
  const std::string seat = Seat();
  const std::string seat_key = "fresh@example.com";
  // The seat's account exists only once its key does.
  const std::int64_t accounts = Accounts();
  // Revoking one of the owner's keys frees one slot.
  c_->DB().Exec("UPDATE api_keys SET revoked_at = 5 WHERE id IN (SELECT id FROM api_keys LIMIT 1)");
  EXPECT_NO_THROW(c_->RedeemPairingWithKey(code, {}, std::nullopt, kNow));
  // Back at 100 keys: 99 unrevoked plus the new one.
  EXPECT_EQ(Keys(owner_), 100);
  // This key goes to a new account with no keys yet, so the owner's full cap does not block it.
  EXPECT_NO_THROW(c_->RedeemPairingWithKey(seat, {seat_key, "long-password"}, std::nullopt, kNow));
  EXPECT_EQ(Accounts(), accounts + 1);
}

TEST_P(PairingsTest, AReceiptRedeemsOnceWithinTenMinutes) {
  const std::string code = c_->CreatePairing(tenant_, owner_, kNow);
  const std::string late = c_->CreatePairing(tenant_, owner_, kNow);
  const std::string receipt = c_->RedeemPairing(code, {}, kNow).second;
  const std::string late_receipt = c_->RedeemPairing(late, {}, kNow).second;
  EXPECT_THROW_IS(c_->RedeemReceipt(std::string(48, 'b'), kNow), ErrNotFound);
  EXPECT_THROW_IS(c_->RedeemReceipt(code, kNow), ErrNotFound);  // a code is no receipt
  // A receipt is expired at exactly kNow + 600.
  EXPECT_THROW_IS(c_->RedeemReceipt(late_receipt, kNow + kPairingReceiptLife), ErrPairingExpired);
  // One second before its expiry the receipt is accepted.
  Pairing p = c_->RedeemReceipt(receipt, kNow + kPairingReceiptLife - 1);
  // ExpiresAt here is the receipt's expiry, not the code's.
  EXPECT_EQ(p, (Pairing{tenant_, owner_, "", Role(""), kNow + kPairingReceiptLife}));
  // A spent receipt is refused even at an earlier time.
  EXPECT_THROW_IS(c_->RedeemReceipt(receipt, kNow + 1), ErrPairingConsumed);
}

// Four threads race on one code; the guarded update lets exactly one consume it, and only the
// winner's key exists.
TEST_P(PairingsTest, ConcurrentRedemptionsOfOneCodeLetOneThrough) {
  const std::string code = c_->CreatePairing(tenant_, owner_, kNow);
  std::atomic<int> won{0}, spent{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      try {
        c_->RedeemPairingWithKey(code, {}, std::nullopt, kNow);
        ++won;
      } catch (const base::Error& e) {
        if (e.Is(ErrPairingConsumed)) ++spent;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(spent.load(), 3);
  EXPECT_EQ(Keys(owner_), 1);
}

TEST_P(PairingsTest, TheHostedCounterpartNeedsBothColumns) {
  EXPECT_EQ(c_->HostedCounterpart(tenant_), std::nullopt);
  // Setting only one of the two columns still counts as no counterpart.
  c_->DB().Exec("UPDATE tenants SET hosted_tenant_id = 'abc' WHERE id = ?", {tenant_});
  EXPECT_EQ(c_->HostedCounterpart(tenant_), std::nullopt);
  c_->SetHostedCounterpart(tenant_, "abc", "https://box.example");
  EXPECT_EQ(c_->HostedCounterpart(tenant_), (HostedCounterpart{"abc", "https://box.example"}));
  // Updating an unknown tenant is not an error.
  EXPECT_NO_THROW(c_->SetHostedCounterpart("ffffffffffffffff", "x", "y"));
}

TEST_P(PairingsTest, ThePruneKeepsTheLedgerRowAtTheCutoff) {
  for (std::int64_t seen : {99, 100, 101}) {
    c_->DB().Exec("INSERT INTO relay_seen (tenant_id, alert_id, event, at, seen_at) VALUES (?, ?, 'alert.opened', 1, ?)",
                  {tenant_, "a" + std::to_string(seen), seen});
  }
  // Only the row at 99 is strictly before the cutoff of 100.
  EXPECT_EQ(c_->PruneRelaySeen(100), 1);
  EXPECT_EQ(Count("SELECT MIN(seen_at) FROM relay_seen"), 100);
}

// Instantiates every TEST_P of this fixture once per engine.
VN_INSTANTIATE_ENGINES(PairingsTest);

}  // namespace pairings_test
}  // namespace vn::control
