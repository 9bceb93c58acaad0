/*
 * Exercises the OAuth token code end to end through Control, starting each test from a real
 * consent flow via the fixture's Connect. The tests cover minting and the hashed storage of
 * tokens, the access look-up and its once-a-minute grant stamp, refresh rotation with its
 * 30-second replay grace and reuse revocation, and concurrent exchanges racing on one token. They
 * also cover the grant's absolute end, member standing, tampered input and revocation. Time moves
 * only through the fake clock, so every expiry below is an exact number of seconds from Now().
 */
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <thread>

#include "control/manager.h"
#include "control/oauth_test_fixture.h"
#include "testing/errors.h"
#include "testing/log_capture.h"

namespace vn::control {
namespace oauth_tokens_test {

constexpr std::int64_t kDay = 86400;

class OAuthTokensTest : public OAuthTest {
 protected:
  // Counts every token row, access and refresh alike, so a change in it shows whether a call wrote
  // anything.
  std::int64_t Tokens() { return Count("SELECT COUNT(*) FROM oauth_tokens"); }
  bool Resolves(const std::string& access) { return c_->OAuthAccessIdentity(access, Now()).has_value(); }
  bool Revoked(const std::string& grant_id) {
    return !c_->DB().QueryRow("SELECT revoked_at FROM oauth_grants WHERE id = ?", {grant_id}).IsNull(0);
  }
};

TEST_P(OAuthTokensTest, FirstPairResolvesToTheMemberAndCarriesTheGrantScopes) {
  OAuthTokenPair p = Connect(owner_, tenant_, {"offline_access", "logs:read"});
  // The access token is the prefix, the tenant ID, an underscore, then 48 hex characters from 24
  // random bytes, so its length depends on the tenant ID.
  EXPECT_EQ(p.AccessToken.rfind("vna_" + tenant_ + "_", 0), 0u);
  EXPECT_EQ(p.AccessToken.size(), 4 + tenant_.size() + 1 + 48);
  EXPECT_EQ(p.RefreshToken.rfind("vnn_", 0), 0u);
  // A refresh token carries no tenant: 4 prefix characters plus 48 hex makes 52.
  EXPECT_EQ(p.RefreshToken.size(), 52u);
  EXPECT_EQ(p.AccessExpiresAt, Now() + 3600);
  EXPECT_EQ(p.RefreshExpiresAt, Now() + 30 * kDay);
  // The scopes come back in the grant's stored order, not the order they were asked for.
  EXPECT_EQ(p.Scopes, (std::vector<std::string>{"logs:read", "offline_access"}));
  // Only SHA-256 digests are stored, so searching the digest column for the clear tokens must find
  // nothing.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_tokens WHERE token_sha256 IN (?, ?)",
                  {p.AccessToken, p.RefreshToken}),
            0)
      << "token stored in clear";

  std::optional<OAuthIdentity> id = c_->OAuthAccessIdentity(p.AccessToken, Now());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->GrantID, p.GrantID);
  EXPECT_EQ(id->AccountID, owner_);
  EXPECT_EQ(id->TenantID, tenant_);
  EXPECT_EQ(id->Role, "owner");
  EXPECT_EQ(id->ClientID, kClient);
  EXPECT_EQ(id->Scopes, p.Scopes);
  EXPECT_EQ(id->ExpiresAt, p.AccessExpiresAt);
  Advance(3600);
  // At exactly the expiry second the look-up refuses, because it rejects now >= expires_at.
  EXPECT_FALSE(Resolves(p.AccessToken));
}

TEST_P(OAuthTokensTest, WithoutOfflineAccessNoRefreshTokenIsIssued) {
  OAuthTokenPair p = Connect(owner_, tenant_, {"alerts:read"});
  EXPECT_FALSE(p.AccessToken.empty());
  EXPECT_EQ(p.RefreshToken, "");
  EXPECT_EQ(p.RefreshExpiresAt, 0);
  EXPECT_EQ(Tokens(), 1);
}

TEST_P(OAuthTokensTest, RefreshRetriedWithinTheGraceAnswersTheSamePairAndWritesNothing) {
  OAuthTokenPair first = Connect(owner_, tenant_);
  Advance(100);
  // Advancing 100 seconds first makes the grant's last_used_at stamp from this rotation differ
  // from the one set at creation.
  OAuthTokenPair next = c_->RefreshOAuthToken(first.RefreshToken, kClient, Now());
  EXPECT_NE(next.AccessToken, first.AccessToken);
  EXPECT_NE(next.RefreshToken, first.RefreshToken);
  EXPECT_EQ(next.RefreshExpiresAt, Now() + 30 * kDay);
  EXPECT_EQ(Count("SELECT last_used_at FROM oauth_grants WHERE id = ?", {first.GrantID}), Now());
  const std::int64_t rows = Tokens();

  // 29 seconds is still inside the 30-second grace, so the spent token is answered by re-deriving
  // the same pair from its stored successor ID instead of being judged as a reuse.
  Advance(29);
  OAuthTokenPair again = c_->RefreshOAuthToken(first.RefreshToken, kClient, Now());
  EXPECT_EQ(again, next);
  EXPECT_EQ(Tokens(), rows);
  EXPECT_FALSE(Revoked(first.GrantID));
  EXPECT_TRUE(Resolves(next.AccessToken));
  // The successor is itself a working refresh token.
  OAuthTokenPair third = c_->RefreshOAuthToken(next.RefreshToken, kClient, Now());
  EXPECT_TRUE(Resolves(third.AccessToken));
}

TEST_P(OAuthTokensTest, RefreshPresentedAfterTheGraceRevokesTheGrantAndIsAudited) {
  OAuthTokenPair first = Connect(owner_, tenant_);
  OAuthTokenPair next = c_->RefreshOAuthToken(first.RefreshToken, kClient, Now());
  // Now equals rotated_at + 30, and the grace test is now >= rotated_at + 30, so this presentation
  // is treated as reuse.
  Advance(30);
  try {
    c_->RefreshOAuthToken(first.RefreshToken, kClient, Now());
    ADD_FAILURE() << "reuse accepted";
  } catch (const base::Error& e) {
    EXPECT_TRUE(e.Is(ErrOAuthRefreshReused)) << e.what();
    EXPECT_TRUE(e.Is(ErrOAuthInvalidGrant)) << e.what();
    EXPECT_EQ(std::string(e.what()), "control: invalid oauth grant: refresh token reused");
  }
  // Reuse revokes the whole grant, so the successor pair handed out earlier stops working too.
  EXPECT_TRUE(Revoked(first.GrantID));
  EXPECT_FALSE(Resolves(next.AccessToken));
  EXPECT_THROW_IS(c_->RefreshOAuthToken(next.RefreshToken, kClient, Now()), ErrOAuthInvalidGrant);
  std::vector<AuditEntry> audit = c_->ListAudit(tenant_, "", "oauth.refresh_reuse", 10);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Actor, owner_);
  EXPECT_EQ(audit[0].Detail, "grant=" + first.GrantID + " client=" + kClient);
}

TEST_P(OAuthTokensTest, ConcurrentExchangesOfOneTokenRecordOneSuccessor) {
  OAuthTokenPair first = Connect(owner_, tenant_);
  constexpr int kThreads = 6;
  std::vector<OAuthTokenPair> got(kThreads);
  std::vector<std::string> errors(kThreads);
  // The latch releases all six threads together so their exchanges race on the conditional UPDATE
  // that only sets rotated_at while it is still null.
  std::latch start(kThreads);
  {
    // The jthreads join when this block ends, so the checks below read finished results.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        try {
          got[i] = c_->RefreshOAuthToken(first.RefreshToken, kClient, Now());
        } catch (const base::Error& e) {
          errors[i] = e.what();
        }
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(errors[i], "");
    // The losers re-read the row and answer within the grace, since the clock does not move, so
    // every thread must hold the winner's pair.
    EXPECT_EQ(got[i], got[0]);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_tokens WHERE successor_id IS NOT NULL"), 1);
  // Two refresh rows: the original, now spent, and the single successor the winner inserted.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_tokens WHERE kind = 'refresh'"), 2);
  EXPECT_TRUE(Resolves(got[0].AccessToken));
}

TEST_P(OAuthTokensTest, AnotherClientsRefreshFailsAndLeavesTheTokenUsable) {
  OAuthTokenPair first = Connect(owner_, tenant_);
  // The client check comes before grantUsable and before any rotation, so nothing is marked spent.
  EXPECT_THROW_IS(c_->RefreshOAuthToken(first.RefreshToken, "https://evil.example/client.json", Now()),
                  ErrOAuthInvalidGrant);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_tokens WHERE rotated_at IS NOT NULL"), 0);
  EXPECT_NO_THROW(c_->RefreshOAuthToken(first.RefreshToken, kClient, Now()));
}

TEST_P(OAuthTokensTest, ExpiredUnspentRefreshFailsWithoutRevokingButASpentOneIsStillAReuse) {
  OAuthTokenPair first = Connect(owner_, tenant_);
  // Keep the grant in use so only the refresh token runs out.
  c_->DB().Exec("UPDATE oauth_grants SET last_used_at = ?", {Now() + 30 * kDay});
  Advance(30 * kDay);
  // The spent check comes first and this token is unspent, so only the expiry test applies, and it
  // fails without revoking.
  EXPECT_THROW_IS(c_->RefreshOAuthToken(first.RefreshToken, kClient, Now()), ErrOAuthInvalidGrant);
  EXPECT_FALSE(Revoked(first.GrantID));

  // The clock is wound back so the second grant starts from the same moment as the first.
  Advance(-30 * kDay);
  OAuthTokenPair second = Connect(owner_, tenant_);
  c_->RefreshOAuthToken(second.RefreshToken, kClient, Now());
  // This UPDATE has no WHERE clause, so it keeps both grants' idle clocks ahead.
  c_->DB().Exec("UPDATE oauth_grants SET last_used_at = ?", {Now() + 30 * kDay});
  Advance(30 * kDay);
  // Because spent tokens are judged before expiry, the same age that merely expired the first
  // token here counts as a reuse and revokes the grant.
  EXPECT_THROW_IS(c_->RefreshOAuthToken(second.RefreshToken, kClient, Now()), ErrOAuthRefreshReused);
  EXPECT_TRUE(Revoked(second.GrantID));
}

TEST_P(OAuthTokensTest, TokensNeverOutliveTheGrantsAbsoluteEnd) {
  OAuthTokenPair p = Connect(owner_, tenant_);
  // A grant made 364 days ago and in use ever since.
  c_->DB().Exec("UPDATE oauth_grants SET created_at = ?", {Now() - 364 * kDay});
  // The grant ends 365 days after creation, as this one-day result shows: 364 days ago plus 365
  // days is one day from now.
  const std::int64_t end = Now() + kDay;
  p = c_->RefreshOAuthToken(p.RefreshToken, kClient, Now());
  // tokenExpiry takes min(now + 30 days, created + 365 days), which is now + 1 day.
  EXPECT_EQ(p.RefreshExpiresAt, end);
  EXPECT_EQ(p.AccessExpiresAt, Now() + 3600);
  Advance(kDay - 1800);
  p = c_->RefreshOAuthToken(p.RefreshToken, kClient, Now());
  // Now 1800 seconds remain before the end, so now + 3600 is cut down to the grant's end as well.
  EXPECT_EQ(p.AccessExpiresAt, end);
  EXPECT_EQ(p.RefreshExpiresAt, end);
  EXPECT_EQ(c_->ListOAuthGrants(tenant_, "", Now()).size(), 1u);
  Advance(end - Now());
  // At the end second the look-up's g.created_at > cutoff test and the expiry test both refuse.
  EXPECT_FALSE(Resolves(p.AccessToken));
  EXPECT_THROW_IS(c_->RefreshOAuthToken(p.RefreshToken, kClient, Now()), ErrOAuthInvalidGrant);
  EXPECT_TRUE(c_->ListOAuthGrants(tenant_, "", Now()).empty());
}

TEST_P(OAuthTokensTest, AccessLookUpStampsTheGrantAtMostOnceAMinute) {
  OAuthTokenPair p = Connect(owner_, tenant_);
  const std::int64_t created = Now();
  Advance(59);
  ASSERT_TRUE(Resolves(p.AccessToken));
  // 59 seconds is short of the 60-second interval, so the stamp's last_used_at <= now - 60
  // condition does not match.
  EXPECT_EQ(Count("SELECT last_used_at FROM oauth_grants"), created);
  Advance(1);
  ASSERT_TRUE(Resolves(p.AccessToken));
  // At 60 seconds the condition holds (created <= created), so the stamp moves to now.
  EXPECT_EQ(Count("SELECT last_used_at FROM oauth_grants"), created + 60);
  Advance(30);
  ASSERT_TRUE(Resolves(p.AccessToken));
  // 30 seconds after the last stamp it does not move again.
  EXPECT_EQ(Count("SELECT last_used_at FROM oauth_grants"), created + 60);
}

TEST_P(OAuthTokensTest, MemberWhoCannotUseClientsFailsRefreshWithBothReasons) {
  struct Case {
    const char* name;
    std::function<void(Control&, const std::string& account, const std::string& tenant)> spoil;
    const base::Error* reason;
  } cases[] = {
      {"suspended", [](Control& c, const std::string& a, const std::string&) { c.SuspendAccount(a, "x", 5); },
       &ErrAccountSuspended},
      {"removed", [](Control& c, const std::string& a, const std::string& t) {
         // RemoveMembership would revoke the grant; dropping the row out of
         // band leaves only the missing membership to judge.
         c.DB().Exec("DELETE FROM memberships WHERE account_id = ? AND tenant_id = ?", {a, t});
       },
       &ErrNoMembership},
      {"connectors off", [](Control& c, const std::string&, const std::string& t) { c.SetAIConnectors(t, false); },
       &ErrAIConnectorsOff},
      {"own box", [](Control& c, const std::string&, const std::string& t) {
         // A non-empty data_plane_url fails the look-up's NULL-or-empty condition.
         c.DB().Exec("UPDATE tenants SET data_plane_url = 'https://box.example' WHERE id = ?", {t});
       },
       &ErrSelfHosted},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case uses a fresh member, whose name is built from the case's first two letters,
    // because suspension and the dropped membership cannot be undone here.
    std::string member = NewMember(std::string("m") + tc.name[0] + tc.name[1], kRoleMember);
    OAuthTokenPair p = Connect(member, tenant_);
    tc.spoil(*c_, member, tenant_);
    // The access look-up joins memberships, tenants and accounts with these same conditions, so
    // every spoil is refused there without an error.
    EXPECT_FALSE(Resolves(p.AccessToken));
    try {
      c_->RefreshOAuthToken(p.RefreshToken, kClient, Now());
      ADD_FAILURE() << "refresh accepted";
    } catch (const base::Error& e) {
      EXPECT_TRUE(e.Is(ErrOAuthInvalidGrant)) << e.what();
      // grantUsable joins memberStanding's error onto ErrOAuthInvalidGrant, so the error matches
      // both and its message is theirs, separated by a colon.
      EXPECT_TRUE(e.Is(*tc.reason)) << e.what();
      EXPECT_EQ(std::string(e.what()), ErrOAuthInvalidGrant.Message() + ": " + tc.reason->Message());
    }
    // Losing standing refuses the grant but leaves it unrevoked.
    EXPECT_FALSE(Revoked(p.GrantID));
    // The tenant settings are restored after each case so the next one sees only its own spoil.
    c_->SetAIConnectors(tenant_, true);
    c_->DB().Exec("UPDATE tenants SET data_plane_url = NULL WHERE id = ?", {tenant_});
  }
}

TEST_P(OAuthTokensTest, TurningConnectorsBackOnRevivesUnexpiredTokens) {
  OAuthTokenPair p = Connect(owner_, tenant_);
  c_->SetAIConnectors(tenant_, false);
  EXPECT_FALSE(c_->AIConnectors(tenant_));
  EXPECT_FALSE(Resolves(p.AccessToken));
  c_->SetAIConnectors(tenant_, true);
  EXPECT_TRUE(c_->AIConnectors(tenant_));
  // ai_connectors is read on every look-up and nothing is revoked when it is switched off, so the
  // unexpired token works again.
  EXPECT_TRUE(Resolves(p.AccessToken));
  EXPECT_THROW_IS(c_->SetAIConnectors("nosuchtenant", true), ErrNotFound);
  EXPECT_THROW_IS((void)c_->AIConnectors("nosuchtenant"), ErrNotFound);
}

// Each altered token is refused, and neither the error nor the log repeats
// what was presented.
TEST_P(OAuthTokensTest, TamperedTokensAreRefusedWithoutEchoingThem) {
  OAuthTokenPair p = Connect(owner_, tenant_);
  auto flip_last = [](std::string s) {
    s.back() = s.back() == 'a' ? 'b' : 'a';
    return s;
  };
  // These fail in different ways: a changed digest, a case-sensitive prefix, the wrong kind, or
  // input shorter than the prefix. Yet every one must give the same bare message.
  const std::vector<std::string> refresh_cases = {
      flip_last(p.RefreshToken), p.RefreshToken.substr(0, p.RefreshToken.size() - 1), p.RefreshToken + "0",
      "VNN_" + p.RefreshToken.substr(4), "vna_" + p.RefreshToken.substr(4), p.AccessToken, "vnn", "",
  };
  vn::testing::LogCapture logs;
  for (const std::string& t : refresh_cases) {
    SCOPED_TRACE(t);
    try {
      c_->RefreshOAuthToken(t, kClient, Now());
      ADD_FAILURE() << "accepted";
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), "control: invalid oauth grant");
    }
  }
  for (const std::string& t : {flip_last(p.AccessToken), p.AccessToken + "0", p.RefreshToken,
                               "vna_" + p.AccessToken.substr(4, 10), std::string("vna")}) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(Resolves(t));
  }
  // Failed look-ups return nothing without logging. Only a database error is logged.
  EXPECT_TRUE(logs.Lines().empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_tokens WHERE rotated_at IS NOT NULL"), 0);
  // None of the rejected attempts spent or damaged the real pair.
  EXPECT_TRUE(Resolves(p.AccessToken));
}

TEST_P(OAuthTokensTest, RevokingAnAccessTokenEndsOnlyItAndARefreshTokenEndsTheGrant) {
  OAuthTokenPair p = Connect(owner_, tenant_);
  // Revoking an access token deletes just its row. The grant and the refresh token stay usable.
  c_->RevokeOAuthToken(p.AccessToken, kClient, Now());
  EXPECT_FALSE(Resolves(p.AccessToken));
  EXPECT_FALSE(Revoked(p.GrantID));
  OAuthTokenPair next = c_->RefreshOAuthToken(p.RefreshToken, kClient, Now());
  EXPECT_TRUE(Resolves(next.AccessToken));

  // Revoking a refresh token revokes the grant, which the access look-up's g.revoked_at IS NULL
  // condition then enforces on every token of that grant.
  c_->RevokeOAuthToken(next.RefreshToken, kClient, Now());
  EXPECT_TRUE(Revoked(p.GrantID));
  EXPECT_FALSE(Resolves(next.AccessToken));
}

TEST_P(OAuthTokensTest, RevokingWhatIsNotTheClientsTokenChangesNothing) {
  OAuthTokenPair p = Connect(owner_, tenant_);
  const std::int64_t tokens = Tokens();
  for (const std::string& t : {std::string("vnn_") + std::string(48, 'a'), std::string("vna_x_") + std::string(48, 'a'),
                               std::string("hello"), std::string("")}) {
    // Unknown tokens, unprefixed strings and the empty string all return quietly instead of
    // throwing.
    EXPECT_NO_THROW(c_->RevokeOAuthToken(t, kClient, Now()));
  }
  // A token of another client is ignored as if already revoked: no row is deleted and the grant
  // stays.
  c_->RevokeOAuthToken(p.RefreshToken, "https://other.example/c.json", Now());
  c_->RevokeOAuthToken(p.AccessToken, "https://other.example/c.json", Now());
  EXPECT_EQ(Tokens(), tokens);
  EXPECT_FALSE(Revoked(p.GrantID));
  EXPECT_TRUE(Resolves(p.AccessToken));
}

// Runs every test above once on each database engine.
VN_INSTANTIATE_ENGINES(OAuthTokensTest);

}  // namespace oauth_tokens_test
}  // namespace vn::control
