/*
 * Checks both long-poll forms against each engine: the blocking Server::parkReleased and the
 * thread-less Server::park with a continuation. A test routes a handler that parks on the
 * fixture's wake_ signal and starts the request on another thread or over a real connection. It
 * waits until the poll is parked with no holder on its tenant's store, changes something meanwhile
 * (eviction, revocation, role, grants, suspension, session, drain, disconnect, deadline) and ends
 * the wait. It then checks the status, body and Parked fields, and that leases, parked counts and
 * the parked gauge return to zero.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "http/server.h"
#include "http/test_client.h"
#include "httpx/context.h"
#include "httpx/reply.h"
#include "obs/registry.h"
#include "obs/server_metrics.h"
#include "server/auth_test_fixture.h"
#include "testing/eventually.h"

namespace vn::server {
namespace {

using namespace std::chrono_literals;
using vn::testing::Eventually;

// Builds the exact body refusals are compared against, trailing newline included. The message is
// pasted in unescaped, so it must hold no quote or backslash.
std::string ErrorBody(std::string_view message) { return "{\"error\":\"" + std::string(message) + "\"}\n"; }

// The gauge lives in the process-wide default registry, so tests read it as 1 while their single
// poll waits and 0 once it ends.
double ParkedGauge() { return obs::DeclareServerMetrics(obs::Default()).longpoll_parked.Value(); }

// What the parking handler saw after its park.
struct ParkSeen {
  // Incremented on each handler entry, which runs on server threads while the test thread may read
  // it; hence atomic.
  std::atomic<int> parks{0};
  // Resumable writes this only when its continuation runs. Tests reset it to Parked{} (ok false,
  // outcome kGone) so that those defaults show a continuation that never ran.
  Parked result;
  // Set only when a store came back; it is never reset, so a case without a store leaves the
  // previous value.
  bool store_usable = false;
};

class ParkTest : public AuthTest {
 protected:
  // A long poll: parks on `wake_` until `deadline_`, then answers 200 with
  // a read of the store it continues with.
  http::Handler LongPoll() {
    // The blocking form: this lambda's thread waits inside parkReleased, and everything after it
    // runs on that same thread once the wait ends.
    return [this](http::ResponseWriter& w, http::Request& r) {
      ++seen_.parks;
      store::Store* st = httpx::StoreFromContext(r);
      // deadline_ is read when the request arrives, so a test must set it before sending. st is
      // the store of the lease the wrapper took for the request.
      Parked p = server_->parkReleased(w, r, st, wake_, std::chrono::steady_clock::now() + deadline_);
      seen_.result = p;
      // Not ok means a refusal was already written or the client left; anything written here would
      // be a second reply.
      if (!p.ok) return;
      // Kept for the project-grants test, which compares access before and after the wait.
      access_after_ = httpx::ProjectAccessFromContext(r);
      if (p.store != nullptr) {
        // A query proves the store handed back is open; after an eviction it is a reopened object,
        // not st.
        p.store->DB().QueryRow("SELECT COUNT(*) FROM projects");
        // True only when the request's context was repointed to the store the poll continues with.
        seen_.store_usable = httpx::StoreFromContext(r) == p.store;
      }
      httpx::WriteJSON(w, 200, base::JsonValue::Object({{"parked", base::JsonValue::Bool(true)}}));
    };
  }

  // The same long poll parked without its thread (Server::park): the rest
  // runs as a continuation once the wait ends.
  http::Handler Resumable() {
    // park returns at once, and this handler returns with nothing written; the continuation
    // answers later on a worker.
    return [this](http::ResponseWriter& w, http::Request& r) {
      ++seen_.parks;
      store::Store* st = httpx::StoreFromContext(r);
      // The continuation captures only this, which the fixture keeps alive past every request.
      server_->park(w, r, st, wake_, std::chrono::steady_clock::now() + deadline_,
                    [this](http::ResponseWriter& w, http::Request& r, const Parked& p) {
                      // There is no ok check: the last tests assert the continuation runs only
                      // when the caller passes the re-checks.
                      seen_.result = p;
                      if (p.store != nullptr) {
                        p.store->DB().QueryRow("SELECT COUNT(*) FROM projects");
                        seen_.store_usable = httpx::StoreFromContext(r) == p.store;
                      }
                      httpx::WriteJSON(w, 200, base::JsonValue::Object({{"parked", base::JsonValue::Bool(true)}}));
                    });
    };
  }

  // Serves on another thread; the future holds the reply.
  std::future<vn::testing::Reply> ServeAsync(const std::string& method, const std::string& target,
                                             const std::string& auth,
                                             const base::Context& ctx = base::Context::Background()) {
    Handler();  // built here, before another thread uses it
    // The arguments are captured by value because the caller's strings may be gone before the
    // thread starts. launch::async forces a real thread, so a blocking poll never blocks the test
    // thread; get() on the future waits for it.
    return std::async(std::launch::async, [=, this] { return Call(method, target, auth, ctx); });
  }

  // Waits until the poll is parked on the tenant without holding its store.
  bool ParkedWithoutLease(const std::string& tenant) {
    // ParkedOn at 1 with zero holders means the poll waits and has given up its lease. Eventually
    // retries because parking happens on the serving thread.
    return Eventually([&] { return ParkedOn(tenant) == 1 && Holders(tenant) == 0; });
  }

  // A closed signal ends a wait at once (SessionStillLiveAfterTheWaitContinues closes it before
  // calling), so tests that park a second time make a new one.
  std::shared_ptr<base::Signal> wake_ = base::Signal::Make();
  // Long enough that only the signal, a drain or the client ends the wait; tests set 1ms to reach
  // kTimedOut.
  std::chrono::steady_clock::duration deadline_ = 60s;
  ParkSeen seen_;
  control::ProjectAccess access_after_;
};

TEST_P(ParkTest, ReleasesItsLeaseWhileParkedAndContinuesWithTheSameStore) {
  Route("GET /v1/tenants/{tid}/grants", Wrapper::kAPIKey, LongPoll());
  std::string key = MemberKey("v", control::kRoleViewer);
  auto reply = ServeAsync("GET", "/v1/tenants/t/grants", "Bearer " + key);
  ASSERT_TRUE(ParkedWithoutLease(tenant_));
  // Exactly one poll is counted in the process-wide gauge.
  EXPECT_EQ(ParkedGauge(), 1);
  wake_->Close();
  vn::testing::Reply r = reply.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(seen_.result.outcome, ParkOutcome::kWoken);
  EXPECT_TRUE(seen_.result.sameStore);
  EXPECT_TRUE(seen_.store_usable) << "the request carries the store it continues with";
  // The lease taken afresh for the continuation ended with the handler, so nobody holds the store.
  EXPECT_EQ(Holders(tenant_), 0) << "the fresh lease ended with the handler";
  EXPECT_EQ(ParkedOn(tenant_), 0);
  EXPECT_EQ(ParkedGauge(), 0);
}

TEST_P(ParkTest, ContinuesOnAReopenedStoreAfterEviction) {
  Route("GET /v1/tenants/{tid}/grants", Wrapper::kAPIKey, LongPoll());
  // Only one tenant store may be open at a time, so another tenant's lease must close the idle
  // store of the parked poll.
  manager_->SetScopeCeiling(1);
  std::string key = MemberKey("v", control::kRoleViewer);
  auto reply = ServeAsync("GET", "/v1/tenants/t/grants", "Bearer " + key);
  ASSERT_TRUE(ParkedWithoutLease(tenant_));

  // Another tenant's request takes the only slot: the parked tenant's store,
  // held by nobody, is closed for it.
  std::string other = control_->CreateTenant("Other", owner_, 1).ID;
  {
    control::Lease lease = manager_->Acquire(other);
    EXPECT_EQ(Holders(tenant_), -1) << "the parked tenant's store was closed";
  }
  // Waking forces a reopen of the tenant's store, so the poll continues on another object and
  // sameStore is false.
  wake_->Close();
  vn::testing::Reply r = reply.get();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(seen_.result.outcome, ParkOutcome::kWoken);
  EXPECT_FALSE(seen_.result.sameStore);
  EXPECT_TRUE(seen_.store_usable);
  EXPECT_EQ(Holders(tenant_), 0);
  // The ceiling of one forces the other tenant's store closed when the parked poll reopens its
  // own.
  EXPECT_EQ(Holders(other), -1) << "closed in turn for the returning poll";
}

TEST_P(ParkTest, FullCeilingAfterTheWaitAnswersBusy) {
  Route("GET /v1/tenants/{tid}/grants", Wrapper::kAPIKey, LongPoll());
  manager_->SetScopeCeiling(1);
  std::string key = MemberKey("v", control::kRoleViewer);
  auto reply = ServeAsync("GET", "/v1/tenants/t/grants", "Bearer " + key);
  ASSERT_TRUE(ParkedWithoutLease(tenant_));
  std::string other = control_->CreateTenant("Other", owner_, 1).ID;
  // held is kept for the whole test, so the only slot stays taken and the post-wait lease cannot
  // be had.
  control::Lease held = manager_->Acquire(other);
  wake_->Close();
  vn::testing::Reply r = reply.get();
  // The busy answer comes from the re-check, not the handler: ok is false and the tenant's store
  // was never reopened (-1).
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, ErrorBody("server busy; retry shortly"));
  EXPECT_EQ(r.header.Get("Retry-After"), "5");
  EXPECT_FALSE(seen_.result.ok);
  EXPECT_EQ(Holders(tenant_), -1);
  EXPECT_EQ(Holders(other), 1) << "only the test's own lease";
}

TEST_P(ParkTest, RevokedKeyAfterTheWaitIsUnknown) {
  Route("GET /v1/tenants/{tid}/grants", Wrapper::kAPIKey, LongPoll());
  std::string account = NewAccount("v");
  control_->AddMembership(account, tenant_, control::kRoleViewer, 1);
  control::MintedAPIKey key = control_->MintAPIKey(account, tenant_, 1);
  auto reply = ServeAsync("GET", "/v1/tenants/t/grants", "Bearer " + key.Token);
  ASSERT_TRUE(ParkedWithoutLease(tenant_));
  // The key was valid when the poll parked; only the post-wait re-check sees the revocation.
  control_->RevokeAPIKey(key.KeyID, tenant_, 2);
  wake_->Close();
  vn::testing::Reply r = reply.get();
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, ErrorBody("unknown api key"));
  EXPECT_EQ(Holders(tenant_), 0) << "the fresh lease ended once";
}

TEST_P(ParkTest, LoweredRoleAfterTheWaitMeetsTheRoleGate) {
  // An admin's route this daemon does not serve itself.
  Route("PUT /v1/tenants/{tid}/ai-connectors", Wrapper::kAPIKey, LongPoll());
  std::string account;
  std::string key = MemberKey("a", control::kRoleAdmin, &account);
  auto reply = ServeAsync("PUT", "/v1/tenants/" + tenant_ + "/ai-connectors", "Bearer " + key);
  ASSERT_TRUE(ParkedWithoutLease(tenant_));
  // A second membership call with a lower role replaces the admin role, so the route's admin gate
  // now refuses.
  control_->AddMembership(account, tenant_, control::kRoleMember, 2);
  wake_->Close();
  vn::testing::Reply r = reply.get();
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, ErrorBody("owner or admin role required"));
  EXPECT_EQ(Holders(tenant_), 0);
}

TEST_P(ParkTest, ProjectLimitsChangedDuringTheWaitAreJudgedAgain) {
  // A route this daemon does not serve itself.
  Route("GET /v1/tenants/{tid}/grants", Wrapper::kAPIKey, LongPoll());
  const std::string target = "/v1/tenants/" + tenant_ + "/grants";
  std::string account;
  std::string key = MemberKey("m", control::kRoleMember, &account);
  // Starts limited to one project, so the first wait must drop the limit and the second must bring
  // one back.
  control_->SetProjectGrants(account, tenant_, std::vector<control::ProjectGrant>{{"web", control::kRoleViewer}}, 2);

  // Lifted while parked: the request goes on as unrestricted.
  auto reply = ServeAsync("GET", target, "Bearer " + key);
  ASSERT_TRUE(ParkedWithoutLease(tenant_));
  // nullopt lifts the project limits entirely.
  control_->SetProjectGrants(account, tenant_, std::nullopt, 3);
  wake_->Close();
  EXPECT_EQ(reply.get().status, 200);
  EXPECT_FALSE(access_after_.Limited) << "the limited access of before the wait was replaced";

  // Limited again while parked: the handler gets the new limits.
  wake_ = base::Signal::Make();
  reply = ServeAsync("GET", target, "Bearer " + key);
  ASSERT_TRUE(ParkedWithoutLease(tenant_));
  control_->SetProjectGrants(account, tenant_, std::vector<control::ProjectGrant>{{"api", control::kRoleViewer}}, 4);
  wake_->Close();
  EXPECT_EQ(reply.get().status, 200);
  EXPECT_TRUE(access_after_.Limited) << "the unrestricted access of before the wait was replaced";
  EXPECT_EQ(Holders(tenant_), 0);
}

TEST_P(ParkTest, SuspensionDuringTheWaitIsRefused) {
  Route("GET /v1/tenants/{tid}/grants", Wrapper::kAPIKey, LongPoll());
  std::string account;
  std::string key = MemberKey("v", control::kRoleViewer, &account);
  auto reply = ServeAsync("GET", "/v1/tenants/t/grants", "Bearer " + key);
  ASSERT_TRUE(ParkedWithoutLease(tenant_));
  // Suspension is judged after the wait too: 403 even though the key and membership still stand.
  control_->SuspendAccount(account, "x", 2);
  wake_->Close();
  vn::testing::Reply r = reply.get();
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, ErrorBody("account suspended"));
  EXPECT_EQ(Holders(tenant_), 0);
}

TEST_P(ParkTest, SessionDeletedDuringTheWaitIsAnswered401) {
  Route("GET /v1/me-poll", Wrapper::kSession, LongPoll());
  std::string account = NewAccount("s");
  std::string token = control_->CreateSession(account, base::UnixSeconds(clock_.Now()));
  auto reply = ServeAsync("GET", "/v1/me-poll", "Bearer " + token);
  // Session routes hold no tenant store, so the gauge replaces ParkedWithoutLease.
  ASSERT_TRUE(Eventually([&] { return ParkedGauge() == 1; }));
  control_->DeleteSession(token);
  wake_->Close();
  vn::testing::Reply r = reply.get();
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, ErrorBody("invalid or expired session"));
  EXPECT_EQ(ParkedGauge(), 0);
}

TEST_P(ParkTest, SessionStillLiveAfterTheWaitContinues) {
  Route("GET /v1/me-poll", Wrapper::kSession, LongPoll());
  std::string account = NewAccount("s");
  std::string token = control_->CreateSession(account, base::UnixSeconds(clock_.Now()));
  // Closed before the call, so the wait ends at once and Call can run synchronously.
  wake_->Close();
  vn::testing::Reply r = Call("GET", "/v1/me-poll", "Bearer " + token);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(seen_.result.outcome, ParkOutcome::kWoken);
  // With no tenant store the Parked still says ok, with a null store.
  EXPECT_EQ(seen_.result.store, nullptr) << "account routes hold no store";
}

TEST_P(ParkTest, DrainingReturnsParkedPollsAtOnce) {
  Route("GET /v1/tenants/{tid}/grants", Wrapper::kAPIKey, LongPoll());
  std::string key = MemberKey("v", control::kRoleViewer);
  auto reply = ServeAsync("GET", "/v1/tenants/t/grants", "Bearer " + key);
  ASSERT_TRUE(ParkedWithoutLease(tenant_));
  // Draining ends the wait with kDrained, yet the handler still answers 200 with a fresh lease.
  server_->StartDrain();
  EXPECT_EQ(reply.get().status, 200);
  EXPECT_EQ(seen_.result.outcome, ParkOutcome::kDrained);
  EXPECT_EQ(Holders(tenant_), 0);
}

TEST_P(ParkTest, DeadlineAnswersWithAFreshLease) {
  Route("GET /v1/tenants/{tid}/grants", Wrapper::kAPIKey, LongPoll());
  // Elapses almost at once, so a synchronous Call returns through the timeout path.
  deadline_ = 1ms;
  std::string key = MemberKey("v", control::kRoleViewer);
  EXPECT_EQ(Call("GET", "/v1/tenants/t/grants", "Bearer " + key).status, 200);
  EXPECT_EQ(seen_.result.outcome, ParkOutcome::kTimedOut);
  // A timed-out poll still gets a usable store on its request.
  EXPECT_TRUE(seen_.store_usable);
  EXPECT_EQ(Holders(tenant_), 0);
}

TEST_P(ParkTest, ClientGoneWhileParkedWritesNothing) {
  Route("GET /v1/tenants/{tid}/grants", Wrapper::kAPIKey, LongPoll());
  std::string key = MemberKey("v", control::kRoleViewer);
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  // Cancelling this context stands for the client leaving.
  auto reply = ServeAsync("GET", "/v1/tenants/t/grants", "Bearer " + key, ctx);
  ASSERT_TRUE(ParkedWithoutLease(tenant_));
  ctx.Cancel();
  vn::testing::Reply r = reply.get();
  // A departed client gets nothing; ok is false, so the handler returns before writing.
  EXPECT_EQ(r.body, "") << "nothing written";
  EXPECT_EQ(seen_.result.outcome, ParkOutcome::kGone);
  EXPECT_FALSE(seen_.result.ok);
  EXPECT_EQ(Holders(tenant_), 0);
  EXPECT_EQ(ParkedOn(tenant_), 0);
  EXPECT_EQ(ParkedGauge(), 0);
}

TEST_P(ParkTest, AgentPollParksLikeAnAPIKeyRequest) {
  Route("GET /v1/agent/config-test", Wrapper::kAgent, LongPoll());
  std::string token = AddAgentToken();
  auto reply = ServeAsync("GET", "/v1/agent/config-test", "Bearer " + token);
  ASSERT_TRUE(ParkedWithoutLease(tenant_));
  wake_->Close();
  EXPECT_EQ(reply.get().status, 200);
  // An agent token resolves to the tenant's store, which the poll gets back unchanged.
  EXPECT_TRUE(seen_.result.sameStore);
  EXPECT_EQ(Holders(tenant_), 0);
}

// Over a real connection: the client hangs up while its poll is parked.
TEST_P(ParkTest, DisconnectWhileParkedLeaksNothing) {
  Route("GET /v1/tenants/{tid}/grants", Wrapper::kAPIKey, LongPoll());
  std::string key = MemberKey("v", control::kRoleViewer);
  http::ServerOptions options;
  // Port 0 takes a free port; one IO thread keeps events in order.
  options.address = "127.0.0.1:0";
  options.io_threads = 1;
  http::Server front(options, Handler());
  front.Start();
  {
    http::testing::TestConn conn(front.Port());
    ASSERT_TRUE(conn.Send("GET /v1/tenants/t/grants HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key + "\r\n\r\n"));
    ASSERT_TRUE(ParkedWithoutLease(tenant_));
    EXPECT_EQ(front.ParkedRequests(), 1u);
    // Closing the socket while parked must end the wait as kGone and free the park.
    conn.Close();
  }
  // Cleanup finishes on the server's threads, so the counts are checked only once nothing is in
  // flight.
  ASSERT_TRUE(Eventually([&] { return front.RequestsInFlight() == 0; }));
  EXPECT_EQ(seen_.result.outcome, ParkOutcome::kGone);
  EXPECT_EQ(Holders(tenant_), 0);
  EXPECT_EQ(ParkedOn(tenant_), 0);
  EXPECT_EQ(front.ParkedRequests(), 0u);
  EXPECT_EQ(ParkedGauge(), 0);
  EXPECT_TRUE(front.Shutdown(5s));
}

// The front's bound on parked requests is reached: the poll answers busy
// at once, keeping its lease for the wrapper to end.
TEST_P(ParkTest, RefusedParkAnswersBusy) {
  Route("GET /v1/tenants/{tid}/grants", Wrapper::kAPIKey, LongPoll());
  std::string key = MemberKey("v", control::kRoleViewer);
  http::ServerOptions options;
  options.address = "127.0.0.1:0";
  options.io_threads = 1;
  // A bound of zero refuses every park, so the first poll answers busy at once.
  options.max_parked_requests = 0;
  http::Server front(options, Handler());
  front.Start();
  std::optional<http::testing::TestReply> reply = http::testing::RoundTrip(
      front.Port(), "GET /v1/tenants/t/grants HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key + "\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->body, ErrorBody("server busy; retry shortly"));
  EXPECT_EQ(reply->header.Get("Retry-After"), "5");
  // The wrapper ends the lease the handler still held, and nothing is counted as parked.
  EXPECT_EQ(Holders(tenant_), 0);
  EXPECT_EQ(ParkedOn(tenant_), 0);
  EXPECT_TRUE(front.Shutdown(5s));
}

// Over a real front whose parked ceiling sits one above a tenant's share:
// one tenant's polls past its share, or past one key's share, are refused
// 429 with Retry-After on their own, and another tenant's poll still parks
// and answers.
TEST_P(ParkTest, SharesKeepOneTenantFromFillingTheFront) {
  Route("GET /v1/tenants/{tid}/grants", Wrapper::kAPIKey, [this](http::ResponseWriter& w, http::Request& r) {
    Parked p = server_->parkReleased(w, r, httpx::StoreFromContext(r), wake_, std::chrono::steady_clock::now() + 60s);
    if (!p.ok) return;
    httpx::WriteJSON(w, 200, base::JsonValue::Object({{"parked", base::JsonValue::Bool(true)}}));
  });
  // Trace with shares 3/2 and a front ceiling of 4: key1 parks twice (credential at 2), a third
  // key1 gets 429 for the credential; key2 parks (tenant at 3), a second key2 gets 429 for the
  // tenant; the other tenant takes the fourth slot.
  server_->SetParkShares({.per_tenant = 3, .per_credential = 2});
  std::string key1 = MemberKey("a", control::kRoleViewer);
  std::string key2 = MemberKey("b", control::kRoleViewer);
  std::string other = control_->CreateTenant("Other", owner_, 1).ID;
  std::string other_account = NewAccount("c");
  control_->AddMembership(other_account, other, control::kRoleViewer, 1);
  std::string other_key = control_->MintAPIKey(other_account, other, 1).Token;

  http::ServerOptions options;
  options.address = "127.0.0.1:0";
  options.io_threads = 1;
  options.max_parked_requests = 4;
  http::Server front(options, Handler());
  front.Start();
  auto request = [](const std::string& key) {
    return "GET /v1/tenants/t/grants HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key + "\r\n\r\n";
  };
  std::vector<std::unique_ptr<http::testing::TestConn>> parked;
  auto park = [&](const std::string& key) {
    parked.push_back(std::make_unique<http::testing::TestConn>(front.Port()));
    std::size_t before = front.ParkedRequests();
    // Each park waits for the front's count to rise by one, so the share checks happen in this
    // order.
    return parked.back()->Send(request(key)) && Eventually([&] { return front.ParkedRequests() == before + 1; });
  };
  auto refusal = [&](const std::string& key, std::string_view message) {
    SCOPED_TRACE(message);
    std::optional<http::testing::TestReply> reply = http::testing::RoundTrip(front.Port(), request(key));
    // A refused poll answers at once, so RoundTrip returns; had it parked, no reply would come
    // back.
    ASSERT_TRUE(reply) << "the poll past its share parked";
    EXPECT_EQ(reply->status, 429);
    EXPECT_EQ(reply->body, ErrorBody(message));
    EXPECT_EQ(reply->header.Get("Retry-After"), "5");
  };

  ASSERT_TRUE(park(key1));
  ASSERT_TRUE(park(key1));
  refusal(key1, "too many long-polls open for this credential");
  ASSERT_TRUE(park(key2));
  refusal(key2, "too many long-polls open for this tenant");
  // Refused polls were never counted, so the tenant holds exactly its share.
  EXPECT_EQ(ParkedOn(tenant_), 3);
  ASSERT_TRUE(park(other_key)) << "another tenant's poll parks";
  EXPECT_EQ(ParkedOn(other), 1);

  // All four parks wait on the same signal, the other tenant's included, so one Close answers them
  // all.
  wake_->Close();
  for (auto& conn : parked) {
    std::optional<http::testing::TestReply> reply = conn->ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
  }
  ASSERT_TRUE(Eventually([&] { return front.RequestsInFlight() == 0; }));
  EXPECT_EQ(front.ParkedRequests(), 0u);
  EXPECT_EQ(ParkedOn(tenant_), 0);
  EXPECT_TRUE(front.Shutdown(5s));
}

// Over a real front whose pool has two threads, polls parked without a
// thread meet the same re-checks when the wait ends as those parked in
// place: each case parks one poll, changes what it names while the poll
// waits, and ends the wait.
TEST_P(ParkTest, ParkedWithoutAThreadTheCallerIsJudgedAgain) {
  Route("GET /v1/tenants/{tid}/grants", Wrapper::kAPIKey, Resumable());
  Route("PUT /v1/tenants/{tid}/ai-connectors", Wrapper::kAPIKey, Resumable());
  Route("GET /v1/me-poll", Wrapper::kSession, Resumable());
  Route("GET /v1/agent/config-test", Wrapper::kAgent, Resumable());
  http::ServerOptions options;
  options.address = "127.0.0.1:0";
  options.io_threads = 1;
  // Two handler threads; a thread-less park must leave the pool unused while it waits.
  options.max_handler_threads = 2;
  http::Server front(options, Handler());
  front.Start();

  struct Case {
    std::string name;
    std::string method;
    std::string target;
    // The credential, and whether the poll waits on a tenant's store.
    std::function<std::string()> auth;
    // False for the session route, which holds no store, so ParkedWithoutLease cannot apply.
    bool tenant = true;
    // Run while the poll waits; ends the wait unless `wakes` is false.
    std::function<void()> meanwhile = [] {};
    // False where meanwhile itself ends the wait.
    bool wakes = true;
    int status = 200;
    std::string body = "{\"parked\":true}\n";
    ParkOutcome outcome = ParkOutcome::kWoken;
  };
  // Filled by a case's auth and read by its meanwhile; the loop runs auth before sending and
  // meanwhile after the park.
  std::string account;
  std::string session;
  std::string key_id;
  const Case cases[] = {
      {.name = "woken", .method = "GET", .target = "/v1/tenants/t/grants",
       .auth = [&] { return MemberKey("a", control::kRoleViewer); }},
      {.name = "revoked key", .method = "GET", .target = "/v1/tenants/t/grants",
       .auth = [&] {
         account = NewAccount("b");
         control_->AddMembership(account, tenant_, control::kRoleViewer, 1);
         control::MintedAPIKey key = control_->MintAPIKey(account, tenant_, 1);
         key_id = key.KeyID;
         return key.Token;
       },
       .meanwhile = [&] { control_->RevokeAPIKey(key_id, tenant_, 2); }, .status = 401,
       .body = ErrorBody("unknown api key")},
      {.name = "removed member", .method = "GET", .target = "/v1/tenants/t/grants",
       .auth = [&] { return MemberKey("c", control::kRoleViewer, &account); },
       .meanwhile = [&] { (void)control_->RemoveMembership(account, tenant_, 2); }, .status = 401,
       .body = ErrorBody("unknown api key")},
      {.name = "suspended account", .method = "GET", .target = "/v1/tenants/t/grants",
       .auth = [&] { return MemberKey("d", control::kRoleViewer, &account); },
       .meanwhile = [&] { control_->SuspendAccount(account, "x", 2); }, .status = 403,
       .body = ErrorBody("account suspended")},
      {.name = "lowered role", .method = "PUT", .target = "/v1/tenants/t/ai-connectors",
       .auth = [&] { return MemberKey("e", control::kRoleAdmin, &account); },
       .meanwhile = [&] { control_->AddMembership(account, tenant_, control::kRoleMember, 2); }, .status = 403,
       .body = ErrorBody("owner or admin role required")},
      {.name = "session ended", .method = "GET", .target = "/v1/me-poll",
       .auth = [&] {
         session = control_->CreateSession(NewAccount("f"), base::UnixSeconds(clock_.Now()));
         return session;
       },
       .tenant = false, .meanwhile = [&] { control_->DeleteSession(session); }, .status = 401,
       .body = ErrorBody("invalid or expired session")},
      {.name = "agent token", .method = "GET", .target = "/v1/agent/config-test", .auth = [&] { return AddAgentToken(); }},
      {.name = "re-minted agent token", .method = "GET", .target = "/v1/agent/config-test",
       .auth = [&] {
         // This lease ends when the lambda returns, before the request is sent, so the store has
         // no holder when the poll parks.
         control::Lease lease = manager_->Acquire(tenant_);
         lease.Store().DB().Exec("INSERT INTO projects (name, created_at) VALUES ('agents', 1)");
         lease.Store().CreateSource("agents", "host2", false, 1);
         return *lease.Store().MintAgentToken("agents", "host2", 1);
       },
       .meanwhile = [&] { (void)manager_->Acquire(tenant_).Store().MintAgentToken("agents", "host2", 2); },
       .status = 401, .body = ErrorBody("unknown token")},
      {.name = "draining", .method = "GET", .target = "/v1/tenants/t/grants",
       .auth = [&] { return MemberKey("g", control::kRoleViewer); }, .meanwhile = [&] { server_->StartDrain(); },
       .wakes = false, .outcome = ParkOutcome::kDrained},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh signal and result per case; the previous case closed the old signal.
    wake_ = base::Signal::Make();
    seen_.result = Parked{};
    std::string auth = c.auth();
    http::testing::TestConn conn(front.Port());
    ASSERT_TRUE(conn.Send(c.method + " " + c.target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + auth +
                          "\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_TRUE(Eventually([&] { return ParkedGauge() == 1 && front.ParkedRequests() == 1; }));
    if (c.tenant) {
      ASSERT_TRUE(ParkedWithoutLease(tenant_));
    }
    // The poll waits as a record: one suspended request and no worker thread.
    EXPECT_EQ(front.SuspendedRequests(), 1u) << "no thread waits";
    c.meanwhile();
    if (c.wakes) wake_->Close();
    std::optional<http::testing::TestReply> reply = conn.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    // A refused caller's continuation never runs.
    EXPECT_EQ(seen_.result.ok, c.status == 200);
    // Outcomes are compared only for answered polls; refused ones keep the reset defaults.
    if (c.status == 200) {
      EXPECT_EQ(seen_.result.outcome, c.outcome);
    }
    // The continuation's cleanup can finish after the reply is read, so counts are checked once
    // nothing is in flight.
    ASSERT_TRUE(Eventually([&] { return front.RequestsInFlight() == 0; }));
    EXPECT_EQ(Holders(tenant_), 0) << "the fresh lease ended once";
    EXPECT_EQ(ParkedOn(tenant_), 0);
    EXPECT_EQ(ParkedGauge(), 0);
    EXPECT_LE(front.WorkerThreads(), 2u);
  }
  EXPECT_TRUE(front.Shutdown(5s));
}

// The deadline ends a thread-less park with a fresh lease; a client that
// hangs up meanwhile frees everything the park held, at once and with
// nothing written.
TEST_P(ParkTest, ParkedWithoutAThreadTheDeadlineAndTheClientsGoingEndTheWait) {
  Route("GET /v1/tenants/{tid}/grants", Wrapper::kAPIKey, Resumable());
  std::string key = MemberKey("v", control::kRoleViewer);
  http::ServerOptions options;
  options.address = "127.0.0.1:0";
  options.io_threads = 1;
  http::Server front(options, Handler());
  front.Start();
  const std::string request = "GET /v1/tenants/t/grants HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key + "\r\n\r\n";

  deadline_ = 1ms;
  // The 1ms deadline from just above expires at once; the reply shows the continuation ran with
  // kTimedOut.
  std::optional<http::testing::TestReply> reply = http::testing::RoundTrip(front.Port(), request);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(seen_.result.outcome, ParkOutcome::kTimedOut);
  EXPECT_TRUE(seen_.store_usable);

  deadline_ = 60s;
  // Reset so that kGone afterwards proves the continuation never ran.
  seen_.result = Parked{};
  {
    http::testing::TestConn conn(front.Port());
    ASSERT_TRUE(conn.Send(request));
    ASSERT_TRUE(ParkedWithoutLease(tenant_));
    EXPECT_EQ(front.SuspendedRequests(), 1u);
    conn.Close();
  }
  ASSERT_TRUE(Eventually([&] { return front.RequestsInFlight() == 0; }));
  EXPECT_EQ(seen_.result.outcome, ParkOutcome::kGone) << "the continuation never ran";
  EXPECT_EQ(Holders(tenant_), 0);
  EXPECT_EQ(ParkedOn(tenant_), 0);
  EXPECT_EQ(front.ParkedRequests(), 0u);
  EXPECT_EQ(ParkedGauge(), 0);
  EXPECT_TRUE(front.Shutdown(5s));
}

// Past the front's bound on waiting requests the poll answers busy at once,
// keeping its lease for the wrapper to end.
TEST_P(ParkTest, ParkedWithoutAThreadPastTheFrontsBoundAnswersBusy) {
  Route("GET /v1/tenants/{tid}/grants", Wrapper::kAPIKey, Resumable());
  std::string key = MemberKey("v", control::kRoleViewer);
  http::ServerOptions options;
  options.address = "127.0.0.1:0";
  options.io_threads = 1;
  // Room for one waiting request only, so the second poll is refused while the first waits.
  options.max_suspended_requests = 1;
  http::Server front(options, Handler());
  front.Start();
  const std::string request = "GET /v1/tenants/t/grants HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key + "\r\n\r\n";
  http::testing::TestConn first(front.Port());
  ASSERT_TRUE(first.Send(request));
  ASSERT_TRUE(ParkedWithoutLease(tenant_));
  std::optional<http::testing::TestReply> reply = http::testing::RoundTrip(front.Port(), request);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->body, ErrorBody("server busy; retry shortly"));
  // The refused poll was never parked on the tenant.
  EXPECT_EQ(ParkedOn(tenant_), 1) << "only the first";
  wake_->Close();
  std::optional<http::testing::TestReply> answered = first.ReadReply();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  ASSERT_TRUE(Eventually([&] { return front.RequestsInFlight() == 0; }));
  EXPECT_EQ(Holders(tenant_), 0);
  EXPECT_TRUE(front.Shutdown(5s));
}

// A poll parked without a thread is in flight until its continuation
// answers, and is counted once, with the status of that answer.
TEST_P(ParkTest, ParkedWithoutAThreadTheRequestIsCountedWithItsAnswer) {
  Route("GET /v1/tenants/{tid}/grants", Wrapper::kAPIKey, Resumable());
  std::string account = NewAccount("v");
  control_->AddMembership(account, tenant_, control::kRoleViewer, 1);
  control::MintedAPIKey key = control_->MintAPIKey(account, tenant_, 1);
  http::ServerOptions options;
  options.address = "127.0.0.1:0";
  options.io_threads = 1;
  http::Server front(options, Handler());
  front.Start();
  // These read the front's series in the default registry by name; the registry is process-wide,
  // so the checks compare deltas from the values taken here.
  obs::Counter requests = obs::Default().NewCounter("vigilnest_http_requests_total", "");
  obs::Gauge in_flight = obs::Default().NewGauge("vigilnest_http_in_flight", "");
  const std::string group(obs::RouteGroup("GET /v1/tenants/{tid}/grants"));
  auto count = [&](std::string_view cls) { return requests.Value({"group", group, "class", cls}); };
  const std::uint64_t ok_before = count("2xx");
  const std::uint64_t refused_before = count("4xx");
  const double flying_before = in_flight.Value();

  http::testing::TestConn conn(front.Port());
  ASSERT_TRUE(conn.Send("GET /v1/tenants/t/grants HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key.Token + "\r\n\r\n"));
  ASSERT_TRUE(ParkedWithoutLease(tenant_));
  EXPECT_EQ(in_flight.Value(), flying_before + 1);
  // A thread-less park is neither counted nor removed from in-flight when its handler returns;
  // only the final answer counts.
  EXPECT_EQ(count("2xx"), ok_before) << "not counted when it parked";
  control_->RevokeAPIKey(key.KeyID, tenant_, 2);
  wake_->Close();
  std::optional<http::testing::TestReply> reply = conn.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401);
  ASSERT_TRUE(Eventually([&] { return front.RequestsInFlight() == 0; }));
  // Counted once, under the continuation's final 401, not as the handler's empty return.
  EXPECT_EQ(count("4xx"), refused_before + 1);
  EXPECT_EQ(count("2xx"), ok_before);
  EXPECT_EQ(in_flight.Value(), flying_before);
  EXPECT_TRUE(front.Shutdown(5s));
}

// Runs every ParkTest case once per storage engine.
VN_INSTANTIATE_ENGINES(ParkTest);

}  // namespace
}  // namespace vn::server
