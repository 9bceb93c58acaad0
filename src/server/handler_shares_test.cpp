#include "server/handler_shares.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/signal.h"
#include "dialect/database.h"
#include "http/server.h"
#include "http/test_client.h"
#include "httpx/context.h"
#include "httpx/reply.h"
#include "server/auth_test_fixture.h"
#include "store/store.h"
#include "testing/eventually.h"

namespace vn::server {
namespace {

using namespace std::chrono_literals;
using vn::testing::Eventually;

std::string ErrorBody(std::string_view message) { return "{\"error\":\"" + std::string(message) + "\"}\n"; }

// Within the share a request runs at once; past it, it queues, and past the
// queue it is refused. A freed slot goes to the oldest queued request, a
// newcomer never overtakes the queue, a request that gives up leaves the
// queue, and other tenants are counted apart.
TEST(HandlerSharesTest, QueuesPastTheShareAndHandsSlotsOnInOrder) {
  HandlerShares shares({.per_tenant = 2, .queue_per_tenant = 2});
  HandlerShares::Entry a1 = shares.Enter("a");
  HandlerShares::Entry a2 = shares.Enter("a");
  ASSERT_TRUE(a1.slot);
  ASSERT_TRUE(a2.slot);
  HandlerShares::Entry a3 = shares.Enter("a");
  HandlerShares::Entry a4 = shares.Enter("a");
  ASSERT_FALSE(a3.slot);
  ASSERT_NE(a3.waiter, nullptr);
  ASSERT_NE(a4.waiter, nullptr);
  HandlerShares::Entry a5 = shares.Enter("a");
  EXPECT_FALSE(a5.slot);
  EXPECT_EQ(a5.waiter, nullptr) << "past the tenant's queue: refused";
  HandlerShares::Entry b1 = shares.Enter("b");
  EXPECT_TRUE(b1.slot) << "another tenant is not held up";
  EXPECT_EQ(shares.Running("a"), 2u);
  EXPECT_EQ(shares.Queued("a"), 2u);

  a1.slot.Release();
  EXPECT_TRUE(a3.waiter->Granted()->IsClosed()) << "the oldest queued request gets the freed slot";
  EXPECT_FALSE(a4.waiter->Granted()->IsClosed());
  EXPECT_EQ(shares.Running("a"), 2u) << "the slot was handed on, not given back";
  HandlerShares::Entry late = shares.Enter("a");
  EXPECT_FALSE(late.slot) << "a newcomer does not overtake the queue";
  ASSERT_NE(late.waiter, nullptr);

  // a4 gives up (its client went away): out of the queue, so the next slot
  // goes to the request behind it.
  EXPECT_FALSE(shares.Claim(*a4.waiter));
  HandlerShares::Slot a3_slot = shares.Claim(*a3.waiter);
  EXPECT_TRUE(a3_slot);
  a2.slot.Release();
  EXPECT_TRUE(late.waiter->Granted()->IsClosed());
  HandlerShares::Slot late_slot = shares.Claim(*late.waiter);
  EXPECT_TRUE(late_slot);
  EXPECT_FALSE(shares.Claim(*late.waiter)) << "claimed once only";

  a3_slot.Release();
  late_slot.Release();
  EXPECT_EQ(shares.Running("a"), 0u);
  EXPECT_EQ(shares.Queued("a"), 0u);
  EXPECT_EQ(shares.Running("b"), 1u);
}

// A slot handed to a request that no longer wants it (its continuation
// found the client gone) is given on when that request's claim ends.
TEST(HandlerSharesTest, AHandedSlotNobodyUsesIsGivenOn) {
  HandlerShares shares({.per_tenant = 1, .queue_per_tenant = 4});
  HandlerShares::Entry first = shares.Enter("a");
  HandlerShares::Entry second = shares.Enter("a");
  HandlerShares::Entry third = shares.Enter("a");
  first.slot.Release();
  ASSERT_TRUE(second.waiter->Granted()->IsClosed());
  { HandlerShares::Slot unused = shares.Claim(*second.waiter); }
  EXPECT_TRUE(third.waiter->Granted()->IsClosed());
  { HandlerShares::Slot used = shares.Claim(*third.waiter); }
  EXPECT_EQ(shares.Running("a"), 0u);
}

class TenantShareTest : public AuthTest {};

// Over a real front: with a share of one handler per tenant and a queue of
// one, a tenant whose request is busy in its handler gets its next request
// queued without a thread and the one after answered 503 with Retry-After,
// while another tenant's request is served at once; the queued one runs as
// soon as the busy one ends.
TEST_P(TenantShareTest, ATenantAtItsShareWaitsWithoutAThreadWhileAnotherIsServed) {
  auto release = base::Signal::Make();
  std::atomic<int> entered{0};
  Route("GET /v1/tenants/{tid}/grants", Wrapper::kAPIKey, [&](http::ResponseWriter& w, http::Request& r) {
    if (httpx::TenantIDFromContext(r) == tenant_) {
      ++entered;
      release->Wait();
    }
    httpx::WriteJSON(w, 200, base::JsonValue::Object({{"ok", base::JsonValue::Bool(true)}}));
  });
  server_->SetHandlerShares({.per_tenant = 1, .queue_per_tenant = 1});
  std::string key = MemberKey("a", control::kRoleViewer);
  std::string other = control_->CreateTenant("Other", owner_, 1).ID;
  std::string other_account = NewAccount("c");
  control_->AddMembership(other_account, other, control::kRoleViewer, 1);
  std::string other_key = control_->MintAPIKey(other_account, other, 1).Token;

  http::ServerOptions options;
  options.address = "127.0.0.1:0";
  options.io_threads = 1;
  options.max_handler_threads = 4;
  http::Server front(options, Handler());
  // Lets the busy handler end on every way out, a failed assertion included,
  // so the front can stop.
  struct ReleaseAtEnd {
    std::shared_ptr<base::Signal> signal;
    ~ReleaseAtEnd() { signal->Close(); }
  } release_at_end{release};
  front.Start();
  auto request = [](const std::string& k) {
    return "GET /v1/tenants/t/grants HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + k + "\r\n\r\n";
  };

  http::testing::TestConn busy(front.Port());
  ASSERT_TRUE(busy.Send(request(key)));
  ASSERT_TRUE(Eventually([&] { return entered.load() == 1; }));
  http::testing::TestConn queued(front.Port());
  ASSERT_TRUE(queued.Send(request(key)));
  ASSERT_TRUE(Eventually([&] { return server_->TenantHandlersQueued(tenant_) == 1; }));
  EXPECT_EQ(front.SuspendedRequests(), 1u) << "the queued request holds no thread";

  std::optional<http::testing::TestReply> refused = http::testing::RoundTrip(front.Port(), request(key));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, ErrorBody("server busy; retry shortly"));
  EXPECT_EQ(refused->header.Get("Retry-After"), "5");

  std::optional<http::testing::TestReply> served = http::testing::RoundTrip(front.Port(), request(other_key));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200) << served->body;
  EXPECT_EQ(entered.load(), 1) << "the queued request did not run past the share";

  release->Close();
  for (http::testing::TestConn* c : {&busy, &queued}) {
    std::optional<http::testing::TestReply> reply = c->ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
  }
  EXPECT_EQ(entered.load(), 2);
  ASSERT_TRUE(Eventually([&] { return front.RequestsInFlight() == 0; }));
  EXPECT_EQ(server_->TenantHandlersRunning(tenant_), 0u);
  EXPECT_EQ(server_->TenantHandlersQueued(tenant_), 0u);
  EXPECT_EQ(Holders(tenant_), 0);
  EXPECT_TRUE(front.Shutdown(5s));
}

// A request whose deadline passes while it waits for its tenant's busy
// connection stops waiting and is answered 503 with Retry-After, as the
// open-store ceiling answers, instead of keeping its thread until the
// connection comes free.
TEST_P(TenantShareTest, AStoreWaitPastTheRequestDeadlineAnswersBusy) {
  Route("GET /v1/tenants/{tid}/grants", Wrapper::kAPIKey, [](http::ResponseWriter& w, http::Request& r) {
    try {
      httpx::StoreFromContext(r)->DB().QueryRow("SELECT COUNT(*) FROM projects");
    } catch (const base::Error&) {
      return httpx::WriteError(w, 500, "storage failure");
    }
    httpx::WriteJSON(w, 200, base::JsonValue::Object({{"ok", base::JsonValue::Bool(true)}}));
  });
  std::string key = MemberKey("a", control::kRoleViewer);
  Handler();
  control::Lease lease = manager_->Acquire(tenant_);
  std::optional<dialect::Tx> held(lease.Store().DB().Begin());

  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), 50ms);
  std::atomic<bool> done{false};
  vn::testing::Reply reply;
  std::thread caller([&] {
    reply = Call("GET", "/v1/tenants/t/grants", "Bearer " + key, ctx);
    done.store(true);
  });
  bool ended = Eventually([&] { return done.load(); });
  held.reset();  // frees a caller that still waits, so the test fails instead of hanging
  caller.join();
  ASSERT_TRUE(ended) << "the wait outlived the request's deadline";
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, ErrorBody("server busy; retry shortly"));
  EXPECT_EQ(reply.header.Get("Retry-After"), "5");
}

VN_INSTANTIATE_ENGINES(TenantShareTest);

}  // namespace
}  // namespace vn::server
