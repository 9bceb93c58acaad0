/*
 * Tests password recovery through Control on each engine. It checks how many live reset tokens a
 * request leaves, that an unknown address writes nothing, the one-hour life, and the refusal of
 * malformed or foreign tokens. It also checks everything a reset ends or flags, and that two
 * connections using one token at once let only one through. Request sends a padded, mixed-case
 * address, so each request also goes through address normalisation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "credential/tokens.h"
#include "testing/errors.h"
#include "control/bcrypt.h"
#include "control/teams_test_fixture.h"
#include "control/tokens_internal.h"

namespace vn::control {
namespace recovery_test {

using vn::testing::ErrorText;

// Base time of every test; a token requested at kNow expires at kNow + 3600.
constexpr std::int64_t kNow = 100000;

class RecoveryTest : public TeamsTest {
 protected:
  std::string Request(std::int64_t at) { return c_->RequestPasswordReset(" Owner@Example.com", at).Token; }
  std::int64_t Resets() { return Count("SELECT COUNT(*) FROM password_resets WHERE account_id = ?", {owner_}); }
  // True when exactly one row carries the token's digest; the plain token is never stored.
  bool Stored(const std::string& token) {
    return Count("SELECT COUNT(*) FROM password_resets WHERE token_sha256 = ?", {credential::hashToken(token)}) == 1;
  }
};

// Each request prunes before it inserts, keeping the two newest older live tokens plus the new
// one. The fourth request therefore leaves 3 and drops the oldest, `first`.
TEST_P(RecoveryTest, AFourthRequestLeavesThreeLiveTokens) {
  PasswordResetRequest first = c_->RequestPasswordReset("owner@example.com", kNow);
  EXPECT_TRUE(prefixedTokenShaped(first.Token, "vnr_"));
  ASSERT_TRUE(first.Account);
  EXPECT_EQ(first.Account->ID, owner_);
  std::string t2 = Request(kNow + 1), t3 = Request(kNow + 2), t4 = Request(kNow + 3);
  EXPECT_EQ(Resets(), 3);
  EXPECT_FALSE(Stored(first.Token));
  EXPECT_TRUE(Stored(t2) && Stored(t3) && Stored(t4));
  // The dropped token's digest no longer matches any row, so it is refused like any unknown token.
  EXPECT_THROW_IS(c_->ResetPassword(first.Token, "new password", kNow + 4), ErrInvalidResetToken);

  // A used token goes at the next request; so does an expired one.
  c_->DB().Exec("UPDATE password_resets SET consumed_at = 1 WHERE token_sha256 = ?", {credential::hashToken(t4)});
  c_->DB().Exec("UPDATE password_resets SET expires_at = 1 WHERE token_sha256 = ?", {credential::hashToken(t2)});
  // Before t5, t4 is used and t2 expired, so the prune removes both and leaves t3. With t5 that
  // makes 2.
  std::string t5 = Request(kNow + 5);
  EXPECT_EQ(Resets(), 2);
  EXPECT_TRUE(Stored(t3) && Stored(t5));
}

// The same transaction runs for an unknown address, but its insert selects from accounts with an
// empty ID and matches nothing.
TEST_P(RecoveryTest, UnknownAddressGetsNothingAndWritesNothing) {
  PasswordResetRequest r = c_->RequestPasswordReset("nobody@example.com", kNow);
  EXPECT_EQ(r.Token, "");
  EXPECT_FALSE(r.Account);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM password_resets"), 0);
}

// Both tokens are issued at kNow. At kNow + 3600 the check `now >= expires_at` refuses, while at
// kNow + 3540 the token still works.
TEST_P(RecoveryTest, ATokenLivesOneHour) {
  std::string late = Request(kNow);
  std::string early = Request(kNow);
  EXPECT_THROW_IS(c_->ResetPassword(late, "new password", kNow + 3600), ErrInvalidResetToken);
  EXPECT_NO_THROW(c_->ResetPassword(early, "new password", kNow + 59 * 60));
  EXPECT_TRUE(c_->Authenticate("owner@example.com", "new password"));
}

TEST_P(RecoveryTest, BadTokensAreRefusedAndChangeNothing) {
  std::string good = Request(kNow);
  std::string signup = c_->RequestSignup("x@example.com", "pw", kNow).Token;
  // "vnr_" plus 48 hex has the right shape but no stored digest. good.substr(0, 51) drops the last
  // hex digit of the 52-character token. An uppercase prefix and a signup token are refused by
  // their shape.
  const std::string hex48(48, 'a');
  for (const std::string& token :
       {std::string(""), std::string("vnr_"), "VNR_" + good.substr(4), "vnr_" + hex48, good.substr(0, 51), signup}) {
    SCOPED_TRACE(token);
    EXPECT_THROW_IS(c_->ResetPassword(token, "new password", kNow), ErrInvalidResetToken);
  }
  // A password bcrypt cannot take is refused; the token stays usable.
  EXPECT_THROW_IS(c_->ResetPassword(good, std::string(73, 'p'), kNow), ErrPasswordTooLong);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM password_resets WHERE consumed_at IS NULL"), 1);
  c_->ResetPassword(good, "new password", kNow);
  // The successful reset consumed the token, so using it again fails.
  EXPECT_THROW_IS(c_->ResetPassword(good, "again", kNow), ErrInvalidResetToken);
}

// Gives the owner one of each thing a reset must end, then resets with one of two live tokens.
TEST_P(RecoveryTest, AResetEndsEverySessionKeyAndHandout) {
  std::string bearer = c_->CreateSession(owner_, kNow);
  std::string web = c_->CreateWebSession(owner_, true, kNow);
  MintedAPIKey key = c_->MintAPIKey(owner_, tenant_, kNow);
  MintedAPIKey pairing_key = c_->MintPairingAPIKey(owner_, tenant_, true, kNow);
  c_->DB().Exec("INSERT INTO device_tokens (token, account_id, platform, created_at, last_seen_at) "
                "VALUES ('dev', ?, 'ios', 1, 1)",
                {owner_});
  std::string invite = c_->CreateInvite(tenant_, "x@example.com", kRoleViewer, kRoleOwner, owner_, kNow);
  AddPairingCode("seat", "member", kNow + 600);
  c_->DB().Exec("INSERT INTO pairing_creators (token_sha256, tenant_id, created_by) VALUES ('seat', ?, ?)",
                {tenant_, owner_});
  c_->DB().Exec("INSERT INTO oauth_grants (id, account_id, tenant_id, client_id, scopes, resource, created_at, "
                "last_used_at) VALUES ('g1', ?, ?, 'c', 's', 'r', 1, 1)",
                {owner_, tenant_});
  // Owner of a self-hosted tenant with a live key; admin of another one.
  std::string box = NewTenant(owner_, "https://box.example");
  std::string other_owner = NewAccount("other");
  std::string other_box = NewTenant(other_owner, "https://other.example");
  c_->AddMembership(owner_, other_box, kRoleAdmin, 1);
  c_->DB().Exec("INSERT INTO relay_keys (id, tenant_id, secret, created_at) VALUES "
                "('rk_aaaaaaaaaaaaaaaa', ?, 's', 1), ('rk_bbbbbbbbbbbbbbbb', ?, 's', 1)",
                {box, other_box});
  // `spare` and `used` are both live. Only `used` is spent, and the reset deletes every other
  // token of the account.
  std::string spare = Request(kNow);
  std::string used = Request(kNow);

  c_->ResetPassword(used, "new password", kNow + 10);

  EXPECT_TRUE(c_->Authenticate("owner@example.com", "new password"));
  EXPECT_FALSE(c_->SessionAccount(bearer, kNow + 10));
  EXPECT_FALSE(c_->WebSession(web, kNow + 10));
  EXPECT_FALSE(c_->APIKeyIdentity(key.Token));
  EXPECT_FALSE(c_->APIKeyIdentity(pairing_key.Token));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_tokens"), 0);
  EXPECT_TRUE(c_->ListPendingInvites(tenant_, kNow + 10).empty());
  EXPECT_THROW_IS(c_->RedeemInvite(invite, other_owner, "x@example.com", kNow + 10), ErrInviteRevoked);
  // Count reads the single selected value, so these check that the pairing code expired and the
  // grant was revoked at the reset time, kNow + 10.
  EXPECT_EQ(Count("SELECT expires_at FROM pairings WHERE token_sha256 = 'seat'"), kNow + 10);
  EXPECT_EQ(Count("SELECT revoked_at FROM oauth_grants WHERE id = 'g1'"), kNow + 10);
  // `spare` was deleted by the reset; `used` stays as a consumed row and is refused for that
  // reason.
  EXPECT_THROW_IS(c_->ResetPassword(spare, "other", kNow + 10), ErrInvalidResetToken);
  EXPECT_THROW_IS(c_->ResetPassword(used, "other", kNow + 10), ErrInvalidResetToken);
  // The used row stays, marked; the spare one is gone.
  EXPECT_EQ(Resets(), 1);

  // Only the owned self-hosted tenant gets a flag. The ID is 48 characters: 32 from randomHex(16)
  // plus the 16 characters of "rk_aaaaaaaaaaaaaaaa" from position 4 on.
  std::vector<AuditEntry> flagged = c_->ListAudit(box, "", "account.password-reset.relay-key-live", 10);
  ASSERT_EQ(flagged.size(), 1u);
  EXPECT_EQ(flagged[0].Detail, "rk_aaaaaaaaaaaaaaaa");
  EXPECT_EQ(flagged[0].Actor, owner_);
  EXPECT_EQ(flagged[0].ID.size(), 48u);
  // Nothing is flagged for other_box, because the owner's role there is admin.
  EXPECT_TRUE(c_->ListAudit(other_box, "", "", 10).empty());
  // The reset flags live relay keys in the audit log but does not revoke them.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM relay_keys WHERE revoked_at IS NULL"), 2);  // the keys stay live
}

// A second Control opened on the same data directory races the first on one token. The conditional
// consume lets one through and refuses the other.
TEST_P(RecoveryTest, ConcurrentUsesOfOneTokenLetOneThrough) {
  std::string token = Request(kNow);
  auto other = Control::OpenWith(Dialect(), DataDir());
  std::string errors[2];
  std::thread a([&] { errors[0] = ErrorText([&] { c_->ResetPassword(token, "one", kNow); }); });
  std::thread b([&] { errors[1] = ErrorText([&] { other->ResetPassword(token, "two", kNow); }); });
  a.join();
  b.join();
  other->Close();
  // Sorting makes the check independent of which thread won; "<no error>" sorts first because '<'
  // comes before 'c'.
  std::sort(std::begin(errors), std::end(errors));
  EXPECT_EQ(errors[0], "<no error>");
  EXPECT_EQ(errors[1], "control: invalid or expired reset token");
}

VN_INSTANTIATE_ENGINES(RecoveryTest);

}  // namespace recovery_test
}  // namespace vn::control
