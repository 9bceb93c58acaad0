/*
 * Tests the grant side of the OAuth store. It pins the error texts, checks scope normalisation and
 * splitting, and checks the PKCE S256 challenge. It then runs, on each engine, listing, reading,
 * revoking and pruning grants, along with the revocations caused by password reset, membership
 * removal and account deletion. The OAuthTest fixture provides c_, owner_, tenant_ and helpers
 * such as Connect, Approve, Request, NewMember, NewTenant, Advance and Count. Expiry is tested by
 * stepping the fixture clock with Advance rather than waiting.
 */
#include <gtest/gtest.h>

#include "control/oauth_internal.h"
#include "control/oauth_test_fixture.h"
#include "testing/errors.h"

namespace vn::control {
namespace {

using vn::testing::ErrorText;

// One day in seconds, used to express the 90-day idle end in expectations.
constexpr std::int64_t kDay = 86400;

// Compares each sentinel's message verbatim, so any change to an error text fails here.
TEST(OAuthErrorsTest, TextsAreFixed) {
  struct Case {
    const base::Error* err;
    const char* text;
  } cases[] = {
      {&ErrOAuthInvalidScope, "control: invalid oauth scope"},
      {&ErrOAuthInvalidGrant, "control: invalid oauth grant"},
      {&ErrOAuthRefreshReused, "control: invalid oauth grant: refresh token reused"},
      {&ErrOAuthCodeReused, "control: invalid oauth grant: authorization code already redeemed"},
      {&ErrOAuthRequestNotFound, "control: oauth request not found"},
      {&ErrOAuthRequestsFull, "control: too many pending oauth requests"},
      {&ErrAIConnectorsOff, "control: ai connectors are turned off for this team"},
      {&ErrNoMembership, "control: account has no membership in this tenant"},
      {&ErrAccountSuspended, "control: account suspended"},
  };
  for (const Case& tc : cases) EXPECT_EQ(tc.err->Message(), tc.text);
}

TEST(OAuthScopesTest, NormalisesToVocabularyOrderOrRefuses) {
  using V = std::vector<std::string>;
  // One normalisation case: input, expected output and, for refusals, the full expected error
  // text.
  struct Case {
    V in;
    V want;
    const char* error;  // nullptr: no error
  } cases[] = {
      {{"offline_access", "alerts:read", "alerts:read"}, {"alerts:read", "offline_access"}, nullptr},
      {{"checks:write", "logs:read", "alerts:write", "config:read"},
       {"logs:read", "config:read", "alerts:write", "checks:write"},
       nullptr},
      {{}, {}, "control: invalid oauth scope: no scope"},
      {{"Alerts:read"}, {}, "control: invalid oauth scope: \"Alerts:read\""},
      {{"alerts:read", "alerts:read "}, {}, "control: invalid oauth scope: \"alerts:read \""},
      {{"alerts:read", "admin", "nope"}, {}, "control: invalid oauth scope: \"admin\""},
      {{""}, {}, "control: invalid oauth scope: \"\""},
  };
  // Successful cases compare output only; refusals check both the error's identity and its
  // complete text.
  for (const Case& tc : cases) {
    // Labels any failure with the input vector.
    SCOPED_TRACE(::testing::PrintToString(tc.in));
    if (tc.error == nullptr) {
      EXPECT_EQ(normalizeScopes(tc.in), tc.want);
      continue;
    }
    // The thrown error still matches the sentinel even though WithDetail attached the quoted
    // input.
    EXPECT_THROW_IS(normalizeScopes(tc.in), ErrOAuthInvalidScope);
    // Checks the exact text, including the detail, for example "\"admin\"" as the first unknown
    // entry while "nope" is never reached.
    EXPECT_EQ(ErrorText([&] { normalizeScopes(tc.in); }), tc.error);
  }
}

// Feeding the vocabulary reversed proves every entry is accepted and that output order follows the
// vocabulary, not the input.
TEST(OAuthScopesTest, EveryVocabularyEntrySurvivesNormalisationInOrder) {
  std::vector<std::string> all(OAuthScopeVocabulary.rbegin(), OAuthScopeVocabulary.rend());
  std::vector<std::string> want(OAuthScopeVocabulary.begin(), OAuthScopeVocabulary.end());
  EXPECT_EQ(normalizeScopes(all), want);
}

TEST(OAuthScopesTest, SplitReadsAnyWhiteSpace) {
  // Tabs, newlines and leading or trailing spaces all act as separators and yield no empty tokens.
  EXPECT_EQ(splitScopes("  a\tb \n c "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(splitScopes("").empty());
  EXPECT_EQ(joinScopes({"a", "b"}), "a b");
}

TEST(OAuthPKCETest, ChallengeIsUnpaddedBase64URLOfSHA256) {
  // Worked out independently (Python hashlib and base64.urlsafe_b64encode);
  // the first has both URL-only symbols in its encoding.
  EXPECT_EQ(pkceS256("dBjftJeZ4CVP-mJ92K9qhbtoo3pIQkMz8XF2zSaHQJ5S"), "jj4RKdozQvWi3HobgY7q23snFy_gfVr-jrWaLVaMRbg");
  // Covers empty input: pkceS256 returns a challenge for it rather than refusing.
  EXPECT_EQ(pkceS256(""), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
}

class OAuthGrantsTest : public OAuthTest {
 protected:
  // Whether the access token still maps to an identity at the fixture's current time.
  bool Resolves(const std::string& access) { return c_->OAuthAccessIdentity(access, Now()).has_value(); }
};

// Advancing ten seconds between the two connects gives them distinct created_at values, so the
// list order is fixed.
TEST_P(OAuthGrantsTest, ListAndReadShowLiveGrantsWithClientAndAccount) {
  OAuthTokenPair a = Connect(owner_, tenant_, {"alerts:read"});
  Advance(10);
  std::string member = NewMember("m", kRoleMember);
  OAuthTokenPair b = Connect(member, tenant_, {"logs:read", "alerts:read"});
  c_->CacheOAuthClient({kClient, "Helper", {kRedirect}, 0, 0}, std::chrono::hours(1), Now());

  std::vector<OAuthGrant> all = c_->ListOAuthGrants(tenant_, "", Now());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ID, a.GrantID);
  EXPECT_EQ(all[1].ID, b.GrantID);
  EXPECT_EQ(all[1].AccountEmail, "m@example.com");
  EXPECT_EQ(all[1].ClientName, "Helper");
  // Requested as logs then alerts, stored in vocabulary order.
  EXPECT_EQ(all[1].Scopes, (std::vector<std::string>{"alerts:read", "logs:read"}));
  EXPECT_EQ(all[1].CreatedAt, Now());
  // Created and last used just now, so the 90-day idle end comes before the 365-day absolute end.
  EXPECT_EQ(all[1].ExpiresAt, Now() + 90 * kDay);

  std::vector<OAuthGrant> mine = c_->ListOAuthGrants(tenant_, member, Now());
  ASSERT_EQ(mine.size(), 1u);
  // Filtering by member returns exactly that member's grant, identical to the unfiltered entry.
  EXPECT_EQ(mine[0], all[1]);
  EXPECT_EQ(c_->OAuthGrant(b.GrantID, tenant_, Now()), all[1]);
  std::string other = NewTenant(owner_);
  // A second tenant of the same owner sees neither the grant nor any listing.
  EXPECT_FALSE(c_->OAuthGrant(b.GrantID, other, Now()));
  EXPECT_TRUE(c_->ListOAuthGrants(other, "", Now()).empty());

  // Not cached: the name is empty.
  c_->DB().Exec("DELETE FROM oauth_clients");
  // The client row is gone, so the LEFT JOIN yields the empty name.
  EXPECT_EQ(c_->OAuthGrant(a.GrantID, tenant_, Now())->ClientName, "");
}

// A revoke through the wrong tenant must fail and leave the token working. A second revoke fails
// because the grant is no longer live.
TEST_P(OAuthGrantsTest, RevokeGrantOnlyInItsTenantAndOnlyWhileLive) {
  OAuthTokenPair p = Connect(owner_, tenant_);
  std::string other = NewTenant(owner_);
  EXPECT_THROW_IS(c_->RevokeOAuthGrant(p.GrantID, other, Now()), ErrNotFound);
  EXPECT_TRUE(Resolves(p.AccessToken));
  c_->RevokeOAuthGrant(p.GrantID, tenant_, Now());
  EXPECT_FALSE(Resolves(p.AccessToken));
  EXPECT_FALSE(c_->OAuthGrant(p.GrantID, tenant_, Now()));
  EXPECT_THROW_IS(c_->RevokeOAuthGrant(p.GrantID, tenant_, Now()), ErrNotFound);
}

// Resetting the owner's password revokes the owner's grants in both tenants. A refresh on a
// revoked grant is refused, and another member's grant is untouched.
TEST_P(OAuthGrantsTest, PasswordResetRevokesTheAccountsGrantsEverywhere) {
  std::string other = NewTenant(owner_);
  OAuthTokenPair here = Connect(owner_, tenant_);
  OAuthTokenPair there = Connect(owner_, other);
  std::string member = NewMember("m", kRoleMember);
  OAuthTokenPair theirs = Connect(member, tenant_);

  PasswordResetRequest reset = c_->RequestPasswordReset("owner@example.com", Now());
  c_->ResetPassword(reset.Token, "a new password", Now());

  EXPECT_FALSE(Resolves(here.AccessToken));
  EXPECT_FALSE(Resolves(there.AccessToken));
  EXPECT_THROW_IS(c_->RefreshOAuthToken(here.RefreshToken, kClient, Now()), ErrOAuthInvalidGrant);
  EXPECT_TRUE(Resolves(theirs.AccessToken));
}

// Removal revokes only the grant in the tenant left. The revocation is stored on the grant, so
// rejoining does not bring it back.
TEST_P(OAuthGrantsTest, RemovingAMemberRevokesOnlyThatTenantsGrants) {
  std::string member = NewMember("m", kRoleMember);
  std::string other = NewTenant(owner_);
  c_->AddMembership(member, other, kRoleMember, Now());
  OAuthTokenPair here = Connect(member, tenant_);
  OAuthTokenPair there = Connect(member, other);
  c_->RemoveMembership(member, tenant_, Now());
  // Even back as a member, the old grant stays revoked.
  c_->AddMembership(member, tenant_, kRoleMember, Now());
  EXPECT_FALSE(Resolves(here.AccessToken));
  EXPECT_TRUE(Resolves(there.AccessToken));
}

// Produces rows in all four tables for the member. The extra request is claimed so that its
// account_id is set and matched by the delete. The owner's grant must survive.
TEST_P(OAuthGrantsTest, AccountDeletionRemovesEveryOAuthRowOfTheAccount) {
  std::string member = NewMember("m", kRoleMember);
  Connect(member, tenant_);
  Approve(member, tenant_, {"alerts:read"});
  auto [id, nonce] = Request({"alerts:read"});
  c_->ClaimOAuthRequest(id, nonce, member, Now());
  OAuthTokenPair kept = Connect(owner_, tenant_);
  c_->DeleteAccount(member, Now());
  for (const char* table : {"oauth_tokens", "oauth_codes", "oauth_grants", "oauth_requests"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE account_id = ?", {member}), 0);
  }
  EXPECT_TRUE(Resolves(kept.AccessToken));
}

// Sets up two grants, one refresh rotation, an unapproved request and an unredeemed code. Access
// tokens live 3600 s and refresh tokens 30 days.
TEST_P(OAuthGrantsTest, PruneRemovesExpiredRowsAndDeadGrantsWithTheirTokens) {
  OAuthTokenPair idle = Connect(owner_, tenant_);
  OAuthTokenPair spent = Connect(owner_, tenant_);
  OAuthTokenPair next = c_->RefreshOAuthToken(spent.RefreshToken, kClient, Now());
  Request({"alerts:read"});  // never approved
  Approve(owner_, tenant_, {"alerts:read"});  // code never redeemed
  const std::int64_t start = Now();

  // An hour on: the four requests, the three codes (redeemed or not) and
  // the three access tokens are gone.
  Advance(3600);
  // Access tokens minted at start expire at start + 3600, exactly now; pruning's inclusive expiry
  // removes them. The 10 is 4 requests, 3 codes and 3 access tokens, as the comment tallies. No
  // refresh token has expired yet.
  EXPECT_EQ(c_->PruneExpiredSessions(Now()), 4 + 3 + 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_requests"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_codes"), 0);
  // Neither grant is revoked or past its end after one hour.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_grants"), 2);
  // The spent refresh token stays, so a late replay is still a reuse.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_tokens WHERE rotated_at IS NOT NULL"), 1);

  // The second grant keeps being used; the first idles out after 90 days.
  c_->DB().Exec("UPDATE oauth_grants SET last_used_at = ? WHERE id = ?", {start + 80 * kDay, next.GrantID});
  // Steps the clock to exactly start + 90 days. The idle grant's last use then sits on the idle
  // cutoff, which is not strictly greater, so it is dead. The other grant was last used at day 80,
  // so it is still live.
  Advance(start + 90 * kDay - Now());
  c_->PruneExpiredSessions(Now());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_grants WHERE id = ?", {idle.GrantID}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_tokens WHERE grant_id = ?", {idle.GrantID}), 0);
  // A live grant whose tokens all expired stays until its own end.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_grants WHERE id = ?", {next.GrantID}), 1);
  // Its 30-day refresh token expired long before day 90, so the live grant is left with no tokens.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_tokens WHERE grant_id = ?", {next.GrantID}), 0);

  // A revoked grant goes with its tokens in one run.
  OAuthTokenPair revoked = Connect(owner_, tenant_);
  c_->RevokeOAuthGrant(revoked.GrantID, tenant_, Now());
  // The same run deletes the revoked grant's tokens and then the grant itself.
  c_->PruneExpiredSessions(Now());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_grants WHERE id = ?", {revoked.GrantID}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_tokens WHERE grant_id = ?", {revoked.GrantID}), 0);
}

// Runs every TEST_P above once per engine.
VN_INSTANTIATE_ENGINES(OAuthGrantsTest);

}  // namespace
}  // namespace vn::control
