// Test fixture for the OAuth store: the teams fixture (a Control handle on
// each engine, an owner and a tenant) with a fake clock for `now`, and the
// whole consent flow in one call, so tests start from real grants and
// tokens rather than rows written by hand.
//
//   class OAuthTokensTest : public OAuthTest {};
//   TEST_P(OAuthTokensTest, X) { OAuthTokenPair p = Connect(owner_, tenant_, {"alerts:read"}); ... }
//   VN_INSTANTIATE_ENGINES(OAuthTokensTest);
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "control/oauth.h"
#include "control/teams_test_fixture.h"
#include "testing/fake_clock.h"

namespace vn::control {

class OAuthTest : public TeamsTest {
 protected:
  static constexpr char kClient[] = "https://app.example/client.json";
  static constexpr char kRedirect[] = "https://app.example/callback";
  // 43 characters: the shortest verifier a client may send.
  static constexpr char kVerifier[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456";

  std::int64_t Now() const { return base::UnixSeconds(clock_.Now()); }
  void Advance(std::int64_t seconds) { clock_.Advance(std::chrono::seconds(seconds)); }

  // A request for `scopes` from kClient, with kVerifier's challenge.
  std::pair<std::string, std::string> Request(const std::vector<std::string>& scopes,
                                              const std::string& resource = "") {
    return c_->CreateOAuthRequest({kClient, kRedirect, pkceS256(kVerifier), scopes, resource, "st"}, Now());
  }

  // Request and approval by `account` for `tenant`; the approval.
  OAuthApproval Approve(const std::string& account, const std::string& tenant, const std::vector<std::string>& scopes,
                        const std::string& resource = "") {
    auto [id, nonce] = Request(scopes, resource);
    return c_->ApproveOAuthRequest(id, nonce, account, tenant, scopes, Now());
  }

  // The redemption a well-behaved client makes.
  OAuthCodeCheck GoodCheck() const { return {kClient, kRedirect, kVerifier, ""}; }

  // The whole flow: a grant of `scopes` and its first pair.
  OAuthTokenPair Connect(const std::string& account, const std::string& tenant,
                         const std::vector<std::string>& scopes = {"alerts:read", "offline_access"}) {
    return c_->RedeemOAuthCode(Approve(account, tenant, scopes).Code, GoodCheck(), Now());
  }

  vn::testing::FakeClock clock_;
};

}  // namespace vn::control
