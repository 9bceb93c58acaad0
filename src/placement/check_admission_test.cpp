/*
 * Tests check admission and single placement. admitHost judges address literals without a lookup
 * and names by every address they resolve to, and a slow or cancelled lookup counts as unresolved.
 * admitTarget screens hosts in order and asks each host once. The eligibility and note rules are
 * checked, and the periodic pass is run against every storage engine. FakeDNS answers from a fixed
 * map and records each name asked, so cases check both the verdict and how many lookups ran.
 * PlacementPassTest starts each case with project "web" and agents a and b, both reporting
 * domainexpiry and seen at kNow.
 */
#include "placement/check_admission.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_reader.h"
#include "base/signal.h"
#include "store/store.h"
#include "store/store_test_peer.h"
#include "testing/engines.h"
#include "testing/log_capture.h"

namespace vn::placement {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A loopback stand-in for DNS: a fixed table of names, and a record of
// every name asked.
struct FakeDNS {
  // A host missing from this map makes the resolver throw, which admitHost reports as unresolved.
  // A host mapped to an empty list resolves to nothing.
  std::map<std::string, std::vector<std::string>> names;
  std::vector<std::string> asked;

  TargetResolver Resolver() {
    // The lambda captures this, so the FakeDNS must outlive every resolver it returns. The name is
    // recorded before the lookup, so failed lookups appear in asked too.
    return [this](const base::Context&, const std::string& host) {
      asked.push_back(host);
      auto it = names.find(host);
      if (it == names.end()) throw base::Error::Sentinel("no such host");
      return it->second;
    };
  }
};

// Every check built here is named "c". Each member of the parsed JSON is copied into with under
// its key.
config::Check Make(const std::string& addon, const std::string& with_json) {
  config::Check c;
  c.name = "c";
  c.addon = addon;
  base::JsonValue v = base::ParseJSONDocument(with_json);
  for (const auto& m : v.Members()) c.with[std::string(m.Key())] = m.Value();
  return c;
}

TEST(AdmitHost, JudgesAddressesWithoutALookupAndNamesByEveryAddress) {
  FakeDNS dns;
  dns.names = {{"public.example", {"93.184.216.34"}},
               {"mixed.example", {"93.184.216.34", "10.0.0.7"}},
               {"mapped.example", {"::ffff:127.0.0.1"}},
               {"empty.example", {}}};
  struct Case {
    std::string host;
    std::string want;  // "" admitted
    bool lookup;
  };
  // mixed.example shows that one blocked address among public ones refuses the whole host.
  // empty.example shows that an empty answer is unresolved, not admitted. Each address literal,
  // numeric form and localhost name expects zero lookups.
  const std::vector<Case> cases = {
      {"127.0.0.1", "with.url: target refused", false},
      {"10.1.2.3", "with.url: target refused", false},
      {"::1", "with.url: target refused", false},
      {"::ffff:127.0.0.1", "with.url: target refused", false},
      {"::ffff:7f00:1", "with.url: target refused", false},
      {"2130706433", "with.url: target refused", false},  // 127.0.0.1 in decimal
      {"0177.0.0.1", "with.url: target refused", false},  // in octal
      {"0x7f.1", "with.url: target refused", false},
      {"localhost", "with.url: target refused", false},
      {"localhost.", "with.url: target refused", false},
      {"api.LOCALHOST", "with.url: target refused", false},
      {"fe80::1%eth0", "with.url: target refused", false},
      {"8.8.8.8", "", false},
      {"public.example", "", true},
      {"mixed.example", "with.url: target refused", true},
      {"mapped.example", "with.url: target refused", true},
      {"empty.example", "with.url: target could not be resolved", true},
      {"missing.example", "with.url: target could not be resolved", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // The record is cleared per case, so the size check counts only this case's resolver calls.
    dns.asked.clear();
    EXPECT_EQ(admitHost(base::Context::Background(), dns.Resolver(), "with.url", c.host), c.want);
    EXPECT_EQ(dns.asked.size(), c.lookup ? 1u : 0u);
  }
}

TEST(AdmitHost, ASlowLookupEndsAtTheLimit) {
  std::atomic<bool> had_deadline{false};
  // This resolver never answers, so the first call waits out the whole kTargetLookupLimit. That
  // makes this test take about that long.
  TargetResolver slow = [&](const base::Context& ctx, const std::string&) -> std::vector<std::string> {
    had_deadline = ctx.Deadline().has_value();
    // Never answers: only the limit ends the wait.
    std::shared_ptr<base::Signal> never = base::Signal::Make();
    base::WaitFor(ctx, *never);
    ctx.ThrowIfDone();
    return {"93.184.216.34"};
  };
  EXPECT_EQ(admitHost(base::Context::Background(), slow, "with.url", "slow.example"),
            "with.url: target could not be resolved");
  EXPECT_TRUE(had_deadline);
  // A request that went away ends the lookup too.
  base::Context gone = base::Context::WithCancel(base::Context::Background());
  gone.Cancel();
  EXPECT_EQ(admitHost(gone, slow, "with.url", "slow.example"), "with.url: target could not be resolved");
}

TEST(AdmitTarget, ScreensEveryHostTheCheckContactsInOrder) {
  FakeDNS dns;
  dns.names = {{"api.example", {"93.184.216.34"}}, {"auth.example", {"93.184.216.35"}},
               {"inside.example", {"192.168.1.1"}}};
  struct Case {
    std::string what;
    config::Check check;
    std::string want;
    std::vector<std::string> asked;
  };
  // "a token URL without a host" shows the target host is judged first, then the later URL's parse
  // problem. The synthetic case asks api.example once for three steps despite the case difference.
  // An unknown kind contacts nothing, so even a loopback URL passes.
  const std::vector<Case> cases = {
      {"a loopback URL", Make("httpcheck", R"({"url":"http://127.0.0.1/"})"), "with.url: target refused", {}},
      {"a public URL", Make("httpcheck", R"({"url":"https://api.example/x"})"), "", {"api.example"}},
      {"a private token endpoint",
       Make("httpcheck", R"({"url":"https://api.example/","oauth_token_url":"https://inside.example/token"})"),
       "with.oauth_token_url: target refused", {"api.example", "inside.example"}},
      {"a token URL without a host after the target",
       Make("httpcheck", R"({"url":"https://api.example/","oauth_token_url":"/token"})"),
       "with.oauth_token_url must be an absolute URL with a host", {"api.example"}},
      {"no target parameter", Make("httpcheck", "{}"), "", {}},
      {"a host and port", Make("tcpcheck", R"({"address":"[::1]:22"})"), "with.address: target refused", {}},
      {"a kind without a target", Make("nosuchkind", R"({"url":"http://127.0.0.1/"})"), "", {}},
      {"a synthetic check asks each host once",
       Make("synthetic", R"({"steps":[{"url":"https://api.example/a"},{"url":"https://API.example/b"},
            {"url":"https://api.example/c","oauth_token_url":"https://auth.example/t"}]})"),
       "", {"api.example", "auth.example"}},
      {"a synthetic step on a private host",
       Make("synthetic", R"({"steps":[{"url":"https://api.example/a"},{"url":"https://inside.example/b"}]})"),
       "with.steps.1.url: target refused", {"api.example", "inside.example"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dns.asked.clear();
    EXPECT_EQ(admitTarget(base::Context::Background(), dns.Resolver(), c.check), c.want);
    EXPECT_EQ(dns.asked, c.asked);
  }
}

TEST(Placement, EligibleAgentsAndNotes) {
  const std::int64_t now = 10'000;
  // With now at 10'000, a at 9'400 is exactly at the boundary and eligible, b at 9'399 is not, and
  // d's zero is long past. e, ahead of now, counts as live. The result keeps input order: a, then
  // e.
  std::vector<store::PlacementCandidate> agents = {
      {"a", false, {"domainexpiry"}, now - 600},   // the boundary counts
      {"b", false, {"domainexpiry"}, now - 601},   // too long ago
      {"c", false, {"tcpcheck"}, now},             // does not report the kind
      {"d", false, {"domainexpiry"}, 0},           // never sent anything
      {"e", false, {"domainexpiry"}, now + 50},    // a clock ahead counts as live
  };
  EXPECT_THAT(eligibleAgents(agents, "domainexpiry", now), ElementsAre("a", "e"));
  EXPECT_EQ(unplacedNote(agents, "domainexpiry"),
            "no live agent in this project reports domainexpiry; update an agent or enable the addon, and the check "
            "runs once one does");
  // Once any agent is marked, only marked agents are considered. c is marked but does not report
  // the kind, so nothing is eligible and the note switches to its marked wording.
  agents[2].SinglePlacement = true;  // marked, but reports another kind
  EXPECT_THAT(eligibleAgents(agents, "domainexpiry", now), IsEmpty());
  EXPECT_EQ(unplacedNote(agents, "domainexpiry"),
            "no live agent marked for single-placement checks reports domainexpiry; it runs once one does");
}

}  // namespace
}  // namespace vn::placement

namespace vn::placement {
namespace {

class PlacementPassTest : public vn::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skipped engine leaves st_ null, which is why TearDown checks it before closing.
    if (IsSkipped()) return;
    st_ = store::OpenTestStore(*Dialect(), TenantsRoot(), "00000000000c4e55");
    st_->CreateProject("web", 1);
    for (const char* a : {"a", "b"}) {
      st_->CreateSource("web", a, false, 1);
      ASSERT_TRUE(st_->MintAgentToken("web", a, 1));
      st_->RecordSourceAddons({"web", a, false}, {"domainexpiry"});
      Seen(a, kNow);
    }
  }
  void TearDown() override {
    if (st_) st_->Close();
    EngineTest::TearDown();
  }
  void Seen(const std::string& agent, std::int64_t at) {
    // Deleting first leaves one activity row per agent. kNow - 601 puts an agent one second
    // outside the live window.
    st_->DB().Exec("DELETE FROM source_activity WHERE project = 'web' AND name = ?", {agent});
    st_->DB().Exec("INSERT INTO source_activity (project, name, last_seen_at) VALUES ('web', ?, ?)", {agent, at});
  }
  std::vector<std::string> Sources() { return st_->GetCheck("web", "exp")->sources; }

  static constexpr std::int64_t kNow = 1'700'000'000;
  std::unique_ptr<store::Store> st_;
};

TEST_P(PlacementPassTest, KeepsMovesAndNotes) {
  config::Check c = Make("domainexpiry", R"({"domain":"Example.COM."})");
  c.name = "exp";
  c.interval_seconds = 86400;
  st_->CreateCheck("web", kNow, c);
  // The pass is due at once because a single-placement check exists, even before anything is
  // placed.
  EXPECT_EQ(SinglePlacementDue(*st_, kNow), std::optional<std::int64_t>(kNow));

  PlaceSingleChecks("t", *st_, kNow);
  ASSERT_EQ(Sources().size(), 1u);
  const std::string first = Sources()[0];
  const std::string other = first == "a" ? "b" : "a";
  // The pick depends on the domain as "example.com", lowercased with its trailing dot dropped. It
  // does not depend on order or timing.
  EXPECT_EQ(first, *config::PickPlacement("example.com", std::vector<std::string>{"a", "b"}));
  const std::int64_t v = *st_->ProjectVersion("web");
  // The project version is unchanged after a second pass, which shows that a pass with nothing to
  // change writes nothing.
  PlaceSingleChecks("t", *st_, kNow);
  EXPECT_EQ(*st_->ProjectVersion("web"), v) << "a steady state writes nothing";

  Seen(first, kNow - 601);
  PlaceSingleChecks("t", *st_, kNow);
  EXPECT_THAT(Sources(), ElementsAre(other)) << "moved off the silent agent";
  // With both agents silent there is no eligible agent, and the existing placement is kept rather
  // than cleared.
  Seen(other, kNow - 601);
  PlaceSingleChecks("t", *st_, kNow);
  EXPECT_THAT(Sources(), ElementsAre(other)) << "nowhere better: it stays";

  // The stored check now has no sources, and the pass does not restore the old one. With no live
  // agent it leaves sources empty and records the note.
  st_->UpdateCheck("web", kNow, c);  // saved without sources: sticky only through admission
  PlaceSingleChecks("t", *st_, kNow);
  EXPECT_THAT(Sources(), IsEmpty());
  EXPECT_EQ(st_->GetCheck("web", "exp")->placement_note,
            "no live agent in this project reports domainexpiry; update an agent or enable the addon, and the check "
            "runs once one does");
}

// A project whose agents cannot be read is logged, one line each, by the
// pass and by admission alike.
TEST_P(PlacementPassTest, UnreadableAgentsAreLoggedOnce) {
  config::Check c = Make("domainexpiry", R"({"domain":"example.com"})");
  c.name = "exp";
  c.interval_seconds = 86400;
  st_->CreateCheck("web", kNow, c);
  // With the activity table gone, reading agents fails both in the pass and in admission.
  st_->DB().Exec("DROP TABLE source_activity");
  {
    vn::testing::LogCapture logs;
    PlaceSingleChecks("t", *st_, kNow);
    EXPECT_THAT(logs.Lines(), ElementsAre(StartsWith("vigilnest: single placement (tenant t, \"web\"): ")));
  }
  vn::testing::LogCapture logs;
  FakeDNS dns;
  // A copy is used because checkAdmitted rewrites its check in place. Admission still completes
  // and sets a note saying it will retry, rather than refusing.
  config::Check fresh = c;
  checkAdmitted(base::Context::Background(), *st_, dns.Resolver(), kNow, "web", fresh, nullptr);
  EXPECT_THAT(logs.Lines(), ElementsAre(StartsWith("vigilnest: single placement (\"web\"/\"exp\"): ")));
  EXPECT_EQ(fresh.placement_note, "the nest could not read this project's agents; it tries again shortly");
}

// Runs the fixture once per storage engine the harness provides.
VN_INSTANTIATE_ENGINES(PlacementPassTest);

}  // namespace
}  // namespace vn::placement
