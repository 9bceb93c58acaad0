/*
 * Checks version parsing, User-Agent recognition, the server's release text, the shipped minimums
 * table and its JSON form, the handshake middleware and the recording hooks. HandshakeTest wraps a
 * stub handler that notes whether it was reached and which release the request carried, with a
 * registry of its own so counters start from zero in each test; the pacing tests drive a FakeClock
 * instead of the wall clock.
 */
#include "compat/compat.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/recorder.h"
#include "obs/registry.h"
#include "obs/server_metrics.h"
#include "base/json.h"

namespace vn::compat {
namespace {

TEST(ParseVersion, Forms) {
  EXPECT_EQ(ParseVersion("1.4.0"), (Version{1, 4, 0}));
  EXPECT_EQ(ParseVersion("0.3"), (Version{0, 3, 0}));
  EXPECT_EQ(ParseVersion("123456789.0.1"), (Version{123456789, 0, 1}));
  // Rejected for an empty text, a missing minor, a trailing dot, a fourth number, ten digits, a
  // prefix, a suffix and a leading blank respectively.
  for (const char* bad : {"", "1", "1.", "1.2.", "1.2.3.4", "1234567890.0", "v1.2", "1.2.3-rc1", " 1.2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseVersion(bad).has_value());
  }
  EXPECT_EQ((Version{1, 4, 0}).String(), "1.4.0");
  // Less follows the defaulted comparison, which compares Major, then Minor, then Patch.
  EXPECT_TRUE((Version{0, 3, 9}).Less(Version{0, 4, 0}));
  EXPECT_FALSE((Version{0, 4, 0}).Less(Version{0, 4, 0}));
}

TEST(Identify, Table) {
  struct Case {
    std::string ua;
    // "myvigilnest-ios/" is glued to "y" and "x-vigilnest-ios/" to "-", so both are skipped; with
    // two unglued tokens the earlier one wins. After 500 x's and a blank the token starts at byte
    // 501 and is cut at 512, while after 400 it fits.
    Identity want;
  } cases[] = {
      {"vigilnest-addons/0.3.9 (linux; amd64)", {"addons", {0, 3, 9}, Kind::kJudged}},
      {"vigilnest-addons/0.3", {"addons", {0, 3, 0}, Kind::kJudged}},
      {"vigilnest-addons/0.4.0-rc1", {"addons", {}, Kind::kDev}},
      {"Vigilnest-IOS/2.1.0 CFNetwork", {"ios", {2, 1, 0}, Kind::kJudged}},
      {"myvigilnest-ios/2.1.0", {}},
      {"App vigilnest-ios/2.1.0", {"ios", {2, 1, 0}, Kind::kJudged}},
      {"x-vigilnest-ios/1.0.0 vigilnest-macos/1.0.0", {"macos", {1, 0, 0}, Kind::kJudged}},
      {"vigilnest-android/3.0.0 vigilnest-ios/1.0.0", {"android", {3, 0, 0}, Kind::kJudged}},
      {"vigilnest-macos/1.2.3;x", {"macos", {1, 2, 3}, Kind::kJudged}},
      {"vigilnest-macos/abc", {}},
      {"vigilnest-macos/", {}},
      {"vigilnest-macos/1.2.3.4", {}},
      {"curl/8.0", {}},
      {"", {}},
      {std::string(500, 'x') + " vigilnest-ios/1.0.0", {}},
      {std::string(400, 'x') + " vigilnest-ios/1.0.0", {"ios", {1, 0, 0}, Kind::kJudged}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ua.substr(0, 60));
    EXPECT_EQ(Identify(c.ua), c.want);
  }
}

TEST(TokenAt, GluedOccurrencesAreSkipped) {
  EXPECT_EQ(tokenAt("a.vigilnest-ios/ vigilnest-ios/", "vigilnest-ios/"), 17);
  EXPECT_EQ(tokenAt("vigilnest-ios/", "vigilnest-ios/"), 0);
  EXPECT_EQ(tokenAt("(vigilnest-ios/", "vigilnest-ios/"), 1);
  // "_" glues the token to what precedes it, so there is no other occurrence to return.
  EXPECT_EQ(tokenAt("_vigilnest-ios/", "vigilnest-ios/"), -1);
}

TEST(ServerRelease, Forms) {
  EXPECT_EQ(ServerRelease("api-1.1.0"), "1.1.0");
  EXPECT_EQ(ServerRelease("api-1.1.0+build.5"), "1.1.0");
  EXPECT_EQ(ServerRelease("api-1.1.0-rc1"), "1.1.0");
  EXPECT_EQ(ServerRelease("api-1.1"), "dev");
  // The "x" after the patch is neither "-" nor "+".
  EXPECT_EQ(ServerRelease("api-1.1.0x"), "dev");
  EXPECT_EQ(ServerRelease("1.1.0"), "dev");
  EXPECT_EQ(ServerRelease(""), "dev");
}

TEST(Table, ShippedAndRefused) {
  const Table& t = ShippedTable();
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t.at("addons"), (Minimums{{0, 4, 0}, {0, 4, 0}}));
  // Keys appear alphabetically, following the map's order.
  EXPECT_EQ(base::EncodeJSON(Wire(t)),
            R"({"addons":{"required":"0.4.0","supported":"0.4.0"},"android":{"required":"0.0.0","supported":"0.0.0"},)"
            R"("ios":{"required":"0.0.0","supported":"0.0.0"},"macos":{"required":"0.0.0","supported":"0.0.0"}})");
  try {
    // The supported release 1.0.0 is below the required 2.0.0, an inverted row.
    LoadTable({{"ios", "1.0.0", "2.0.0"}});
    ADD_FAILURE() << "inverted row accepted";
  } catch (const BadMinimumsError& e) {
    EXPECT_STREQ(e.what(), "compat: bad minimums for ios");
  }
  // The required text "x" does not parse.
  EXPECT_THROW(LoadTable({{"macos", "1.0", "x"}}), BadMinimumsError);
}

class HandshakeTest : public ::testing::Test {
 protected:
  // The status `h` answers an agent configuration request from `ua`.
  static int AgentConfig(const http::Handler& h, const std::string& ua) {
    http::Request r;
    // The agent configuration path is under /v1 and outside fleet, so refusal applies to it.
    EXPECT_TRUE(r.SetTarget("/v1/agent/config"));
    r.MutableHeader().Add("User-Agent", ua);
    testing::Recorder w;
    h(w, r);
    return w.Take().status;
  }
  // The flags are reset on each call so assertions reflect only this request.
  testing::Reply Serve(const std::string& path, const std::string& ua, Table table = ShippedTable()) {
    reached_ = false;
    release_.reset();
    http::Handler h = VersionHandshake(
        [this](http::ResponseWriter& w, http::Request& r) {
          reached_ = true;
          release_ = clientReleaseOf(r);
          w.WriteHeader(200);
        },
        HandshakeOptions{"api-1.1.0", std::move(table), &registry_, {}});
    http::Request r;
    EXPECT_TRUE(r.SetTarget(path));
    if (!ua.empty()) r.MutableHeader().Add("User-Agent", ua);
    testing::Recorder w;
    h(w, r);
    return w.Take();
  }

  obs::Registry registry_;
  bool reached_ = false;
  std::optional<ClientRelease> release_;
};

TEST_F(HandshakeTest, OutdatedAgentRefused) {
  vn::testing::LogCapture logs;
  auto reply = Serve("/v1/agent/config", "vigilnest-addons/0.3.9 linux");
  EXPECT_FALSE(reached_);
  EXPECT_EQ(reply.status, 426);
  EXPECT_EQ(reply.body,
            R"({"client":"addons","code":"client_outdated","error":"client version too old; update the app",)"
            R"("min_version":"0.4.0"})" "\n");
  EXPECT_EQ(reply.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(reply.header.Get("X-Vigilnest-Version"), "1.1.0");
  EXPECT_EQ(obs::DeclareServerMetrics(registry_).client_refusals.Value({"client", "addons"}), 1u);
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"vigilnest: refused addons 0.3.9: below required 0.4.0"});

  // "0.3" parses as 0.3.0, still below 0.4.0.
  EXPECT_EQ(Serve("/v1/agent/config", "vigilnest-addons/0.3").status, 426);
}

TEST_F(HandshakeTest, AnOldFleetIsLoggedOnceAMinutePerReleaseAndCountedEveryTime) {
  vn::testing::FakeClock clock;
  http::Handler h = VersionHandshake([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); },
                                     HandshakeOptions{"api-1.1.0", ShippedTable(), &registry_, clock.Fn()});
  auto send = [&h](const std::string& ua) { return AgentConfig(h, ua); };
  vn::testing::LogCapture logs;
  // Trace: at t=0 the first 0.3.9 refusal logs and the next four are paced; 0.3.8 has its own
  // entry and logs; at 59s 0.3.9 is not due; at 60s it is, giving the third line. All eight
  // refusals are counted.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(send("vigilnest-addons/0.3.9 linux"), 426);
  EXPECT_EQ(send("vigilnest-addons/0.3.8"), 426);
  clock.Advance(std::chrono::seconds(59));
  EXPECT_EQ(send("vigilnest-addons/0.3.9"), 426);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(send("vigilnest-addons/0.3.9"), 426);
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"vigilnest: refused addons 0.3.9: below required 0.4.0",
                                                    "vigilnest: refused addons 0.3.8: below required 0.4.0",
                                                    "vigilnest: refused addons 0.3.9: below required 0.4.0"}));
  EXPECT_EQ(obs::DeclareServerMetrics(registry_).client_refusals.Value({"client", "addons"}), 8u);
}

TEST_F(HandshakeTest, ReleasesFromOutsideCannotGrowTheLogTableOrTheLog) {
  vn::testing::FakeClock clock;
  http::Handler h = VersionHandshake([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); },
                                     HandshakeOptions{"api-1.1.0", ShippedTable(), &registry_, clock.Fn()});
  vn::testing::LogCapture logs;
  // Three hundred distinct releases arrive at one instant: the first 256 fill the table and log;
  // for the other 44 no entry has expired, so they are only counted.
  for (int i = 0; i < 300; ++i) AgentConfig(h, "vigilnest-addons/0.3." + std::to_string(i));
  // A table's worth of releases is logged within the minute; the rest only
  // counted. A minute on, releases seen before make room again.
  EXPECT_EQ(logs.Lines().size(), 256u);
  EXPECT_EQ(obs::DeclareServerMetrics(registry_).client_refusals.Value({"client", "addons"}), 300u);
  // A minute on every stored time has come; 0.3.299 is not in the table, so the full table is
  // swept, the release inserted and logged.
  clock.Advance(std::chrono::minutes(1));
  AgentConfig(h, "vigilnest-addons/0.3.299");
  EXPECT_EQ(logs.Lines().size(), 257u);
}

TEST_F(HandshakeTest, CurrentAgentPasses) {
  auto reply = Serve("/v1/agent/config", "vigilnest-addons/0.4.0 (linux)");
  EXPECT_TRUE(reached_);
  EXPECT_EQ(reply.status, 200);
  EXPECT_FALSE(reply.header.Has("X-Vigilnest-Client-Unsupported"));
  ASSERT_TRUE(release_);
  EXPECT_EQ(release_->client, "addons");
  EXPECT_EQ(release_->version, (Version{0, 4, 0}));
}

TEST_F(HandshakeTest, DevBuildsAndUnknownClientsPass) {
  Serve("/v1/agent/config", "vigilnest-addons/0.4.0-rc1");
  EXPECT_TRUE(reached_);
  // A dev build reaches the handler but carries no release on the request.
  EXPECT_FALSE(release_.has_value());
  // 0.1.0 is below the required release, but a dev build is never judged.
  Serve("/v1/agent/config", "vigilnest-addons/0.1.0-dev");
  EXPECT_TRUE(reached_);
  Serve("/v1/alerts", "curl/8");
  EXPECT_TRUE(reached_);
}

TEST_F(HandshakeTest, FleetAndNonAPIPathsAreNeverRefused) {
  // Fleet paths are exempt from refusal and the others are not API paths, so each reaches the
  // handler with the version header.
  for (const char* path : {"/v1/fleet", "/v1/fleet/results", "/healthz", "/", "/v1x", "/public/status/a"}) {
    SCOPED_TRACE(path);
    auto reply = Serve(path, "vigilnest-addons/0.1.0");
    EXPECT_TRUE(reached_);
    EXPECT_EQ(reply.header.Get("X-Vigilnest-Version"), "1.1.0");
  }
  // The bare "/v1" counts as an API path.
  EXPECT_EQ(Serve("/v1", "vigilnest-addons/0.1.0").status, 426);
}

TEST_F(HandshakeTest, BelowSupportedWarned) {
  // Supported above required leaves 1.5.0 between the two: served, but warned.
  Table t = LoadTable({{"ios", "2.0.0", "1.0.0"}});
  auto reply = Serve("/v1/alerts", "vigilnest-ios/1.5.0", t);
  EXPECT_TRUE(reached_);
  EXPECT_EQ(reply.header.Get("X-Vigilnest-Client-Unsupported"), "2.0.0");
  EXPECT_EQ(obs::DeclareServerMetrics(registry_).client_unsupported.Value({"client", "ios"}), 1u);
}

class Recorder : public VersionRecorder {
 public:
  void Client(const std::string& account, const compat::Client& client, const std::string& release) override {
    seen += "client " + account + " " + client + " " + release + ";";
  }
  void Agent(const std::string& tenant, const std::string& project, const std::string& source,
             const std::string& release) override {
    seen += "agent " + tenant + " " + project + " " + source + " " + release + ";";
  }
  std::string seen;
};

TEST(RecordRelease, HooksByClientKind) {
  Recorder rec;
  http::Request r;
  // The request carries no release yet, so nothing is recorded.
  recordAppRelease(&rec, r, "acc");
  withClientRelease(r, "ios", {2, 0, 1});
  recordAppRelease(&rec, r, "acc");
  // An ios release is not passed to the agent hook, and a null recorder is ignored.
  recordAgentRelease(&rec, r, "t", "p", "s");
  recordAppRelease(nullptr, r, "acc");
  http::Request agent;
  withClientRelease(agent, "addons", {0, 4, 0});
  recordAgentRelease(&rec, agent, "t", "p", "s");
  // An addons release is not passed to the app hook, so only two records appear.
  recordAppRelease(&rec, agent, "acc");
  EXPECT_EQ(rec.seen, "client acc ios 2.0.1;agent t p s 0.4.0;");
}

}  // namespace
}  // namespace vn::compat
