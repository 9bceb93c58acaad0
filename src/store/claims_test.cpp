// Claims on the three outbound queues, with two handles on one tenant's
// database standing for two daemons: of two claims racing for a row one
// wins, a holder whose lease lapsed and whose row was taken over settles
// nothing, and rows given back are due again at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/random.h"
#include "dialect/database.h"
#include "store/actions.h"
#include "store/claims.h"
#include "store/endpoints.h"
#include "store/issue_trackers.h"
#include "store/store.h"
#include "store/store_test_peer.h"

namespace vn::store {
namespace claims_test {

constexpr std::int64_t kNow = 1'700'000'000;

// A row as a claim handed it out.
struct Held {
  std::string id;
  std::string claim;
  std::string endpoint;  // deliveries: the row's endpoint
};

class ClaimsTest;

// One queue: how to fill it, claim from it, settle, give back and ask when
// it is next due.
struct Queue {
  const char* name;
  const char* table;
  std::function<std::string(ClaimsTest&, std::int64_t due)> add;
  std::function<std::vector<Held>(Store&, std::int64_t now, std::int64_t lease)> claim;
  std::function<void(Store&, const Held&, std::int64_t now)> settle;
  std::function<void(Store&, const std::string& claim, const std::vector<std::string>& ids)> release;
  std::function<std::optional<std::int64_t>(Store&)> due;
};

class ClaimsTest : public OpenStoreTest {
 protected:
  ClaimsTest() : OpenStoreTest("00000000c1a1b001") {}
  void SetUp() override {
    OpenStoreTest::SetUp();
    if (IsSkipped()) return;
    s_->DB().Exec("INSERT INTO projects (name, created_at) VALUES ('web', 1)");
    other_ = OpenTestStore(*Dialect(), TenantsRoot(), tenant_id_);
  }
  void TearDown() override {
    if (other_) other_->Close();
    OpenStoreTest::TearDown();
  }

 public:
  std::string AddDelivery(std::int64_t due) {
    if (endpoint_.empty()) {
      endpoint_ = base::RandomHex(16);
      s_->DB().Exec(
          "INSERT INTO webhook_endpoints (id, project, url, secret, enabled, event_filter, consecutive_failures, "
          "created_at, type, name, config_json) VALUES (?, 'web', 'https://hooks.example.com/x', '', 1, '', 0, 1, "
          "'webhook', '', NULL)",
          {endpoint_});
    }
    const std::string id = base::RandomHex(16);
    s_->DB().Exec("INSERT INTO deliveries (id, endpoint_id, alert_id, event, payload, attempts, next_attempt_at, "
                  "status, created_at) VALUES (?, ?, 'a1', 'alert.opened', '{}', 0, ?, 'pending', ?)",
                  {id, endpoint_, due, due});
    return id;
  }
  std::string AddExecution(std::int64_t due) {
    if (action_.empty()) {
      Action a;
      a.Project = "web";
      a.Name = "restart";
      a.Method = "POST";
      a.URL = "https://ops.example.com/run";
      action_ = s_->CreateAction(a, kMaxActionsPerProject, kNow);
    }
    const std::string id = base::RandomHex(16);
    s_->DB().Exec("INSERT INTO action_executions (id, action_id, alert_id, event, status, attempts, next_attempt_at, "
                  "created_at) VALUES (?, ?, 'a1', 'alert.opened', 'pending', 0, ?, ?)",
                  {id, action_, due, due});
    return id;
  }
  std::string AddJob(std::int64_t due) {
    const std::string id = base::RandomHex(12);
    s_->DB().Exec("INSERT INTO issue_jobs (id, incident_id, tracker_id, action, status, attempts, next_attempt_at, "
                  "last_error, created_at) VALUES (?, 'i1', 't1', 'create', 'pending', 0, ?, '', ?)",
                  {id, due, due});
    return id;
  }

  // (status, attempts, claimed_by) of a row of `table`.
  std::string StateOf(const char* table, const std::string& id) {
    const dialect::Row r =
        s_->DB().QueryRow(std::string("SELECT status, attempts, claimed_by FROM ") + table + " WHERE id = ?", {id});
    return r.Text(0) + " " + std::to_string(r.Int(1)) + " " + r.Text(2);
  }

 protected:
  static std::vector<Queue> Queues() {
    return {
        {"deliveries", "deliveries", [](ClaimsTest& t, std::int64_t due) { return t.AddDelivery(due); },
         [](Store& s, std::int64_t now, std::int64_t lease) {
           std::vector<Held> out;
           for (const DueDelivery& d : s.DueDeliveries(now, 10, lease)) out.push_back({d.ID, d.Claim, d.EndpointID});
           return out;
         },
         [](Store& s, const Held& h, std::int64_t) {
           s.SettleDeliveries(
               {{.kind = Settle::kDelivered, .delivery_id = h.id, .endpoint_id = h.endpoint, .claim = h.claim}});
         },
         [](Store& s, const std::string& claim, const std::vector<std::string>& ids) {
           s.ReleaseDeliveries(claim, ids);
         },
         [](Store& s) { return s.DeliveriesDue(); }},
        {"action executions", "action_executions",
         [](ClaimsTest& t, std::int64_t due) { return t.AddExecution(due); },
         [](Store& s, std::int64_t now, std::int64_t lease) {
           std::vector<Held> out;
           for (const DueActionExecution& d : s.DueActionExecutions(now, 10, lease)) out.push_back({d.ID, d.Claim, ""});
           return out;
         },
         [](Store& s, const Held& h, std::int64_t now) { s.MarkActionOK(h.id, h.claim, 204, "", 1, now); },
         [](Store& s, const std::string& claim, const std::vector<std::string>& ids) {
           s.ReleaseActionExecutions(claim, ids);
         },
         [](Store& s) { return s.ActionsDue(); }},
        {"issue jobs", "issue_jobs", [](ClaimsTest& t, std::int64_t due) { return t.AddJob(due); },
         [](Store& s, std::int64_t now, std::int64_t lease) {
           std::vector<Held> out;
           for (const IssueJob& j : DueIssueJobs(s, now, 10, lease)) out.push_back({j.ID, j.Claim, ""});
           return out;
         },
         [](Store& s, const Held& h, std::int64_t) {
           IssueJob job;
           job.ID = h.id;
           job.Claim = h.claim;
           FinishIssueJob(s, job);
         },
         // Jobs are claimed one at a time and never given back: a job left
         // unclaimed is simply not claimed.
         nullptr, [](Store& s) { return IssueJobsDue(s); }},
    };
  }

  std::unique_ptr<Store> other_;  // a second daemon's handle on the same database
  std::string endpoint_;
  std::string action_;
};

TEST_P(ClaimsTest, OfTwoClaimsRacingForARowOneWins) {
  for (const Queue& q : Queues()) {
    SCOPED_TRACE(q.name);
    // Several rounds: the two claims meet at a different point each time.
    for (int round = 0; round < 10; ++round) {
      const std::string id = q.add(*this, kNow);
      std::latch start(2);
      std::vector<Held> got_a, got_b;
      auto race = [&](Store& s, std::vector<Held>& into) {
        start.arrive_and_wait();
        into = q.claim(s, kNow, 60);
      };
      std::thread a([&] { race(*s_, got_a); });
      std::thread b([&] { race(*other_, got_b); });
      a.join();
      b.join();
      ASSERT_EQ(got_a.size() + got_b.size(), 1u) << "round " << round;
      const Held& won = got_a.empty() ? got_b.front() : got_a.front();
      EXPECT_EQ(won.id, id);
      // Settled by its winner, it is never due again.
      q.settle(got_a.empty() ? *other_ : *s_, won, kNow);
      EXPECT_TRUE(q.claim(*s_, kNow + 3600, 60).empty());
    }
  }
}

TEST_P(ClaimsTest, AHolderWhoseLeaseLapsedAndWasTakenOverSettlesNothing) {
  for (const Queue& q : Queues()) {
    SCOPED_TRACE(q.name);
    const std::string id = q.add(*this, kNow);
    const std::vector<Held> first = q.claim(*s_, kNow, 30);
    ASSERT_EQ(first.size(), 1u);
    // Held: the other daemon finds nothing and comes back when the lease ends.
    EXPECT_TRUE(q.claim(*other_, kNow + 29, 30).empty());
    EXPECT_EQ(q.due(*other_), kNow + 30);
    // The holder died, say: the lease ends and the row passes on.
    const std::vector<Held> second = q.claim(*other_, kNow + 30, 30);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].id, id);
    EXPECT_NE(second[0].claim, first[0].claim);

    // The first holder's late outcome changes nothing of the row.
    q.settle(*s_, first[0], kNow + 31);
    EXPECT_EQ(StateOf(q.table, id), "pending 0 " + second[0].claim);
    q.settle(*other_, second[0], kNow + 32);
    const std::string settled = StateOf(q.table, id);
    EXPECT_THAT(settled, ::testing::Not(::testing::StartsWith("pending")));
    EXPECT_THAT(settled, ::testing::EndsWith(" ")) << "its claim ended";
    EXPECT_EQ(q.due(*s_), std::nullopt);
  }
}

TEST_P(ClaimsTest, RowsGivenBackAreDueAtOnce) {
  for (const Queue& q : Queues()) {
    if (!q.release) continue;
    SCOPED_TRACE(q.name);
    const std::string id = q.add(*this, kNow);
    const std::vector<Held> held = q.claim(*s_, kNow, 60);
    ASSERT_EQ(held.size(), 1u);
    // Only the holding claim gives a row back.
    q.release(*other_, "another claim", {id});
    EXPECT_TRUE(q.claim(*other_, kNow, 60).empty());
    q.release(*s_, held[0].claim, {id});
    EXPECT_EQ(q.due(*other_), kNow);
    const std::vector<Held> again = q.claim(*other_, kNow, 60);
    ASSERT_EQ(again.size(), 1u);
    q.settle(*other_, again[0], kNow);
  }
}

VN_INSTANTIATE_ENGINES(ClaimsTest);

}  // namespace claims_test
}  // namespace vn::store
