// The check-definition fuzz target's corpus, run by the shared deterministic
// driver (testing/fuzz_driver.h) under CTest:
//
//   check_fuzz --inputs 200000 --seed 1
//
// Seeds are definitions of kinds with budgets, targets, nested parameters and
// env; the tokens are what hostile ones are made of (huge numbers and
// durations, signs, brackets, colons, escapes, every kind name).
#include <cstdint>
#include <string>
#include <vector>

#include "testing/fuzz_driver.h"

// The target defined in check_fuzz.cpp; it is declared here so it can be handed to the shared
// driver, which calls it with each generated input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Seed definitions spanning the kinds the validators branch on: traceroute, portscan, httpcheck,
// domainexpiry, udpcheck, smtpcheck, websocket, sshcheck, synthetic, icmpping and an unknown kind.
// Several carry values that a validator must refuse or tolerate: numbers written as strings, a
// negative max_rtt, mixed-case hex, a port of 0 and user information in a WebSocket URL, reserved
// and line-broken handshake headers, a PASSWORD with the enc: prefix, an empty env value, a
// repeated source and null parameters.
const std::vector<std::string> kSeeds = {
    R"({"name":"t","addon":"traceroute","interval_seconds":300,"timeout_seconds":92,"sources":["a"],"with":{"host":"h","max_hops":30,"probes":"3","wait":"1s"}})",
    R"({"name":"p","addon":"portscan","interval_seconds":3600,"sources":["eu-fra"],"with":{"host":"h","ports":"1-1024","baseline":"22, 80","host_timeout":60000}})",
    R"({"name":"h","addon":"httpcheck","interval_seconds":30,"sources":["a","b","c"],"alert_if":{"down_from":2},"with":{"url":"https://[::1]:8443/x","expect_status":[200,301],"follow_redirects":"TRUE","oauth_token_url":"https://auth/t","headers":{"X":"y"}},"env":{"CLIENT_SECRET":"s"}})",
    R"({"name":"d","addon":"domainexpiry","sources":[],"with":{"domain":"Example.COM."},"alert_if":{}})",
    R"({"name":"u","addon":"udpcheck","interval_seconds":60,"sources":["us-nyc","own"],"with":{"address":"h:53","payload_hex":"0a0B","expect":"x","attempts":"9","max_rtt":"-1s"}})",
    R"({"name":"m","addon":"smtpcheck","interval_seconds":60,"sources":["a"],"with":{"address":"[2001:db8::1]:25","tls":"none","username":"u"},"env":{"PASSWORD":"enc:x","OTHER":""}})",
    R"({"name":"w","addon":"websocket","interval_seconds":60,"sources":["a"],"with":{"url":"wss://u@h:0/","subprotocol":"a b","headers":{"Sec-WebSocket-Key":"k","Host":"a\nb"}}})",
    R"({"name":"s","addon":"sshcheck","interval_seconds":60,"sources":["a"],"with":{"address":"2001:db8::22","user":"u","key_file":"k"}})",
    R"({"name":"y","addon":"synthetic","interval_seconds":60,"sources":["a"],"with":{"steps":[{"url":"a"},{"auth":"oauth_client_credentials"}],"variables":{"a":"b"}}})",
    R"({"name":"i","addon":"icmpping","interval_seconds":60,"sources":["a","a"],"with":{"host":"h","count":" 5 "}})",
    R"({"name":"x","addon":"nosuchkind","with":{"zeta":1,"alpha":null}})",
};

// Tokens offered to the driver: durations that are negative, spaced or out of range, huge numbers,
// negative zero, and JSON literals and brackets. They also include URL pieces with an unclosed
// IPv6 bracket or a non-numeric port, an escaped NUL and the enc: prefix. The rest are parameter
// names the validators read, and kind names that select the branches of ex5Problems and the
// agent-only rule.
const std::vector<std::string> kTokens = {
    "\"-1s\"", "\"9999999h\"", "1e400", "-1e400", "9223372036854775808", "-0", "0.5", "\"1.5 s\"", "\"\xc2\xb5s\"",
    "null", "true", "[]", "{}", "\"[\"", "\"]\"", "\":\"", "\"%25\"", "\"@\"", "\"\\u0000\"", "\"enc:\"",
    "\"traceroute\"", "\"portscan\"", "\"httpcheck\"", "\"udpcheck\"", "\"grpccheck\"", "\"websocket\"", "\"popcheck\"",
    "\"tcpcheck\"", "\"dnscheck\"", "\"tlscert\"", "\"browsercheck\"", "\"eu-fra\"", "\"oauth_token_url\"",
    "\"max_hops\"", "\"wait\"", "\"timeout_seconds\"", "\"ws://[::1\"", "\"http://h:8x/\"", ",", ":",
};

}  // namespace

// Hands the seeds and tokens to the shared deterministic driver, with JSON nesting on and inputs
// capped at 4096 bytes. The driver runs LLVMFuzzerTestOneInput on each input and its return value
// becomes the exit status.
int main(int argc, char** argv) {
  return vn::testing::RunFuzzDriver(argc, argv, "check_fuzz",
                                    {.seeds = kSeeds, .tokens = kTokens, .json_nesting = true, .size_limit = 4096},
                                    LLVMFuzzerTestOneInput);
}
