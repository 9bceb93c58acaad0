/*
 * Table tests for browserCheckProblems and envProblems. Browser decodes a browsercheck record from
 * JSON, each case names its expected problems as "field rule" pairs through ProblemRules, and
 * follow-up calls pin exact message text and the order in which problems are reported. The env
 * cases cover the name pattern, reserved names, the sealed prefix, and the per-value, count and
 * total-size limits.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/check.h"
#include "config/check_hooks.h"
#include "config/env_rules.h"
#include "config/http_check_test_util.h"
#include "valid/record.h"

namespace vn::config {
namespace {

using valid::FieldError;
using Env = std::map<std::string, std::string>;

// The body always carries interval_seconds 300, and `extra` is spliced in after the closing brace
// of "with", so it must begin with a comma; the interval cases expect the later interval key to
// take effect.
Check Browser(std::string_view extra, std::string_view with = R"("url":"https://a.example/","script":"x")") {
  std::string body = R"({"name":"b","addon":"browsercheck","interval_seconds":300,"with":{)" + std::string(with) + "}" +
                     std::string(extra) + "}";
  Check c;
  valid::Decode(body, c);
  return c;
}

// Each bound is tested on both sides: 299 against the floor of 300, 121 against the ceiling of
// 120, and 262144 against 262145 script bytes. Interval 0 yields nothing because both interval
// rules need a positive interval, while interval 30 trips two rules: it is below 300, and it is at
// most the 60-second default timeout while timeout_seconds is unset.
TEST(BrowserCheckTest, Rules) {
  const std::string url = R"("url":"https://a.example/")";
  const struct {
    std::string extra;
    std::string with;
    std::vector<std::string> want;
  } cases[] = {
      {"", R"("url":"https://a.example/","script":"x")", {}},
      {R"(,"interval_seconds":299)", R"("url":"https://a.example/","script":"x")", {"interval_seconds browsercheck_interval"}},
      {R"(,"interval_seconds":30)", R"("url":"https://a.example/","script":"x")",
       {"interval_seconds browsercheck_interval", "timeout_seconds timeout_below_interval"}},
      {R"(,"interval_seconds":0)", R"("url":"https://a.example/","script":"x")", {}},
      {R"(,"timeout_seconds":120)", R"("url":"https://a.example/","script":"x")", {}},
      {R"(,"timeout_seconds":121)", R"("url":"https://a.example/","script":"x")", {"timeout_seconds browsercheck_timeout"}},
      {"", url + R"(,"script":"")", {"with.script required"}},
      {"", url + R"(,"script":")" + std::string(262144, 's') + "\"", {}},
      {"", url + R"(,"script":")" + std::string(262145, 's') + "\"", {"with.script max_bytes"}},
      {"", R"("url":"/path","script":"x")", {"with.url url"}},
      {"", R"("url":"ftp://a.example/","script":"x")", {"with.url url"}},
      {"", R"("url":"https://user:pw@a.example/","script":"x")", {}},
      {"", url + R"(,"script":"x","max_steps":20)", {}},
      {"", url + R"(,"script":"x","max_steps":0)", {"with.max_steps range"}},
      {"", url + R"(,"script":"x","max_steps":21)", {"with.max_steps range"}},
      {"", url + R"(,"script":"x","max_steps":2.5)", {"with.max_steps range"}},
      // Text that holds an integer is held to the same range.
      {"", url + R"(,"script":"x","max_steps":"21")", {"with.max_steps range"}},
      {"", url + R"(,"script":"x","max_steps":" 0 ")", {"with.max_steps range"}},
      {"", url + R"(,"script":"x","max_steps":"-3")", {"with.max_steps range"}},
      {"", url + R"(,"script":"x","max_steps":" 7 ")", {}},
      {"", url + R"(,"script":"x","max_steps":"many")", {}},  // its type rule reports it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra + " " + c.with.substr(0, 80));
    EXPECT_EQ(ProblemRules(browserCheckProblems(Browser(c.extra, c.with))), c.want);
  }

  // Problems come out in the order the rules run, so for interval 30 the floor message comes
  // before the default-timeout one.
  std::vector<FieldError> got = browserCheckProblems(Browser(R"(,"interval_seconds":30)"));
  EXPECT_EQ(got[0].message, "a browsercheck's interval_seconds must be at least 300; 30 was asked for");
  EXPECT_EQ(got[1].message,
            "a browsercheck's default timeout_seconds 60 must be below interval_seconds 30; set timeout_seconds or "
            "raise the interval");
  got = browserCheckProblems(Browser("", R"("url":"https://a.example/","script":"x","max_steps":"21")"));
  EXPECT_EQ(got[0].message, "with.max_steps must be between 1 and 20");
}

// Reserved names come back sorted (LD_PRELOAD, NODE_OPTIONS, PATH) because std::map iterates its
// keys in order. The prefix rule is case-sensitive: "ENC:x" passes while "enc:x" is refused. Empty
// values and values holding a line feed pass.
TEST(BrowserCheckTest, Env) {
  const struct {
    std::string name;
    Env env;
    std::vector<FieldError> want;
  } cases[] = {
      {"fine", Env{{"API_TOKEN", "a\nb"}, {"EMPTY", ""}, {"MY_NODE_X", "v"}, {"KEY", "ENC:x"}}, {}},
      {"lower case name", Env{{"api", "x"}},
       {{"env", "env_name", R"(env name "api" must match ^[A-Z_][A-Z0-9_]{0,63}$)"}}},
      {"reserved", Env{{"NODE_OPTIONS", "x"}, {"LD_PRELOAD", "y"}, {"PATH", "z"}},
       {{"env.LD_PRELOAD", "env_reserved", "env LD_PRELOAD is reserved by the browser sandbox"},
        {"env.NODE_OPTIONS", "env_reserved", "env NODE_OPTIONS is reserved by the browser sandbox"},
        {"env.PATH", "env_reserved", "env PATH is reserved by the browser sandbox"}}},
      {"sealed prefix", Env{{"K", "enc:x"}},
       {{"env.K", "reserved_prefix", "env K must not begin with the reserved prefix enc:"}}},
      {"4097 bytes", Env{{"K", std::string(4097, 'v')}}, {{"env.K", "max_bytes", "env K is 4097 bytes; the most is 4096"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(envProblems(c.env), c.want);
  }

  // 51 upper-case names plus "k" make 52 entries. The count problem on "env" comes first, and the
  // lower-case name still gets its own env_name problem.
  Env many;
  for (int i = 0; i < 51; ++i) many["K" + std::to_string(100 + i)] = "v";
  many["k"] = "v";
  std::vector<FieldError> got = envProblems(many);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (FieldError{"env", "max", "env has 52 variables; the most is 50"}));
  EXPECT_EQ(got[1].rule, "env_name");

  // Exactly 32768 bytes of names and values pass; one more does not.
  Env big;
  // Each entry is a two-byte name plus a 4094-byte value, 4096 bytes in all, so eight entries
  // total exactly 32768, the limit, while each value stays under the 4096-byte per-value limit.
  for (int i = 0; i < 8; ++i) big["K" + std::to_string(i)] = std::string(4096 - 2, 'v');
  EXPECT_TRUE(envProblems(big).empty());
  // One more value byte gives 32769 in total and only the total-size problem, since that value is
  // still just 4095 bytes.
  big["K0"] += "v";
  EXPECT_EQ(envProblems(big), (std::vector<FieldError>{{"env", "max_bytes", "env is 32769 bytes; the most is 32768"}}));
  EXPECT_TRUE(envProblems(std::nullopt).empty());
}

}  // namespace
}  // namespace vn::config
