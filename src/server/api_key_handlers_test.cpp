// The API key routes on both engines: minting (and the key working on the
// API-key plane), listing, and who may revoke whose key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "server/tenant_routes_test_fixture.h"

namespace vn::server {
namespace {

using ::testing::HasSubstr;

class APIKeyHandlersTest : public TenantRoutesTest {
 protected:
  // When the base SetUp skipped this engine, nothing else is prepared.
  void SetUp() override {
    TenantRoutesTest::SetUp();
    if (IsSkipped()) return;
    owner_ = NewPerson("owner");
    tid_ = NewTeam(owner_);
    path_ = "/v1/tenants/" + tid_ + "/keys";
  }
  // A key minted through the route for `as`: (ID, token).
  std::pair<std::string, std::string> Mint(const Person& as) {
    // The body must match in full: a 16-hex ID, a token "vnk_" + 16 hex + "_" + 48 hex, and a
    // trailing newline.
    vn::testing::Reply reply = Send("POST", path_, as);
    EXPECT_EQ(reply.status, 201) << reply.body;
    std::smatch m;
    EXPECT_TRUE(std::regex_match(reply.body, m,
                                 std::regex(R"re(\{"id":"([0-9a-f]{16})","token":"(vnk_[0-9a-f]{16}_[0-9a-f]{48})"\}\n)re")))
        << reply.body;
    // On a mismatch an empty pair is returned, so the test fails through the EXPECT above instead
    // of reading groups that do not exist.
    return m.size() > 2 ? std::pair{m[1].str(), m[2].str()} : std::pair<std::string, std::string>{};
  }
  vn::testing::Reply Revoke(const Person& as, const std::string& kid) { return Send("DELETE", path_ + "/" + kid, as); }

  Person owner_;
  std::string tid_;
  std::string path_;
};

TEST_P(APIKeyHandlersTest, AMintedKeyWorksOnTheAPIKeyPlaneUntilRevoked) {
  Person viewer = NewPerson("viewer");
  Join(tid_, viewer, "viewer");
  auto [kid, token] = Mint(viewer);
  // The token's middle part is the tenant ID.
  EXPECT_THAT(token, ::testing::StartsWith("vnk_" + tid_ + "_"));
  EXPECT_EQ(AuditDetail(tid_, "apikey.issue"), kid);
  // The token alone authenticates on the API-key plane and carries the member's role.
  vn::testing::Reply roles = SendWith("GET", "/v1/roles", {Bearer(token)}, "");
  EXPECT_EQ(roles.status, 200) << roles.body;
  EXPECT_EQ(Parse(roles).Find("role")->Text(), "viewer");

  EXPECT_EQ(Revoke(viewer, kid).status, 204) << "a member revokes their own key";
  EXPECT_EQ(AuditDetail(tid_, "apikey.revoke"), kid);
  // Once revoked, the token is refused with 401.
  EXPECT_EQ(SendWith("GET", "/v1/roles", {Bearer(token)}, "").status, 401);
  // A second revoke of the same key answers "unknown key".
  EXPECT_EQ(Revoke(viewer, kid).body, Error("unknown key"));
}

TEST_P(APIKeyHandlersTest, TheListShowsEveryMembersKeysToAnyMember) {
  Person viewer = NewPerson("viewer");
  Join(tid_, viewer, "viewer");
  auto [first, unused] = Mint(owner_);
  // Moving the clock 5 s gives the second key's creation and the first key's revocation a later
  // time than the first key's creation; the list is compared as one exact string.
  clock_.Advance(std::chrono::seconds(5));
  auto [second, unused2] = Mint(viewer);
  ASSERT_EQ(Revoke(owner_, first).status, 204);
  EXPECT_EQ(Send("GET", path_, viewer).body,
            R"({"keys":[{"id":")" + first + R"(","account_id":")" + owner_.id + R"(","tenant_id":")" + tid_ +
                R"(","created_at":"2026-01-01T00:00:00Z","revoked_at":"2026-01-01T00:00:05Z"},{"id":")" + second +
                R"(","account_id":")" + viewer.id + R"(","tenant_id":")" + tid_ +
                R"(","created_at":"2026-01-01T00:00:05Z","revoked_at":null}]})"
                "\n");
  // A team with no keys lists an empty array.
  std::string empty = NewTeam(viewer, "Empty");
  EXPECT_EQ(Send("GET", "/v1/tenants/" + empty + "/keys", viewer).body, "{\"keys\":[]}\n");
}

TEST_P(APIKeyHandlersTest, RevokingAnothersKeyTakesManagementAndRank) {
  Person admin = NewPerson("admin");
  Person member = NewPerson("member");
  Join(tid_, admin, "admin");
  Join(tid_, member, "member");
  auto [owners, t1] = Mint(owner_);
  auto [admins, t2] = Mint(admin);
  auto [members, t3] = Mint(member);

  // A plain member lacks members:write, so another's key is refused.
  EXPECT_EQ(Revoke(member, admins).body, Error("owner or admin role required"));
  // A key ID that does not exist gets the same refusal as a real one.
  EXPECT_EQ(Revoke(member, "00000000000000aa").body, Error("owner or admin role required"))
      << "a plain member learns nothing of other IDs";
  // An admin passes the permission check, so the missing key reaches the revoke and answers 404.
  EXPECT_EQ(Revoke(admin, "00000000000000aa").body, Error("unknown key"));
  EXPECT_EQ(Revoke(admin, owners).body, Error("cannot revoke a key belonging to a member with a higher role"));
  EXPECT_EQ(Revoke(admin, members).status, 204);
  EXPECT_EQ(Revoke(owner_, admins).status, 204);
  // The key ID is checked as hexadecimal, and a bad one is answered as a validation error on the
  // "kid" field.
  EXPECT_THAT(Revoke(owner_, "not-hex").body, HasSubstr(R"("field":"kid","rule":"hexadecimal")"));

  // A former member's key needs no rank: there is none left to compare.
  ASSERT_EQ(control_->MintAPIKey(member.id, tid_, Now()).KeyID.size(), 16u);
  control_->DB().Exec("DELETE FROM memberships WHERE account_id = ? AND tenant_id = ?", {member.id, tid_});
  std::string orphan = control_->ListAPIKeys(tid_).back().ID;
  EXPECT_EQ(Revoke(admin, orphan).status, 204);
}

TEST_P(APIKeyHandlersTest, CapsClosedPlansAndSelfHostedTenants) {
  // 100 keys minted directly fill the cap, so the route refuses the next with 429; revoking one
  // makes room again.
  for (int i = 0; i < 100; ++i) control_->MintAPIKey(owner_.id, tid_, Now());
  vn::testing::Reply full = Send("POST", path_, owner_);
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body, Error("max_api_keys: a tenant may hold at most 100 active API keys per member and 100 exist"));
  ASSERT_EQ(Revoke(owner_, control_->ListAPIKeys(tid_).front().ID).status, 204);
  Mint(owner_);

  // The "review" plan allows no new keys at all.
  control_->SetTenantPlan(tid_, "review");
  EXPECT_EQ(Send("POST", path_, owner_).body, Error("closed_api_keys: this plan allows no new API keys"));

  // A team created with a box address is self-hosted: minting is refused there, but listing has no
  // such check and still answers 200.
  std::string edge = NewTeam(owner_, "Edge", "https://box.example");
  EXPECT_EQ(Send("POST", "/v1/tenants/" + edge + "/keys", owner_).body,
            Error("data plane is self-hosted; pair with the box"));
  EXPECT_EQ(Send("GET", "/v1/tenants/" + edge + "/keys", owner_).status, 200);
}

VN_INSTANTIATE_ENGINES(APIKeyHandlersTest);

}  // namespace
}  // namespace vn::server
