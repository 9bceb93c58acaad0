/*
 * Tests the whole-definition operations: which problems Validate reports and in what order, their
 * exact messages, the local-only refusal on create and edit, and the slot weight and cost tables.
 * Definitions are JSON decoded as the API decodes them. Problems are compared as field/rule pairs,
 * except where messages are checked in full.
 */
#include "config/check_validate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/check_testing.h"

namespace vn::config {
namespace check_validate_test {

using valid::FieldError;

using testing::Rules;
Check Decoded(std::string_view json) { return testing::DecodedCheck(json); }

// Each row lists field/rule pairs in output order, so reordering the steps inside Validate breaks
// this table. Interval 3 shows the record's min rule ahead of the floor. Domainexpiry every minute
// fails only the 3600 second floor. The last row collects eight problems from a single definition.
TEST(Validate, Table) {
  struct Case {
    const char* name;
    std::string json;
    std::vector<std::string> want;
  } cases[] = {
      {"sound", R"({"name":"n","addon":"tcpcheck","interval_seconds":60,"sources":["a"],"with":{"address":"h:1"}})", {}},
      {"interval 3", R"({"name":"n","addon":"tcpcheck","interval_seconds":3,"sources":["a"],"with":{"address":"h:1"}})",
       {"interval_seconds/min", "interval_seconds/interval_floor"}},
      {"domain every minute", R"({"name":"n","addon":"domainexpiry","interval_seconds":60,"with":{"domain":"x.com"}})",
       {"interval_seconds/interval_floor"}},
      {"timeout equals interval",
       R"({"name":"n","addon":"tcpcheck","interval_seconds":60,"timeout_seconds":60,"sources":["a"],"with":{"address":"h:1"}})",
       {"timeout_seconds/timeout_below_interval"}},
      {"no interval", R"({"name":"n","addon":"tcpcheck","sources":["a"],"with":{"address":"h:1"}})",
       {"interval_seconds/required"}},
      {"repeated sources", R"({"name":"n","addon":"tcpcheck","interval_seconds":60,"sources":["a","b","a","b"],"with":{"address":"h:1"}})",
       {"sources/unique"}},
      {"single placement named twice", R"({"name":"n","addon":"domainexpiry","interval_seconds":86400,"sources":["a","b"],"with":{"domain":"x.com"}})",
       {"sources/single_placement"}},
      {"tcpcheck with empty env", R"({"name":"n","addon":"tcpcheck","interval_seconds":60,"sources":["a"],"with":{"address":"h:1"},"env":{}})",
       {"env/browsercheck_only"}},
      {"no sources and down_from 1", R"({"name":"n","addon":"tcpcheck","interval_seconds":60,"with":{"address":"h:1"},"alert_if":{"down_from":1}})",
       {"sources/required", "alert_if.down_from/down_from_sources"}},
      {"domain down_from 2", R"({"name":"n","addon":"domainexpiry","interval_seconds":86400,"sources":["a"],"with":{"domain":"x.com"},"alert_if":{"down_from":2}})",
       {"alert_if.down_from/down_from_sources"}},
      {"budget at the default timeout", R"({"name":"n","addon":"traceroute","interval_seconds":300,"sources":["a"],"with":{"host":"h"}})",
       {"timeout_seconds/timeout_budget"}},
      {"budget at a larger timeout", R"({"name":"n","addon":"traceroute","interval_seconds":300,"timeout_seconds":92,"sources":["a"],"with":{"host":"h"}})",
       {}},
      {"unknown kind", R"({"name":"n","addon":"nosuchkind","interval_seconds":60,"sources":["a"],"with":{"x":1}})",
       {"addon/unknown_addon"}},
      {"everything at once", R"({"addon":"udpcheck","interval_seconds":2,"timeout_seconds":5,"sources":["eu-fra","eu-fra"],"with":{"address":"h","payload":"x"},"env":{}})",
       {"name/required", "interval_seconds/min", "interval_seconds/interval_floor", "timeout_seconds/timeout_below_interval",
        "sources/unique", "sources/agent_only", "with.address/host_port", "env/browsercheck_only"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Rules(Validate(Decoded(c.json))), c.want);
  }
}

// Domainexpiry has one vantage point, so down_from 3 fails, and the message cites the 3 named
// sources.
TEST(Validate, Messages) {
  std::vector<FieldError> got = Validate(Decoded(
      R"({"name":"n","addon":"domainexpiry","interval_seconds":60,"timeout_seconds":90,"sources":["a","b","a"],
          "with":{"domain":"x.com"},"alert_if":{"down_from":3}})"));
  EXPECT_EQ(got, (std::vector<FieldError>{
                     {"interval_seconds", "interval_floor",
                      "interval_seconds 60 is below the floor of 3600 seconds: a domain's expiry changes by the day, "
                      "and each run is a registry lookup from Vigilnest's fleet"},
                     {"timeout_seconds", "timeout_below_interval", "timeout_seconds 90 must be below interval_seconds 60"},
                     {"sources", "single_placement",
                      "domainexpiry is checked once from one location; name at most one source, or none and the nest "
                      "picks one (3 named)"},
                     {"sources", "unique", R"(sources names "a" more than once)"},
                     {"alert_if.down_from", "down_from_sources", "3 vantage points requested, 3 named"},
                 }));
  // Index 1, because the record's min problem comes first for an interval of 3.
  EXPECT_EQ(Validate(Decoded(R"({"name":"n","addon":"tcpcheck","interval_seconds":3,"sources":["a"],"with":{"address":"h:1"}})"))[1],
            (FieldError{"interval_seconds", "interval_floor", "interval_seconds 3 is below the floor of 5 seconds"}));
  // An empty env is enough for the refusal, and it is the only problem of an otherwise sound
  // tcpcheck.
  EXPECT_EQ(Validate(Decoded(R"({"name":"n","addon":"tcpcheck","interval_seconds":60,"sources":["a"],"with":{"address":"h:1"},"env":{}})")),
            (std::vector<FieldError>{{"env", "browsercheck_only",
                                      "env is only for a browsercheck, httpcheck, synthetic, smtpcheck, imapcheck or popcheck"}}));
}

// The daily interval and 30 second timeout from placement clear both floors and the timeout rule.
// A single-placement kind needs no named source.
TEST(Validate, DomainDefaultsFromPlacement) {
  Check c = Decoded(R"({"name":"n","addon":"domainexpiry","with":{"domain":"x.com"}})");
  ApplyPlacement(c);
  EXPECT_EQ(c.interval_seconds, 86400);
  EXPECT_EQ(c.timeout_seconds, 30);
  EXPECT_TRUE(Validate(c).empty());
}

// same differs from ssh only in name and key order, so the edit passes. changed alters the user
// and is refused. A prior of another local-only kind is refused even with equal parameters. Kinds
// that are not local-only, known or unknown, never get this problem.
TEST(LocalOnlyProblems, Table) {
  Check ssh = Decoded(R"({"name":"n","addon":"sshcheck","with":{"user":"u","address":"h","key_file":"k"}})");
  Check same = Decoded(R"({"name":"renamed","addon":"sshcheck","with":{"address":"h","key_file":"k","user":"u"}})");
  Check changed = Decoded(R"({"name":"n","addon":"sshcheck","with":{"user":"root","address":"h","key_file":"k"}})");
  Check logwatch = Decoded(R"({"name":"n","addon":"logwatch","with":{"user":"u","address":"h","key_file":"k"}})");
  const std::vector<FieldError> refused = {
      {"addon", "local_only",
       "sshcheck runs only from the agent's local config (enable_addons and a check in the agent's own YAML), never "
       "from a check stored here"}};
  EXPECT_EQ(LocalOnlyProblems(ssh, nullptr), refused);
  EXPECT_TRUE(LocalOnlyProblems(same, &ssh).empty());
  EXPECT_EQ(LocalOnlyProblems(changed, &ssh), refused);
  EXPECT_EQ(Rules(LocalOnlyProblems(ssh, &logwatch)), std::vector<std::string>{"addon/local_only"});
  EXPECT_TRUE(LocalOnlyProblems(Decoded(R"({"addon":"tcpcheck"})"), nullptr).empty());
  EXPECT_TRUE(LocalOnlyProblems(Decoded(R"({"addon":"nosuchkind"})"), nullptr).empty());
  // Nested objects compare with their keys sorted too.
  Check nested_a = Decoded(R"({"addon":"logwatch","with":{"path":{"b":1,"a":2}}})");
  Check nested_b = Decoded(R"({"addon":"logwatch","with":{"path":{"a":2,"b":1}}})");
  EXPECT_TRUE(LocalOnlyProblems(nested_b, &nested_a).empty());
}

// An httpcheck body counts only when non-empty. An icmpping count below 1, infinite or not a
// number falls back to 3, while " 7 " is trimmed and read as 7. In the synthetic rows, three steps
// with one client-credentials step give 4. A bare string step, an empty list or no steps give 1.
TEST(SlotWeight, Table) {
  struct Case {
    const char* json;
    double weight;
  } cases[] = {
      {R"({"addon":"browsercheck"})", 20},
      {R"({"addon":"httpcheck","with":{"url":"http://x"}})", 1},
      {R"({"addon":"httpcheck","with":{"body":""}})", 1},
      {R"({"addon":"httpcheck","with":{"body":"{}"}})", 2},
      {R"({"addon":"icmpping"})", 3},
      {R"({"addon":"icmpping","with":{"count":5}})", 5},
      {R"({"addon":"icmpping","with":{"count":1.5}})", 1.5},
      {R"({"addon":"icmpping","with":{"count":" 7 "}})", 7},
      {R"({"addon":"icmpping","with":{"count":"0"}})", 3},
      {R"({"addon":"icmpping","with":{"count":0.5}})", 3},
      {R"({"addon":"icmpping","with":{"count":"Inf"}})", 3},
      {R"({"addon":"icmpping","with":{"count":true}})", 3},
      {R"({"addon":"synthetic","with":{"steps":[{"url":"a"},{"url":"b","auth":"oauth_client_credentials"},{"url":"c"}]}})", 4},
      {R"({"addon":"synthetic","with":{"steps":[{"url":"a"},"b"]}})", 1},
      {R"({"addon":"synthetic","with":{"steps":[]}})", 1},
      {R"({"addon":"synthetic"})", 1},
      {R"({"addon":"tcpcheck"})", 1},
      {R"({"addon":"nosuchkind"})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_DOUBLE_EQ(SlotWeight(Decoded(c.json)), c.weight);
  }
}

// Cost is weight × (60 / interval) × the greater of 1 and the reserved regions. A tcpcheck every
// 300 s on plain names costs 1 × 0.2 × 1 = 0.2, and a browser check every 600 s with one region
// costs 20 × 0.1 × 1 = 2. Disabled checks and zero or negative intervals cost 0.
TEST(SlotCost, Table) {
  struct Case {
    const char* json;
    double cost;
  } cases[] = {
      {R"({"addon":"httpcheck","interval_seconds":30,"sources":["eu-fra","us-nyc","ap-syd"],"with":{"body":"x"}})", 12},
      {R"({"addon":"tcpcheck","interval_seconds":300,"sources":["a","b"]})", 0.2},
      {R"({"addon":"tcpcheck","interval_seconds":300,"sources":["a","b"],"enabled":false})", 0},
      {R"({"addon":"tcpcheck","interval_seconds":0,"sources":["a"]})", 0},
      {R"({"addon":"tcpcheck","interval_seconds":-60,"sources":["a"]})", 0},
      {R"({"addon":"browsercheck","interval_seconds":600,"sources":["a","eu-fra"]})", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_DOUBLE_EQ(SlotCost(Decoded(c.json)), c.cost);
  }
}

}  // namespace check_validate_test
}  // namespace vn::config
