/*
 * Tests the tenant-plane wrappers (API key, session, ingest and agent) and the route gate behind
 * them, through routes the AuthTest fixture mounts with a chosen wrapper. tenantOfToken is also
 * tested directly. Recording stores in a Seen whatever the wrapper placed on the request, so a
 * test can check the caller's identity, role, store and grants. Holders(tenant_) counts leases on
 * the tenant's store. After each answered request it must be back at 0, and it reads -1 where the
 * tests' own messages say the store was never opened.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/check.h"
#include "store/store.h"
#include "httpx/context.h"
#include "httpx/reply.h"
#include "server/auth_internal.h"
#include "server/auth_test_fixture.h"
#include "server/lease.h"
#include "testing/log_capture.h"
#include "testing/refuse_update.h"

namespace vn::server {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Matches the body httpx::WriteError writes, including its trailing newline.
std::string ErrorBody(std::string_view message) { return "{\"error\":\"" + std::string(message) + "\"}\n"; }

// A handler that answers 200 "ok" and remembers what the wrapper put on the
// request.
struct Seen {
  int calls = 0;
  std::string tenant;
  std::string account;
  control::Role role;
  bool store = false;
  store::SourceIdentity source;
  httpx::AgentIdentity agent;
  control::Account signed_in;
  control::ProjectAccess access;
};

http::Handler Recording(Seen& seen) {
  // Holds seen by reference, so the Seen must outlive the route. Each call overwrites every field,
  // so after several calls only the last caller is kept.
  return [&seen](http::ResponseWriter& w, http::Request& r) {
    ++seen.calls;
    seen.tenant = httpx::TenantIDFromContext(r);
    seen.account = httpx::AccountIDFromContext(r);
    seen.role = httpx::RoleFromContext(r);
    seen.store = httpx::StoreFromContext(r) != nullptr;
    seen.source = httpx::SourceIdentityFromContext(r);
    seen.agent = httpx::AgentIdentityFromContext(r);
    seen.signed_in = httpx::AccountFromContext(r);
    seen.access = httpx::ProjectAccessFromContext(r);
    httpx::WriteJSON(w, 200, base::JsonValue::Object({{"ok", base::JsonValue::Bool(true)}}));
  };
}

// A handler that answers 200 and looks at nothing.
http::Handler OK() {
  return [](http::ResponseWriter& w, http::Request&) { httpx::WriteJSON(w, 200, base::JsonValue::Object()); };
}

// One request of a role-gate table: the answer expected (the body only when
// `error` is set).
struct GateCase {
  const char* method;
  const char* path;
  int status;
  const char* error;
};

class WrapperTest : public AuthTest {
 protected:
  template <std::size_t N>
  void ExpectGate(const std::string& key, const GateCase (&cases)[N]) {
    for (const GateCase& c : cases) {
      SCOPED_TRACE(c.path);
      vn::testing::Reply reply = Call(c.method, c.path, "Bearer " + key);
      EXPECT_EQ(reply.status, c.status);
      if (c.error != nullptr) {
        EXPECT_EQ(reply.body, ErrorBody(c.error));
      }
      // Every case, refused or not, must end its lease before the reply, so leases never pile up
      // across requests.
      EXPECT_EQ(Holders(tenant_), 0) << "every lease ended";
    }
  }
};

// --- apiKeyAuth -------------------------------------------------------------

TEST_P(WrapperTest, APIKeyRefusals) {
  Seen seen;
  Route("GET /v1/roles-test", Wrapper::kAPIKey, Recording(seen));
  std::string key = MemberKey("m", control::kRoleOwner);
  // Flips only the last character, keeping the prefix and the length, so only the key lookup can
  // refuse it.
  std::string other = key;
  other.back() = other.back() == 'a' ? 'b' : 'a';

  struct Case {
    const char* name;
    std::string auth;
    int status;
    const char* error;
  };
  // The first six cases fail the header or the vnk_ prefix check, which is case-sensitive in both
  // scheme and prefix. Whatever passes that check gets "unknown api key" from the lookup, however
  // long the token is or whatever bytes it holds.
  const Case cases[] = {
      {"no header", "", 401, "missing or invalid api key"},
      {"lower-case scheme", "bearer " + key, 401, "missing or invalid api key"},
      {"no space", "Bearer" + key, 401, "missing or invalid api key"},
      {"empty token", "Bearer ", 401, "missing or invalid api key"},
      {"another kind", "Bearer vns_" + std::string(48, 'a'), 401, "missing or invalid api key"},
      {"upper-case prefix", "Bearer VNK_" + key.substr(4), 401, "missing or invalid api key"},
      {"unknown key", "Bearer " + other, 401, "unknown api key"},
      {"prefix, wrong length", "Bearer " + key.substr(0, key.size() - 1), 401, "unknown api key"},
      {"absurdly long", "Bearer vnk_" + std::string(200'000, 'a'), 401, "unknown api key"},
      {"control characters", "Bearer vnk_\x01\x02\x7f", 401, "unknown api key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vn::testing::Reply reply = Call("GET", "/v1/roles-test", c.auth);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, ErrorBody(c.error));
    EXPECT_EQ(reply.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(reply.header.Get("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(seen.calls, 0);
  // No refusal reaches enterTenantPlane, so the tenant's store is never opened.
  EXPECT_EQ(Holders(tenant_), -1) << "no refusal opened the tenant's store";
}

TEST_P(WrapperTest, APIKeyPutsTheCallerOnTheRequestAndEndsItsLease) {
  Seen seen;
  Route("GET /v1/roles-test", Wrapper::kAPIKey, Recording(seen));
  std::string account;
  std::string key = MemberKey("m", control::kRoleMember, &account);
  vn::testing::Reply reply = Call("GET", "/v1/roles-test", "Bearer " + key);
  // The test pattern has no authorization rule: only an owner passes it.
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, ErrorBody("owner role required"));
  EXPECT_EQ(Holders(tenant_), 0);

  // The owner role passes the gate of a pattern with no rule.
  std::string owner_key = control_->MintAPIKey(owner_, tenant_, 1).Token;
  reply = Call("GET", "/v1/roles-test", "Bearer " + owner_key);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.tenant, tenant_);
  EXPECT_EQ(seen.account, owner_);
  EXPECT_EQ(seen.role, control::kRoleOwner);
  EXPECT_TRUE(seen.store);
  EXPECT_FALSE(seen.access.Limited);
  EXPECT_EQ(Holders(tenant_), 0) << "the lease ended with the handler";
}

// Only the first Authorization header counts. A bad first header is refused even when a good key
// follows, and a good first header passes even when garbage follows.
TEST_P(WrapperTest, RepeatedAuthorizationHeadersAreJudgedByTheFirst) {
  Seen seen;
  Route("GET /v1/regions", Wrapper::kAPIKey, Recording(seen));
  std::string key = control_->MintAPIKey(owner_, tenant_, 1).Token;
  http::Request r = NewRequest("GET", "/v1/regions", "Bearer vnk_garbage");
  r.MutableHeader().Add("Authorization", "Bearer " + key);
  EXPECT_EQ(Call(r).body, ErrorBody("unknown api key"));

  http::Request good = NewRequest("GET", "/v1/regions", "Bearer " + key);
  good.MutableHeader().Add("Authorization", "Bearer vnk_garbage");
  EXPECT_EQ(Call(good).status, 200);
}

// Acquire fails with ErrSelfHosted. enterLeasedTenant then calls the key's own refusal, so the
// caller cannot tell this key from an unknown one.
TEST_P(WrapperTest, KeyOfATenantOnItsOwnBoxAnswersLikeAnUnknownKey) {
  Route("GET /v1/regions", Wrapper::kAPIKey, OK());
  std::string box = control_->CreateTenantAt("Box", owner_, "https://box.example", 1).ID;
  std::string key = control_->MintAPIKey(owner_, box, 1).Token;
  vn::testing::Reply reply = Call("GET", "/v1/regions", "Bearer " + key);
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, ErrorBody("unknown api key"));
}

// Hiding the table makes the key lookup throw. refuseStorageFailure logs the cause and sends the
// client only "storage failure".
TEST_P(WrapperTest, StorageFailureDuringTheKeyLookUpIs500NotUnauthorized) {
  Seen seen;
  Route("GET /v1/regions", Wrapper::kAPIKey, Recording(seen));
  std::string key = control_->MintAPIKey(owner_, tenant_, 1).Token;
  vn::testing::HideTable(control_->DB(), "api_keys");
  vn::testing::LogCapture log;
  vn::testing::Reply reply = Call("GET", "/v1/regions", "Bearer " + key);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, ErrorBody("storage failure")) << "no detail reaches the client";
  EXPECT_THAT(log.Lines(), Contains(HasSubstr("resolve API key")));
  EXPECT_EQ(seen.calls, 0);
}

// The caller's roles are read during the key lookup, before any lease, so the failure answers 500
// with the store unopened.
TEST_P(WrapperTest, StorageFailureReadingTheCallersRolesIs500) {
  Seen seen;
  Route("GET /v1/regions", Wrapper::kAPIKey, Recording(seen));
  std::string key = control_->MintAPIKey(owner_, tenant_, 1).Token;
  vn::testing::HideTable(control_->DB(), "custom_roles");
  vn::testing::LogCapture log;
  vn::testing::Reply reply = Call("GET", "/v1/regions", "Bearer " + key);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, ErrorBody("storage failure"));
  EXPECT_THAT(log.Lines(), Contains(HasSubstr("resolve API key")));
  EXPECT_EQ(seen.calls, 0);
  EXPECT_EQ(Holders(tenant_), -1) << "refused before the tenant's store was opened";
}

// Suspension is checked on every request in enterTenantPlane, not only when a key is issued. The
// second call never reaches the handler, so calls stays at 1, and lifting the suspension admits
// the key again.
TEST_P(WrapperTest, SuspendedAccountIsRefusedOnItsNextRequest) {
  Seen seen;
  Route("GET /v1/regions", Wrapper::kAPIKey, Recording(seen));
  std::string account;
  std::string key = MemberKey("m", control::kRoleViewer, &account);
  EXPECT_EQ(Call("GET", "/v1/regions", "Bearer " + key).status, 200);
  control_->SuspendAccount(account, "abuse", 2);
  vn::testing::Reply reply = Call("GET", "/v1/regions", "Bearer " + key);
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, ErrorBody("account suspended"));
  EXPECT_EQ(seen.calls, 1);
  control_->UnsuspendAccount(account);
  EXPECT_EQ(Call("GET", "/v1/regions", "Bearer " + key).status, 200);
}

TEST_P(WrapperTest, EveryLeaseEndsOnceWhenTheHandlerThrows) {
  // The handler throws after the lease is taken. EndLease in enterLeasedTenant must still release
  // it while the stack unwinds, and three rounds show that no lease piles up.
  Route("GET /v1/regions", Wrapper::kAPIKey,
        [](http::ResponseWriter&, http::Request&) { throw base::Error("test: handler failed"); });
  std::string key = control_->MintAPIKey(owner_, tenant_, 1).Token;
  for (int i = 0; i < 3; ++i) {
    EXPECT_THROW(Call("GET", "/v1/regions", "Bearer " + key), base::Error);
    EXPECT_EQ(Holders(tenant_), 0);
  }
}

TEST_P(WrapperTest, TheTenantsDataRateThrottlesAfterItsBurst) {
  Route("GET /v1/regions", Wrapper::kAPIKey, OK());
  std::string suspended;
  std::string suspended_key = MemberKey("s", control::kRoleViewer, &suspended);
  control_->SuspendAccount(suspended, "x", 1);
  std::string key = MemberKey("v", control::kRoleViewer);
  // A suspended account is refused before the tenant's rate is charged:
  // its attempts leave the members' budget whole.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(Call("GET", "/v1/regions", "Bearer " + suspended_key).status, 403);
  const control::Plan& free = control_->TenantPlan(tenant_);
  // DataBurst requests pass, the next gets 429 with a one-second wait, and moving the fixture's
  // clock by one second refills the bucket.
  for (std::int64_t i = 0; i < free.DataBurst; ++i) ASSERT_EQ(Call("GET", "/v1/regions", "Bearer " + key).status, 200) << i;
  vn::testing::Reply reply = Call("GET", "/v1/regions", "Bearer " + key);
  EXPECT_EQ(reply.status, 429);
  EXPECT_EQ(reply.body, ErrorBody("rate limit exceeded"));
  EXPECT_EQ(reply.header.Get("Retry-After"), "1");
  EXPECT_EQ(Holders(tenant_), 0);
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(Call("GET", "/v1/regions", "Bearer " + key).status, 200) << "refilled with the server's clock";
}

// --- roleGate ---------------------------------------------------------------

TEST_P(WrapperTest, RoleGateRefusalsOfAnUnrestrictedViewer) {
  // The browser-run routes, POST /v1/views and DELETE
  // /v1/projects/{id}/secret-blocks/{bid} are served by the route table
  // itself; the gate answers before their handlers.
  Route("GET /v1/unruled/{id}", Wrapper::kAPIKey, OK());
  // Exists so the project routes reach a real project after the gate.
  AddProject("web");
  std::string viewer = MemberKey("v", control::kRoleViewer);
  const GateCase cases[] = {
      {"POST", "/v1/projects/web/checks/c1/run", 403, "member role or above required"},
      {"DELETE", "/v1/projects/web/secret-blocks/b1", 403, "owner or admin role required"},
      {"POST", "/v1/views", 403, "member role or above required"},
      {"GET", "/v1/unruled/x", 403, "owner role required"},
      // Past the gate, the handler looks for the check.
      {"GET", "/v1/projects/web/checks/c1/runs", 404, "unknown check"},
  };
  ExpectGate(viewer, cases);
}

TEST_P(WrapperTest, RoleGateRefusalsOfAProjectLimitedMember) {
  // Every route here is served by the route table itself: the gate answers
  // before their handlers.
  AddProject("web");
  // The key carries the tenant role admin, but the single viewer grant on web is what the gate
  // applies.
  std::string account;
  std::string key = MemberKey("limited", control::kRoleAdmin, &account);
  control_->SetProjectGrants(account, tenant_, std::vector<control::ProjectGrant>{{"web", control::kRoleViewer}}, 2);

  // The table shows how the gate treats a limited member. Pairing codes are refused outright. A
  // project without a grant (api) answers 404 rather than 403, so its existence is not revealed.
  // Running a check needs more than the viewer grant. Alerts, log lines and incidents the member
  // cannot reach answer as unknown.
  const GateCase cases[] = {
      {"POST", "/v1/pair/codes", 403, "not available to project-limited members"},
      {"GET", "/v1/projects/api/checks/c1/runs", 404, "unknown project"},
      {"POST", "/v1/projects/web/checks/c1/run", 403, "member role or above required"},
      {"POST", "/v1/alerts/a1/ack", 404, "unknown alert"},
      {"GET", "/v1/logs/12", 404, "unknown log line"},
      {"GET", "/v1/logs/not-a-number", 404, "unknown log line"},
      {"GET", "/v1/incidents/99999999999999999999", 404, "unknown incident"},
      // Past the gate, the handler looks for the check.
      {"GET", "/v1/projects/web/checks/c1/runs", 404, "unknown check"},
  };
  ExpectGate(key, cases);
}

TEST_P(WrapperTest, GrantReadRouteNarrowsTheLimitedMembersGrants) {
  // A team-wide read that admits limited members through their grants: the
  // SLA check figures list the checks of the projects a grant reads.
  for (const char* project : {"web", "api"}) {
    AddProject(project);
    config::Check c;
    c.name = std::string(project) + "-home";
    c.addon = "httpcheck";
    c.with["url"] = base::JsonValue::String("https://example.com/");
    c.interval_seconds = 300;
    // One lease per loop pass; it ends at the end of each pass, before the request is made.
    control::Lease lease = manager_->Acquire(tenant_);
    lease.Store().CreateCheck(project, 1, c);
  }
  // A custom role with only alerts:read, which does not allow reading checks, so its grant on api
  // must drop api-home from the figures.
  control::RoleDef blind = control_->CreateCustomRole(tenant_, "Blind", {control::Permission("alerts:read")}, 1);
  std::string account;
  std::string key = MemberKey("limited", control::kRoleMember, &account);
  control_->SetProjectGrants(account, tenant_,
                             std::vector<control::ProjectGrant>{{"api", blind.ID}, {"web", control::kRoleViewer}}, 2);
  vn::testing::Reply reply = Call("GET", "/v1/sla/checks?period=7d", "Bearer " + key);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_THAT(reply.body, ::testing::HasSubstr(R"("checks":[{"project":"web","check":"web-home",)"));
  EXPECT_THAT(reply.body, ::testing::Not(::testing::HasSubstr("api-home")));

  // Without any grant that reads it, the union of the grants refuses.
  control_->SetProjectGrants(account, tenant_, std::vector<control::ProjectGrant>{{"api", blind.ID}}, 3);
  reply = Call("GET", "/v1/sla/checks?period=7d", "Bearer " + key);
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, ErrorBody("viewer role or above required"));
}

TEST_P(WrapperTest, RoleChangesCountFromTheNextRequest) {
  // An admin's route this daemon does not serve itself.
  Route("PUT /v1/tenants/{tid}/ai-connectors", Wrapper::kAPIKey, OK());
  const std::string target = "/v1/tenants/" + tenant_ + "/ai-connectors";
  std::string account;
  std::string key = MemberKey("a", control::kRoleAdmin, &account);
  EXPECT_EQ(Call("PUT", target, "Bearer " + key).status, 200);
  // Makes the account's role member. The very next call through the same key is refused, so roles
  // are not cached across requests.
  control_->AddMembership(account, tenant_, control::kRoleMember, 2);
  EXPECT_EQ(Call("PUT", target, "Bearer " + key).body, ErrorBody("owner or admin role required"));
}

// --- sessionAuth ------------------------------------------------------------

TEST_P(WrapperTest, SessionRefusalsAndTheSignedInAccount) {
  Seen seen;
  Route("GET /v1/me-test", Wrapper::kSession, Recording(seen));
  std::string account = NewAccount("s");
  std::string token = control_->CreateSession(account, base::UnixSeconds(clock_.Now()));
  // A browser session, which the bearer path below must refuse even though the account is the
  // same.
  std::string web = control_->CreateWebSession(account, false, base::UnixSeconds(clock_.Now()));

  struct Case {
    const char* name;
    std::string auth;
    int status;
    const char* error;
  };
  // Failing the header or the vns_ prefix gives one text. Tokens that pass the prefix but match no
  // valid session, including the browser session, give another.
  const Case cases[] = {
      {"no header", "", 401, "missing or invalid session token"},
      {"an API key", "Bearer vnk_x", 401, "missing or invalid session token"},
      {"lower-case scheme", "bearer " + token, 401, "missing or invalid session token"},
      {"unknown", "Bearer vns_" + std::string(48, '0'), 401, "invalid or expired session"},
      {"wrong length", "Bearer " + token + "0", 401, "invalid or expired session"},
      {"a browser session", "Bearer " + web, 401, "invalid or expired session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vn::testing::Reply reply = Call("GET", "/v1/me-test", c.auth);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, ErrorBody(c.error));
  }
  EXPECT_EQ(Call("GET", "/v1/me-test", "Bearer " + token).status, 200);
  EXPECT_EQ(seen.signed_in.ID, account);
  EXPECT_EQ(seen.signed_in.Email, "s@example.com");
  // sessionAuth takes no lease, so account routes never see a store.
  EXPECT_FALSE(seen.store) << "account routes hold no store";

  control_->SuspendAccount(account, "x", 2);
  EXPECT_EQ(Call("GET", "/v1/me-test", "Bearer " + token).body, ErrorBody("account suspended"));

  // An outage of the session table answers 500, not "invalid or expired session".
  vn::testing::HideTable(control_->DB(), "sessions");
  vn::testing::Reply reply = Call("GET", "/v1/me-test", "Bearer " + token);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, ErrorBody("storage failure"));
}

// --- ingestAuth -------------------------------------------------------------

TEST_P(WrapperTest, IngestRefusalsAndTheSource) {
  Seen seen;
  Route("POST /v1/ingest-test", Wrapper::kIngest, Recording(seen));
  // unused is never presented until the outage below, so the store has not yet answered for it.
  std::string token = AddIngestToken("nginx", true);
  std::string unused = AddIngestToken("cron", true);
  std::string box = control_->CreateTenantAt("Box", owner_, "https://box.example", 1).ID;
  std::string wrong = token;
  wrong.back() = wrong.back() == 'a' ? 'b' : 'a';

  struct Case {
    const char* name;
    std::string auth;
    const char* error;
  };
  // Anything without the vni_ prefix is "missing bearer token". After the prefix, every failure,
  // whether from tenantOfToken, from a home other than here, from a deleted or self-hosted tenant,
  // or from a wrong secret, is the same "unknown token".
  const Case cases[] = {
      {"no header", "", "missing bearer token"},
      {"another kind", "Bearer vnk_" + tenant_ + "_x", "missing bearer token"},
      {"lower-case scheme", "bearer " + token, "missing bearer token"},
      {"no second underscore", "Bearer vni_" + tenant_, "unknown token"},
      {"empty tenant part", "Bearer vni__abc", "unknown token"},
      {"tenant ID too short", "Bearer vni_0123_abc", "unknown token"},
      {"tenant ID in upper case", "Bearer vni_" + std::string(16, 'A') + "_abc", "unknown token"},
      {"absurd tenant part", "Bearer vni_" + std::string(100'000, 'a') + "_abc", "unknown token"},
      {"unknown tenant", "Bearer vni_0000000000000000_abc", "unknown token"},
      {"tenant on its own box", "Bearer vni_" + box + "_" + std::string(48, 'a'), "unknown token"},
      {"wrong secret", "Bearer " + wrong, "unknown token"},
      {"right prefix, wrong length", "Bearer " + token + "00", "unknown token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vn::testing::Reply reply = Call("POST", "/v1/ingest-test", c.auth);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, ErrorBody(c.error));
    // Le(0), not 0: refusals before the lease leave the store unopened (-1), while a wrong secret
    // is refused after a lease that must still have ended (0).
    EXPECT_THAT(Holders(tenant_), ::testing::Le(0));
  }
  EXPECT_EQ(seen.calls, 0);

  EXPECT_EQ(Call("POST", "/v1/ingest-test", "Bearer " + token).status, 200);
  EXPECT_EQ(seen.source, (store::SourceIdentity{"web", "nginx", true}));
  EXPECT_TRUE(seen.store);
  EXPECT_EQ(Holders(tenant_), 0);

  // An outage of the tenant store is no unknown token. A token already
  // answered is remembered by the store, so the outage is met by one not
  // used yet.
  {
    // Scoped so that this lease ends before the request, which lets Holders return to 0
    // afterwards.
    control::Lease lease = manager_->Acquire(tenant_);
    vn::testing::HideTable(lease.Store().DB(), "sources");
  }
  vn::testing::Reply reply = Call("POST", "/v1/ingest-test", "Bearer " + unused);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, ErrorBody("storage failure"));
  EXPECT_EQ(Holders(tenant_), 0);
}

// The tenant's home is remembered between requests, never past the
// tenant's deletion, though its store is still open here.
TEST_P(WrapperTest, ADeletedTenantsIngestTokenIsUnknownOnceTheDeletionReturned) {
  Route("POST /v1/ingest-test", Wrapper::kIngest, OK());
  std::string token = AddIngestToken("nginx", true);
  EXPECT_EQ(Call("POST", "/v1/ingest-test", "Bearer " + token).status, 200);
  EXPECT_EQ(Call("POST", "/v1/ingest-test", "Bearer " + token).status, 200);
  // Deleting the tenant must drop its remembered home, so the same token is refused although its
  // store is still open here.
  control_->DeleteTenant(tenant_);
  vn::testing::Reply reply = Call("POST", "/v1/ingest-test", "Bearer " + token);
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, ErrorBody("unknown token"));
}

TEST_P(WrapperTest, TheTenantsIngestRateThrottlesIngestAndAgents) {
  Route("POST /v1/ingest-test", Wrapper::kIngest, OK());
  Route("GET /v1/agent/config-test", Wrapper::kAgent, OK());
  std::string agent = AddAgentToken();
  std::string token = AddIngestToken("nginx", false);
  const control::Plan& free = control_->TenantPlan(tenant_);
  // Ingest and agent calls alternate. Together they spend IngestBurst, and afterwards both are
  // throttled, which shows they draw on one per-tenant budget.
  for (std::int64_t i = 0; i < free.IngestBurst; ++i) {
    const std::string& auth = i % 2 == 0 ? token : agent;
    const char* target = i % 2 == 0 ? "/v1/ingest-test" : "/v1/agent/config-test";
    ASSERT_EQ(Call(i % 2 == 0 ? "POST" : "GET", target, "Bearer " + auth).status, 200) << i;
  }
  for (const auto& [method, target, auth] : {std::tuple{"POST", "/v1/ingest-test", token},
                                             std::tuple{"GET", "/v1/agent/config-test", agent}}) {
    vn::testing::Reply reply = Call(method, target, "Bearer " + auth);
    EXPECT_EQ(reply.status, 429) << target;
    EXPECT_EQ(reply.body, ErrorBody("rate limit exceeded"));
    EXPECT_EQ(reply.header.Get("Retry-After"), "1");
  }
  EXPECT_EQ(Holders(tenant_), 0);
}

// --- agentAuth --------------------------------------------------------------

TEST_P(WrapperTest, AgentRefusalsAndTheAgent) {
  Seen seen;
  Route("GET /v1/agent/config-test", Wrapper::kAgent, Recording(seen));
  std::string token = AddAgentToken();
  std::string wrong = "vnp_" + tenant_ + "_" + std::string(48, 'd');
  // Every refusal, whether a missing header, another token kind, a malformed or unknown tenant, a
  // wrong secret or a lower-case scheme, answers the same "unknown token".
  const std::string refusals[] = {
      "",
      "Bearer vni_" + tenant_ + "_" + std::string(48, 'c'),
      "Bearer vnp_" + tenant_,
      "Bearer vnp__abc",
      "Bearer vnp_0000000000000000_abc",
      "Bearer " + wrong,
      "bearer " + token,
  };
  for (const std::string& auth : refusals) {
    SCOPED_TRACE(auth);
    vn::testing::Reply reply = Call("GET", "/v1/agent/config-test", auth);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, ErrorBody("unknown token"));
    EXPECT_THAT(Holders(tenant_), ::testing::Le(0));
  }
  EXPECT_EQ(Call("GET", "/v1/agent/config-test", "Bearer " + token).status, 200);
  EXPECT_EQ(seen.agent, (httpx::AgentIdentity{"web", "host1", false}));
  EXPECT_EQ(seen.tenant, tenant_);
  EXPECT_TRUE(seen.store);
  EXPECT_EQ(Holders(tenant_), 0);
}

// --- shared pieces ----------------------------------------------------------

TEST(TenantOfTokenTest, OnlyTenantIDsAreNamed) {
  struct Case {
    std::string_view token;
    std::optional<std::string_view> want;
  };
  // The tenant is the text between the prefix and the next "_", and it must be exactly 16
  // lower-case hex digits. A trailing "_" with nothing after it still names the tenant. A missing
  // "_", a length of 15 or 17, upper case or another prefix names none.
  const Case cases[] = {
      {"vni_0123456789abcdef_ff", "0123456789abcdef"},
      {"vni_0123456789abcdef_", "0123456789abcdef"},
      {"vni_0123456789abcdef", std::nullopt},
      {"vni__0123456789abcdef", std::nullopt},
      {"vni_0123456789ABCDEF_ff", std::nullopt},
      {"vni_0123456789abcde_ff", std::nullopt},
      {"vni_0123456789abcdef0_ff", std::nullopt},
      {"vnp_0123456789abcdef_ff", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(internal::tenantOfToken(c.token, "vni_"), c.want);
  }
}

VN_INSTANTIATE_ENGINES(WrapperTest);

}  // namespace
}  // namespace vn::server
