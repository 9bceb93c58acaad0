// Source silence on the real daemon, on both engines: rules are written with the daemon's
// clock where it is, then the daemon comes back an hour ahead
// (--clock-offset) with a fast escalation loop (--tick-interval) and its
// health tick opens the alerts, which the pull feed shows. A cron job that
// skips a run raises "missed" until it pings again; one whose run never
// finishes raises an overrun while it keeps pinging; a plain rule raises one
// alert per silent source and no second one while that one is open.
//
// "The tick ran again" is observed, never waited for: a witness source's
// alert is resolved by hand and the test waits until a later pass has opened
// a new one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "dialect/database.h"
#include "e2e/daemon_process.h"
#include "e2e/ingest_daemon.h"
#include "store/store.h"
#include "testing/engines.h"

namespace vn::e2e {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

// One alert as the pull feed shows it.
using Pulled = PulledAlert;

class Silence : public IngestDaemon {
 protected:
  // No health tick runs while the test sets up.
  Silence() { extra_args_ = {"--tick-interval", "1h"}; }

  void StartWith(std::vector<std::string> args) {
    extra_args_ = std::move(args);
    Start();
  }
  // The daemon again, an hour ahead of the wall, its health tick running.
  void StartAnHourLater() { StartWith({"--tick-interval", "200ms", "--clock-offset", "1h"}); }
  // Runs `sql` on the tenant's store with the daemon stopped.
  void StoreExec(const std::string& sql, std::initializer_list<dialect::Value> args) {
    std::unique_ptr<store::Store> st = store::Store::OpenScope(Dialect()->OpenTenant(data_ + "/tenants", tid_));
    st->DB().Exec(sql, args);
    st->Close();
  }

  // Creates the source and answers its ingest token.
  std::string Source(const std::string& name) {
    std::string token = CaptureInBody(Send("POST", "/v1/projects/web/sources", R"({"name":")" + name + R"("})", key_),
                                      R"re("token":"(vni_[0-9a-f]{16}_[0-9a-f]{48})")re");
    EXPECT_FALSE(token.empty());
    return token;
  }
  void Rule(const std::string& json) {
    std::string reply = Send("POST", "/v1/projects/web/rules", json, key_);
    ASSERT_THAT(reply, StartsWith("HTTP/1.1 201")) << reply;
  }
  // A report from the source: an ordinary event, as a job's pings are.
  void Ping(const std::string& token) {
    std::string reply = HttpExchange(port_, IngestRequest(R"({"message":"heartbeat"})", token));
    ASSERT_THAT(reply, StartsWith("HTTP/1.1 202")) << reply;
  }
  void Transition(const std::string& id, const std::string& to) {
    std::string reply = Send("POST", "/v1/alerts/" + id + "/" + to, "", key_);
    ASSERT_THAT(reply, StartsWith("HTTP/1.1 200")) << reply;
  }

  static std::vector<Pulled> Of(const std::vector<Pulled>& all, const std::string& rule, const std::string& source) {
    std::vector<Pulled> out;
    for (const Pulled& p : all) {
      if (p.rule == rule && p.source == source) out.push_back(p);
    }
    return out;
  }
  static std::vector<Pulled> Open(const std::vector<Pulled>& alerts) {
    std::vector<Pulled> out;
    for (const Pulled& p : alerts) {
      if (p.state == "firing" || p.state == "acked") out.push_back(p);
    }
    return out;
  }
  // Waits, on the pull feed's long poll, until `done` holds for the alerts;
  // false after a generous deadline.
  bool WaitFor(const std::function<bool(const std::vector<Pulled>&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      std::int64_t cursor = 0;
      if (done(Alerts(&cursor))) return true;
      Send("GET", "/v1/pull?wait=5&cursor=" + std::to_string(cursor), "", key_);
    }
    return false;
  }
  // The rule's firing alert for the source once one is open; empty on time-out.
  Pulled WaitForFiring(const std::string& rule, const std::string& source, const std::string& not_id = "") {
    Pulled found;
    EXPECT_TRUE(WaitFor([&](const std::vector<Pulled>& all) {
      for (const Pulled& p : Of(all, rule, source)) {
        if (p.state == "firing" && p.id != not_id) {
          found = p;
          return true;
        }
      }
      return false;
    })) << rule << "/" << source << " never fired; " << daemon_->Stderr();
    return found;
  }
  // Proves that whole passes of the health tick ran after this call: the
  // witness's open alert is resolved by hand twice, and each time a later
  // pass opens the next. REQUIRES: the witness is silent.
  void AwaitTwoMorePasses(const std::string& rule, const std::string& witness) {
    std::string id = WaitForFiring(rule, witness).id;
    for (int i = 0; i < 2; ++i) {
      ASSERT_FALSE(id.empty());
      Transition(id, "resolve");
      id = WaitForFiring(rule, witness, id).id;
    }
  }
};

TEST_P(Silence, ACronJobThatSkipsARunRaisesMissedUntilItPingsAgain) {
  const std::string job = Source("job");
  Source("witness");
  Rule(R"({"name":"nightly","trigger":{"type":"source_silent","sources":["job"],"cron":"*/5 * * * *",)"
       R"("timezone":"UTC","grace_minutes":1}})");
  Rule(R"({"name":"watch","trigger":{"type":"source_silent","sources":["witness"],"silent_for_minutes":30}})");
  Ping(job);
  Stop();

  // An hour on, eleven runs went by without a ping.
  StartAnHourLater();
  Pulled missed = WaitForFiring("nightly", "job");
  EXPECT_THAT(missed.message, StartsWith("heartbeat job missed its run expected at "));
  EXPECT_THAT(missed.message, EndsWith(" (UTC)"));
  EXPECT_EQ(missed.kind, "source_health");
  EXPECT_EQ(missed.level, 400);

  Ping(job);
  std::vector<Pulled> after = Of(Alerts(), "nightly", "job");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].state, "resolved");
  EXPECT_EQ(after[0].message, "source job reported again; ingestion resumed");
  // The ping counts for a run: later passes find nothing missed.
  AwaitTwoMorePasses("watch", "witness");
  EXPECT_EQ(Open(Of(Alerts(), "nightly", "job")).size(), 0u);
}

TEST_P(Silence, ARunLongerThanTheGraceOverrunsWhileThePingsGoOn) {
  const std::string job = Source("job");
  Rule(R"({"name":"nightly","trigger":{"type":"source_silent","sources":["job"],"cron":"*/5 * * * *",)"
       R"("timezone":"UTC","grace_minutes":1}})");
  Ping(job);
  Stop();
  // The job holds a heartbeat URL and has started a run that never ends.
  const std::int64_t started_ms = base::UnixMillis(std::chrono::system_clock::now());
  StoreExec(
      "INSERT INTO source_heartbeat_tokens (project, name, token_sha256, created_at) VALUES ('web', 'job', 'x', 0)",
      {});
  StoreExec("INSERT INTO source_heartbeat_runs (project, name, started_at_ms) VALUES ('web', 'job', ?)",
            {started_ms});

  StartAnHourLater();
  Ping(job);
  const std::string overrun = "heartbeat job started at " + base::RFC3339(started_ms / 1000) +
                              " and did not finish within 1 minutes";
  Pulled first = WaitForFiring("nightly", "job");
  EXPECT_EQ(first.message, overrun);
  // A ping closes it, and the next pass opens it again: the run still goes on.
  Ping(job);
  Pulled again = WaitForFiring("nightly", "job", first.id);
  EXPECT_EQ(again.message, overrun);
}

TEST_P(Silence, APlainRuleRaisesOneAlertPerSilentSourceAndNoSecondWhileItIsOpen) {
  Source("acked");
  Source("firing");
  const std::string healthy = Source("healthy");
  Source("witness");
  Stop();
  // The rule starts watching an hour before the pings of "healthy".
  StartWith({"--tick-interval", "1h", "--clock-offset", "-1h"});
  Rule(R"({"name":"quiet","trigger":{"type":"source_silent","sources":["acked","firing","healthy","witness"],)"
       R"("silent_for_minutes":30}})");
  Stop();
  StartWith({"--tick-interval", "1h"});
  Ping(healthy);
  Stop();

  StartWith({"--tick-interval", "200ms"});
  Pulled acked = WaitForFiring("quiet", "acked");
  EXPECT_EQ(acked.message, "source acked has never reported since it was created");
  Transition(acked.id, "ack");
  WaitForFiring("quiet", "firing");
  AwaitTwoMorePasses("quiet", "witness");

  std::vector<Pulled> all = Alerts();
  ASSERT_EQ(Of(all, "quiet", "acked").size(), 1u);
  EXPECT_EQ(Of(all, "quiet", "acked")[0].state, "acked");
  ASSERT_EQ(Of(all, "quiet", "firing").size(), 1u);
  EXPECT_EQ(Of(all, "quiet", "firing")[0].state, "firing");
  EXPECT_EQ(Of(all, "quiet", "healthy").size(), 0u);
  EXPECT_EQ(Of(all, "quiet", "witness").size(), 3u);
}

VN_INSTANTIATE_ENGINES(Silence);

}  // namespace
}  // namespace vn::e2e
