/*
 * Tests the control plane's sessions and server secrets against each database engine through
 * VN_INSTANTIATE_ENGINES. The fixture's SetUp makes one account that every test signs in. Bearer
 * and web sessions are tried at exact edges of their absolute and idle lives, and both kinds share
 * one sessions table told apart by kind. Further tests cover the token shape check that comes
 * before any look-up, the spacing of activity writes, and rotation. They also cover pruning, which
 * also reaches OAuth rows and status-pass nonces, server secrets that are minted once and never
 * replaced, and storage failures that must surface as wrapped errors, never as a missing session.
 */
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "credential/tokens.h"
#include "testing/errors.h"
#include "testing/refuse_update.h"
#include "control/identity_test_fixture.h"

namespace vn::control {
namespace sessions_test {

using vn::testing::ErrorText;

constexpr std::int64_t kDay = 86400;
// Fixed base time: every instant below is an offset from it, so expiry edges land on exact
// seconds.
constexpr std::int64_t kT = 1'700'000'000;

class SessionsTest : public IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    // A skipped run stops here, before it touches storage.
    if (IsSkipped()) return;
    account_ = NewAccount("s");
  }
  std::string account_;
};

TEST_P(SessionsTest, BearerLivesUpToItsExpiryAndOnlyAsBearer) {
  std::string token = c_->CreateSession(account_, kT);
  // 4 characters of "vns_" prefix plus 48 lower-case hex characters.
  EXPECT_EQ(token.size(), 52u);
  EXPECT_EQ(token.rfind("vns_", 0), 0u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE token_sha256 = ?", {credential::hashToken(token)}), 1);
  // Only the token's hash is a key; the raw token must match no row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE token_sha256 = ?", {token}), 0) << "token stored in clear";
  // Created at kT with a 30-day life: kT + 30d - 1 still resolves, and kT + 30d (now >=
  // expires_at) does not.
  ASSERT_TRUE(c_->SessionAccount(token, kT + 30 * kDay - 1));
  EXPECT_EQ(c_->SessionAccount(token, kT)->ID, account_);
  EXPECT_FALSE(c_->SessionAccount(token, kT + 30 * kDay));
  // The kind filter keeps a bearer token from resolving as a web session, and the reverse is
  // checked just below.
  EXPECT_FALSE(c_->WebSession(token, kT));

  std::string web = c_->CreateWebSession(account_, false, kT);
  EXPECT_FALSE(c_->SessionAccount(web, kT));
  EXPECT_TRUE(c_->WebSession(web, kT));

  c_->DeleteSession(token);
  EXPECT_FALSE(c_->SessionAccount(token, kT));
  // Deleting an absent session, by token or by hash, is not an error.
  c_->DeleteSession(token);
  c_->DeleteSessionHash(credential::hashToken(token));
}

// Each malformed token is stored under its own digest, so a look-up would
// find it: not finding it shows the shape check comes first.
TEST_P(SessionsTest, WrongKindOrLengthIsRefusedBeforeAnyLookUp) {
  // Each case differs from a valid "vns_" plus 48 lower-case hex characters in just one way.
  const std::string hex48(48, 'a');
  struct Case {
    const char* name;
    std::string token;
  } cases[] = {
      {"empty", ""},
      {"prefix only", "vns_"},
      {"upper-case prefix", "VNS_" + hex48},
      {"API key prefix", "vnk_" + hex48},
      {"one short", "vns_" + hex48.substr(1)},
      {"one long", "vns_" + hex48 + "a"},
      {"upper-case hex", "vns_" + std::string(48, 'A')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* kind : {"bearer", "web"}) {
      // One row per kind goes in under a placeholder digest; the updates below move just the kind
      // under test onto the token's real hash.
      c_->DB().Exec(
          "INSERT INTO sessions (token_sha256, account_id, created_at, expires_at, kind, last_seen_at) "
          "VALUES (?, ?, ?, ?, ?, ?)",
          {base::Sha256Hex(c.token + kind), account_, kT, kT + kDay, kind, kT});
    }
    c_->DB().Exec("UPDATE sessions SET token_sha256 = ? WHERE token_sha256 = ?",
                  {credential::hashToken(c.token), base::Sha256Hex(c.token + "bearer")});
    // A row with this digest and the bearer kind exists, so only the shape check can refuse it.
    EXPECT_FALSE(c_->SessionAccount(c.token, kT));
    c_->DB().Exec("DELETE FROM sessions WHERE token_sha256 = ?", {credential::hashToken(c.token)});
    c_->DB().Exec("UPDATE sessions SET token_sha256 = ? WHERE token_sha256 = ?",
                  {credential::hashToken(c.token), base::Sha256Hex(c.token + "web")});
    EXPECT_FALSE(c_->WebSession(c.token, kT));
    c_->DB().Exec("DELETE FROM sessions WHERE token_sha256 = ?", {credential::hashToken(c.token)});
  }
  // The same route with a well-formed token does find the row.
  std::string good = "vns_" + hex48;
  c_->DB().Exec("INSERT INTO sessions (token_sha256, account_id, created_at, expires_at) VALUES (?, ?, ?, ?)",
                {credential::hashToken(good), account_, kT, kT + kDay});
  EXPECT_TRUE(c_->SessionAccount(good, kT));
  // Well-formed but unknown, or differing in the last character.
  EXPECT_FALSE(c_->SessionAccount("vns_" + std::string(48, 'b'), kT));
  // Changing the last character changes the digest, so the look-up misses.
  EXPECT_FALSE(c_->SessionAccount("vns_" + hex48.substr(1) + "b", kT));
}

TEST_P(SessionsTest, WebSessionIdleLimitAndPrune) {
  std::string token = c_->CreateWebSession(account_, true, kT);
  // Seven days less an hour after the last activity: still inside the idle life.
  std::optional<WebSession> ws = c_->WebSession(token, kT + 7 * kDay - 3600);
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->Account.ID, account_);
  EXPECT_EQ(ws->TokenHash, credential::hashToken(token));
  EXPECT_TRUE(ws->Persistent);
  EXPECT_EQ(ws->LastSeen, kT);
  EXPECT_EQ(ws->ExpiresAt, kT + 30 * kDay);
  EXPECT_TRUE(c_->WebSession(token, kT + 7 * kDay - 1));
  // LastSeen + 7d equals now, and the check is now >= LastSeen + kWebIdleLife, so the session has
  // ended.
  EXPECT_FALSE(c_->WebSession(token, kT + 7 * kDay));

  std::string bearer = c_->CreateSession(account_, kT);
  // At kT + 7d the web row hits the idle rule (last_seen_at <= now - 7d) while the bearer row
  // lives until kT + 30d: one row goes.
  EXPECT_EQ(c_->PruneExpiredSessions(kT + 7 * kDay), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_TRUE(c_->SessionAccount(bearer, kT + 7 * kDay));
  // The bearer row's expires_at equals now, and pruning deletes at expires_at <= now.
  EXPECT_EQ(c_->PruneExpiredSessions(kT + 30 * kDay), 1);
}

TEST_P(SessionsTest, TouchIsSpacedBySixtySeconds) {
  std::string token = c_->CreateWebSession(account_, false, kT);
  std::string digest = credential::hashToken(token);
  struct Step {
    std::int64_t at;
    bool changed;
    std::int64_t last_seen;
  } steps[] = {{kT + 59, false, kT}, {kT + 60, true, kT + 60}, {kT + 90, false, kT + 60}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at - kT);
    EXPECT_EQ(c_->TouchWebSession(digest, s.at), s.changed);
    EXPECT_EQ(c_->WebSession(token, s.at)->LastSeen, s.last_seen);
  }
  // A bearer session is never touched.
  std::string bearer = c_->CreateSession(account_, kT);
  // The update's kind = 'web' condition matches no bearer row, so no row changes.
  EXPECT_FALSE(c_->TouchWebSession(credential::hashToken(bearer), kT + 600));
}

TEST_P(SessionsTest, RotateLeavesOneLiveSession) {
  std::string old = c_->CreateWebSession(account_, true, kT);
  // The new session is created first, then the old hash is deleted.
  std::string fresh = c_->RotateWebSession(credential::hashToken(old), account_, true, kT + 5);
  EXPECT_NE(fresh, old);
  EXPECT_FALSE(c_->WebSession(old, kT + 5));
  ASSERT_TRUE(c_->WebSession(fresh, kT + 5));
  EXPECT_TRUE(c_->WebSession(fresh, kT + 5)->Persistent);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions"), 1);
}

TEST_P(SessionsTest, SessionOfDeletedAccountIsNotFound) {
  std::string token = c_->CreateSession(account_, kT);
  c_->DB().Exec("DELETE FROM sessions");
  EXPECT_FALSE(c_->SessionAccount(token, kT));
}

TEST_P(SessionsTest, PruneAlsoClearsOAuthAndPassNonces) {
  std::string tenant = NewTenant(account_);
  c_->DB().Exec("INSERT INTO status_pass_nonces (nonce, expires_at) VALUES ('old', ?), ('new', ?)",
                {kT - 61, kT - 59});
  // 'dead' is revoked at kT, while 'live' has no revocation.
  c_->DB().Exec(
      "INSERT INTO oauth_grants (id, account_id, tenant_id, client_id, scopes, resource, created_at, last_used_at, "
      "revoked_at) VALUES ('dead', ?, ?, 'c', 's', 'r', ?, ?, ?), ('live', ?, ?, 'c', 's', 'r', ?, ?, NULL)",
      {account_, tenant, kT, kT, kT, account_, tenant, kT, kT});
  // Both tokens are unexpired at kT, so only t1's tie to the revoked grant lets it be pruned.
  c_->DB().Exec(
      "INSERT INTO oauth_tokens (id, token_sha256, grant_id, account_id, tenant_id, kind, created_at, expires_at) "
      "VALUES ('t1', 'd1', 'dead', ?, ?, 'access', ?, ?), ('t2', 'd2', 'live', ?, ?, 'access', ?, ?)",
      {account_, tenant, kT, kT + 3600, account_, tenant, kT, kT + 3600});
  // One nonce, the dead grant's token, then the dead grant.
  EXPECT_EQ(c_->PruneExpiredSessions(kT), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_grants"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM status_pass_nonces"), 1);
}

TEST_P(SessionsTest, ServerSecretIsMadeOnceAndNeverReplaced) {
  EXPECT_EQ(Count("SELECT COUNT(*) FROM server_secrets"), 0);
  std::string key = c_->XSRFKey(kT);
  // The stored value is hex; the key returned is its 32 decoded bytes.
  EXPECT_EQ(key.size(), 32u);
  // Count reads created_at here, showing the row took the first caller's now.
  EXPECT_EQ(Count("SELECT created_at FROM server_secrets WHERE name = 'web_xsrf_hmac'"), kT);
  // A later call reads the stored row back instead of minting a new key.
  EXPECT_EQ(c_->XSRFKey(kT + 9), key);
  EXPECT_NE(c_->serverSecret("status_pass", kT), key);
  // readSecret never mints, so an absent name surfaces as ErrNoRows.
  EXPECT_THROW_IS(c_->readSecret("oauth_refresh_rotation_hmac"), dialect::ErrNoRows);

  // 62 hex characters decode to 31 bytes, below the 32 required, so the value is malformed.
  c_->DB().Exec("UPDATE server_secrets SET secret = ? WHERE name = 'web_xsrf_hmac'", {std::string(62, 'a')});
  EXPECT_EQ(ErrorText([&] { c_->XSRFKey(kT); }), "server secret \"web_xsrf_hmac\" is malformed");
  try {
    c_->XSRFKey(kT);
  } catch (const base::Error& e) {
    ASSERT_NE(e.As<MalformedSecretError>(), nullptr);
    EXPECT_EQ(e.As<MalformedSecretError>()->Name(), "web_xsrf_hmac");
  }
  // The malformed value is still in place: nothing replaced it.
  EXPECT_EQ(c_->DB().QueryRow("SELECT secret FROM server_secrets WHERE name = 'web_xsrf_hmac'").Text(0),
            std::string(62, 'a'));
}

TEST_P(SessionsTest, FailuresAreWrapped) {
  // Reads now fail with an error other than ErrNoRows, which mintSecret rethrows instead of
  // minting.
  c_->DB().Exec("DROP TABLE server_secrets");
  EXPECT_NE(ErrorText([&] { c_->XSRFKey(kT); }), "<no error>");
  // The insert for an account that does not exist fails, and its error must carry the wrap prefix.
  std::string text = ErrorText([&] { c_->CreateWebSession("missing-account", false, kT); });
  EXPECT_EQ(text.rfind("create web session: ", 0), 0u) << text;
}

TEST_P(SessionsTest, StorageFailureIsThrownNotAnsweredAsEnded) {
  std::string token = c_->CreateSession(account_, kT);
  // The session row still exists, but the join with accounts now fails, and that failure must
  // throw, not read as a signed-out user.
  vn::testing::HideTable(c_->DB(), "accounts");
  std::string text = ErrorText([&] { c_->SessionAccount(token, kT); });
  EXPECT_EQ(text.rfind("resolve session: ", 0), 0u) << text;
}

TEST_P(SessionsTest, WebSessionStorageFailureIsThrownNotAnsweredAsEnded) {
  std::string token = c_->CreateWebSession(account_, true, kT);
  vn::testing::HideTable(c_->DB(), "accounts");
  std::string text = ErrorText([&] { c_->WebSession(token, kT); });
  EXPECT_EQ(text.rfind("resolve web session: ", 0), 0u) << text;
}

TEST_P(SessionsTest, TouchIsDueOnlyPastTheSpacing) {
  std::string token = c_->CreateWebSession(account_, false, kT);
  WebSession ws = *c_->WebSession(token, kT);
  // Due when LastSeen <= now - 60: +59 is one second early, and +60 is exactly due.
  EXPECT_FALSE(Control::WebTouchDue(ws, kT + 59));
  EXPECT_TRUE(Control::WebTouchDue(ws, kT + 60));
  // Whenever it is due, the touch writes; whenever it is not, it would not.
  EXPECT_TRUE(c_->TouchWebSession(ws.TokenHash, kT + 60));
  // After the write LastSeen is kT + 60. At +119, kT + 60 > kT + 59, so neither the due check nor
  // the conditional update fires.
  ws = *c_->WebSession(token, kT + 61);
  EXPECT_FALSE(Control::WebTouchDue(ws, kT + 119));
  EXPECT_FALSE(c_->TouchWebSession(ws.TokenHash, kT + 119));
}

VN_INSTANTIATE_ENGINES(SessionsTest);

}  // namespace sessions_test
}  // namespace vn::control
