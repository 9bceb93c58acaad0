/*
 * Exercises the OAuth authorization-code flow of Control once per engine the fixture is
 * instantiated for: requests and their browser nonces, claiming, denial and approval, the
 * pending-request and live-grant caps, redemption with PKCE and exact value checks, code reuse,
 * and client metadata caching. Each test builds state through the OAuthTest helpers and checks
 * both the answers and the stored rows. Time is moved with Advance, so lifetimes such as the
 * 600-second request and the 60-second code are tested at their exact boundaries.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "control/manager.h"
#include "control/oauth_test_fixture.h"
#include "credential/tokens.h"
#include "testing/errors.h"
#include "testing/log_capture.h"

namespace vn::control {
namespace {

using vn::testing::ErrorText;

class OAuthCodesTest : public OAuthTest {
 protected:
  // A token counts as live when OAuthAccessIdentity answers any identity at the fixture's current
  // time.
  bool Resolves(const std::string& access) { return c_->OAuthAccessIdentity(access, Now()).has_value(); }
};

TEST_P(OAuthCodesTest, RequestIsStoredWithItsNonceDigestOnly) {
  auto [id, nonce] = Request({"offline_access", "alerts:read"}, "https://api.example");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(nonce.size(), 64u);
  // The stored row is found by the nonce's hashToken digest, not by the nonce itself.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_requests WHERE browser_nonce_sha256 = ?", {credential::hashToken(nonce)}), 1);
  OAuthRequest r = c_->ClaimOAuthRequest(id, nonce, owner_, Now());
  EXPECT_EQ(r.ID, id);
  // Vocabulary order puts alerts:read first although it was requested second.
  EXPECT_EQ(r.Scopes, (std::vector<std::string>{"alerts:read", "offline_access"}));
  EXPECT_EQ(r.Resource, "https://api.example");
  EXPECT_EQ(r.State, "st");
  EXPECT_EQ(r.RedirectURI, kRedirect);
  EXPECT_EQ(r.AccountID, owner_);
  // A request lives 600 seconds from creation.
  EXPECT_EQ(r.ExpiresAt, Now() + 600);
}

TEST_P(OAuthCodesTest, RequestWithoutScopesIsRefusedAndNothingStored) {
  // Both refusals come before any insert, so the table stays empty.
  EXPECT_EQ(ErrorText([&] { Request({}); }), "control: invalid oauth scope: no scope");
  EXPECT_THROW_IS(Request({"alerts:read", "everything"}), ErrOAuthInvalidScope);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_requests"), 0);
}

TEST_P(OAuthCodesTest, PendingRequestsAreCapped) {
  // 9,999 pending, plus consumed and expired ones that do not count.
  c_->DB().Exec(fmt::format(
      "INSERT INTO oauth_requests (id, client_id, redirect_uri, code_challenge, scopes, resource, state, "
      "browser_nonce_sha256, created_at, expires_at, consumed_at) "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10001) "
      "SELECT 'r' || i, 'c', 'u', 'x', 'alerts:read', '', '', 'h', {0}, "
      "CASE WHEN i = 10001 THEN {0} ELSE {1} END, CASE WHEN i = 10000 THEN {0} ELSE NULL END FROM n",
      Now(), Now() + 600));
  // The 10,000th pending request is accepted and the next refused, so the cap is 10,000
  // unconsumed, unexpired requests.
  auto [id, nonce] = Request({"alerts:read"});
  EXPECT_FALSE(id.empty());
  EXPECT_THROW_IS(Request({"alerts:read"}), ErrOAuthRequestsFull);
  // Consuming r1 frees one slot.
  c_->DB().Exec("UPDATE oauth_requests SET consumed_at = ? WHERE id = 'r1'", {Now()});
  EXPECT_NO_THROW(Request({"alerts:read"}));
}

TEST_P(OAuthCodesTest, WrongNonceOrLateOrEmptyAccountFindsNoRequest) {
  auto [id, nonce] = Request({"alerts:read"});
  const std::string wrong = credential::randomHex(32);
  EXPECT_THROW_IS(c_->ClaimOAuthRequest(id, wrong, owner_, Now()), ErrOAuthRequestNotFound);
  EXPECT_THROW_IS(c_->ApproveOAuthRequest(id, wrong, owner_, tenant_, {"alerts:read"}, Now()),
                  ErrOAuthRequestNotFound);
  EXPECT_THROW_IS(c_->DenyOAuthRequest(id, wrong, owner_, Now()), ErrOAuthRequestNotFound);
  // An empty account ID is refused even with the right nonce.
  EXPECT_THROW_IS(c_->ClaimOAuthRequest(id, nonce, "", Now()), ErrOAuthRequestNotFound);
  EXPECT_THROW_IS(c_->ClaimOAuthRequest("nosuch", nonce, owner_, Now()), ErrOAuthRequestNotFound);
  // At exactly 600 seconds the request already counts as expired.
  Advance(600);
  EXPECT_THROW_IS(c_->ClaimOAuthRequest(id, nonce, owner_, Now()), ErrOAuthRequestNotFound);
  EXPECT_THROW_IS(c_->ApproveOAuthRequest(id, nonce, owner_, tenant_, {"alerts:read"}, Now()),
                  ErrOAuthRequestNotFound);
  EXPECT_THROW_IS(c_->DenyOAuthRequest(id, nonce, owner_, Now()), ErrOAuthRequestNotFound);
  // None of the refused calls bound the request to an account.
  EXPECT_TRUE(c_->DB().QueryRow("SELECT account_id FROM oauth_requests").IsNull(0));
}

TEST_P(OAuthCodesTest, ClaimedRequestBelongsToItsMember) {
  std::string other = NewMember("m", kRoleMember);
  auto [id, nonce] = Request({"alerts:read"});
  c_->ClaimOAuthRequest(id, nonce, owner_, Now());
  // A second claim by the same account answers the same binding.
  EXPECT_EQ(c_->ClaimOAuthRequest(id, nonce, owner_, Now()).AccountID, owner_);
  // Once claimed, the request is not found for any other member, whether claiming, approving or
  // denying.
  EXPECT_THROW_IS(c_->ClaimOAuthRequest(id, nonce, other, Now()), ErrOAuthRequestNotFound);
  EXPECT_THROW_IS(c_->ApproveOAuthRequest(id, nonce, other, tenant_, {"alerts:read"}, Now()),
                  ErrOAuthRequestNotFound);
  EXPECT_THROW_IS(c_->DenyOAuthRequest(id, nonce, other, Now()), ErrOAuthRequestNotFound);
  EXPECT_NO_THROW(c_->ApproveOAuthRequest(id, nonce, owner_, tenant_, {"alerts:read"}, Now()));
}

TEST_P(OAuthCodesTest, DenialBindsAndEndsTheRequest) {
  auto [id, nonce] = Request({"alerts:read"});
  // Denial binds the owner and consumes the request, so no code is ever issued.
  EXPECT_EQ(c_->DenyOAuthRequest(id, nonce, owner_, Now()).AccountID, owner_);
  EXPECT_THROW_IS(c_->ApproveOAuthRequest(id, nonce, owner_, tenant_, {"alerts:read"}, Now()),
                  ErrOAuthRequestNotFound);
  EXPECT_THROW_IS(c_->DenyOAuthRequest(id, nonce, owner_, Now()), ErrOAuthRequestNotFound);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_codes"), 0);
}

TEST_P(OAuthCodesTest, ApprovalGrantsOnlyRequestedScopesInVocabularyOrder) {
  auto [id, nonce] = Request({"offline_access", "alerts:read", "config:read"});
  EXPECT_EQ(ErrorText([&] {
              // logs:read is in the vocabulary but was not requested, so approval refuses and
              // names it.
              c_->ApproveOAuthRequest(id, nonce, owner_, tenant_, {"alerts:read", "logs:read"}, Now());
            }),
            "control: invalid oauth scope: \"logs:read\" was not requested");
  OAuthApproval a = c_->ApproveOAuthRequest(id, nonce, owner_, tenant_, {"offline_access", "alerts:read"}, Now());
  // config:read was requested but not chosen, so only the two chosen scopes are granted, in
  // vocabulary order.
  EXPECT_EQ(a.Scopes, (std::vector<std::string>{"alerts:read", "offline_access"}));
  EXPECT_EQ(a.Request.AccountID, owner_);
  EXPECT_EQ(a.Code.size(), 64u);
  // The stored scopes are space-joined in the same order.
  EXPECT_EQ(Text("SELECT scopes FROM oauth_codes WHERE code_sha256 = ?", {credential::hashToken(a.Code)}),
            "alerts:read offline_access");
}

TEST_P(OAuthCodesTest, ApprovalRefusesAMemberWhoCannotUseClientsAndChangesNothing) {
  std::string outsider = NewAccount("out");
  auto [id, nonce] = Request({"alerts:read"});
  // Each refusal below comes before the request is consumed, so the same request can be retried by
  // the next check.
  EXPECT_THROW_IS(c_->ApproveOAuthRequest(id, nonce, outsider, tenant_, {"alerts:read"}, Now()), ErrNoMembership);
  c_->SetAIConnectors(tenant_, false);
  EXPECT_THROW_IS(c_->ApproveOAuthRequest(id, nonce, owner_, tenant_, {"alerts:read"}, Now()), ErrAIConnectorsOff);
  c_->SetAIConnectors(tenant_, true);
  std::string box = NewTenant(owner_, "https://box.example");
  // The second tenant, created with a URL argument, refuses approval with ErrSelfHosted.
  EXPECT_THROW_IS(c_->ApproveOAuthRequest(id, nonce, owner_, box, {"alerts:read"}, Now()), ErrSelfHosted);
  c_->SuspendAccount(owner_, "x", Now());
  EXPECT_THROW_IS(c_->ApproveOAuthRequest(id, nonce, owner_, tenant_, {"alerts:read"}, Now()), ErrAccountSuspended);
  // After four refusals the request is still unconsumed and no code exists.
  EXPECT_TRUE(c_->DB().QueryRow("SELECT consumed_at FROM oauth_requests").IsNull(0));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_codes"), 0);
}

TEST_P(OAuthCodesTest, TwentyLiveGrantsPerMemberAndTenant) {
  std::vector<OAuthTokenPair> grants;
  // Twenty live grants fill the owner's count in tenant_.
  for (int i = 0; i < 20; ++i) grants.push_back(Connect(owner_, tenant_, {"alerts:read"}));
  try {
    // The 21st is refused at approval with a QuotaError whose Limit is max_oauth_grants.
    Approve(owner_, tenant_, {"alerts:read"});
    ADD_FAILURE() << "21st approval accepted";
  } catch (const base::Error& e) {
    const QuotaError* q = e.As<QuotaError>();
    ASSERT_NE(q, nullptr) << e.what();
    EXPECT_EQ(q->Limit(), "max_oauth_grants");
    EXPECT_EQ(std::string(e.what()),
              "control: a tenant may hold at most 20 connected apps per member and 20 exist");
  }
  // An approval issued before the cap filled is refused at redemption.
  c_->RevokeOAuthGrant(grants[0].GrantID, tenant_, Now());
  // Revoking one grant lets this approval through; the Connect below refills the slot, so
  // redeeming the earlier approval meets checkGrantCap inside redeemCode.
  OAuthApproval late = Approve(owner_, tenant_, {"alerts:read"});
  Connect(owner_, tenant_, {"alerts:read"});
  EXPECT_THROW_IS(c_->RedeemOAuthCode(late.Code, GoodCheck(), Now()), ErrQuotaExceeded);
  // Another member, and another tenant, have their own counts.
  EXPECT_NO_THROW(Connect(NewMember("m", kRoleMember), tenant_, {"alerts:read"}));
  EXPECT_NO_THROW(Connect(owner_, NewTenant(owner_), {"alerts:read"}));
  // Ended grants do not count.
  Advance(90 * 86400);
  EXPECT_NO_THROW(Connect(owner_, tenant_, {"alerts:read"}));
}

TEST_P(OAuthCodesTest, RedemptionChecksEachPresentedValueExactly) {
  OAuthApproval a = Approve(owner_, tenant_, {"alerts:read"}, "https://api.example/mcp");
  const std::string long_verifier(129, 'v');
  const std::string short_verifier(42, 'v');
  struct Case {
    const char* name;
    OAuthCodeCheck check;
  } cases[] = {
      {"redirect with a trailing slash", {kClient, std::string(kRedirect) + "/", kVerifier, ""}},
      {"redirect one byte off", {kClient, "https://app.example/callbacK", kVerifier, ""}},
      {"another client", {"https://app.example/client.jsoN", kRedirect, kVerifier, ""}},
      {"another resource", {kClient, kRedirect, kVerifier, "https://api.example/"}},
      {"wrong verifier", {kClient, kRedirect, std::string(kVerifier).substr(1) + "7", ""}},
      {"the challenge itself", {kClient, kRedirect, pkceS256(kVerifier), ""}},
  };
  // Refusals are expected to log nothing.
  vn::testing::LogCapture logs;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Every mismatch answers the same bare text, so the caller cannot tell which value was wrong.
    EXPECT_EQ(ErrorText([&] { c_->RedeemOAuthCode(a.Code, tc.check, Now()); }), "control: invalid oauth grant");
  }
  // A code one character longer hashes to another digest and is not found.
  EXPECT_THROW_IS(c_->RedeemOAuthCode(a.Code + "0", GoodCheck(), Now()), ErrOAuthInvalidGrant);
  EXPECT_TRUE(logs.Lines().empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_grants"), 0);
  // Every refusal left the code as it was.
  OAuthCodeCheck right = GoodCheck();
  // Presenting the stored resource exactly lets the untouched code redeem.
  right.Resource = "https://api.example/mcp";
  EXPECT_NO_THROW(c_->RedeemOAuthCode(a.Code, right, Now()));
}

TEST_P(OAuthCodesTest, VerifiersOutsideTheirLengthAreRefusedEvenWhenTheyMatch) {
  // 42 and 129 sit just outside 43 to 128; the challenge is built from the same verifier, so only
  // the shape check refuses them.
  for (std::size_t n : {42u, 129u}) {
    SCOPED_TRACE(n);
    const std::string verifier(n, 'v');
    auto [id, nonce] =
        c_->CreateOAuthRequest({kClient, kRedirect, pkceS256(verifier), {"alerts:read"}, "", "st"}, Now());
    OAuthApproval a = c_->ApproveOAuthRequest(id, nonce, owner_, tenant_, {"alerts:read"}, Now());
    EXPECT_THROW_IS(c_->RedeemOAuthCode(a.Code, {kClient, kRedirect, verifier, ""}, Now()), ErrOAuthInvalidGrant);
  }
  // 128 tildes give the longest length and a character of the allowed set.
  const std::string longest(128, '~');
  auto [id, nonce] = c_->CreateOAuthRequest({kClient, kRedirect, pkceS256(longest), {"alerts:read"}, "", "st"}, Now());
  OAuthApproval a = c_->ApproveOAuthRequest(id, nonce, owner_, tenant_, {"alerts:read"}, Now());
  EXPECT_NO_THROW(c_->RedeemOAuthCode(a.Code, {kClient, kRedirect, longest, ""}, Now()));
}

TEST_P(OAuthCodesTest, EmptyResourceIsNotComparedAndCodesLastAMinute) {
  OAuthApproval a = Approve(owner_, tenant_, {"alerts:read"}, "https://api.example/mcp");
  // A code approved for a resource still redeems when the check carries none.
  EXPECT_NO_THROW(c_->RedeemOAuthCode(a.Code, GoodCheck(), Now()));
  OAuthApproval late = Approve(owner_, tenant_, {"alerts:read"});
  // Sixty seconds reach the code's expires_at, so now < expiresAt fails and the late code is
  // refused without being spent.
  Advance(60);
  EXPECT_THROW_IS(c_->RedeemOAuthCode(late.Code, GoodCheck(), Now()), ErrOAuthInvalidGrant);
  // Only the first code was marked redeemed.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_codes WHERE redeemed_at IS NOT NULL"), 1);
}

TEST_P(OAuthCodesTest, SecondRedemptionRevokesTheFirstGrant) {
  OAuthApproval a = Approve(owner_, tenant_, {"alerts:read", "offline_access"});
  OAuthTokenPair first = c_->RedeemOAuthCode(a.Code, GoodCheck(), Now());
  EXPECT_TRUE(Resolves(first.AccessToken));
  // Whatever else is presented, a spent code is a reuse.
  OAuthCodeCheck other{"https://evil.example/c.json", "https://evil.example/cb", std::string(50, 'e'), ""};
  // Every presented value is wrong, yet redeemedAt is checked before them, so the answer is a
  // reuse rather than a plain invalid grant.
  EXPECT_EQ(ErrorText([&] { c_->RedeemOAuthCode(a.Code, other, Now()); }),
            "control: invalid oauth grant: authorization code already redeemed");
  EXPECT_THROW_IS(c_->RedeemOAuthCode(a.Code, GoodCheck(), Now()), ErrOAuthCodeReused);
  // The reuse revoked the first grant: its access token no longer resolves and its refresh token
  // is refused.
  EXPECT_FALSE(Resolves(first.AccessToken));
  EXPECT_THROW_IS(c_->RefreshOAuthToken(first.RefreshToken, kClient, Now()), ErrOAuthInvalidGrant);
  std::vector<AuditEntry> audit = c_->ListAudit(tenant_, "", "oauth.code_reuse", 10);
  // Two reuses write two audit entries; the actor is the code's account and the detail names the
  // first grant and the client.
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].Actor, owner_);
  EXPECT_EQ(audit[0].Detail, "grant=" + first.GrantID + " client=" + kClient);
}

TEST_P(OAuthCodesTest, SimultaneousRedemptionsGiveTokensOnceAndRevokeThem) {
  OAuthApproval a = Approve(owner_, tenant_, {"alerts:read"});
  constexpr int kThreads = 4;
  std::vector<std::optional<OAuthTokenPair>> got(kThreads);
  // One byte per thread: the bits of a vector<bool> share words.
  std::vector<char> reused(kThreads, 0);
  // The latch releases all four threads together so their redemptions race.
  std::latch start(kThreads);
  {
    // The jthreads join when this block ends, before any result is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        try {
          got[i] = c_->RedeemOAuthCode(a.Code, GoodCheck(), Now());
        } catch (const base::Error& e) {
          // A loser either fails the spending UPDATE and rereads the code as redeemed, or reads it
          // redeemed at once; both paths throw ErrOAuthCodeReused.
          reused[i] = e.Is(ErrOAuthCodeReused);
        }
      });
    }
  }
  int winners = 0;
  for (int i = 0; i < kThreads; ++i) {
    if (got[i]) {
      ++winners;
      // The losers' reuse revokes the winner's grant, so even its token does not resolve.
      EXPECT_FALSE(Resolves(got[i]->AccessToken));
    } else {
      EXPECT_TRUE(reused[i]);
    }
  }
  EXPECT_EQ(winners, 1);
  // Only one grant was ever inserted, and it is revoked.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_grants"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_grants WHERE revoked_at IS NOT NULL"), 1);
}

TEST_P(OAuthCodesTest, RedemptionRefusesAMemberWhoLostStandingAndKeepsTheCode) {
  std::string member = NewMember("m", kRoleMember);
  OAuthApproval a = Approve(member, tenant_, {"alerts:read"});
  // Switching AI connectors off after approval makes memberStanding fail inside the redemption
  // transaction.
  c_->SetAIConnectors(tenant_, false);
  try {
    c_->RedeemOAuthCode(a.Code, GoodCheck(), Now());
    ADD_FAILURE() << "redeemed";
  } catch (const base::Error& e) {
    // The joined error matches both the invalid grant and the standing failure.
    EXPECT_TRUE(e.Is(ErrOAuthInvalidGrant));
    EXPECT_TRUE(e.Is(ErrAIConnectorsOff));
  }
  c_->SetAIConnectors(tenant_, true);
  // The failed redemption left the code unspent, so it redeems once connectors are back on.
  EXPECT_NO_THROW(c_->RedeemOAuthCode(a.Code, GoodCheck(), Now()));
}

TEST_P(OAuthCodesTest, ClientMetadataIsCachedForAClampedAge) {
  struct Case {
    base::Duration age;
    std::int64_t kept;
  } cases[] = {
      {base::Duration::zero(), 300},
      {-std::chrono::hours(1), 300},
      {std::chrono::hours(2), 7200},
      {std::chrono::hours(48), 86400},
  };
  // Zero and negative ages fall back to 300 seconds, two hours is kept as given, and 48 hours is
  // clamped to 86,400.
  for (const Case& tc : cases) {
    // The 1 and 2 passed as FetchedAt and ExpiresAt are replaced by Now() and Now() plus the kept
    // age.
    OAuthClient stored = c_->CacheOAuthClient({kClient, "Helper", {kRedirect, "http://127.0.0.1/cb"}, 1, 2}, tc.age,
                                              Now());
    EXPECT_EQ(stored.FetchedAt, Now());
    EXPECT_EQ(stored.ExpiresAt, Now() + tc.kept);
    EXPECT_EQ(c_->OAuthClient(kClient, Now()), stored);
  }
  // Each round replaced the same client's row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_clients"), 1);
  Advance(86400);
  // The last round kept 86,400 seconds, so after that long the entry is gone.
  EXPECT_FALSE(c_->OAuthClient(kClient, Now()));

  OAuthClient bare = c_->CacheOAuthClient({"c2", "Bare", {}, 0, 0}, std::chrono::minutes(10), Now());
  // An empty redirect list is stored as an empty JSON array.
  EXPECT_EQ(Text("SELECT redirect_uris FROM oauth_clients WHERE client_id = 'c2'"), "[]");
  EXPECT_EQ(c_->OAuthClient("c2", Now()), bare);
  // A damaged entry is as good as none.
  c_->DB().Exec("UPDATE oauth_clients SET redirect_uris = '{' WHERE client_id = 'c2'");
  EXPECT_FALSE(c_->OAuthClient("c2", Now()));
}

VN_INSTANTIATE_ENGINES(OAuthCodesTest);

}  // namespace
}  // namespace vn::control
