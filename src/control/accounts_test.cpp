/*
 * Tests for account creation, sign-in, display names, own-password checks and e-mail and password
 * changes, run through the IdentityTest fixture (c_ is the Control under test, Count reads one
 * integer, NewAccount and NewTenant make rows). Each test states one rule: addresses are
 * normalised before every match, every sign-in costs exactly one bcrypt comparison, refusals leave
 * no rows behind, and a change and its clean-up commit together or not at all. Storage failures
 * must be thrown with a context prefix and never be answered as "unknown".
 */
#include <gtest/gtest.h>

#include "testing/errors.h"
#include "testing/refuse_update.h"
#include "control/bcrypt.h"
#include "control/identity_test_fixture.h"

namespace vn::control {
namespace {

using vn::testing::ErrorText;

class AccountsTest : public IdentityTest {};

TEST(AccountErrors, Texts) {
  EXPECT_STREQ(ErrEmailTaken.what(), "control: email already registered");
  EXPECT_STREQ(ErrEmptyEmail.what(), "control: email must not be empty");
  EXPECT_STREQ(ErrInvalidCredentials.what(), "control: invalid credentials");
}

TEST_P(AccountsTest, CreateNormalisesAndAuthenticatesInAnyCase) {
  Account a = c_->CreateAccount("  Alice@Example.COM ", "s3cret-pass", 1000);
  // The id is randomHex(12): 12 bytes, so 24 hex characters.
  EXPECT_EQ(a.ID.size(), 24u);
  EXPECT_EQ(a.Email, "alice@example.com");
  EXPECT_EQ(a.CreatedAt, 1000);
  EXPECT_EQ(c_->Account(a.ID), a);
  EXPECT_EQ(c_->AccountByEmail(" ALICE@example.com"), a);
  EXPECT_EQ(c_->Authenticate("aLiCe@EXAMPLE.com", "s3cret-pass"), a);
  EXPECT_FALSE(c_->Authenticate("alice@example.com", "s3cret-Pass"));
  // A freshly created account has no verified address, so its verification stamp reads 0.
  EXPECT_EQ(Count("SELECT email_verified_at FROM accounts WHERE id = ?", {a.ID}), 0);
  // The stored hash carries the bcrypt "$2b$" variant at cost 10.
  EXPECT_EQ(c_->DB().QueryRow("SELECT password_hash FROM accounts WHERE id = ?", {a.ID}).Text(0).substr(0, 7),
            "$2b$10$");
  EXPECT_FALSE(c_->Account("000000000000000000000000"));
}

TEST_P(AccountsTest, SetDisplayNameStoresAndClears) {
  Account a = c_->CreateAccount("dn@example.com", "s3cret-pass", 1);
  Account b = c_->CreateAccount("other@example.com", "s3cret-pass", 1);
  c_->SetDisplayName(a.ID, "Ann Lee");
  EXPECT_EQ(c_->Account(a.ID)->DisplayName, "Ann Lee");
  EXPECT_EQ(c_->Account(b.ID)->DisplayName, "") << "only the named account changes";
  c_->SetDisplayName(a.ID, "");
  EXPECT_EQ(c_->Account(a.ID)->DisplayName, "");
  c_->SetDisplayName("000000000000000000000000", "Nobody");  // no such account: nothing written, no error
}

TEST_P(AccountsTest, AddressesMatchWhateverTheScriptsCase) {
  // Normalisation trims non-ASCII spaces (U+00A0 here, U+3000 below) and lower-cases letters
  // outside ASCII, so É and é name the same address.
  Account a = c_->CreateAccount("  \u00C9LODIE@X.COM\u00A0", "s3cret-pass", 1);
  EXPECT_EQ(a.Email, "\u00E9lodie@x.com");
  EXPECT_EQ(c_->Authenticate("\u00E9lodie@x.com", "s3cret-pass"), a);
  EXPECT_EQ(c_->AccountByEmail("\u3000\u00C9lodie@X.com"), a);
  // A second account with the same address in another case hits the unique index, and
  // insertAccount turns that into ErrEmailTaken.
  EXPECT_THROW_IS(c_->CreateAccount("\u00E9LODIE@x.com", "s3cret-pass", 2), ErrEmailTaken);
}

TEST_P(AccountsTest, EveryAnswerPaysOneComparisonAtTheStoredCost) {
  c_->CreateAccount("known@example.com", "s3cret-pass", 1);
  struct Case {
    const char* name;
    const char* email;
    const char* password;
    bool found;
  } cases[] = {
      {"unknown address", "nobody@example.com", "whatever", false},
      {"wrong password", "known@example.com", "whatever", false},
      {"right password", "known@example.com", "s3cret-pass", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t before = BcryptRunsForTest();
    EXPECT_EQ(c_->Authenticate(c.email, c.password).has_value(), c.found);
    // The counter rises by exactly one in all three cases: an unknown address is compared against
    // kDummyPasswordHash, so it does the same work as a known one.
    EXPECT_EQ(BcryptRunsForTest() - before, 1);
  }
  // An unknown address is compared against a hash of the same cost as a
  // stored one, so that comparison is the same work.
  std::string stored =
      c_->DB().QueryRow("SELECT password_hash FROM accounts WHERE email = ?", {"known@example.com"}).Text(0);
  EXPECT_EQ(stored.substr(0, 7), "$2b$10$");
  // Characters 3 to 6 ("$10$") hold the cost, so the dummy hash and a stored hash cost the same to
  // compare.
  EXPECT_EQ(kDummyPasswordHash.substr(3, 4), stored.substr(3, 4)) << "cost field";
  EXPECT_EQ(kDummyPasswordHash.size(), stored.size());
}

TEST_P(AccountsTest, OldBcryptVariantSignsIn) {
  std::string id = NewAccount("old");
  // A hash with the older "$2a$" prefix must still verify, both through Authenticate and
  // VerifyOwnPassword.
  c_->DB().Exec("UPDATE accounts SET password_hash = ? WHERE id = ?",
                {"$2a$10$xxaPd6F70Thyae31RzAX8u2KE6t6Kobn8y.dn74b94dIBC1p0UVRS", id});
  EXPECT_TRUE(c_->Authenticate("old@example.com", "correct horse battery staple"));
  c_->VerifyOwnPassword(id, "correct horse battery staple");
}

TEST_P(AccountsTest, Refusals) {
  c_->CreateAccount("taken@example.com", "password1", 1);
  struct Case {
    const char* name;
    std::string email;
    std::string password;
    const base::Error* want;
  } cases[] = {
      {"blank address", " \t ", "password1", &ErrEmptyEmail},
      {"empty address", "", "password1", &ErrEmptyEmail},
      {"same address, other case", "TAKEN@example.com ", "password1", &ErrEmailTaken},
      {"73-byte password", "long@example.com", std::string(73, 'p'), &ErrPasswordTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW_IS(c_->CreateAccount(c.email, c.password, 2), *c.want);
  }
  // Only the first account exists: no refused call left a row behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM accounts"), 1);
  // Error texts never carry the password.
  std::string text = ErrorText([&] { c_->CreateAccount("x@example.com", std::string(73, 'z'), 2); });
  // The refused password appears nowhere in the error text.
  EXPECT_EQ(text.find("zzz"), std::string::npos);
}

TEST_P(AccountsTest, VerifyOwnPassword) {
  Account a = c_->CreateAccount("v@example.com", "password1", 1);
  c_->VerifyOwnPassword(a.ID, "password1");
  EXPECT_THROW_IS(c_->VerifyOwnPassword(a.ID, "password2"), ErrInvalidCredentials);
  EXPECT_THROW_IS(c_->VerifyOwnPassword("000000000000000000000000", "password1"), ErrInvalidCredentials);
}

TEST_P(AccountsTest, ChangeEmail) {
  Account a = c_->CreateAccount("old@example.com", "password1", 1);
  c_->CreateAccount("other@example.com", "password1", 1);
  c_->DB().Exec("UPDATE accounts SET email_verified_at = 5 WHERE id = ?", {a.ID});
  c_->DB().Exec("INSERT INTO password_resets (token_sha256, account_id, created_at, expires_at) VALUES ('r1', ?, 1, 9)",
                {a.ID});

  EXPECT_THROW_IS(c_->ChangeEmail(a.ID, "wrong", "new@example.com"), ErrInvalidCredentials);
  EXPECT_THROW_IS(c_->ChangeEmail(a.ID, "password1", "  "), ErrEmptyEmail);
  EXPECT_THROW_IS(c_->ChangeEmail(a.ID, "password1", "Other@example.com"), ErrEmailTaken);
  EXPECT_EQ(c_->Account(a.ID)->Email, "old@example.com");
  // None of the three refusals reached dropPasswordResets, so the reset row is still there.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM password_resets"), 1);

  // The own address is a change too: it leaves the address unverified.
  c_->ChangeEmail(a.ID, "password1", "OLD@example.com");
  EXPECT_EQ(Count("SELECT email_verified_at FROM accounts WHERE id = ?", {a.ID}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM password_resets"), 0);

  c_->ChangeEmail(a.ID, "password1", " New@Example.com");
  EXPECT_EQ(c_->Account(a.ID)->Email, "new@example.com");
  EXPECT_TRUE(c_->Authenticate("new@example.com", "password1"));
}

TEST_P(AccountsTest, ChangeEmailAndTokenDropAreOneUnit) {
  Account a = c_->CreateAccount("old@example.com", "password1", 1);
  // The token drop cannot run: the change must not stand without it.
  c_->DB().Exec("DROP TABLE password_resets");
  EXPECT_NE(ErrorText([&] { c_->ChangeEmail(a.ID, "password1", "new@example.com"); }), "<no error>");
  EXPECT_EQ(c_->Account(a.ID)->Email, "old@example.com");
  EXPECT_FALSE(c_->AccountByEmail("new@example.com"));
}

TEST_P(AccountsTest, ChangePasswordKeepsOnlyWhatItShould) {
  Account a = c_->CreateAccount("p@example.com", "password1", 1);
  std::string tenant = NewTenant(a.ID);
  std::string keep = c_->CreateSession(a.ID, 10);
  std::string other = c_->CreateSession(a.ID, 10);
  std::string web = c_->CreateWebSession(a.ID, true, 10);
  MintedAPIKey api = c_->MintAPIKey(a.ID, tenant, 10);
  MintedAPIKey paired = c_->MintPairingAPIKey(a.ID, tenant, true, 10);
  c_->DB().Exec("INSERT INTO password_resets (token_sha256, account_id, created_at, expires_at) VALUES ('r1', ?, 1, 99)",
                {a.ID});
  c_->DB().Exec(
      "INSERT INTO oauth_grants (id, account_id, tenant_id, client_id, scopes, resource, created_at, last_used_at) "
      "VALUES ('g1', ?, ?, 'c', 's', 'r', 10, 10)",
      {a.ID, tenant});

  // Neither refusal below may touch the sessions: the `other` session is checked as still live
  // afterwards.
  EXPECT_THROW_IS(c_->ChangePassword(a.ID, "wrong", "password2", keep, 20), ErrInvalidCredentials);
  EXPECT_THROW_IS(c_->ChangePassword(a.ID, "password1", std::string(73, 'q'), keep, 20), ErrPasswordTooLong);
  EXPECT_TRUE(c_->SessionAccount(other, 20));

  c_->ChangePassword(a.ID, "password1", "password2", keep, 20);
  EXPECT_TRUE(c_->SessionAccount(keep, 20));
  // Every session except the token passed in as the current one is deleted, and the web session is
  // gone too.
  EXPECT_FALSE(c_->SessionAccount(other, 20));
  EXPECT_FALSE(c_->WebSession(web, 20));
  EXPECT_FALSE(c_->APIKeyIdentity(api.Token));
  // The plain key is revoked, while the key with origin 'pairing' survives the change.
  EXPECT_TRUE(c_->APIKeyIdentity(paired.Token));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM password_resets"), 0);
  // The OAuth grant's revocation stamp is `now` (20) from the call.
  EXPECT_EQ(Count("SELECT revoked_at FROM oauth_grants WHERE id = 'g1'"), 20);
  EXPECT_FALSE(c_->Authenticate("p@example.com", "password1"));
  EXPECT_TRUE(c_->Authenticate("p@example.com", "password2"));
}

TEST_P(AccountsTest, StorageFailureIsThrownNotAnsweredAsUnknown) {
  c_->CreateAccount("known@example.com", "s3cret-pass", 1);
  // HideTable makes reads of the table fail, so each call must throw with its wrapped prefix
  // instead of returning nullopt.
  vn::testing::HideTable(c_->DB(), "accounts");
  std::string text = ErrorText([&] { c_->Authenticate("known@example.com", "s3cret-pass"); });
  EXPECT_EQ(text.rfind("authenticate: ", 0), 0u) << text;
  text = ErrorText([&] { c_->AccountByEmail("known@example.com"); });
  EXPECT_EQ(text.rfind("look up account by email: ", 0), 0u) << text;
}

VN_INSTANTIATE_ENGINES(AccountsTest);

}  // namespace
}  // namespace vn::control
