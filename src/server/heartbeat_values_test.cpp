#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/heartbeat_internal.h"

namespace vn::server::internal {
namespace {

TEST(HeartbeatOutput, TrimsAndCutsOnACharacterBoundary) {
  const std::string e_acute = "\xC3\xA9";        // two bytes
  const std::string euro = "\xE2\x82\xAC";        // three bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // four bytes
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"only white space", " \t\r\n ", ""},
      {"trimmed at both ends", "  disk full\n", "disk full"},
      {"unicode spaces trimmed too", "\xC2\xA0ok\xE3\x80\x80", "ok"},
      {"exactly the limit", std::string(4096, 'a'), std::string(4096, 'a')},
      {"ascii past the limit", std::string(10000, 'a'), std::string(4096, 'a')},
      {"white space is trimmed before the cut", "   " + std::string(4096, 'b') + "   ", std::string(4096, 'b')},
      // Byte 4096 is the second byte of a two-byte character: the cut falls
      // on its first byte.
      {"two-byte character across the limit", std::string(4095, 'a') + e_acute + "zz", std::string(4095, 'a')},
      {"two-byte character ending at the limit", std::string(4094, 'a') + e_acute + "zz",
       std::string(4094, 'a') + e_acute},
      {"three-byte character across the limit", std::string(4094, 'a') + euro + "z", std::string(4094, 'a')},
      {"four-byte character across the limit", std::string(4093, 'a') + emoji + "z", std::string(4093, 'a')},
      // Four continuation bytes in a row are no character: the byte cut.
      {"a run of continuation bytes", std::string(4092, 'a') + std::string(8, '\x80'),
       std::string(4092, 'a') + std::string(4, '\x80')},
      // A body that ends in the middle of a character is kept as it is: the
      // store replaces what is not UTF-8.
      {"cut mid-character at the end of a short body", "abc\xE2\x82", "abc\xE2\x82"},
      {"invalid bytes stop the trimming", "\xFF ok \xFF", "\xFF ok \xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(heartbeatOutput(c.body), c.want);
  }
}

TEST(HeartbeatOutput, OnlyTheFirstBytesOfAHugeBodyAreRead) {
  // Text in the first 65536 bytes, then white space, then more text far
  // past the read: the far text is never seen, so the trim ends at "x".
  std::string body = "x" + std::string(65535, ' ') + "never read";
  EXPECT_EQ(heartbeatOutput(body), "x");
}

TEST(FleetRegionName, MatchesTheRegionPatternOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"eu-fra", true},  {"us-nyc", true},  {"ap-syd", true},   {"sa-sao", true},  {"af-jnb", true},
      {"me-dxb", true},  {"eu-fr", false},  {"eu-fran", false}, {"EU-fra", false}, {"eu-Fra", false},
      {"xx-fra", false}, {"eu_fra", false}, {"eu-fr1", false},  {"", false},       {"api", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(fleetRegionName(name), want) << name;
}

TEST(AgentVersionOf, TheAgentsReleaseOrNothingToRecord) {
  struct Case {
    std::string user_agent;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"vigilnest-addons/0.5.1", "0.5.1"},
      {"vigilnest-addons/1.2 (linux; amd64)", "1.2.0"},
      {"curl/8.0 vigilnest-addons/0.4.0", "0.4.0"},
      // No known client: an agent from before versions were reported.
      {"", ""},
      {"curl/8.0", ""},
      // A development build, or an app rather than the agent.
      {"vigilnest-addons/0.5.0-rc1", std::nullopt},
      {"vigilnest-ios/2.0.0", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(agentVersionOf(c.user_agent), c.want) << c.user_agent;
}

}  // namespace
}  // namespace vn::server::internal
