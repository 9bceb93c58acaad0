/*
 * Exercises the control layer's email lifecycle against each storage engine: sign-up requests and
 * their verification, email change and reverification tokens, the reset tokens a change
 * invalidates, and the pruning of expired verifications. Each test drives `c_` from the identity
 * fixture, then checks both what the API answers and what it leaves in the tables, by counting
 * rows directly. Times are passed explicitly as offsets from kNow, so token lifetimes are checked
 * to the second.
 */
#include <gtest/gtest.h>

#include "credential/tokens.h"
#include "testing/errors.h"
#include "control/identity_test_fixture.h"
#include "control/tokens_internal.h"

namespace vn::control {
namespace signup_test {

using vn::testing::ErrorText;

// A fixed clock: every call takes its time explicitly, so the day boundary can be probed exactly
// (kNow + 86399 still works, kNow + 86400 does not).
constexpr std::int64_t kNow = 1000;

// An empty subclass, so the identity fixture is instantiated per engine under this suite's own
// name.
class SignupTest : public IdentityTest {};

// A plain TEST rather than TEST_P: the sentinel texts need no database.
TEST(LifecycleErrors, Texts) {
  EXPECT_STREQ(ErrEmailUnverified.what(), "control: email address not yet verified");
  EXPECT_STREQ(ErrInvalidSignupToken.what(), "control: invalid or expired signup token");
  EXPECT_STREQ(ErrInvalidEmailChangeToken.what(), "control: invalid or expired email change token");
  EXPECT_STREQ(ErrInvalidResetToken.what(), "control: invalid or expired reset token");
}

TEST_P(SignupTest, SignupCompletesWithTheTokenAndThePassword) {
  SignupRequest req = c_->RequestSignup(" New@Example.com ", "first password", kNow);
  EXPECT_EQ(req.Email, "new@example.com");
  EXPECT_TRUE(prefixedTokenShaped(req.Token, "vnv_")) << req.Token;
  EXPECT_FALSE(req.Existing);
  // The pending row is found by the digest from credential::hashToken, not by the token text.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pending_signups WHERE token_sha256 = ?", {credential::hashToken(req.Token)}), 1);

  // Only the right password learns that the address is pending.
  EXPECT_THROW_IS(c_->AuthenticateLogin("new@example.com", "first password", kNow), ErrEmailUnverified);
  // A wrong password gets the ordinary credentials error, so a guesser cannot tell that a sign-up
  // is pending.
  EXPECT_THROW_IS(c_->AuthenticateLogin("new@example.com", "wrong", kNow), ErrInvalidCredentials);

  // A wrong password reads as a bad token and keeps the pending sign-up.
  EXPECT_THROW_IS(c_->VerifySignup(req.Token, "wrong", kNow), ErrInvalidSignupToken);
  // Still one pending row after the refused attempt.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pending_signups"), 1);
  // At the second of expiry the token is dead.
  EXPECT_THROW_IS(c_->VerifySignup(req.Token, "first password", kNow + 86400), ErrInvalidSignupToken);

  // kNow + 86399 is the last working second; CreatedAt takes the verification time, not the
  // request time.
  Account a = c_->VerifySignup(req.Token, "first password", kNow + 86399);
  EXPECT_EQ(a.Email, "new@example.com");
  EXPECT_EQ(a.CreatedAt, kNow + 86399);
  EXPECT_TRUE(c_->EmailVerifiedFor(a.ID, " NEW@example.com"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions"), 0);  // the caller opens one
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pending_signups"), 0);
  // The pending row is gone, so the same token cannot complete a second time.
  EXPECT_THROW_IS(c_->VerifySignup(req.Token, "first password", kNow + 86399), ErrInvalidSignupToken);
  EXPECT_EQ(c_->AuthenticateLogin("new@example.com", "first password", kNow), a);
}

TEST_P(SignupTest, OnlyTheNewestTokenWorksAndTakenAddressesGetNone) {
  SignupRequest first = c_->RequestSignup("a@example.com", "pw", kNow);
  // A second request for the same address replaces the first, so the first token stops working.
  SignupRequest second = c_->RequestSignup("a@example.com", "pw", kNow + 1);
  EXPECT_THROW_IS(c_->VerifySignup(first.Token, "pw", kNow + 2), ErrInvalidSignupToken);
  Account a = c_->VerifySignup(second.Token, "pw", kNow + 2);

  // A differently cased address still finds the existing account: no token is issued and Existing
  // names the account.
  SignupRequest again = c_->RequestSignup("A@example.com", "other", kNow + 3);
  EXPECT_EQ(again.Token, "");
  ASSERT_TRUE(again.Existing);
  EXPECT_EQ(again.Existing->ID, a.ID);
  // Zero rows: the completed sign-up removed its pending row, and the request for a taken address
  // added none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pending_signups"), 0);
}

TEST_P(SignupTest, MalformedAndForeignTokensAreRefused) {
  std::string account = c_->CreateAccount("a@example.com", "pw", kNow).ID;
  EmailChangeRequest change = c_->RequestEmailChange(account, "pw", "b@example.com", kNow);
  SignupRequest signup = c_->RequestSignup("c@example.com", "pw", kNow);
  // 48 hex characters give tokens with a plausible body that no request issued.
  const std::string hex48(48, 'a');
  for (const std::string& token : {std::string(""), std::string("vnv_"), "vnx_" + hex48, "VNV_" + hex48,
                                   "vnv_" + hex48, signup.Token + "0"}) {
    // Names the token in any failure inside the loop.
    SCOPED_TRACE(token);
    EXPECT_THROW_IS(c_->VerifySignup(token, "pw", kNow), ErrInvalidSignupToken);
    EXPECT_THROW_IS(c_->VerifyEmailChange(account, token, kNow), ErrInvalidEmailChangeToken);
  }
  // A token of the other kind is refused by each.
  EXPECT_THROW_IS(c_->VerifySignup(change.Token, "pw", kNow), ErrInvalidSignupToken);
  EXPECT_THROW_IS(c_->VerifyEmailChange(account, signup.Token, kNow), ErrInvalidEmailChangeToken);
  // None of the refused change verifications touched the account's address.
  EXPECT_EQ(c_->Account(account)->Email, "a@example.com");
}

TEST_P(SignupTest, EmailChangeAndReverification) {
  Account a = c_->CreateAccount("a@example.com", "pw", kNow);
  Account b = c_->CreateAccount("b@example.com", "pw", kNow);
  // CreateAccount leaves the address unverified.
  EXPECT_FALSE(c_->EmailVerifiedFor(a.ID, "a@example.com"));

  // The own unverified address gets a token that proves it.
  EmailChangeRequest own = c_->RequestEmailReverify(a.ID, "pw", "A@example.com", kNow);
  EXPECT_EQ(own.NewEmail, "a@example.com");
  EXPECT_TRUE(prefixedTokenShaped(own.Token, "vne_"));
  // The token is bound to account `a`; presenting it for `b` is refused.
  EXPECT_THROW_IS(c_->VerifyEmailChange(b.ID, own.Token, kNow), ErrInvalidEmailChangeToken);
  c_->VerifyEmailChange(a.ID, own.Token, kNow);
  EXPECT_TRUE(c_->EmailVerifiedFor(a.ID, "a@example.com"));
  // Verified already, or another account's address: no token, no error.
  EXPECT_EQ(c_->RequestEmailReverify(a.ID, "pw", "a@example.com", kNow), (EmailChangeRequest{"a@example.com", ""}));
  EXPECT_EQ(c_->RequestEmailReverify(a.ID, "pw", "b@example.com", kNow), (EmailChangeRequest{"b@example.com", ""}));
  EXPECT_THROW_IS(c_->RequestEmailChange(a.ID, "wrong", "c@example.com", kNow), ErrInvalidCredentials);
  EXPECT_THROW_IS(c_->RequestEmailChange(a.ID, "pw", "  ", kNow), ErrEmptyEmail);

  // A change completes once, within its day, and kills older reset tokens.
  PasswordResetRequest reset = c_->RequestPasswordReset("a@example.com", kNow);
  EmailChangeRequest change = c_->RequestEmailReverify(a.ID, "pw", "C@example.com", kNow);
  // A day after the request the change token has expired.
  EXPECT_THROW_IS(c_->VerifyEmailChange(a.ID, change.Token, kNow + 86400), ErrInvalidEmailChangeToken);
  Account changed = c_->VerifyEmailChange(a.ID, change.Token, kNow + 5);
  EXPECT_EQ(changed.Email, "c@example.com");
  EXPECT_TRUE(c_->EmailVerifiedFor(a.ID, "c@example.com"));
  EXPECT_THROW_IS(c_->VerifyEmailChange(a.ID, change.Token, kNow + 5), ErrInvalidEmailChangeToken);
  // The reset token requested before the change is refused once the address has changed.
  EXPECT_THROW_IS(c_->ResetPassword(reset.Token, "new password", kNow + 6), ErrInvalidResetToken);

  // An address taken after the request is refused at completion.
  EmailChangeRequest race = c_->RequestEmailChange(b.ID, "pw", "d@example.com", kNow);
  c_->CreateAccount("d@example.com", "pw", kNow);
  EXPECT_THROW_IS(c_->VerifyEmailChange(b.ID, race.Token, kNow), ErrEmailTaken);
  EXPECT_EQ(c_->Account(b.ID)->Email, "b@example.com");
}

TEST_P(SignupTest, PruneDropsExpiredVerifications) {
  std::string a = c_->CreateAccount("a@example.com", "pw", kNow).ID;
  c_->RequestSignup("x@example.com", "pw", kNow);
  c_->RequestSignup("y@example.com", "pw", kNow + 10);
  c_->RequestEmailChange(a, "pw", "z@example.com", kNow);
  // At kNow + 86400, the `x` sign-up and the `z` change, both made at kNow, have expired; `y`,
  // made at kNow + 10, has not. That gives 2 pruned rows.
  EXPECT_EQ(c_->PruneEmailVerifications(kNow + 86400), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pending_signups"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_changes"), 0);
}

// Runs every TEST_P of the suite once per configured engine.
VN_INSTANTIATE_ENGINES(SignupTest);

}  // namespace signup_test
}  // namespace vn::control
