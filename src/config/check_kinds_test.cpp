/*
 * Tests the per-kind check rules, mostly through ex5Problems, and agentOnlyProblems. Direct calls
 * to hostPortProblems, webSocketURL, udpProblems and mailEnvProblems cover the boundary cases.
 * Definitions are decoded from JSON text by testing::DecodedCheck, and Rules reduces a problem
 * list to "field/rule" strings. Most cases therefore compare which rules fired and in what order,
 * while a few compare whole messages.
 */
#include "config/check_kinds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/check_testing.h"

namespace vn::config {
namespace check_kinds_test {

using valid::FieldError;

using testing::Rules;
Check Decoded(std::string_view json) { return testing::DecodedCheck(json); }

// Each kind with an entry refuses its own negative parameter, whether given as a duration string
// or a bare number. A value that is not a duration, zero, or a parameter of a kind with no entry
// draws nothing here.
TEST(Ex5Problems, NegativeDurations) {
  EXPECT_EQ(ex5Problems(Decoded(R"({"addon":"grpccheck","with":{"address":"h:1","max_rpc":"-1s"}})")),
            (std::vector<FieldError>{{"with.max_rpc", "range", "with.max_rpc must not be negative"}}));
  EXPECT_EQ(Rules(ex5Problems(Decoded(R"({"addon":"websocket","with":{"url":"ws://h","max_response":-5}})"))),
            std::vector<std::string>{"with.max_response/range"});
  EXPECT_EQ(Rules(ex5Problems(Decoded(R"({"addon":"smtpcheck","with":{"address":"h:25","warn_before":"-1h"}})"))),
            std::vector<std::string>{"with.warn_before/range"});
  // Not a duration at all: left to the type rule.
  EXPECT_TRUE(ex5Problems(Decoded(R"({"addon":"grpccheck","with":{"address":"h:1","max_rpc":"-x"}})")).empty());
  EXPECT_TRUE(ex5Problems(Decoded(R"({"addon":"grpccheck","with":{"address":"h:1","max_rpc":0}})")).empty());
  // Kinds without an entry keep their negative durations to their own rules.
  EXPECT_TRUE(ex5Problems(Decoded(R"({"addon":"tcpcheck","with":{"address":"h","max_connect":"-1s"}})")).empty());
}

// Every bad address draws the same single host_port problem. A non-string or absent address makes
// the function return nothing.
TEST(HostPortProblems, Table) {
  struct Case {
    const char* with;
    bool bad;
  } cases[] = {
      {R"({"address":"h:1"})", false},
      {R"({"address":"h:65535"})", false},
      {R"({"address":"[2001:db8::1]:443"})", false},
      {R"({"address":"h"})", true},
      {R"({"address":"h:0"})", true},
      {R"({"address":"h:65536"})", true},
      {R"({"address":":80"})", true},
      {R"({"address":"h:http"})", true},
      {R"({"address":"2001:db8::1:443"})", true},
      {R"({"address":5})", false},  // the type rule's business
      {"{}", false},                // the required rule's business
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.with);
    CheckParams with;
    valid::Decode(c.with, with);
    std::vector<FieldError> got = hostPortProblems(with);
    if (c.bad) {
      EXPECT_EQ(got, (std::vector<FieldError>{
                         {"with.address", "host_port", "with.address must be host:port with a port from 1 to 65535"}}));
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
}

// The accepted URLs include an uppercase scheme and a bracketed IPv6 host. The refused ones cover
// a wrong scheme, user information (even an empty one), ports 0 and 65536, a missing host and a
// non-numeric port.
TEST(WebSocket, URLs) {
  for (const char* ok : {"ws://h", "wss://h:8443/x", "WSS://h/", "ws://[::1]:1/"}) EXPECT_TRUE(webSocketURL(ok)) << ok;
  for (const char* bad : {"http://h", "ws://u:p@h/", "ws://h:0/", "ws://h:65536/", "ws:///x", "ws://@h/", "wss://h:x/"}) {
    EXPECT_FALSE(webSocketURL(bad)) << bad;
  }
}

// One definition breaks every WebSocket rule at once to pin down the order: url, subprotocol and
// send first, then headers sorted by name in byte order. X-Ok draws nothing, Upgrade with a number
// value is still reserved, and Host with a line break counts as a bad header rather than a
// reserved one. The 4097-byte send is one past the limit.
TEST(WebSocket, Problems) {
  std::string big(4097, 'x');
  Check c = Decoded(R"({"addon":"websocket","with":{"url":"http://h","subprotocol":"a b","send":")" + big +
                    R"(","headers":{"Sec-WebSocket-Key":"k","X Bad":"v","Host":"a\nb","X-Ok":"v","":"v","Upgrade":5}}})");
  EXPECT_EQ(ex5Problems(c),
            (std::vector<FieldError>{
                {"with.url", "url",
                 "with.url must be an absolute ws or wss URL with a host, a valid port and no credentials"},
                {"with.subprotocol", "token", "with.subprotocol must be a protocol token"},
                {"with.send", "max_bytes", "with.send is 4097 bytes; the most is 4096"},
                {"with.headers", "header", R"(with.headers "" has a name or value a handshake cannot carry)"},
                {"with.headers", "header", R"(with.headers "Host" has a name or value a handshake cannot carry)"},
                {"with.headers", "header_reserved", "with.headers Sec-WebSocket-Key is set by the WebSocket handshake"},
                {"with.headers", "header_reserved", "with.headers Upgrade is set by the WebSocket handshake"},
                {"with.headers", "header", R"(with.headers "X Bad" has a name or value a handshake cannot carry)"},
            }));
  // An empty subprotocol and a wss URL without a port are both accepted.
  EXPECT_TRUE(ex5Problems(Decoded(R"({"addon":"websocket","with":{"url":"wss://h","subprotocol":""}})")).empty());
}

TEST(UDP, Problems) {
  struct Case {
    const char* with;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"address":"h:53","payload":"x"})", {}},
      {R"({"address":"h:53","payload":"x","payload_hex":"78"})", {"with.payload/exclusive"}},
      {R"({"address":"h:53"})", {"with.payload/required"}},
      {R"({"address":"h:53","payload_hex":"abc"})", {"with.payload_hex/hex"}},
      {R"({"address":"h:53","payload_hex":"zz"})", {"with.payload_hex/hex"}},
      {R"({"address":"h:53","payload_hex":""})", {"with.payload/required"}},
      {R"({"address":"h:53","payload_hex":"0A0b"})", {}},
      {R"({"address":"h:53","payload":"x","expect":""})", {"with.expect/required"}},
      {R"({"address":"h:53","payload":"x","expect":"a","expect_hex":"61"})", {"with.expect/exclusive"}},
      {R"({"address":"h:53","payload":"x","attempts":5})", {}},
      {R"({"address":"h:53","payload":"x","attempts":0})", {"with.attempts/range"}},
      {R"({"address":"h:53","payload":"x","attempts":6})", {"with.attempts/range"}},
      {R"({"address":"h:53","payload":"x","attempts":"9"})", {"with.attempts/range"}},
      {R"({"address":"h:53","payload":"x","attempts":2.5})", {}},
      {R"({"address":"h","payload":"x"})", {"with.address/host_port"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.with);
    EXPECT_EQ(Rules(ex5Problems(Decoded(std::string(R"({"addon":"udpcheck","with":)") + c.with + "}"))), c.want);
  }
  // Direct calls probe the size limit on decoded bytes: 1024 payload bytes pass, 1025 fail, and
  // 2048 hex digits decode to 1024 bytes and pass.
  CheckParams with;
  with["address"] = base::JsonValue::String("h:1");
  with["payload"] = base::JsonValue::String(std::string(1024, 'p'));
  EXPECT_TRUE(udpProblems(with).empty());
  with["payload"] = base::JsonValue::String(std::string(1025, 'p'));
  EXPECT_EQ(udpProblems(with),
            (std::vector<FieldError>{{"with.payload", "max_bytes", "the payload is 1025 bytes; the most is 1024"}}));
  with.erase("payload");
  with["payload_hex"] = base::JsonValue::String(std::string(2048, 'a'));
  EXPECT_TRUE(udpProblems(with).empty());
}

// The rows trace the mail rules. Credentials with tls none draw mail_auth_tls, and an env turns on
// the username and PASSWORD pairing checks. An unknown tls draws only oneof, and env entries are
// reported in key order, PASSWORD before TOKEN.
TEST(Mail, Problems) {
  struct Case {
    const char* json;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"addon":"smtpcheck","with":{"address":"h:25"}})", {}},
      {R"({"addon":"smtpcheck","with":{"address":"h:25","username":"u","tls":"none"}})", {"with.tls/mail_auth_tls"}},
      {R"({"addon":"smtpcheck","with":{"address":"h:25","username":"u","tls":"none"},"env":{}})",
       {"with.tls/mail_auth_tls", "env/mail_password"}},
      {R"({"addon":"imapcheck","with":{"address":"h:993","username":"u","tls":"ssl"},"env":{"PASSWORD":"p"}})",
       {"with.tls/oneof"}},
      {R"({"addon":"popcheck","with":{"address":"h:995","username":"u","tls":"implicit"},"env":{"PASSWORD":"p"}})", {}},
      {R"({"addon":"popcheck","with":{"address":"h:995","tls":"implicit"},"env":{"PASSWORD":"p"}})",
       {"with.username/mail_username"}},
      {R"({"addon":"popcheck","with":{"address":"h:995","username":"u\r\nRCPT"},"env":{"PASSWORD":"p"}})",
       {"with.username/line_break"}},
      {R"({"addon":"smtpcheck","with":{"address":"h:25","username":"u"},"env":{"PASSWORD":"","TOKEN":"t"}})",
       {"env.PASSWORD/required", "env/env_key"}},
      {R"({"addon":"smtpcheck","with":{"address":"h:25","username":"u"},"env":{"PASSWORD":"enc:abc"}})",
       {"env.PASSWORD/reserved_prefix"}},
      {R"({"addon":"smtpcheck","with":{"address":"h:25","username":"u"},"env":{"PASSWORD":"a\nb"}})",
       {"env.PASSWORD/line_break"}},
      {R"({"addon":"smtpcheck","with":{"address":"nohost"}})", {"with.address/host_port"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(Rules(ex5Problems(Decoded(c.json))), c.want);
  }
  // A 4097-byte PASSWORD beside a 70-byte key: the key is reported first because 'K' sorts below
  // 'P', and its name is quoted cut to 64 bytes.
  std::map<std::string, std::string> env{{"PASSWORD", std::string(4097, 'p')}, {std::string(70, 'K'), "v"}};
  EXPECT_EQ(mailEnvProblems("smtpcheck", env),
            (std::vector<FieldError>{
                {"env", "env_key", "a smtpcheck's env takes only PASSWORD, not \"" + std::string(64, 'K') + "\""},
                {"env.PASSWORD", "max_bytes", "env PASSWORD is 4097 bytes; the most is 4096"},
            }));
}

// Only the first fleet region is named. udpcheck and imapcheck are refused on a fleet region,
// while grpccheck, websocket and an "own" source draw nothing.
TEST(AgentOnly, FirstFleetRegionOnly) {
  EXPECT_EQ(agentOnlyProblems(Decoded(R"({"addon":"udpcheck","sources":["own","us-nyc","eu-fra"]})")),
            (std::vector<FieldError>{
                {"sources", "agent_only", "udpcheck runs only on your own agent; source us-nyc is a fleet region"}}));
  EXPECT_EQ(Rules(agentOnlyProblems(Decoded(R"({"addon":"imapcheck","sources":["eu-fra"]})"))),
            std::vector<std::string>{"sources/agent_only"});
  EXPECT_TRUE(agentOnlyProblems(Decoded(R"({"addon":"grpccheck","sources":["eu-fra"]})")).empty());
  EXPECT_TRUE(agentOnlyProblems(Decoded(R"({"addon":"websocket","sources":["eu-fra"]})")).empty());
  EXPECT_TRUE(agentOnlyProblems(Decoded(R"({"addon":"udpcheck","sources":["own"]})")).empty());
}

}  // namespace check_kinds_test
}  // namespace vn::config
