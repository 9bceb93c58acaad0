// The hosted role's routes on both engines: an account's push devices
// (register, refresh, list, the per-account cap, unregister), a team's relay
// key rotation and its box pairings (listing, who may revoke whose); and
// that a self-hosted box serves none of them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>

#include "authz/rule_table_internal.h"
#include "control/control.h"
#include "server/tenant_routes_test_fixture.h"

namespace vn::server {
namespace {

using ::testing::HasSubstr;

// Runs the shared tenant fixture, then serves it through a hosted-role server. Every test starts
// with an owner and a team of its own.
class HostedRoutesTest : public TenantRoutesTest {
 protected:
  void SetUp() override {
    TenantRoutesTest::SetUp();
    // The base fixture can skip an engine. Building the server then would touch state the base
    // left unset.
    if (IsSkipped()) return;
    // The "hosted" role string is what adds HostedRouteTable. The injected clock makes every
    // timestamp predictable, starting at 1767225600.
    server_ = Server::New(*control_, *manager_, version_, "hosted", clock_.Fn());
    server_->SetOperatorToken(kOperatorToken);
    owner_ = NewPerson("owner");
    tid_ = NewTeam(owner_);
  }

  // Builds the JSON body by concatenation without escaping. Tokens passed in must not hold quotes
  // or backslashes.
  vn::testing::Reply Register(const Person& as, const std::string& token, const std::string& platform = "ios",
                              bool critical = false) {
    return Send("POST", "/v1/devices", as,
                R"({"token":")" + token + R"(","platform":")" + platform +
                    R"(","critical_alerts":)" + (critical ? "true" : "false") + "}");
  }

  Person owner_;
  std::string tid_;
};

TEST_P(HostedRoutesTest, AnAccountRegistersRefreshesListsAndUnregistersItsDevices) {
  Person other = NewPerson("other");
  vn::testing::Reply first = Register(owner_, "a1b2c3", "ios", true);
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body,
            R"({"token":"a1b2c3","platform":"ios","created_at":1767225600,)"
            R"("last_seen_at":1767225600,"critical_alerts":true})"
            "\n");
  // Moving the clock forward makes a refresh visible: last_seen_at changes while created_at does
  // not.
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_EQ(Register(owner_, "fcm:tok-en_2.x", "android").status, 200);
  // Registering again refreshes the row and keeps its first registration.
  vn::testing::Reply again = Register(owner_, "a1b2c3", "macos", false);
  EXPECT_EQ(again.body,
            R"({"token":"a1b2c3","platform":"macos","created_at":1767225600,)"
            R"("last_seen_at":1767225605,"critical_alerts":false})"
            "\n");
  ASSERT_EQ(Register(other, "theirs").status, 200);

  // Lists only the owner's two devices; the other account's "theirs" is absent.
  EXPECT_EQ(Send("GET", "/v1/devices", owner_).body,
            R"({"devices":[{"token":"a1b2c3","platform":"macos","created_at":1767225600,)"
            R"("last_seen_at":1767225605,"critical_alerts":false},)"
            R"({"token":"fcm:tok-en_2.x","platform":"android","created_at":1767225605,)"
            R"("last_seen_at":1767225605,"critical_alerts":false}]})"
            "\n");

  EXPECT_EQ(Send("DELETE", "/v1/devices/a1b2c3", owner_).status, 204);
  // A second delete of the same token finds nothing.
  EXPECT_EQ(Send("DELETE", "/v1/devices/a1b2c3", owner_).body, Error("unknown device"));
  // Another account's device is not the caller's to remove.
  EXPECT_EQ(Send("DELETE", "/v1/devices/theirs", owner_).body, Error("unknown device"));
  // Checks the store directly to confirm the refused delete removed nothing.
  EXPECT_EQ(control_->DevicesForAccount(other.id).size(), 1u);
  EXPECT_THAT(Send("GET", "/v1/devices", owner_).body, ::testing::Not(HasSubstr("a1b2c3")));
  EXPECT_EQ(Send("GET", "/v1/devices", NewPerson("empty")).body, "{\"devices\":[]}\n");
}

// A phone is signed in to one account at a time: a token registered by
// another account moves to it, and the first account's events and critical
// flag no longer read it.
TEST_P(HostedRoutesTest, ATokenRegisteredByAnotherAccountMovesToIt) {
  Person other = NewPerson("other");
  ASSERT_EQ(Register(owner_, "the-phone", "ios", true).status, 200);
  clock_.Advance(std::chrono::seconds(5));
  // The moved row counts as a new registration: created_at is the move time, 1767225605, not the
  // first account's time.
  vn::testing::Reply moved = Register(other, "the-phone", "ios", false);
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.body,
            R"({"token":"the-phone","platform":"ios","created_at":1767225605,)"
            R"("last_seen_at":1767225605,"critical_alerts":false})"
            "\n");
  EXPECT_EQ(Send("GET", "/v1/devices", owner_).body, "{\"devices\":[]}\n");
  // After the move, paging the first account reaches no token, and its member critical flag reads
  // false.
  EXPECT_TRUE(control_->PageAccountDeviceTokens(tid_, {owner_.id}).empty());
  EXPECT_FALSE(control_->TenantMemberCriticalAlerts(tid_).at(owner_.id));
  EXPECT_EQ(Send("DELETE", "/v1/devices/the-phone", owner_).body, Error("unknown device"));
  EXPECT_EQ(control_->DevicesForAccount(other.id).size(), 1u);
}

TEST_P(HostedRoutesTest, TheTwentyFirstDeviceIsRefusedAndAKnownOneStillRefreshes) {
  // Fills the account up to the cap of 20, with tokens tok0 through tok19.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Register(owner_, "tok" + std::to_string(i)).status, 200) << i;
  vn::testing::Reply refused = Register(owner_, "tok20");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "{\"error\":\"device limit exceeded\",\"limit\":20}\n");
  // Refreshing a token already on file succeeds at the cap and leaves the count at 20.
  EXPECT_EQ(Register(owner_, "tok7", "android", true).status, 200) << "a registered device is never refused";
  EXPECT_EQ(control_->DevicesForAccount(owner_.id).size(), 20u);
}

TEST_P(HostedRoutesTest, RegistrationBodiesAreChecked) {
  struct Case {
    std::string body;
    // An empty field means the reply must be "malformed JSON body" rather than a field error.
    std::string field;  // the refused field; empty: a malformed body
  };
  const std::vector<Case> cases = {
      {R"({"platform":"ios"})", "token"},
      {R"({"token":"abc","platform":"windows"})", "platform"},
      {R"({"token":"abc"})", "platform"},
      {R"({"token":"a/b","platform":"ios"})", "token"},
      {R"({"token":"a b","platform":"ios"})", "token"},
      {R"({"token":")" + std::string(4097, 'a') + R"(","platform":"ios"})", "token"},
      {R"({"token":"abc","platform":"ios","critical_alerts":"yes"})", ""},
      {"not json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    vn::testing::Reply reply = Send("POST", "/v1/devices", owner_, c.body);
    EXPECT_EQ(reply.status, 400) << reply.body;
    if (c.field.empty()) {
      EXPECT_EQ(reply.body, Error("malformed JSON body"));
    } else {
      EXPECT_THAT(reply.body, HasSubstr(R"("error":"validation failed")"));
      EXPECT_THAT(reply.body, HasSubstr(R"("field":")" + c.field + R"(")"));
    }
  }
  // No refused body leaves a row behind.
  EXPECT_TRUE(control_->DevicesForAccount(owner_.id).empty());
  // Serve sends no session, so the session wrapper refuses before any handler runs.
  EXPECT_EQ(Serve("GET", "/v1/devices").body, Error("missing or invalid session token"));
}

TEST_P(HostedRoutesTest, OnlyAnOwnerRotatesTheRelayKeyAndOneKeyStaysLive) {
  Person admin = NewPerson("admin");
  Join(tid_, admin, "admin");
  const std::string path = "/v1/tenants/" + tid_ + "/relay-key";
  // The admin is stopped by the route's owner-only rule, and the stranger by membership.
  EXPECT_EQ(Send("POST", path, admin).body, Error("owner role required"));
  EXPECT_EQ(Send("POST", path, NewPerson("stranger")).body, Error("not a member of this tenant"));

  vn::testing::Reply first = Send("POST", path, owner_);
  ASSERT_EQ(first.status, 201) << first.body;
  std::smatch m;
  const std::string body = first.body;
  // Pins the reply's shape: an id of "rk_" plus 16 hex digits, a 48-hex-digit secret, and the
  // clock's time.
  ASSERT_TRUE(std::regex_match(
      body, m, std::regex(R"re(\{"id":"(rk_[0-9a-f]{16})","secret":"([0-9a-f]{48})","created_at":1767225600\}\n)re")))
      << body;
  const std::string first_id = m[1].str();
  EXPECT_EQ(control_->RelayKeyByID(first_id)->Secret, m[2].str());
  EXPECT_EQ(AuditDetail(tid_, "relay-key.rotate"), first_id);

  clock_.Advance(std::chrono::seconds(1));
  vn::testing::Reply second = Send("POST", path, owner_);
  ASSERT_EQ(second.status, 201) << second.body;
  // After the second rotation, the first key no longer resolves, and the live key is the one just
  // returned.
  EXPECT_FALSE(control_->RelayKeyByID(first_id)) << "rotation revokes the earlier key";
  const std::optional<std::string> live = control_->LiveRelayKey(tid_);
  ASSERT_TRUE(live);
  EXPECT_THAT(second.body, HasSubstr(*live));
  EXPECT_EQ(Audits(tid_, "relay-key.rotate"), 2);
}

TEST_P(HostedRoutesTest, PairingsAreListedToMembersAndRevokedByAdminsWhoOutrankTheirHolder) {
  Person admin = NewPerson("admin");
  Person member = NewPerson("member");
  Person viewer = NewPerson("viewer");
  Join(tid_, admin, "admin");
  Join(tid_, member, "member");
  Join(tid_, viewer, "viewer");
  // Pairings are made straight in the store, one second apart, so the two created_at values
  // differ: 1767225600 and 1767225601.
  control_->CreateBoxPairing(tid_, member.id, "box-member", Now());
  control_->CreateBoxPairing(tid_, owner_.id, "box-owner", Now() + 1);
  const std::string path = "/v1/tenants/" + tid_ + "/pairings";

  EXPECT_EQ(Send("GET", path, viewer).body,
            R"({"pairings":[{"account_id":")" + member.id +
                R"(","box_account_id":"box-member","created_at":1767225600,"revoked_at":null},)"
                R"({"account_id":")" + owner_.id +
                R"(","box_account_id":"box-owner","created_at":1767225601,"revoked_at":null}]})"
                "\n");
  EXPECT_EQ(Send("GET", path, NewPerson("stranger")).body, Error("not a member of this tenant"));

  // The viewer fails the route's role rule. The admin passes it but is outranked by the owner,
  // whose pairing it targets.
  EXPECT_EQ(Send("DELETE", path + "/" + member.id, viewer).body, Error("owner or admin role required"));
  EXPECT_EQ(Send("DELETE", path + "/" + owner_.id, admin).body,
            Error("cannot revoke a pairing belonging to a member with a higher role"));
  // Ten seconds on, the revoke time reads 1767225610.
  clock_.Advance(std::chrono::seconds(10));
  EXPECT_EQ(Send("DELETE", path + "/" + member.id, admin).status, 204);
  EXPECT_EQ(AuditDetail(tid_, "pair.revoke"), member.id);
  EXPECT_EQ(Send("DELETE", path + "/" + member.id, admin).body, Error("unknown pairing"));
  // The admin has no pairing. Its own path skips the rank check and reaches the store's not-found.
  EXPECT_EQ(Send("DELETE", path + "/" + admin.id, admin).body, Error("unknown pairing"));
  // The owner revokes its own pairing without any rank comparison.
  EXPECT_EQ(Send("DELETE", path + "/" + owner_.id, owner_).status, 204);
  EXPECT_THAT(Send("GET", path, viewer).body,
              HasSubstr(R"("box_account_id":"box-member","created_at":1767225600,)"
                        R"("revoked_at":1767225610)"));
  // With both pairings revoked, no paired account remains, even though the list still shows both
  // rows.
  EXPECT_TRUE(control_->PairedAccounts(tid_).empty());
}

TEST_P(HostedRoutesTest, TheRolesRouteExportsTheHostedRules) {
  const std::string key = control_->MintAPIKey(owner_.id, tid_, Now()).Token;
  vn::testing::Reply roles = SendWith("GET", "/v1/roles", {Bearer(key)}, "");
  ASSERT_EQ(roles.status, 200) << roles.body;
  // Each hosted pattern must appear quoted in the roles export.
  for (const Route& route : Server::HostedRouteTable()) {
    EXPECT_THAT(roles.body, HasSubstr("\"" + std::string(route.pattern) + "\"")) << route.pattern;
  }
}

VN_INSTANTIATE_ENGINES(HostedRoutesTest);

// A self-hosted box carries the tables but serves none of these routes.
class SelfHostedBoxTest : public TenantRoutesTest {};

TEST_P(SelfHostedBoxTest, ServesNoneOfTheHostedRoutes) {
  Person owner = NewPerson("owner");
  const std::string tid = NewTeam(owner);
  // Each target is tried with GET and POST after substituting the real team id for {tid}.
  for (const char* target : {"/v1/devices", "/v1/tenants/{tid}/relay-key", "/v1/tenants/{tid}/pairings"}) {
    std::string path = std::regex_replace(target, std::regex("\\{tid\\}"), tid);
    for (const char* method : {"GET", "POST"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      EXPECT_EQ(Send(method, path, owner).status, 404);
    }
  }
  const std::string key = control_->MintAPIKey(owner.id, tid, Now()).Token;
  // The roles export of a self-hosted box leaves the hosted rules out.
  EXPECT_THAT(SendWith("GET", "/v1/roles", {Bearer(key)}, "").body, ::testing::Not(HasSubstr("/v1/devices")));
}

VN_INSTANTIATE_SQLITE(SelfHostedBoxTest);

// The hosted table against the authorization table: the team routes are
// judged by their rules, which the table holds once each; every rule the
// table holds for these paths has its route; and no pattern collides with
// the main table.
TEST(HostedRouteTable, MatchesTheAuthorizationTable) {
  // A multiset, so a pattern the rule table holds twice is counted twice and fails the count of
  // one.
  std::multiset<std::string_view> rule_patterns;
  for (const auto& r : authz::internal::StaticRules()) rule_patterns.insert(r.pattern);
  std::set<std::string_view> main;
  for (const Route& route : Server::RouteTable()) main.insert(route.pattern);
  std::set<std::string_view> hosted;
  for (const Route& route : Server::HostedRouteTable()) {
    SCOPED_TRACE(route.pattern);
    EXPECT_EQ(route.wrapper, Wrapper::kSession);
    // Each hosted route has exactly one rule, and no hosted pattern also appears in the main
    // table.
    EXPECT_EQ(rule_patterns.count(route.pattern), 1u);
    EXPECT_EQ(main.count(route.pattern), 0u);
    EXPECT_TRUE(hosted.insert(route.pattern).second);
  }
  // The six hosted routes must all be present in the hosted table.
  for (const char* pattern : {"GET /v1/devices", "POST /v1/devices", "DELETE /v1/devices/{token}",
                              "POST /v1/tenants/{tid}/relay-key", "GET /v1/tenants/{tid}/pairings",
                              "DELETE /v1/tenants/{tid}/pairings/{aid}"}) {
    EXPECT_EQ(hosted.count(pattern), 1u) << pattern;
  }
}

}  // namespace
}  // namespace vn::server
