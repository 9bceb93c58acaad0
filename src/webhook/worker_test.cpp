/*
 * Tests of the delivery worker pass and its helpers, run once for each database engine. The
 * fixture opens a test store, points a loopback sender at a stub HTTP server, and gives every pass
 * a fake monotonic clock and a ledger shared across passes. Each test writes endpoint and delivery
 * rows with SQL, drains at the fixed time kNow, then reads the rows, the endpoints and the stub's
 * requests back. Pass time moves only when a stub handler advances the fake clock, so budgets,
 * yields and slow answers come out the same on every run.
 */
#include "webhook/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "dialect/database.h"
#include "obs/registry.h"
#include "store/endpoints.h"
#include "store/store.h"
#include "store/store_test_peer.h"
#include "testing/engines.h"
#include "testing/errors.h"
#include "testing/stub_server.h"
#include "webhook/sender.h"
#include "webhook/webhook_test_util.h"

namespace vn::webhook {
namespace {

using namespace std::chrono_literals;
using testing::StubRequest;
using testing::StubResponse;
using testing::StubServer;

using testutil::kNow;

// A monotonic clock that moves only when told; receivers move it to
// simulate how long they took to answer.
class FakeMonotonic {
 public:
  // Turns the stored nanosecond count into the steady time point the pass and the ledger compare.
  drain::SteadyTime Now() const { return drain::SteadyTime(std::chrono::nanoseconds(ns_.load())); }
  // Atomic because the clock may be read and advanced from different threads while a pass runs
  // lanes on helper threads.
  void Advance(base::Duration d) { ns_ += d.count(); }
  // The function captures this object, so the clock must outlive every pass and ledger given it;
  // the fixture declares clock_ before ledger_ so the ledger is built with a live clock.
  drain::MonotonicFn Fn() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<std::int64_t> ns_{1'000'000'000'000};
};

// What a receiver answers: a status after a simulated answer time.
StubResponse answer(FakeMonotonic& clock, int status, base::Duration takes) {
  // The worker measures an answer as the clock after Send minus the clock before it, so the time
  // advanced here becomes both the answer time and elapsed pass budget; 3500ms, for example, falls
  // between the 2 s healthy and the 5 s slow thresholds.
  clock.Advance(takes);
  return StubResponse{.status = status};
}

// The delivery columns the tests check; a null last_error reads back as "" through COALESCE.
struct Row {
  std::string status;
  std::int64_t attempts = 0;
  std::int64_t next_attempt_at = 0;
  std::string last_error;
};

// An endpoint's state as stored; enabled is true only when the column holds 1.
struct Endpoint {
  bool enabled = false;
  std::int64_t failures = 0;
  std::string last_error;
};

// Parameterized over the storage engines; an engine that is not available skips the test, and
// SetUp then leaves store_ null.
class WorkerTest : public vn::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    store_ = store::OpenTestStore(*Dialect(), TenantsRoot(), kTenant);
    SenderOptions options;
    options.telegram_base = stub_.URL() + "/tg";
    // Telegram requests go to the stub under /tg, so telegram endpoints need no outside service.
    sender_ = Sender::NewLoopbackForTests(10s, options);
    // Every pass's budget, answer times and yield test read the fake clock instead of
    // steady_clock.
    config_.Clock = clock_.Fn();
    // Shared by every Drain of a test, so slow-answer debt carries from one pass to the next, as
    // the process ledger does in the daemon.
    config_.Ledger = &ledger_;
  }
  void TearDown() override {
    // store_ is null when SetUp returned early for a skipped engine.
    if (store_) store_->Close();
    EngineTest::TearDown();
  }

  // Writes go straight to the database, so tests can set columns that the store's own methods do
  // not expose.
  void Exec(const std::string& sql, std::initializer_list<dialect::Value> args = {}) { store_->DB().Exec(sql, args); }

  // A plain webhook endpoint to the stub at `path`.
  std::string Webhook(const std::string& path) {
    // Created before kNow, with a fixed signing secret, under the project "web".
    return store_->CreateWebhookEndpoint("web", stub_.URL() + path, "whsec_test", "", kNow - 100);
  }
  // A typed endpoint with a plain (unsealed) configuration.
  std::string Typed(const std::string& type, const std::string& config_json) {
    // One counter numbers both endpoints and deliveries, so every id within a test is unique.
    const std::string id = "e" + std::to_string(++ids_);
    // Enabled, with no failure streak, and its configuration kept in plain JSON.
    Exec("INSERT INTO webhook_endpoints (id, project, url, secret, enabled, event_filter, consecutive_failures, "
         "created_at, type, name, config_json) VALUES (?, 'web', '', '', 1, '', 0, ?, ?, ?, ?)",
         {id, kNow - 100, type, type + " " + id, config_json});
    return id;
  }
  // A pending delivery of an alert event, due at `due_at`, of an alert of
  // its own unless `alert` names one (then `event` takes the place
  // `queue_seq` in that alert's order).
  std::string Deliver(const std::string& endpoint, std::int64_t attempts = 0, std::int64_t due_at = kNow - 10,
                      const std::string& alert = "", const std::string& event = "alert.opened",
                      std::int64_t queue_seq = 0) {
    const std::string id = "d" + std::to_string(++ids_);
    // The payload's "at" is set to the row's due time, so AtOf can read from a request body which
    // row it carried.
    store::WebhookEvent ev = testutil::AlertEvent("web", "high");
    ev.At = due_at;
    ev.Event = event;
    // With no alert given, each row gets an alert of its own, so no row waits behind another;
    // queue_seq then stays 0.
    Exec("INSERT INTO deliveries (id, endpoint_id, alert_id, event, payload, attempts, next_attempt_at, status, "
         "created_at, queue_seq) VALUES (?, ?, ?, ?, ?, ?, ?, 'pending', ?, ?)",
         {id, endpoint, alert.empty() ? "alert-" + id : alert, event, store::EncodeWebhookEvent(ev), attempts, due_at,
          due_at, queue_seq});
    return id;
  }
  // Seeds the failure streak, so a test reaches BreakThreshold with one or two sends.
  void SetStreak(const std::string& endpoint, std::int64_t failures, const std::string& last_error) {
    Exec("UPDATE webhook_endpoints SET consecutive_failures = ?, last_error = ? WHERE id = ?",
         {failures, last_error, endpoint});
  }

  Row RowOf(const std::string& id) {
    dialect::Row r = store_->DB().QueryRow(
        "SELECT status, attempts, next_attempt_at, COALESCE(last_error, '') FROM deliveries WHERE id = ?", {id});
    return Row{r.Text(0), r.Int(1), r.Int(2), r.Text(3)};
  }
  Endpoint EndpointOf(const std::string& id) {
    dialect::Row r = store_->DB().QueryRow(
        "SELECT enabled, consecutive_failures, COALESCE(last_error, '') FROM webhook_endpoints WHERE id = ?", {id});
    return Endpoint{r.Int(0) == 1, r.Int(1), r.Text(2)};
  }

  // Rows written by Deliver default to due at kNow - 10, so they are due in a pass at kNow.
  int Drain(const base::Context& ctx = base::Context::Background()) {
    return DrainOnce(ctx, kTenant, *store_, *sender_, kNow, config_);
  }

  static constexpr std::string_view kTenant = "00000000000a1e53";
  StubServer stub_;
  FakeMonotonic clock_;
  SlowLedger ledger_{clock_.Fn()};
  Config config_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Sender> sender_;
  int ids_ = 0;
};

// With the default 30 s base and 1 h ceiling: 6 earlier attempts give 30 × 64 = 1920 s, while 7
// would give 3840 s and are capped at 3600; a million attempts still yield the ceiling.
TEST(Backoff, DoublesFromBaseUpToMax) {
  const Config config;
  struct Case {
    std::int64_t attempts;  // before this failure
    std::int64_t delay;
  };
  const std::vector<Case> cases = {{0, 30},   {1, 60},   {2, 120},  {3, 240},   {4, 480},
                                   {5, 960},  {6, 1920}, {7, 3600}, {8, 3600},  {24, 3600},
                                   {1000000, 3600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempts);
    EXPECT_EQ(nextAttemptAt(kNow, c.attempts, config), kNow + c.delay);
  }
}

TEST(SlowResponseError, DurationTexts) {
  struct Case {
    base::Duration answer;
    std::string answered;
  };
  // Half a millisecond is added before truncating: 3500400us becomes 3500900us, so 3500 ms
  // ("3.5s"), and 1999500us becomes exactly 2000 ms ("2s").
  const std::vector<Case> cases = {
      {5500ms, "5.5s"}, {5s, "5s"}, {950ms, "950ms"}, {65s, "1m5s"}, {3500400us, "3.5s"}, {1999500us, "2s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answered);
    EXPECT_EQ(slowResponseError(c.answer, 5s),
              "webhook: slow response: answered in " + c.answered + "; slow answers add up to a failure at 5s each");
  }
}

// With 2 s healthy and 5 s slow thresholds, the steps agree with each answer charging (answer − 2
// s) / 3 s of a failure: 3.5 s owes 0.5, two of them make one whole failure.
TEST(SlowLedgerCharge, DebtAddsUpToFailures) {
  SlowLedger ledger;
  const std::string key = SlowLedger::Key("t", "e");
  struct Step {
    base::Duration answer;
    Charge want;
  };
  const std::vector<Step> steps = {
      {3500ms, Charge::kSlow},         // owes 0.5
      {3500ms, Charge::kSlowFailure},  // 1.0: one failure, owes 0
      {10s, Charge::kSlowFailure},     // capped at 2: one failure, owes 1
      {2100ms, Charge::kSlowFailure},  // the unit left over turns the next slow answer into a failure
      {2s, Charge::kHealthy},          // forgiven
      {3500ms, Charge::kSlow},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ledger.charge(key, steps[i].answer, 2s, 5s), steps[i].want);
  }
  // A healthy threshold above the slow one is the slow one: any slower
  // answer is a whole failure.
  EXPECT_EQ(ledger.charge(SlowLedger::Key("t", "f"), 5001ms, 9s, 5s), Charge::kSlowFailure);
}

// Fills the ledger with exactly kSweepAt accounts, moves the clock 61 minutes, and expects the
// next charge to sweep all the old ones, leaving only the fresh account.
TEST(SlowLedgerCharge, SweepsStaleAccountsOnceFull) {
  std::atomic<std::int64_t> ns{0};
  SlowLedger ledger([&] { return drain::SteadyTime(std::chrono::nanoseconds(ns.load())); });
  for (std::size_t i = 0; i < SlowLedger::kSweepAt; ++i) ledger.charge("old" + std::to_string(i), 3s, 2s, 5s);
  ns += std::chrono::nanoseconds(61min).count();
  ledger.charge("fresh", 3s, 2s, 5s);
  EXPECT_EQ(ledger.Size(), 1u);
}

// Both rows get 500: the first, with no earlier attempt, backs off 30 s; the one with 7 earlier
// attempts gets the 1 h ceiling. Each failure adds one to the endpoint's streak, 2 in all, below
// the break threshold.
TEST_P(WorkerTest, FailuresBackOffAndChargeTheEndpoint) {
  stub_.SetHandler([](const StubRequest&) { return StubResponse{.status = 500}; });
  const std::string e = Webhook("/hook");
  const std::string first = Deliver(e, 0);
  const std::string eighth = Deliver(e, 7);
  EXPECT_EQ(Drain(), 2);
  EXPECT_EQ(RowOf(first).status, "pending");
  EXPECT_EQ(RowOf(first).attempts, 1);
  EXPECT_EQ(RowOf(first).next_attempt_at, kNow + 30);
  EXPECT_EQ(RowOf(first).last_error, "webhook: endpoint returned 500");
  EXPECT_EQ(RowOf(eighth).attempts, 8);
  EXPECT_EQ(RowOf(eighth).next_attempt_at, kNow + 3600);
  const Endpoint ep = EndpointOf(e);
  EXPECT_TRUE(ep.enabled);
  EXPECT_EQ(ep.failures, 2);
  EXPECT_EQ(ep.last_error, "webhook: endpoint returned 500");

  // Not due before the back-off is over.
  EXPECT_EQ(Drain(), 0);
}

TEST_P(WorkerTest, SuccessClearsTheStreakAndCounts) {
  // The counter is process-wide and other tests add to it, so the test compares the value before
  // and after the pass.
  const obs::Counter attempts = obs::Default().NewCounter("vigilnest_delivery_attempts_total", "");
  const std::uint64_t before = attempts.Value({"channel", "webhook", "result", "ok"});
  const std::string e = Webhook("/hook");
  // A streak of 4 shows that a healthy delivery clears both the streak and the endpoint's last
  // error.
  SetStreak(e, 4, "earlier failure");
  const std::string d = Deliver(e);
  EXPECT_EQ(Drain(), 1);
  EXPECT_EQ(RowOf(d).status, "delivered");
  EXPECT_EQ(RowOf(d).attempts, 1);
  EXPECT_EQ(EndpointOf(e).failures, 0);
  EXPECT_EQ(EndpointOf(e).last_error, "");
  EXPECT_EQ(attempts.Value({"channel", "webhook", "result", "ok"}), before + 1);
}

// A streak of 9 plus one failure reaches the threshold of 10: the endpoint goes into broken_, the
// lane's mayStart refuses the second row, and releaseUnsent gives it back with its attempts and
// due time unchanged.
TEST_P(WorkerTest, TenthFailureDisablesAndSkipsTheEndpointsOtherRows) {
  stub_.SetHandler([](const StubRequest&) { return StubResponse{.status = 502}; });
  const std::string e = Webhook("/hook");
  SetStreak(e, 9, "earlier failure");
  const std::string first = Deliver(e, 0, kNow - 20);
  const std::string second = Deliver(e, 0, kNow - 10);
  EXPECT_EQ(Drain(), 1);
  EXPECT_EQ(stub_.RequestCount(), 1u);
  EXPECT_FALSE(EndpointOf(e).enabled);
  EXPECT_EQ(EndpointOf(e).failures, 10);
  EXPECT_EQ(RowOf(first).attempts, 1);
  const Row untouched = RowOf(second);
  EXPECT_EQ(untouched.status, "pending");
  EXPECT_EQ(untouched.attempts, 0);
  EXPECT_EQ(untouched.next_attempt_at, kNow - 10);
}

// From a streak of 8 the first failure makes 9, so the second row is still sent; its failure makes
// 10 and disables the endpoint.
TEST_P(WorkerTest, NinthFailureKeepsTheEndpoint) {
  stub_.SetHandler([](const StubRequest&) { return StubResponse{.status = 502}; });
  const std::string e = Webhook("/hook");
  SetStreak(e, 8, "earlier failure");
  Deliver(e, 0, kNow - 20);
  Deliver(e, 0, kNow - 10);
  EXPECT_EQ(Drain(), 2) << "the ninth failure leaves the endpoint on; the tenth, in the same pass, disables it";
  EXPECT_FALSE(EndpointOf(e).enabled);
}

// With MaxAttempts at 25, the row with 24 earlier attempts reaches 25 and is dropped; the one with
// 23 reaches 24 and stays pending. Both failures count against the endpoint.
TEST_P(WorkerTest, RowsAreDroppedAtTheAttemptBound) {
  stub_.SetHandler([](const StubRequest&) { return StubResponse{.status = 400}; });
  const std::string e = Webhook("/hook");
  const std::string last = Deliver(e, config_.MaxAttempts - 1);
  const std::string not_yet = Deliver(e, config_.MaxAttempts - 2);
  EXPECT_EQ(Drain(), 2);
  EXPECT_EQ(RowOf(last).status, "dropped");
  EXPECT_EQ(RowOf(last).attempts, config_.MaxAttempts);
  EXPECT_EQ(RowOf(last).last_error, "webhook: endpoint returned 400");
  EXPECT_EQ(RowOf(not_yet).status, "pending");
  EXPECT_EQ(EndpointOf(e).failures, 2) << "a dropped row still counts against its endpoint";
}

// Each answer takes 3.5 s, half a failure: the first holds the streak at 3, the second completes a
// unit and charges a failure (4) with the slow-response error, and the third is held again.
TEST_P(WorkerTest, SlowAnswersAddUpToAFailure) {
  stub_.SetHandler([this](const StubRequest&) { return answer(clock_, 200, 3500ms); });
  const std::string e = Webhook("/hook");
  SetStreak(e, 3, "earlier failure");
  const std::string d1 = Deliver(e, 0, kNow - 30);
  const std::string d2 = Deliver(e, 0, kNow - 20);
  const std::string d3 = Deliver(e, 0, kNow - 10);
  EXPECT_EQ(Drain(), 3);
  for (const std::string& d : {d1, d2, d3}) EXPECT_EQ(RowOf(d).status, "delivered");
  // First: held (3); second: a whole unit of debt, one failure (4); third:
  // held again.
  const Endpoint ep = EndpointOf(e);
  EXPECT_TRUE(ep.enabled);
  EXPECT_EQ(ep.failures, 4);
  EXPECT_EQ(ep.last_error,
            "webhook: slow response: answered in 3.5s; slow answers add up to a failure at 5s each");
}

// Only "webhook" and "slack" rows go through settleSuccess's ledger: 9 s answers from discord and
// telegram are plain deliveries that clear the streak and open no ledger account.
TEST_P(WorkerTest, ChatServicesOtherThanSlackAreNeverSlow) {
  stub_.SetHandler([this](const StubRequest&) { return answer(clock_, 200, 9s); });
  const std::string discord = Typed("discord", R"({"webhook_url":")" + stub_.URL() + R"(/discord"})");
  const std::string telegram = Typed("telegram", R"({"token":"1:x","chat_id":"7"})");
  SetStreak(discord, 3, "earlier failure");
  SetStreak(telegram, 3, "earlier failure");
  const std::string d1 = Deliver(discord);
  EXPECT_EQ(Drain(), 1);
  const std::string d2 = Deliver(telegram);
  EXPECT_EQ(Drain(), 1);
  EXPECT_EQ(RowOf(d1).status, "delivered");
  EXPECT_EQ(RowOf(d2).status, "delivered");
  EXPECT_EQ(EndpointOf(discord).failures, 0);
  EXPECT_EQ(EndpointOf(telegram).failures, 0);
  EXPECT_EQ(ledger_.Size(), 0u);
}

// A 9 s answer is past the 5 s slow threshold, so it counts as one whole failure though the row is
// delivered.
TEST_P(WorkerTest, SlackIsChargedForASlowAnswer) {
  stub_.SetHandler([this](const StubRequest&) { return answer(clock_, 200, 9s); });
  const std::string slack = Typed("slack", R"({"webhook_url":")" + stub_.URL() + R"(/slack"})");
  const std::string d = Deliver(slack);
  EXPECT_EQ(Drain(), 1);
  EXPECT_EQ(RowOf(d).status, "delivered");
  EXPECT_EQ(EndpointOf(slack).failures, 1);
}

// Default limits are 10 s per send and 20 s per pass. The first send always starts; after 10.5 s,
// a second could end at 20.5 s, past the budget, so it is not started and is given back untouched.
TEST_P(WorkerTest, NoSendStartsThatCouldOutlastThePass) {
  stub_.SetHandler([this](const StubRequest&) { return answer(clock_, 200, 10500ms); });
  const std::string e = Webhook("/hook");
  Deliver(e, 0, kNow - 20);
  const std::string second = Deliver(e, 0, kNow - 10);
  EXPECT_EQ(Drain(), 1);
  EXPECT_EQ(RowOf(second).status, "pending");
  EXPECT_EQ(RowOf(second).attempts, 0);
}

// YieldAfter is 5 s and each answer takes 6 s. While someone waits, the send at 6 s is refused, so
// one goes. Otherwise sends start at 0 s and 6 s (6 + 10 ≤ 20), but not at 12 s (12 + 10 > 20).
TEST_P(WorkerTest, GivesWayWhenAnotherTenantWaits) {
  stub_.SetHandler([this](const StubRequest&) { return answer(clock_, 200, 6s); });
  const std::string e = Webhook("/hook");
  for (int i = 0; i < 4; ++i) Deliver(e, 0, kNow - 30 + i);

  // Somebody waits: after 6 s the pass stops before its next send.
  bool waiting = true;
  // The yield test reads waiting by reference, so the second Drain sees it changed.
  config_.Yield = [&] { return waiting; };
  EXPECT_EQ(Drain(), 1);

  // Nobody waits: it goes on while 10 s or less have passed (0 s, 6 s), not
  // at 12 s.
  waiting = false;
  EXPECT_EQ(Drain(), 2);
}

// The fixture's sender has no push channel, so an "apns" endpoint's row fails as an unknown type
// and is charged like any failure.
TEST_P(WorkerTest, UnknownTypesFailAndAreCharged) {
  const std::string apns = Typed("apns", "{}");
  const std::string d = Deliver(apns);
  EXPECT_EQ(Drain(), 1);
  EXPECT_EQ(RowOf(d).last_error, "webhook: unknown integration type \"apns\"");
  EXPECT_EQ(EndpointOf(apns).failures, 1);
}

// A push channel that answers what the test says and keeps what it prunes.
class FakePush : public PushChannel {
 public:
  // What Send does for a row: return normally for a full push, or throw whichever push error the
  // case needs.
  std::function<void()> outcome = [] {};
  // Mutable because RemoveDeadDevices is const; it records the tokens pruned.
  mutable std::vector<std::string> pruned;
  bool prune_fails = false;
  void Send(const base::Context&, std::string_view, std::int64_t, const store::DueDelivery&) const override {
    outcome();
  }
  void RemoveDeadDevices(const std::vector<std::string>& tokens) const override {
    if (prune_fails) throw base::Error("store: disk gone");
    pruned.insert(pruned.end(), tokens.begin(), tokens.end());
  }
};

// Each case starts from a streak of 3. A partial push is retried with the endpoint counted healthy
// (streak 0); dead tokens alone are pruned and the row delivered; a failed prune or a transport
// error is an ordinary failure, raising the streak to 4.
TEST_P(WorkerTest, PushResultsSettleByKind) {
  struct Case {
    std::string name;
    std::function<void()> outcome;
    bool prune_fails;
    std::string status;
    std::int64_t failures;  // the endpoint's streak after the pass (it starts at 3)
    std::string last_error;
    std::vector<std::string> pruned;
  };
  const base::Error reply("ios push: webhook: apns returned 500");
  const std::vector<Case> cases = {
      {"partial: retried, endpoint healthy", [&] { throw PartialPushError(reply); }, false, "pending", 0,
       "webhook: push partial fan-out failure: ios push: webhook: apns returned 500", {}},
      {"dead tokens only: delivered once pruned", [] { throw DeadTokensError({"t1"}, nullptr); }, false,
       "delivered", 0, "", {"t1"}},
      {"dead tokens and a partial failure", [&] {
         const PartialPushError partial(reply);
         throw DeadTokensError({"t2"}, &partial);
       }, false,
       "pending", 0, "webhook: push partial fan-out failure: ios push: webhook: apns returned 500", {"t2"}},
      {"pruning fails: an ordinary failure", [] { throw DeadTokensError({"t3"}, nullptr); }, true, "pending", 4,
       "webhook: prune dead tokens: store: disk gone", {}},
      {"a transport that reached nobody: charged", [&] { throw base::Error("webhook: apns p8 key is not PEM"); },
       false, "pending", 4, "webhook: apns p8 key is not PEM", {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakePush push;
    push.outcome = k.outcome;
    push.prune_fails = k.prune_fails;
    SenderOptions options;
    options.push = &push;
    // A new sender per case, so each case's push channel is the one it configured.
    sender_ = Sender::NewLoopbackForTests(10s, options);
    const std::string e = Typed("apns", "{}");
    SetStreak(e, 3, "earlier");
    const std::string d = Deliver(e);
    EXPECT_EQ(Drain(), 1);
    EXPECT_EQ(RowOf(d).status, k.status);
    EXPECT_EQ(RowOf(d).last_error, k.last_error);
    EXPECT_EQ(EndpointOf(e).failures, k.failures);
    EXPECT_EQ(push.pruned, k.pruned);
    // Clears the case's row so the next case's pass sees only its own; earlier endpoints remain
    // but have no rows.
    Exec("DELETE FROM deliveries");
  }
}

// With MaxPartialAttempts 3, a row with 2 earlier attempts reaches 3 on this partial push and is
// dropped, and its endpoint is still not charged.
TEST_P(WorkerTest, APartiallyPushedRowIsDroppedAtItsOwnBound) {
  FakePush push;
  push.outcome = [] { throw PartialPushError(base::Error("ios push: webhook: apns returned 500")); };
  SenderOptions options;
  options.push = &push;
  sender_ = Sender::NewLoopbackForTests(10s, options);
  config_.MaxPartialAttempts = 3;
  const std::string e = Typed("apns", "{}");
  const std::string d = Deliver(e, /*attempts=*/2);
  EXPECT_EQ(Drain(), 1);
  EXPECT_EQ(RowOf(d).status, "dropped");
  EXPECT_EQ(EndpointOf(e).failures, 0);
}

TEST_P(WorkerTest, AnUnopenableSecretFailsBeforeTheNetworkAndIsCharged) {
  const std::string e = Webhook("/hook");
  // A secret marked as sealed while no key is configured: the send fails while opening the
  // endpoint's configuration, so the stub gets no request, yet the endpoint is charged.
  Exec("UPDATE webhook_endpoints SET secret = 'enc:v1:AAAA' WHERE id = ?", {e});
  const std::string d = Deliver(e);
  EXPECT_EQ(Drain(), 1);
  EXPECT_EQ(stub_.RequestCount(), 0u);
  EXPECT_EQ(RowOf(d).last_error, "webhook: config undecryptable: store: encrypted secret but no key configured");
  EXPECT_EQ(EndpointOf(e).failures, 1);
}

// Only the relay endpoint's request carries the audience the RelayAudience returns; the plain
// endpoint's request has none.
TEST_P(WorkerTest, TheRelayRowCarriesTheAudience) {
  class Members : public RelayAudience {
   public:
    std::vector<std::string> ProjectAudience(std::string_view, std::string_view) override { return {"acc1"}; }
  };
  Members members;
  SenderOptions options;
  options.relay_audience = &members;
  sender_ = Sender::NewLoopbackForTests(10s, options);
  const std::string relay = Webhook("/relay");
  Exec("UPDATE webhook_endpoints SET name = ? WHERE id = ?", {std::string(store::kReservedRelayName), relay});
  const std::string plain = Webhook("/plain");
  Deliver(relay, 0, kNow - 20);
  Deliver(plain, 0, kNow - 10);
  EXPECT_EQ(Drain(), 2);
  for (const StubRequest& r : stub_.Requests()) {
    SCOPED_TRACE(r.target);
    const bool has_audience = r.body.find(R"("relay_audience":["acc1"])") != std::string::npos;
    EXPECT_EQ(has_audience, r.target == "/relay") << r.body;
  }
}

// The relay's row carries every alert to people's phones: its failures
// back off but never switch it off, and its rows are never given up.
TEST_P(WorkerTest, TheRelayRowIsNeverSwitchedOffNorItsRowsGivenUp) {
  // The relay starts at a streak of 9 and takes three 503s: the streak reaches 12 without
  // disabling it, so all three rows are sent; the row reaching 25 attempts stays pending, and each
  // back-off still follows its row's attempts.
  stub_.SetHandler([](const StubRequest&) { return StubResponse{.status = 503}; });
  const std::string relay = Webhook("/relay");
  Exec("UPDATE webhook_endpoints SET name = ? WHERE id = ?", {std::string(store::kReservedRelayName), relay});
  SetStreak(relay, 9, "earlier failure");
  const std::string last_try = Deliver(relay, config_.MaxAttempts - 1, kNow - 30);
  const std::string second = Deliver(relay, 7, kNow - 20);
  const std::string third = Deliver(relay, 0, kNow - 10);
  EXPECT_EQ(Drain(), 3) << "the tenth failure does not stop the pass's other rows";
  EXPECT_TRUE(EndpointOf(relay).enabled);
  EXPECT_EQ(EndpointOf(relay).failures, 12);
  EXPECT_EQ(RowOf(last_try).status, "pending");
  EXPECT_EQ(RowOf(last_try).attempts, config_.MaxAttempts);
  EXPECT_EQ(RowOf(last_try).next_attempt_at, kNow + 3600) << "backing off up to the ceiling";
  EXPECT_EQ(RowOf(second).next_attempt_at, kNow + 3600);
  EXPECT_EQ(RowOf(third).next_attempt_at, kNow + 30);
}

// An alert's events reach an endpoint in the order they were queued, in one
// pass, whatever their due times; a failed one holds the later ones back
// while other alerts go on.
TEST_P(WorkerTest, AnAlertsEventsGoOutInTheOrderTheyWereQueued) {
  // One kept-alive connection, so the requests arrive in the order the lane sent them.
  stub_.SetKeepAlive(true);
  const std::string e = Webhook("/hook");
  // The opening was retried, so it is due after its acknowledgement and
  // resolution.
  Deliver(e, 3, kNow - 5, "a1", "alert.opened", 1);
  Deliver(e, 0, kNow - 40, "a1", "alert.acked", 2);
  Deliver(e, 0, kNow - 30, "a1", "alert.resolved", 3);
  EXPECT_EQ(Drain(), 3);
  std::vector<std::string> events;
  for (const StubRequest& r : stub_.Requests()) {
    events.push_back(std::string(base::ParseJSONDocument(r.body).Find("event")->Text()));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"alert.opened", "alert.acked", "alert.resolved"}));

  // From here only "opened" events fail: a2's opening fails and holds its acknowledgement back,
  // while a3's row is delivered, so two rows are attempted.
  stub_.SetHandler([](const StubRequest& r) {
    return StubResponse{.status = r.body.find("\"event\":\"alert.opened\"") != std::string::npos ? 500 : 204};
  });
  const std::string opened = Deliver(e, 0, kNow - 20, "a2", "alert.opened", 4);
  const std::string acked = Deliver(e, 0, kNow - 10, "a2", "alert.acked", 5);
  const std::string other = Deliver(e, 0, kNow - 15, "a3", "alert.acked", 6);
  EXPECT_EQ(Drain(), 2);
  EXPECT_EQ(RowOf(opened).status, "pending");
  EXPECT_EQ(RowOf(opened).attempts, 1);
  EXPECT_EQ(RowOf(acked).status, "pending");
  EXPECT_EQ(RowOf(acked).attempts, 0);
  EXPECT_EQ(RowOf(other).status, "delivered");
}

// The context is done before the first row: mayStart records the cancellation and refuses it, the
// row is given back unchanged, and Run ends by throwing the context's error.
TEST_P(WorkerTest, ShutdownEndsThePassBeforeTheNextRow) {
  const std::string e = Webhook("/hook");
  const std::string d = Deliver(e);
  const base::Context ctx = base::Context::WithCancel(base::Context::Background());
  ctx.Cancel();
  EXPECT_THROW_IS(Drain(ctx), base::ErrCanceled);
  EXPECT_EQ(stub_.RequestCount(), 0u);
  EXPECT_EQ(RowOf(d).status, "pending");
}

// The "at" of a payload that Deliver wrote: its row's due time.
std::int64_t AtOf(const std::string& body) {
  // Reads the number after "\"at\":"; stoll stops at the comma that follows. A body without the
  // key gives -1.
  const std::size_t at = body.find("\"at\":");
  return at == std::string::npos ? -1 : std::stoll(body.substr(at + 5));
}

// Rows written out of due order are sent from kNow - 50 up to kNow - 10: one endpoint makes one
// lane, in due order, over one session and so one connection.
TEST_P(WorkerTest, AnEndpointsRowsGoInDueOrderOverOneConnection) {
  stub_.SetKeepAlive(true);
  const std::string e = Webhook("/hook");
  for (std::int64_t due : {kNow - 10, kNow - 50, kNow - 30, kNow - 20, kNow - 40}) Deliver(e, 0, due);
  EXPECT_EQ(Drain(), 5);
  std::vector<std::int64_t> order;
  for (const StubRequest& r : stub_.Requests()) order.push_back(AtOf(r.body));
  EXPECT_EQ(order, (std::vector<std::int64_t>{kNow - 50, kNow - 40, kNow - 30, kNow - 20, kNow - 10}));
  EXPECT_EQ(stub_.ConnectionCount(), 1u) << "one kept-alive connection for the endpoint's rows";
}

// Each handler blocks until both requests have arrived, so only sends running at once both get
// 204.
TEST_P(WorkerTest, DifferentEndpointsAreSentToAtTheSameTime) {
  // Each receiver answers only once both requests have arrived: sent one
  // after the other, the first would be answered 500 after half a minute.
  std::mutex mu;
  std::condition_variable both;
  int arrived = 0;
  stub_.SetHandler([&](const StubRequest&) {
    std::unique_lock lock(mu);
    ++arrived;
    both.notify_all();
    const bool met = both.wait_for(lock, 30s, [&] { return arrived >= 2; });
    return StubResponse{.status = met ? 204 : 500};
  });
  // Raised so that neither a send's timeout nor the pass's deadline ends a send while the handler
  // waits up to 30 s of real time.
  config_.RequestTimeout = 60s;
  config_.PassBudget = 120s;
  const std::string a = Webhook("/a");
  const std::string b = Webhook("/b");
  const std::string da = Deliver(a, 0, kNow - 20);
  const std::string db = Deliver(b, 0, kNow - 10);
  EXPECT_EQ(Drain(), 2);
  EXPECT_EQ(RowOf(da).status, "delivered");
  EXPECT_EQ(RowOf(db).status, "delivered");
}

TEST_P(WorkerTest, ABrokenEndpointsRowsAreSkippedWhileOthersGoOn) {
  stub_.SetHandler([](const StubRequest& r) { return StubResponse{.status = r.target == "/down" ? 502 : 200}; });
  const std::string down = Webhook("/down");
  const std::string up = Webhook("/up");
  SetStreak(down, 9, "earlier failure");
  std::vector<std::string> down_rows;
  std::vector<std::string> up_rows;
  for (int i = 0; i < 3; ++i) {
    // Rows of the two endpoints alternate in due order, so each gets its own lane and both run in
    // one batch.
    down_rows.push_back(Deliver(down, 0, kNow - 60 + 2 * i));
    up_rows.push_back(Deliver(up, 0, kNow - 59 + 2 * i));
  }
  // The down endpoint's first failure (streak 9 to 10) disables it and its two other rows are
  // skipped, while the up endpoint's three rows are delivered: four attempted.
  EXPECT_EQ(Drain(), 4);
  EXPECT_FALSE(EndpointOf(down).enabled);
  EXPECT_EQ(RowOf(down_rows[0]).attempts, 1);
  for (int i = 1; i < 3; ++i) {
    const Row untouched = RowOf(down_rows[i]);
    EXPECT_EQ(untouched.attempts, 0);
    EXPECT_EQ(untouched.next_attempt_at, kNow - 60 + 2 * i);
  }
  for (const std::string& d : up_rows) EXPECT_EQ(RowOf(d).status, "delivered");
  EXPECT_EQ(EndpointOf(up).failures, 0);
}

TEST_P(WorkerTest, APassWorksOffMoreThanOneBatch) {
  // Five due rows read two at a time: batches of 2, 2 and 1; the short last batch ends the pass.
  config_.BatchSize = 2;
  const std::string e = Webhook("/hook");
  std::vector<std::string> rows;
  for (int i = 0; i < 5; ++i) rows.push_back(Deliver(e, 0, kNow - 10 + i));
  // Due later than the pass's now: not this pass's.
  const std::string later = Deliver(e, 0, kNow + 5);
  EXPECT_EQ(Drain(), 5);
  for (const std::string& d : rows) EXPECT_EQ(RowOf(d).status, "delivered");
  EXPECT_EQ(RowOf(later).status, "pending");
  EXPECT_EQ(stub_.RequestCount(), 5u) << "no row sent twice";

  // Rows that fail go back to wait; the pass does not read them again.
  stub_.SetHandler([](const StubRequest&) { return StubResponse{.status = 500}; });
  // The first two rows fail and back off, so the next read finds only the third; the pass attempts
  // three and stops after that short batch.
  for (int i = 0; i < 3; ++i) Deliver(e, 0, kNow - 10 + i);
  EXPECT_EQ(Drain(), 3);
}

TEST_P(WorkerTest, ShutdownSettlesWhatWasSentBeforeItEndsThePass) {
  const base::Context ctx = base::Context::WithCancel(base::Context::Background());
  stub_.SetHandler([&](const StubRequest&) {
    // Cancelling while the second request is answered lets that send finish and be settled; the
    // third row's mayStart then sees the context done.
    if (stub_.RequestCount() == 2) ctx.Cancel();
    return StubResponse{.status = 204};
  });
  const std::string e = Webhook("/hook");
  const std::string first = Deliver(e, 0, kNow - 30);
  const std::string second = Deliver(e, 0, kNow - 20);
  const std::string third = Deliver(e, 0, kNow - 10);
  EXPECT_THROW_IS(Drain(ctx), base::ErrCanceled);
  EXPECT_EQ(RowOf(first).status, "delivered") << "sent before the shutdown: settled, never sent again";
  EXPECT_EQ(RowOf(second).attempts, 1);
  const Row untouched = RowOf(third);
  EXPECT_EQ(untouched.status, "pending");
  EXPECT_EQ(untouched.attempts, 0);
  EXPECT_EQ(stub_.RequestCount(), 2u);
}

TEST_P(WorkerTest, ADroppedRowIsCountedAndListedWithItsError) {
  const obs::Counter dropped = obs::Default().NewCounter("vigilnest_deliveries_dropped_total", "");
  const std::uint64_t before = dropped.Value({"channel", "webhook"});
  stub_.SetHandler([](const StubRequest&) { return StubResponse{.status = 400}; });
  const std::string e = Webhook("/hook");
  // Only this row reaches the drop bound; the other, at 20 earlier attempts, stays pending, so the
  // dropped counter rises by exactly one.
  const std::string last = Deliver(e, config_.MaxAttempts - 1);
  Deliver(e, config_.MaxAttempts - 5);
  EXPECT_EQ(Drain(), 2);
  EXPECT_EQ(dropped.Value({"channel", "webhook"}), before + 1);
  bool listed = false;
  // The dropped row shows in the endpoint's listing with its status, last error and attempt count.
  for (const store::Delivery& d : store_->ListDeliveries("web", e, 50)) {
    if (d.ID != last) continue;
    listed = true;
    EXPECT_EQ(d.Status, "dropped");
    EXPECT_EQ(d.LastError, "webhook: endpoint returned 400");
    EXPECT_EQ(d.Attempts, config_.MaxAttempts);
  }
  EXPECT_TRUE(listed);
}

TEST_P(WorkerTest, AFlappingEndpointReEnabledByHandStillGetsItsRows) {
  // The endpoint fails until it is switched off, is switched on again by
  // its operator, fails again... Three rounds of ten failures are more
  // than the drop bound; re-enabling must not leave the row to be dropped
  // while the endpoint is on.
  std::atomic<bool> failing{true};
  stub_.SetHandler([&](const StubRequest&) { return StubResponse{.status = failing ? 503 : 204}; });
  const std::string e = Webhook("/hook");
  const std::string d = Deliver(e);
  // Each pass runs an hour after the last; the back-off never exceeds 1 h, so the row is due in
  // every pass.
  std::int64_t now = kNow;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Each pass an hour after the last: the row is always due again.
    for (int pass = 0; pass < 20 && EndpointOf(e).enabled; ++pass, now += 3600) {
      EXPECT_EQ(DrainOnce(base::Context::Background(), kTenant, *store_, *sender_, now, config_), 1);
    }
    // After three rounds the row has failed more than 25 times, yet it stays pending while its
    // endpoint is switched back on.
    EXPECT_FALSE(EndpointOf(e).enabled);
    EXPECT_EQ(RowOf(d).status, "pending");
    ASSERT_TRUE(store_->SetWebhookEndpointEnabled("web", e, true));
  }
  failing = false;
  EXPECT_EQ(DrainOnce(base::Context::Background(), kTenant, *store_, *sender_, now, config_), 1);
  EXPECT_EQ(RowOf(d).status, "delivered");
}

// Runs every WorkerTest case once for each storage engine.
VN_INSTANTIATE_ENGINES(WorkerTest);

}  // namespace
}  // namespace vn::webhook
