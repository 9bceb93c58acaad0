/*
 * Tests the values derived from a check and the records built from one, using small JSON
 * definitions decoded the way the checks API decodes them. Tables fix the defaults that depend on
 * the kind, the alert rule and agent assignment composed from a check, the placement key and the
 * member picked for it, and the order in which a check encodes back to JSON. Most tests read the
 * check through the shared Decoded helper, so a change to decoding shows up across all of them.
 */
#include "config/check.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "config/check_testing.h"
#include "valid/record.h"

namespace vn::config {
namespace {

Check Decoded(std::string_view json) { return testing::DecodedCheck(json); }

// The expected ID is fixed text, so any change to how the four parts are combined changes every ID
// and must fail here. Even four empty parts give 28 characters: the 4-character asg_ prefix plus
// 24 more.
TEST(Check, AssignmentIDIsStable) {
  EXPECT_EQ(AssignmentID("t1", "web", "agent-1", "home"), "asg_64652c4873e1a31b6fc2d789");
  // Length framing keeps shifted boundaries apart.
  EXPECT_NE(AssignmentID("t1", "web", "agent-1", "home"), AssignmentID("t1", "we", "bagent-1", "home"));
  EXPECT_EQ(AssignmentID("", "", "", "").size(), 28u);
}

// The timeout comes from the kind (tcpcheck 10, synthetic 30, browsercheck 60) unless
// timeout_seconds is set, as the unknown kind with 7 shows. Without a down_from, the expected
// value is a strict majority of the named sources: 2 of 2, 2 of 3, 3 of 4, even when alert_if is
// an empty object. FleetSources counts only reserved region names, so ["a","eu-fra","us-nyc"]
// gives 2. Domainexpiry has one vantage point however many sources it names.
TEST(Check, DerivedValues) {
  struct Case {
    const char* json;
    bool enabled;
    std::int64_t timeout, down_from, vantage, fleet;
  } cases[] = {
      {R"({"name":"a","addon":"tcpcheck"})", true, 10, 1, 0, 0},
      {R"({"name":"a","addon":"synthetic","enabled":false})", false, 30, 1, 0, 0},
      {R"({"name":"a","addon":"browsercheck","enabled":true,"sources":["x"]})", true, 60, 1, 1, 0},
      {R"({"name":"a","addon":"nosuchkind","timeout_seconds":7,"sources":["a","b"]})", true, 7, 2, 2, 0},
      {R"({"name":"a","addon":"tcpcheck","sources":["a","eu-fra","us-nyc"]})", true, 10, 2, 3, 2},
      {R"({"name":"a","addon":"tcpcheck","sources":["a","b","c","d"],"alert_if":{}})", true, 10, 3, 4, 0},
      {R"({"name":"a","addon":"tcpcheck","sources":["a","b","c","d"],"alert_if":{"down_from":4}})", true, 10, 4, 4, 0},
      {R"({"name":"a","addon":"domainexpiry","sources":["a","b","c"]})", true, 10, 2, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Check k = Decoded(c.json);
    EXPECT_EQ(IsEnabled(k), c.enabled);
    EXPECT_EQ(EffectiveTimeoutSeconds(k), c.timeout);
    EXPECT_EQ(EffectiveDownFrom(k), c.down_from);
    EXPECT_EQ(VantagePoints(k), c.vantage);
    EXPECT_EQ(FleetSources(k), c.fleet);
  }
}

// Matching is exact: a different case or separator, surrounding whitespace, a trailing newline or
// an unknown prefix makes a name non-reserved.
TEST(Check, ReservedRegions) {
  for (const char* yes : {"eu-fra", "us-nyc", "ap-syd", "sa-sao", "af-jnb", "me-dxb"}) EXPECT_TRUE(IsReservedRegion(yes)) << yes;
  for (const char* no : {"eu-fr", "eu-fran", "EU-fra", "eu-FRA", "xx-fra", "eu_fra", "eu-fra\n", " eu-fra", "agent-1", ""}) {
    EXPECT_FALSE(IsReservedRegion(no)) << no;
  }
}

// The warning appears only for an explicit down_from of 1 with at least two sources. The
// recommended count is a strict majority: 2 of 2, 3 of 5. An empty or absent alert_if keeps the
// default and gives no warning.
TEST(Check, SingleVantageWarning) {
  EXPECT_EQ(SingleVantageWarning(Decoded(R"({"sources":["a","b"],"alert_if":{}})")), "");
  EXPECT_EQ(SingleVantageWarning(Decoded(R"({"sources":["a","b"],"alert_if":{"down_from":1}})")),
            "This check alerts when any 1 of its 2 locations reports it down, including a location whose own "
            "network failed. Requiring 2 of 2 is recommended.");
  EXPECT_EQ(SingleVantageWarning(Decoded(R"({"sources":["a","b","c","d","e"],"alert_if":{"down_from":1}})")),
            "This check alerts when any 1 of its 5 locations reports it down, including a location whose own "
            "network failed. Requiring 3 of 5 is recommended.");
  EXPECT_EQ(SingleVantageWarning(Decoded(R"({"sources":["a","b"]})")), "");
  EXPECT_EQ(SingleVantageWarning(Decoded(R"({"sources":["a"],"alert_if":{"down_from":1}})")), "");
}

// The check supplies the name, match, identifier keys and fire_after, and the existing rule's
// sources and template text are cleared. Actions, escalations, dedup window, investigate and quiet
// auto-resolve carry over. The 45 second interval gives a 2 minute window, and fire_after requires
// distinct sources.
TEST(Check, ComposeAlertRuleKeepsWhatTheCheckDoesNotOwn) {
  Check c = Decoded(R"({"name":"home","addon":"httpcheck","interval_seconds":45,"sources":["a","b","c"],"alert_if":{}})");
  Rule existing = DecodeRule(R"({"name":"old","match":{"min_level":100,"sources":["x"],"template_contains":"t"},
      "identifier_keys":["host"],"fire_after":{"count":9,"window_minutes":9},"actions":["restart"],
      "escalations":[{"after_minutes":5,"accounts":["acc_1"]}],"dedup_window_minutes":15,"investigate":true,
      "auto_resolve_quiet_minutes":30})");
  Rule r = ComposeAlertRule(c, &existing);
  EXPECT_EQ(r.name, "home is down");
  EXPECT_EQ(r.match.min_level, 400);
  EXPECT_EQ(r.match.tags, std::vector<std::string>{"check:home"});
  EXPECT_TRUE(r.match.sources.empty());
  EXPECT_EQ(r.match.template_contains, "");
  EXPECT_EQ(r.identifier_keys, std::vector<std::string>{"check"});
  ASSERT_TRUE(r.fire_after);
  EXPECT_EQ(r.fire_after->count, 2);
  EXPECT_EQ(r.fire_after->window_minutes, 2);
  EXPECT_TRUE(r.fire_after->distinct_sources);
  EXPECT_EQ(r.actions, std::vector<std::string>{"restart"});
  ASSERT_EQ(r.escalations.size(), 1u);
  EXPECT_EQ(r.escalations[0].accounts, std::vector<std::string>{"acc_1"});
  EXPECT_EQ(r.dedup_window_minutes, 15);
  EXPECT_TRUE(r.investigate);
  EXPECT_EQ(r.auto_resolve_quiet_minutes, 30);
  // Every validation problem of the composed rule fails the test, with its field, rule and message
  // printed.
  for (const valid::FieldError& e : Validate(r)) ADD_FAILURE() << e.field << " " << e.rule << " " << e.message;

  Rule fresh = ComposeAlertRule(c, nullptr);
  EXPECT_EQ(fresh.name, "home is down");
  EXPECT_TRUE(fresh.actions.empty());
}

// The expected windows fit two intervals in minutes, rounded up and at least 1. For example, 45 s
// gives 90 s, so 2; 31 s gives 62 s, so 2; 300 s gives 10. Zero and negative intervals give 1.
TEST(Check, ComposeAlertRuleWindow) {
  struct Case {
    std::int64_t interval, window;
  } cases[] = {{0, 1}, {5, 1}, {30, 1}, {31, 2}, {45, 2}, {60, 2}, {300, 10}, {86400, 2880}, {-10, 1}};
  for (const Case& c : cases) {
    Check k;
    k.name = "x";
    k.interval_seconds = c.interval;
    EXPECT_EQ(ComposeAlertRule(k, nullptr).fire_after->window_minutes, c.window) << c.interval;
  }
}

// For domainexpiry with no interval, placement fills in a daily interval and a 30 second timeout
// and lowers down_from to 1. An explicit interval of 20 is left alone with no timeout added. Other
// kinds keep their alert_if untouched.
TEST(Check, ApplyPlacement) {
  Check d = Decoded(R"({"name":"a","addon":"domainexpiry","alert_if":{"down_from":3}})");
  ApplyPlacement(d);
  EXPECT_EQ(d.interval_seconds, 86400);
  EXPECT_EQ(d.timeout_seconds, 30);
  ASSERT_TRUE(d.alert_if);
  EXPECT_EQ(d.alert_if->down_from, 1);

  Check short_interval = Decoded(R"({"name":"a","addon":"domainexpiry","interval_seconds":20})");
  ApplyPlacement(short_interval);
  EXPECT_EQ(short_interval.interval_seconds, 20);
  EXPECT_EQ(short_interval.timeout_seconds, 0);
  EXPECT_FALSE(short_interval.alert_if);

  Check other = Decoded(R"({"name":"a","addon":"tcpcheck","alert_if":{"down_from":3}})");
  ApplyPlacement(other);
  EXPECT_EQ(other.interval_seconds, 0);
  EXPECT_EQ(other.alert_if->down_from, 3);
}

// Intervals encode as duration text, the timeout is the kind's default, and report and down_level
// are fixed.
TEST(Check, AssignmentFor) {
  Check h = Decoded(R"({"name":"home","addon":"httpcheck","interval_seconds":60})");
  Assignment a = AssignmentFor("t1", "web", "agent-1", h);
  EXPECT_EQ(base::EncodeJSON(valid::ToJSON(a)),
            R"({"id":"asg_64652c4873e1a31b6fc2d789","addon":"httpcheck","with":{},"interval":"60s",)"
            R"("sample_interval":"60s","timeout":"10s","report":"on_breach","down_level":400})");

  // A browser check's env and run_script_version are merged into the assignment's parameters,
  // while the check keeps only its url. A tcpcheck gets its parameters alone, with env and script
  // version dropped.
  Check b = Decoded(R"({"name":"b","addon":"browsercheck","interval_seconds":300,"with":{"url":"https://x"},
                        "env":{"USER":"u"}})");
  b.run_script_version = 4;
  Assignment ab = AssignmentFor("t1", "web", "agent-1", b);
  EXPECT_EQ(base::EncodeJSON(valid::ToJSON(ab.with)), R"({"env":{"USER":"u"},"script_version":4,"url":"https://x"})");
  EXPECT_EQ(ab.timeout, "60s");
  EXPECT_EQ(b.with.size(), 1u);  // the check itself is untouched

  Check t = Decoded(R"({"name":"t","addon":"tcpcheck","with":{"address":"h:1"},"env":{"A":"b"}})");
  t.run_script_version = 2;
  EXPECT_EQ(base::EncodeJSON(valid::ToJSON(AssignmentFor("t1", "web", "s", t).with)), R"({"address":"h:1"})");
}

// A domainexpiry key is the domain lowercased with one trailing dot removed, so "a.." keeps one
// dot. An empty or non-string domain falls back to the check name. A tcpcheck keys on its
// lowercased address, and other or unknown kinds use the name.
TEST(Check, PlacementKey) {
  EXPECT_EQ(PlacementKey(Decoded(R"({"name":"n","addon":"domainexpiry","with":{"domain":"Example.COM."}})")),
            "example.com");
  EXPECT_EQ(PlacementKey(Decoded(R"({"name":"n","addon":"domainexpiry","with":{"domain":"a.."}})")), "a.");
  EXPECT_EQ(PlacementKey(Decoded(R"({"name":"n","addon":"domainexpiry","with":{"domain":""}})")), "n");
  EXPECT_EQ(PlacementKey(Decoded(R"({"name":"n","addon":"domainexpiry","with":{"domain":5}})")), "n");
  EXPECT_EQ(PlacementKey(Decoded(R"({"name":"n","addon":"tcpcheck","with":{"address":"H:1"}})")), "h:1");
  EXPECT_EQ(PlacementKey(Decoded(R"({"name":"n","addon":"hostmetrics"})")), "n");
  EXPECT_EQ(PlacementKey(Decoded(R"({"name":"n","addon":"nosuchkind","with":{"domain":"x"}})")), "n");
}

TEST(Check, PickPlacement) {
  EXPECT_EQ(PickPlacement("example.com", {}), std::nullopt);
  std::vector<std::string> members = {"a1", "a2", "a3", "a4", "a5"};
  // The same key always lands on the same member, whatever the list order.
  std::vector<std::string> reversed(members.rbegin(), members.rend());
  std::vector<std::string> keys;
  for (int i = 0; i < 200; ++i) keys.push_back("key-" + std::to_string(i));
  std::set<std::string> used;
  for (const std::string& k : keys) {
    std::optional<std::string> p = PickPlacement(k, members);
    ASSERT_TRUE(p);
    EXPECT_EQ(PickPlacement(k, reversed), p);
    used.insert(*p);
    // Removing a member moves only the keys it held.
    std::vector<std::string> without;
    for (const std::string& m : members) {
      if (m != "a3") without.push_back(m);
    }
    std::optional<std::string> after = PickPlacement(k, without);
    if (*p != "a3") {
      EXPECT_EQ(after, p) << k;
    }
  }
  EXPECT_EQ(used.size(), members.size());  // 200 keys spread over all five
  // Duplicated members tie: the earliest wins, and it is the same name.
  EXPECT_EQ(PickPlacement("k", std::vector<std::string>{"only", "only"}), "only");
}

TEST(Check, RecordRules) {
  std::string with = "{";
  for (int i = 0; i < 33; ++i) with += (i ? "," : "") + ("\"p" + std::to_string(i) + "\":1");
  with += "}";
  Check c = Decoded(R"({"name":"n","addon":"tcpcheck","interval_seconds":60,"sources":["a"],"with":)" + with + "}");
  std::vector<valid::FieldError> got = valid::Struct(c);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].field, "with");
  EXPECT_EQ(got[0].rule, "max");
}

// Encoding follows field order, not input order. interval_seconds, sources and placement_note are
// always written. alert_if and env are left out when absent, but an empty env object is kept, so
// absent and empty stay distinct.
TEST(Check, EncodesItsFieldsInOrder) {
  Check c = Decoded(R"({"name":"n","addon":"tcpcheck","with":{"address":"h:1"},"interval_seconds":60,
                        "sources":["a"],"alert_if":{},"env":{},"placement_note":"p"})");
  EXPECT_EQ(base::EncodeJSON(valid::ToJSON(c)),
            R"({"name":"n","addon":"tcpcheck","with":{"address":"h:1"},"interval_seconds":60,"sources":["a"],)"
            R"("alert_if":{},"env":{},"placement_note":"p"})");
  Check bare = Decoded(R"({"name":"n","addon":"tcpcheck"})");
  EXPECT_EQ(base::EncodeJSON(valid::ToJSON(bare)),
            R"({"name":"n","addon":"tcpcheck","interval_seconds":0,"sources":[],"placement_note":""})");
  EXPECT_FALSE(bare.env);
  EXPECT_TRUE(c.env && c.env->empty());
}

}  // namespace
}  // namespace vn::config
