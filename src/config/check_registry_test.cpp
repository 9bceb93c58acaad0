/*
 * Pins the registry's contents from outside the tables: the exact order of the twenty kinds,
 * per-kind flags, target parameters, default ports and placement, the typing and uniqueness of
 * every kind's parameters, a few defaults, and the latency key per kind. Every check goes through
 * Addons, FindAddon, FindParam and AddonLatencyKey, so any edit to the tables that shifts one of
 * these values fails here.
 */
#include "config/check_registry.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vn::config {
namespace {

// Addons answers entries in registry order and the vectors compare element by element, so
// reordering, adding or removing a kind fails this test even when every name survives.
TEST(CheckRegistry, TwentyKindsInOrder) {
  std::vector<std::string> names;
  for (const AddonSpec& s : Addons()) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"browsercheck", "dnscheck", "hostmetrics", "httpcheck", "icmpping",
                                             "logwatch", "portscan", "securityupdates", "sshcheck", "domainexpiry",
                                             "tcpcheck", "grpccheck", "websocket", "udpcheck", "smtpcheck",
                                             "imapcheck", "popcheck", "synthetic", "tlscert", "traceroute"}));
}

// Thirteen of the twenty kinds are checked field by field. domainexpiry names a target parameter
// yet has TargetKindNone, so its domain is never resolved as a host.
TEST(CheckRegistry, FlagsAndTargets) {
  struct Case {
    const char* kind;
    bool privileged, local_only, agent_only;
    const char* target;
    TargetKind target_kind;
    const char* default_port;
    bool missing_port_only;
    Placement placement;
  } cases[] = {
      {"browsercheck", false, false, false, "url", TargetKindURL, "", false, PlacementEachSource},
      {"dnscheck", false, false, false, "resolver", TargetKindHostPort, "53", false, PlacementEachSource},
      {"hostmetrics", false, false, false, "", TargetKindNone, "", false, PlacementEachSource},
      {"logwatch", true, true, false, "", TargetKindNone, "", false, PlacementEachSource},
      {"portscan", true, false, false, "host", TargetKindHost, "", false, PlacementEachSource},
      {"securityupdates", true, false, false, "", TargetKindNone, "", false, PlacementEachSource},
      {"sshcheck", true, true, false, "address", TargetKindHostPort, "22", true, PlacementEachSource},
      {"domainexpiry", false, false, false, "domain", TargetKindNone, "", false, PlacementSingle},
      {"udpcheck", false, false, true, "address", TargetKindHostPort, "", false, PlacementEachSource},
      {"popcheck", false, false, true, "address", TargetKindHostPort, "", false, PlacementEachSource},
      {"synthetic", false, false, false, "", TargetKindNone, "", false, PlacementEachSource},
      {"tlscert", false, false, false, "address", TargetKindHostPort, "443", false, PlacementEachSource},
      {"traceroute", true, false, false, "host", TargetKindHost, "", false, PlacementEachSource},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const AddonSpec* s = FindAddon(c.kind);
    // ASSERT_NE ends the whole test on a missing kind, before s is dereferenced.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->privileged, c.privileged);
    EXPECT_EQ(s->local_only, c.local_only);
    EXPECT_EQ(s->agent_only, c.agent_only);
    EXPECT_EQ(s->target, c.target);
    EXPECT_EQ(s->target_kind, c.target_kind);
    EXPECT_EQ(s->default_port, c.default_port);
    EXPECT_EQ(s->defaults_missing_port_only, c.missing_port_only);
    EXPECT_EQ(s->placement, c.placement);
  }
  // Lookup is exact and case-sensitive, so an upper-case spelling of a real kind is as unknown as
  // a made-up name.
  EXPECT_EQ(FindAddon("nosuchkind"), nullptr);
  EXPECT_EQ(FindAddon("HTTPCHECK"), nullptr);
}

// For every kind, each type must be one of the eight names and no parameter name may repeat. A
// named target must be a string parameter. A budget's span must be a duration parameter and its
// factors must be int parameters.
TEST(CheckRegistry, ParametersAreTypedAndUnique) {
  static const std::set<std::string> kTypes = {"string",     "int",        "bool",       "duration",
                                               "int_list",   "string_map", "object_list", "string_list"};
  for (const AddonSpec& s : Addons()) {
    SCOPED_TRACE(s.name);
    std::set<std::string> seen;
    for (const AddonParam& p : s.params) {
      EXPECT_TRUE(kTypes.contains(p.type)) << p.name;
      // insert reports false in .second for a name already in the set, which marks the repeat.
      EXPECT_TRUE(seen.insert(p.name).second) << p.name << " repeats";
    }
    if (!s.target.empty()) {
      ASSERT_NE(s.FindParam(s.target), nullptr);
      EXPECT_EQ(s.FindParam(s.target)->type, "string");
    }
    if (s.budget) {
      ASSERT_NE(s.FindParam(s.budget->span), nullptr);
      EXPECT_EQ(s.FindParam(s.budget->span)->type, "duration");
      for (const std::string& f : s.budget->factors) EXPECT_EQ(s.FindParam(f)->type, "int");
    }
  }
  // nest_set and default_text are spot-checked on single parameters, and default_text is compared
  // as display text, not parsed.
  const AddonParam* v = FindAddon("browsercheck")->FindParam("script_version");
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->nest_set);
  EXPECT_EQ(FindAddon("domainexpiry")->FindParam("warn_before")->default_text, "720h (30 days)");
  EXPECT_EQ(FindAddon("imapcheck")->FindParam("tls")->default_text, "starttls");
}

TEST(CheckRegistry, LatencyKeys) {
  EXPECT_EQ(AddonLatencyKey("httpcheck"), "total_ms");
  EXPECT_EQ(AddonLatencyKey("icmpping"), "rtt_avg_ms");
  EXPECT_EQ(AddonLatencyKey("dnscheck"), "resolve_ms");
  EXPECT_EQ(AddonLatencyKey("websocket"), "handshake_ms");
  EXPECT_EQ(AddonLatencyKey("domainexpiry"), "lookup_ms");
  EXPECT_EQ(AddonLatencyKey("grpccheck"), "rpc_ms");
  EXPECT_EQ(AddonLatencyKey("udpcheck"), "rtt_ms");
  EXPECT_EQ(AddonLatencyKey("popcheck"), "banner_ms");
  // A kind without a latency key and an unknown kind both answer nullopt, so the answer alone
  // cannot tell them apart.
  for (const char* none : {"hostmetrics", "logwatch", "portscan", "securityupdates", "traceroute", "nosuchkind"}) {
    EXPECT_EQ(AddonLatencyKey(none), std::nullopt) << none;
  }
}

}  // namespace
}  // namespace vn::config
