// The browser routes under a check, the browser part of agent results and
// the browser-minutes pause, through the whole chain on both engines. The
// hosted fleet's plug points are in-process fakes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/check.h"
#include "control/manager.h"
#include "httpx/context.h"
#include "server/agent_results_internal.h"
#include "server/browser_runs.h"
#include "server/server_internal.h"
#include "server/tenant_routes_test_fixture.h"
#include "store/browser_runs.h"
#include "store/store.h"
#include "testing/log_capture.h"

namespace vn::server {
namespace {

using ::testing::HasSubstr;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Expected bodies append this text, which must match kRunnerSuffix in the handlers character for
// character.
constexpr const char* kSuffix =
    " (artifacts are kept only on the runner box's own disk, for 7 days, and are lost with the box)";

// Builds the body that writeReason answers: an object with error and reason, followed by the
// trailing newline that each JSON reply ends with.
std::string Reason(const std::string& error, const std::string& reason) {
  return base::EncodeJSON(base::JsonValue::Object(
             {{"error", base::JsonValue::String(error)}, {"reason", base::JsonValue::String(reason)}})) +
         "\n";
}

// The relay fakes and the run-now fake throw these sentinels. The handlers recognise them with
// e.Is, so their texts are pinned here.
TEST(BrowserPlugPointErrors, PinTheirTexts) {
  EXPECT_STREQ(ErrRunPending.what(), "server: a run of this check is already pending");
  EXPECT_STREQ(ErrRunnerOffline.what(), "server: runner offline");
  EXPECT_STREQ(ErrArtifactMissing.what(), "server: artifact missing on runner");
  EXPECT_STREQ(ErrRunnerTimeout.what(), "server: runner did not answer in time");
}

class BrowserRoutesTest : public TeamKeyTest {
 protected:
  void SetUp() override {
    TeamKeyTest::SetUp();
    // When the base fixture skips (for an engine that is not available), no store work is
    // attempted.
    if (IsSkipped()) return;
    control::Lease lease = manager_->Acquire(tid_);
    // "edge" acts as the project's own agent source and "eu-fra" as a fleet region. This is shown
    // by run-now choosing eu-fra and refusing edge.
    for (const char* s : {"edge", "eu-fra"}) lease.Store().CreateSource("web", s, false, Now());
  }
  // A browser check on `sources` with `script`, written as the checks API
  // would (created, or updated when it exists).
  void SaveBrowser(const std::string& name, const std::string& script, std::vector<std::string> sources = {"edge"},
                   std::map<std::string, std::string> env = {}, bool enabled = true) {
    config::Check c;
    c.name = name;
    c.addon = "browsercheck";
    c.with["script"] = base::JsonValue::String(script);
    c.sources = std::move(sources);
    c.interval_seconds = 3600;  // within the free plan's slot budget
    if (!env.empty()) c.env = std::move(env);
    if (!enabled) c.enabled = false;
    control::Lease lease = manager_->Acquire(tid_);
    // Updating rather than recreating a check that already exists is what adds a new script
    // version. Three saves of the same check therefore produce versions 1 to 3.
    if (lease.Store().GetCheck("web", name)) {
      lease.Store().UpdateCheck("web", Now(), c);
    } else {
      lease.Store().CreateCheck("web", Now(), c);
    }
  }
  // An httpcheck on edge, used to drive the "not a browser check" answers. It only creates the
  // check, so each name can be saved once.
  void SaveHTTP(const std::string& name) {
    config::Check c;
    c.name = name;
    c.addon = "httpcheck";
    c.with["url"] = base::JsonValue::String("https://example.com/");
    c.sources = {"edge"};
    c.interval_seconds = 300;
    control::Lease lease = manager_->Acquire(tid_);
    lease.Store().CreateCheck("web", Now(), c);
  }
  // Writes a run straight into the store, bypassing agent results. An empty server_id makes it
  // look like an agent's run, which has no runner box to relay from. The assertion requires that
  // the run was newly inserted.
  void Record(const std::string& check, const std::string& run_id, const std::string& server_id,
              std::vector<store::BrowserArtifact> artifacts, std::int64_t at) {
    store::BrowserRun run;
    run.RunID = run_id;
    run.Source = "eu-fra";
    run.ServerID = server_id;
    run.Status = "up";
    run.Artifacts = std::move(artifacts);
    control::Lease lease = manager_->Acquire(tid_);
    ASSERT_TRUE(lease.Store().RecordBrowserRun("web", check, at, run));
  }
  // Browser usage in milliseconds for the current month. browserPause compares the same figure
  // against the plan's minutes times 60000.
  std::int64_t Usage() {
    control::Lease lease = manager_->Acquire(tid_);
    return lease.Store().BrowserUsage(Now());
  }
  // The expected body of a validation failure with exactly one field problem, including the
  // trailing newline.
  static std::string Field(const std::string& field, const std::string& rule, const std::string& message) {
    return R"({"error":"validation failed","fields":[{"field":")" + field + R"(","rule":")" + rule +
           R"(","message":")" + message + "\"}]}\n";
  }
};

TEST_P(BrowserRoutesTest, ScriptVersions) {
  SaveBrowser("journey", "A");
  SaveBrowser("journey", "B");
  SaveBrowser("journey", "A");
  SaveHTTP("home");
  vn::testing::Reply list = Call("GET", "/v1/projects/web/checks/journey/script/versions");
  ASSERT_EQ(list.status, 200) << list.body;
  // The list begins with version 3, so the newest version comes first. The list carries no script
  // text, which only the single-version route returns.
  EXPECT_THAT(list.body, HasSubstr(R"({"versions":[{"version":3,)"));
  EXPECT_THAT(list.body, ::testing::Not(HasSubstr("script\"")));
  vn::testing::Reply two = Call("GET", "/v1/projects/web/checks/journey/script/versions/2");
  EXPECT_EQ(two.status, 200);
  EXPECT_THAT(two.body, HasSubstr(R"("script":"B")"));

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // "0", "-3" and "x" share one answer, because a failed parse becomes 0 and then fails the check
  // that the version is positive.
  const std::string bad = Field("version", "numeric", "version must be a positive integer");
  for (const Case& c : std::vector<Case>{
           {"journey/script/versions/0", 400, bad},
           {"journey/script/versions/-3", 400, bad},
           {"journey/script/versions/x", 400, bad},
           {"journey/script/versions/7", 404, "{\"error\":\"unknown script version\"}\n"},
           {"home/script/versions", 404, "{\"error\":\"not a browser check\"}\n"},
           {"home/runs", 404, "{\"error\":\"not a browser check\"}\n"},
           {"nope/runs", 404, "{\"error\":\"unknown check\"}\n"},
           {"journey/runs?limit=0", 400, Field("limit", "gte", "limit must be \\u003e= 1")},
           {"journey/runs?limit=101", 400, Field("limit", "lte", "limit must be \\u003c= 100")},
           {"journey/runs?limit=x", 400, Field("limit", "numeric", "limit must be an integer")},
           {"journey/runs", 200, "{\"runs\":[]}\n"},
       }) {
    SCOPED_TRACE(c.target);
    vn::testing::Reply got = Call("GET", "/v1/projects/web/checks/" + c.target);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
  }
}

// No run-now hook is installed, so even the fleet source answers 501. An unknown source is still
// refused with 400 first, because the source is checked before the hook.
TEST_P(BrowserRoutesTest, RunNowWithoutAFleetIsUnsupported) {
  SaveBrowser("journey", "A", {"edge", "eu-fra"});
  vn::testing::Reply bad = Call("POST", "/v1/projects/web/checks/journey/run?source=zzz");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, Field("source", "oneof", "source must be one of the check's sources"));
  const std::string unsupported = Reason(
      "run now works only in Vigilnest's browser regions; checks on your own agents run on their schedule",
      "run_now_unsupported");
  // With no source given, the default picks eu-fra as the first fleet source, and it still gets
  // 501 without a hook. An explicit edge gets 501 because it is no fleet region.
  for (const char* target : {"/v1/projects/web/checks/journey/run", "/v1/projects/web/checks/journey/run?source=edge"}) {
    vn::testing::Reply got = Call("POST", target);
    EXPECT_EQ(got.status, 501);
    EXPECT_EQ(got.body, unsupported);
  }
}

TEST_P(BrowserRoutesTest, RunNowAnswersEachFleetOutcome) {
  SaveBrowser("journey", "A", {"edge", "eu-fra"});
  SaveBrowser("off", "A", {"eu-fra"}, {}, /*enabled=*/false);
  std::optional<base::Error> fail;
  std::vector<std::string> asked;
  // Records every request that reaches the hook, and throws the current `fail` when one is set.
  // The ticket's version 1 and expiry five minutes on appear in the body as script_version 1 and
  // expires_at Now()+300.
  server_->SetBrowserRunNow([&](const RunNowRequest& req) -> RunNowTicket {
    asked.push_back(req.Project + "/" + req.Check + "@" + req.Source);
    if (fail) throw *fail;
    return RunNowTicket{1, req.Now + std::chrono::minutes(5)};
  });
  vn::testing::Reply ok = Call("POST", "/v1/projects/web/checks/journey/run");
  EXPECT_EQ(ok.status, 202) << ok.body;
  EXPECT_EQ(ok.body, "{\"requested_at\":" + std::to_string(Now()) + ",\"script_version\":1,\"expires_at\":" +
                         std::to_string(Now() + 300) + "}\n");
  EXPECT_EQ(asked, (std::vector<std::string>{"web/journey@eu-fra"})) << "the first fleet source";

  struct Case {
    std::optional<base::Error> fail;
    int status;
    std::string body;
  };
  // Each sentinel maps to its own status and reason. Any other error falls through to the 500
  // storage-failure answer.
  for (const Case& c : std::vector<Case>{
           {ErrRunPending, 429, Reason("a run of this check is already waiting for its result", "run_pending")},
           {ErrRunnerOffline, 503,
            Reason("no browser runner in eu-fra can take the run now; try again shortly", "runner_offline")},
           {base::Error("boom"), 500, "{\"error\":\"storage failure\"}\n"},
       }) {
    SCOPED_TRACE(c.status);
    fail = c.fail;
    vn::testing::Reply got = Call("POST", "/v1/projects/web/checks/journey/run?source=eu-fra");
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
  }
  // The hook is back to succeeding, so the 409 comes from the disabled check itself. That check is
  // judged before the pause and before the hook.
  fail.reset();
  vn::testing::Reply off = Call("POST", "/v1/projects/web/checks/off/run");
  EXPECT_EQ(off.status, 409);
  EXPECT_EQ(off.body, Reason("the check is disabled; enable it to run it", "check_disabled"));
  // Even with a hook installed, an explicit agent source is refused, because only a reserved
  // region passes.
  EXPECT_EQ(Call("POST", "/v1/projects/web/checks/journey/run?source=edge").status, 501)
      << "an agent source is never run by the fleet";
}

TEST_P(BrowserRoutesTest, TheMonthlyAllowancePausesFleetBrowserChecks) {
  SaveBrowser("fleet", "A", {"eu-fra"});
  SaveBrowser("own", "A", {"edge"});
  server_->SetBrowserRunNow([](const RunNowRequest& req) { return RunNowTicket{1, req.Now}; });
  {
    control::Lease lease = manager_->Acquire(tid_);
    lease.Store().AddBrowserUsage(Now(), 100 * 60000 - 1);  // the free plan's 100 minutes, less 1 ms
  }
  // Usage is 1 ms below the limit, so the check is not yet paused and a run is still accepted.
  EXPECT_THAT(Call("GET", "/v1/projects/web/checks/fleet").body, ::testing::Not(HasSubstr("paused")));
  EXPECT_EQ(Call("POST", "/v1/projects/web/checks/fleet/run").status, 202);
  {
    control::Lease lease = manager_->Acquire(tid_);
    // Usage is now exactly the limit. browserPause pauses when usage is not below the limit, so
    // equality pauses.
    lease.Store().AddBrowserUsage(Now(), 1);
  }
  vn::testing::Reply list = Call("GET", "/v1/projects/web/checks");
  EXPECT_THAT(list.body, HasSubstr(R"("paused":{"reason":"browser_minutes_exhausted","message":"this plan's 100 )"
                                   R"(browser minutes for the month are used; browser checks on the fleet resume )"));
  // The message check above proves at least one "paused" exists. find equal to rfind then means
  // exactly one, so "own", whose only source is the agent source edge, carries no pause.
  EXPECT_EQ(std::string(list.body).find("\"paused\""), std::string(list.body).rfind("\"paused\""))
      << "the check on the project's own agent is not paused: " << list.body;
  vn::testing::Reply run = Call("POST", "/v1/projects/web/checks/fleet/run");
  EXPECT_EQ(run.status, 409);
  EXPECT_THAT(run.body, HasSubstr(R"("reason":"browser_minutes_exhausted")"));
  // The status route shows the same pause as the list and read routes.
  const std::string read = Call("GET", "/v1/projects/web/checks/fleet").body;
  const std::size_t at = read.find(R"("paused":)");
  ASSERT_NE(at, std::string::npos) << read;
  // Cuts the pause object out up to its first closing brace. This works as long as the pause
  // object holds no nested object.
  const std::string paused = read.substr(at, read.find('}', at) + 1 - at);
  EXPECT_THAT(Call("GET", "/v1/projects/web/checks/fleet/status").body, HasSubstr(paused));
  EXPECT_THAT(Call("GET", "/v1/projects/web/checks/own/status").body, ::testing::Not(HasSubstr("paused")));
}

// The env makes the check sealed, and the viewer key lacks checks:write. A missing run, a bogus
// kind and a malformed run ID all answer the same 403, because sealing is judged before the
// request is validated.
TEST_P(BrowserRoutesTest, ArtifactsOfASealedCheckNeedChecksWrite) {
  SaveBrowser("sealed", "A", {"eu-fra"}, {{"PASSWORD", "x"}});
  const std::string viewer = MemberKey("viewer", "viewer");
  const std::string refused =
      Reason("this check has sealed env, so its runs' artifacts need checks:write", "artifacts_need_checks_write");
  for (const char* path : {"runs/nope/artifacts/screenshot", "runs/nope/artifacts/bogus", "runs/BAD/artifacts/x"}) {
    SCOPED_TRACE(path);
    vn::testing::Reply got = Call("GET", std::string("/v1/projects/web/checks/sealed/") + path, "", viewer);
    EXPECT_EQ(got.status, 403);
    EXPECT_EQ(got.body, refused);
  }
  // The owner passes the seal and reaches the normal answer for a run that does not exist.
  EXPECT_EQ(Call("GET", "/v1/projects/web/checks/sealed/runs/nope/artifacts/screenshot").status, 404)
      << "the owner may look";
}

TEST_P(BrowserRoutesTest, ArtifactAnswers) {
  SaveBrowser("journey", "A", {"eu-fra"});
  const std::string sha(64, 'a');
  Record("journey", "r-1", "fra-1", {{"screenshot", 5, sha}}, Now());
  Record("journey", "r-own", "", {{"screenshot", 5, sha}}, Now());
  // Recorded 604800 seconds (seven days) back, so the store reports its artifacts as expired.
  Record("journey", "r-old", "fra-1", {{"video", 5, sha}}, Now() - 604800);
  const std::string base = "/v1/projects/web/checks/journey/runs/";
  const std::string offline =
      Reason(std::string("the runner box that holds this run's artifacts cannot be reached") + kSuffix, "runner_offline");

  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // No relay is installed for these cases. Each case stops at a different step of the handler: a
  // bogus kind, a malformed ID ("R-1"), an unknown run, a kind the run did not keep, no relay, and
  // expiry.
  const std::vector<Case> without_relay{
      {"r-1/artifacts/bogus", 400, Field("kind", "oneof", "kind must be one of screenshot video trace")},
      {"R-1/artifacts/video", 404, "{\"error\":\"unknown run\"}\n"},
      {"r-9/artifacts/video", 404, "{\"error\":\"unknown run\"}\n"},
      {"r-1/artifacts/trace", 404, "{\"error\":\"this run kept no trace\"}\n"},
      {"r-1/artifacts/screenshot", 503, offline},
      {"r-old/artifacts/video", 410,
       Reason(std::string("this run's artifacts were kept for 7 days on the runner box and have been deleted") + kSuffix,
              "artifacts_expired")},
  };
  for (const Case& c : without_relay) {
    SCOPED_TRACE(c.path);
    vn::testing::Reply got = Call("GET", base + c.path);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
  }

  std::optional<base::Error> fail;
  std::int64_t length = 5;
  std::vector<std::string> finished;
  // The fake relay throws `fail` when it is set. Otherwise it returns a stream of "hello" whose
  // advertised Length follows `length`, so a length mismatch can be forced.
  server_->SetArtifactRelay([&](const base::Context&, const std::string& server_id, const std::string& run_id,
                                const std::string& kind) -> ArtifactStream {
    if (fail) throw *fail;
    // The remaining bytes are shared by the copies of Body. Each call consumes what it copies and
    // returns 0 once everything has been sent.
    auto left = std::make_shared<std::string>("hello");
    ArtifactStream s;
    s.Length = length;
    s.Body = [left](std::span<char> buf) {
      const std::size_t n = std::min(buf.size(), left->size());
      std::memcpy(buf.data(), left->data(), n);
      left->erase(0, n);
      return n;
    };
    // The relay's arguments are references that end when the relay returns, so the Finish callback
    // copies them. Only `finished` is captured by reference.
    s.Finish = [&finished, server_id, run_id, kind](const std::optional<base::Error>& err) {
      finished.push_back(server_id + "/" + run_id + "/" + kind + ":" + (err ? err->what() : "ok"));
    };
    return s;
  });
  // These cases are paired by index with `fails`. The r-own run has an empty server ID, so it
  // answers 503 before the relay is asked, whatever `fail` holds.
  const std::vector<Case> with_relay{
      {"r-own/artifacts/screenshot", 503, offline},
      {"r-1/artifacts/screenshot", 410,
       Reason(std::string("the runner box no longer has this file") + kSuffix, "artifact_missing")},
      {"r-1/artifacts/screenshot", 504,
       Reason(std::string("the runner box did not send the file in time; try again") + kSuffix, "runner_timeout")},
      {"r-1/artifacts/screenshot", 503, offline},
  };
  // An error that is not a sentinel is logged and answered as runner offline.
  const std::vector<std::optional<base::Error>> fails{std::nullopt, ErrArtifactMissing, ErrRunnerTimeout,
                                                      base::Error("unreachable")};
  for (std::size_t i = 0; i < with_relay.size(); ++i) {
    SCOPED_TRACE(with_relay[i].status);
    fail = fails[i];
    vn::testing::Reply got = Call("GET", base + with_relay[i].path);
    EXPECT_EQ(got.status, with_relay[i].status);
    EXPECT_EQ(got.body, with_relay[i].body);
  }
  fail.reset();
  // The runner advertises 6 bytes against the recorded 5. The handler reports the mismatch to
  // Finish and answers 502 before sending any header of the file.
  length = 6;
  vn::testing::Reply mismatch = Call("GET", base + "r-1/artifacts/screenshot");
  EXPECT_EQ(mismatch.status, 502);
  EXPECT_EQ(mismatch.body,
            Reason(std::string("the runner box sent a file that does not match this run's record") + kSuffix,
                   "artifact_mismatch"));
  length = 5;
  vn::testing::Reply file = Call("GET", base + "r-1/artifacts/screenshot");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "hello");
  EXPECT_EQ(file.header.Get("Content-Type"), "image/png");
  EXPECT_EQ(file.header.Get("Content-Length"), "5");
  EXPECT_EQ(file.header.Get("Content-Disposition"), "attachment; filename=\"r-1-screenshot.png\"");
  EXPECT_EQ(file.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(file.header.Get("Cache-Control"), "private, no-store");
  // Only two relay calls got a stream: the mismatch and the good download. The throwing cases
  // never got a stream, so Finish was not called for them.
  EXPECT_EQ(finished, (std::vector<std::string>{"fra-1/r-1/screenshot:artifact length differs from the run's record",
                                                "fra-1/r-1/screenshot:ok"}));
}

TEST_P(BrowserRoutesTest, AgentResultsRecordTheirBrowserPart) {
  SaveBrowser("journey", "A", {"edge"});
  vn::testing::Reply minted = Call("POST", "/v1/projects/web/sources/edge/agent-token");
  ASSERT_EQ(minted.status, 201) << minted.body;
  // The agent token authorises posting results as source edge, against the assignment of the
  // journey check.
  const std::string token(Parse(minted).Find("agent_token")->Text());
  const std::string asg = config::AssignmentID(tid_, "web", "edge", "journey");
  const std::string sha(64, 'b');
  const auto post = [&](const std::string& browser) {
    return SendWith("POST", "/v1/agent/results",
                    {Bearer(token), {"User-Agent", "vigilnest-addons/0.4.0"}},
                    R"({"assignment_id":")" + asg + R"(","message":"ok","browser":)" + browser + "}");
  };
  struct Case {
    std::string browser;
    std::string fields;
  };
  // Each body breaks one rule and answers exactly one field problem. The run_id rule ("Run-1") is
  // reported only because the rest of that part is well formed.
  for (const Case& c : std::vector<Case>{
           {R"({"run_id":"r-1","artifacts":[{"kind":"screenshot","bytes":1,"sha256":")" + sha +
                R"("},{"kind":"screenshot","bytes":1,"sha256":")" + sha + R"("}]})",
            R"([{"field":"browser.artifacts[1].kind","rule":"unique","message":"a run keeps at most one screenshot"}])"},
           {R"({"run_id":"r-1","artifacts":[{"kind":"screenshot","bytes":5242881,"sha256":")" + sha + R"("}]})",
            R"([{"field":"browser.artifacts[0].bytes","rule":"max","message":"a screenshot is at most 5242880 bytes"}])"},
           {R"({"run_id":"Run-1"})",
            R"([{"field":"browser.run_id","rule":"run_id","message":"browser.run_id must be 1 to 64 of a-z, 0-9 and -"}])"},
           // A nested field is named by its whole path inside the result.
           {R"({"run_id":"r-1","steps":[{"name":"a","status":"up"},{"name":"b","status":"late"}]})",
            R"([{"field":"browser.steps[1].status","rule":"oneof","message":"status must be one of: up down skipped"}])"},
           {R"({"run_id":"r-1","vitals":{"cls":1001}})",
            R"([{"field":"browser.vitals.cls","rule":"lte","message":"cls must be \u003c= 1000"}])"},
           {R"({"run_id":"r-1","artifacts":[{"kind":"trace","bytes":1,"sha256":"abc"}]})",
            R"j([{"field":"browser.artifacts[0].sha256","rule":"len","message":"sha256 fails \"len\" (64)"}])j"},
       }) {
    SCOPED_TRACE(c.browser);
    vn::testing::Reply got = post(c.browser);
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.body, R"({"error":"validation failed","fields":)" + c.fields + "}\n");
  }
  // An agent posts a run that claims a trace. Its result has no server ID, so the run is stored
  // without artifacts and metered at 0.
  const std::string run =
      R"({"run_id":"r-1","duration_ms":120000,"steps":[{"name":"open","status":"up","ms":5}],)"
      R"("artifacts":[{"kind":"trace","bytes":1,"sha256":")" + sha + R"("}]})";
  EXPECT_EQ(post(run).status, 202);
  clock_.Advance(std::chrono::seconds(1));
  // The same run ID posted again a second later is accepted. The store keeps the first record, as
  // the duration 120000 shows.
  EXPECT_EQ(post(R"({"run_id":"r-1","duration_ms":5})").status, 202);
  vn::testing::Reply runs = Call("GET", "/v1/projects/web/checks/journey/runs");
  EXPECT_THAT(runs.body, HasSubstr(R"("run_id":"r-1")"));
  EXPECT_THAT(runs.body, HasSubstr(R"("duration_ms":120000)")) << "the same run is stored once";
  EXPECT_THAT(runs.body, HasSubstr(R"("artifacts":[])")) << "an agent's run keeps no artifacts";
  EXPECT_EQ(Usage(), 0) << "the agent road meters nothing";
}

// The check the fleet-run cases record against, as SaveBrowser("journey")
// stores it.
config::Check journeyCheck() {
  config::Check c;
  c.name = "journey";
  c.addon = "browsercheck";
  c.timeout_seconds = 60;
  return c;
}

TEST_P(BrowserRoutesTest, FleetRunsAreMeteredWithinTheirBudget) {
  SaveBrowser("journey", "A", {"eu-fra"});
  SaveHTTP("home");
  // recordBrowserRun is a member of ServerInternal, reached through the server under test.
  ServerInternal& si = static_cast<ServerInternal&>(*server_);
  const httpx::AgentIdentity agent{"web", "eu-fra", false};
  const config::Check browser = journeyCheck();
  config::Check http = browser;
  http.name = "home";
  http.addon = "httpcheck";
  struct Case {
    const char* name;
    const config::Check* check;
    std::string server_id;
    std::string browser;  // "" for none
    std::vector<std::string> tags;
    std::int64_t metered;
  };
  // Each browser part gets its own run ID ("r-1", "r-2", ...). An ID that was already stored would
  // not be newly inserted and would meter nothing.
  int n = 0;
  for (const Case& c : std::vector<Case>{
           {"long run, capped at budget + 30 s", &browser, "fra-1", R"({"duration_ms":120000})", {}, 90000},
           {"a run within the cap", &browser, "fra-1", R"({"duration_ms":70000})", {}, 70000},
           {"no browser part: the whole budget", &browser, "fra-1", "", {}, 60000},
           {"never started", &browser, "fra-1", "", {"browser:not_started"}, 0},
           {"own agent", &browser, "", R"({"duration_ms":70000})", {}, 0},
           {"not a browser check", &http, "fra-1", "", {}, 0},
       }) {
    SCOPED_TRACE(c.name);
    internal::AssignmentResult res;
    res.level = 200;
    res.server_id = c.server_id;
    res.tags = c.tags;
    // A case with no browser part leaves res.browser at its default. BrowserProblems then yields
    // no part, and the budget branch decides the metering.
    if (!c.browser.empty()) {
      base::JsonValue b = base::ParseJSONDocument(c.browser);
      b.Add("run_id", base::JsonValue::String("r-" + std::to_string(++n)));
      res.browser = b;
    }
    const std::int64_t before = Usage();
    {
      control::Lease lease = manager_->Acquire(tid_);
      si.recordBrowserRun(lease.Store(), agent, *c.check, res);
      // The repeat finds the run already stored, so it adds 0. Cases without a part are not
      // repeated, because each call would meter the whole budget again.
      if (!c.browser.empty() && c.metered > 0) {
        si.recordBrowserRun(lease.Store(), agent, *c.check, res);  // a repeat meters nothing more
      }
    }
    EXPECT_EQ(Usage() - before, c.metered);
  }
}

// A run or its metering that cannot be stored is logged, one line each.
TEST_P(BrowserRoutesTest, StorageFailuresAreLoggedOnce) {
  SaveBrowser("journey", "A", {"eu-fra"});
  ServerInternal& si = static_cast<ServerInternal&>(*server_);
  const httpx::AgentIdentity agent{"web", "eu-fra", false};
  const config::Check browser = journeyCheck();
  internal::AssignmentResult res;
  res.level = 200;
  res.server_id = "fra-1";
  res.browser = base::ParseJSONDocument(R"({"run_id":"r-1","duration_ms":1000})");
  control::Lease lease = manager_->Acquire(tid_);
  // Without the usage table, the run is still recorded and only the metering fails, giving one log
  // line.
  lease.Store().DB().Exec("DROP TABLE browser_usage");
  {
    vn::testing::LogCapture logs;
    si.recordBrowserRun(lease.Store(), agent, browser, res);
    EXPECT_THAT(logs.Lines(), ElementsAre(StartsWith("vigilnest: meter browser run (web/journey): ")));
  }
  // Without the runs table, recording fails and returns before metering, so only the record line
  // is logged.
  lease.Store().DB().Exec("DROP TABLE browser_runs");
  vn::testing::LogCapture logs;
  si.recordBrowserRun(lease.Store(), agent, browser, res);
  EXPECT_THAT(logs.Lines(), ElementsAre(StartsWith("vigilnest: record browser run (web/journey): ")));
}

// Runs every TEST_P above once for each store engine.
VN_INSTANTIATE_ENGINES(BrowserRoutesTest);

}  // namespace
}  // namespace vn::server
