/*
 * Tests the admission rules for check targets and the agent placement helpers. admitHost judges
 * address literals and localhost names without DNS and resolves other names, refusing a name if
 * any of its addresses is refused. admitTarget screens each host parameter of a check in order,
 * stopping at the first refusal. An empty string means admitted; otherwise the message starts with
 * the parameter's path. The placement cases cover liveness by last-seen time, the reported kind,
 * and single-placement marking.
 */
#include "server/check_admission.h"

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

namespace vn::server {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A loopback stand-in for DNS: a fixed table of names, and a record of
// every name asked.
struct FakeDNS {
  // A name missing from the table throws, like a failed lookup; an empty vector stands for a name
  // that resolves to no addresses.
  std::map<std::string, std::vector<std::string>> names;
  // Every call is appended, repeats included, so the tests can check both the number and the order
  // of lookups.
  std::vector<std::string> asked;

  TargetResolver Resolver() {
    return [this](const base::Context&, const std::string& host) {
      asked.push_back(host);
      auto it = names.find(host);
      if (it == names.end()) throw base::Error::Sentinel("no such host");
      return it->second;
    };
  }
};

// Builds a check named "c" of the given addon kind, with its parameters copied member by member
// from a JSON object.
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
    // Whether the resolver should be called; literals and localhost names are judged without a
    // lookup.
    bool lookup;
  };
  // "mixed.example" is refused although one of its addresses would pass, because every address
  // must be admitted; an empty answer and a failed lookup give the same message.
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
    dns.asked.clear();
    // The parameter name passed in starts every refusal message.
    EXPECT_EQ(admitHost(base::Context::Background(), dns.Resolver(), "with.url", c.host), c.want);
    EXPECT_EQ(dns.asked.size(), c.lookup ? 1u : 0u);
  }
}

// The resolver waits on a signal that is never set, so the test ends only because admitHost bounds
// the lookup itself, even under a Background context with no deadline.
TEST(AdmitHost, ASlowLookupEndsAtTheLimit) {
  std::atomic<bool> had_deadline{false};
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

// Lookups are in parameter order: url before oauth_token_url, then steps by index. A relative
// token URL is refused only after the url was looked up. A kind with no known target parameter is
// admitted without lookups. "API.example" is not looked up again, so hosts are compared regardless
// of case. Step paths use zero-based indexes.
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

// Fields are name, single-placement mark, reported kinds and last-seen time. An agent counts as
// live if it was last seen up to 600 before now (601 fails), or later than now; 0 means it never
// reported.
TEST(Placement, EligibleAgentsAndNotes) {
  const std::int64_t now = 10'000;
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
  // Once any candidate is marked, unmarked agents are no longer eligible, even though the marked
  // one reports another kind, and the note changes to match.
  agents[2].SinglePlacement = true;  // marked, but reports another kind
  EXPECT_THAT(eligibleAgents(agents, "domainexpiry", now), IsEmpty());
  EXPECT_EQ(unplacedNote(agents, "domainexpiry"),
            "no live agent marked for single-placement checks reports domainexpiry; it runs once one does");
}

}  // namespace
}  // namespace vn::server
