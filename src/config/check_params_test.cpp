/*
 * Table-driven tests for the parameter type tests, the budget readers, the worst-case arithmetic
 * and ValidateParams, run against the real registry. J parses one JSON document into a value, and
 * With builds a CheckParams from the text of a JSON object through the testing helper. Every table
 * loop sets a SCOPED_TRACE so a failing row names its input. The budget and validation rows rely
 * on registry defaults: traceroute's 30 hops, 3 probes, 1s wait and 2s margin, and portscan's 60s
 * host_timeout and 5s margin.
 */
#include "config/check_params.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "config/check_testing.h"

namespace vn::config {
namespace {

using namespace std::chrono_literals;
using valid::FieldError;

base::JsonValue J(std::string_view text) { return base::ParseJSONDocument(text); }

CheckParams With(std::string_view text) { return testing::Params(text); }

// Notable rows: "9223372036854775808" is one past the int64 maximum and fails while the negative
// end passes. 5.0 and 1e3 are integral numbers and fit. Bool text is matched by exact case and
// untrimmed. "9999999h" exceeds a nanosecond int64, whose range is about 2562047 hours. null fits
// no type, and "float" is an unknown type.
TEST(ParamTypeMismatch, Table) {
  struct Case {
    const char* type;
    const char* value;
    // An empty expectation means the value fits; anything else is the exact phrase expectation
    // returns.
    const char* want;  // empty: fits
  } cases[] = {
      {"string", R"("x")", ""},
      {"string", R"("")", ""},
      {"string", "1", "a string"},
      {"string", "null", "a string"},
      {"int", "5", ""},
      {"int", "5.0", ""},
      {"int", "1e3", ""},
      {"int", "5.5", "an integer"},
      {"int", R"(" -42 ")", ""},
      {"int", R"("+7")", ""},
      {"int", R"("9223372036854775807")", ""},
      {"int", R"("9223372036854775808")", "an integer"},
      {"int", R"("-9223372036854775808")", ""},
      {"int", R"("1_000")", "an integer"},
      {"int", R"("0x10")", "an integer"},
      {"int", R"("")", "an integer"},
      {"int", R"("-")", "an integer"},
      {"int", "true", "an integer"},
      {"int", "1e400", "an integer"},
      {"bool", "true", ""},
      {"bool", "false", ""},
      {"bool", R"("TRUE")", ""},
      {"bool", R"("t")", ""},
      {"bool", R"("0")", ""},
      {"bool", R"("False")", ""},
      {"bool", R"("yes")", "a boolean"},
      {"bool", R"(" true")", "a boolean"},  // untrimmed
      {"bool", R"("tRUE")", "a boolean"},
      {"bool", "1", "a boolean"},
      {"duration", "1500", ""},
      {"duration", "-3.5", ""},
      {"duration", R"("2s")", ""},
      {"duration", R"("1.5 s")", R"(a duration such as "500ms" or "2s")"},
      {"duration", R"(" 2s")", R"(a duration such as "500ms" or "2s")"},
      {"duration", R"("9999999h")", R"(a duration such as "500ms" or "2s")"},
      {"duration", "true", R"(a duration such as "500ms" or "2s")"},
      {"int_list", "200", ""},
      {"int_list", "[200, 301]", ""},
      {"int_list", R"([200, "301"])", ""},
      {"int_list", "[]", ""},
      {"int_list", R"("200, 301")", ""},
      {"int_list", R"("200")", ""},
      {"int_list", R"("200,")", "a list of integers"},
      {"int_list", R"("")", "a list of integers"},
      {"int_list", "[200.5]", "a list of integers"},
      {"int_list", "200.5", "a list of integers"},
      {"int_list", "{}", "a list of integers"},
      {"string_map", R"({"a":"b"})", ""},
      {"string_map", "{}", ""},
      {"string_map", R"({"a":1})", "a map of strings"},
      {"string_map", "[]", "a map of strings"},
      {"object_list", R"([{}, {"a":1}])", ""},
      {"object_list", "[]", ""},
      {"object_list", "[{}, 1]", "a list of objects"},
      {"object_list", "{}", "a list of objects"},
      {"string_list", R"(["a", "b"])", ""},
      {"string_list", R"("one")", ""},
      {"string_list", "[]", ""},
      {"string_list", R"(["a", 1])", "a list of strings"},
      {"string_list", "null", "a list of strings"},
      {"float", "1", "a supported type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.value);
    // The full expectation text is compared, so rewording any phrase in expectation breaks these
    // rows.
    EXPECT_EQ(paramTypeMismatch(c.type, J(c.value)), c.want);
  }
}

// Numbers are read as milliseconds and strings as untrimmed duration syntax. 1e300 ms is far
// beyond a nanosecond int64, so those rows check saturation at both ends.
TEST(BudgetSpan, Table) {
  struct Case {
    const char* value;
    Duration want;
  } cases[] = {
      {"1500", 1500ms},
      {"0.0015", 1500ns},
      {"0.0000015", 1ns},  // a fraction of a nanosecond is dropped
      {"-250", -250ms},
      {R"("1.5s")", 1500ms},
      {R"("-2m")", -120s},
      {R"(" 2s")", 0s},
      {R"("nonsense")", 0s},
      {"true", 0s},
      {"null", 0s},
      {"1e300", Duration{INT64_MAX}},
      {"-1e300", Duration{INT64_MIN}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(budgetSpan(J(c.value)), c.want);
  }
}

// Numbers truncate toward zero, but strings must be whole decimal integers after trimming, so
// "1.5" gives 0. Booleans and arrays give 0.
TEST(BudgetFactor, Table) {
  struct Case {
    const char* value;
    std::int64_t want;
  } cases[] = {
      {"30", 30},         {"2.9", 2},           {"-2.9", -2},      {R"(" 12 ")", 12},
      {R"("1.5")", 0},    {R"("x")", 0},        {"false", 0},      {"[3]", 0},
      {"1e30", INT64_MAX}, {"-1e30", INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(budgetFactor(J(c.value)), c.want);
  }
}

TEST(BudgetWorstCase, TracerouteDefaults) {
  // With an empty CheckParams, every budget value comes from the default text: 30 × 3 × 1s gives
  // 90s.
  WorstCase wc = budgetWorstCase(*FindAddon("traceroute"), {});
  EXPECT_EQ(wc.worst, 90s);
  EXPECT_EQ(wc.terms, (std::vector<std::string>{"max_hops=30", "probes=3", "wait=1s"}));
  // portscan has no factors, so its worst case is its 60s host_timeout default. tcpcheck has no
  // budget and gives 0.
  EXPECT_EQ(budgetWorstCase(*FindAddon("portscan"), {}).worst, 60s);
  EXPECT_EQ(budgetWorstCase(*FindAddon("tcpcheck"), {}).worst, 0s);
}

TEST(BudgetWorstCase, HugeFactorsSaturateInsteadOfWrapping) {
  // 2^62 hops of 4s would wrap a 64-bit product to a small or negative span
  // that fits any timeout.
  WorstCase wc = budgetWorstCase(*FindAddon("traceroute"),
                                 With(R"({"max_hops":4611686018427387904,"probes":1,"wait":"4s"})"));
  // The factor product 2^62 still fits, but 2^62 × 4e9 ns does not, so the worst case pins at
  // INT64_MAX.
  EXPECT_EQ(wc.worst, Duration{INT64_MAX});
  // probes falls back to its default of 3, so 2^62 × 3 already saturates, and the result exceeds
  // even an hour's timeout.
  EXPECT_FALSE(budgetMismatch(*FindAddon("traceroute"), With(R"({"max_hops":4611686018427387904,"wait":"4s"})"), 3600)
                   .empty());
}

TEST(ValidateParams, UnknownKindIsTheOnlyProblem) {
  // Neither the unknown name nor the null is reported once the kind itself is unknown, so the
  // timeout of 0 plays no part.
  EXPECT_EQ(ValidateParams("nosuchkind", With(R"({"zeta":1,"url":null})"), 0),
            (std::vector<FieldError>{{"addon", "unknown_addon", R"(addon "nosuchkind" is not in the registry)"}}));
}

TEST(ValidateParams, NamesInByteOrderThenRequired) {
  // Byte order puts the uppercase "Zed" before the lowercase names, and the missing-url error
  // follows all per-name errors.
  std::vector<FieldError> got = ValidateParams("httpcheck", With(R"({"zeta":1,"alpha":2,"Zed":3})"), 10);
  EXPECT_EQ(got, (std::vector<FieldError>{
                     {"with.Zed", "unknown_param", "with.Zed is not a parameter of httpcheck"},
                     {"with.alpha", "unknown_param", "with.alpha is not a parameter of httpcheck"},
                     {"with.zeta", "unknown_param", "with.zeta is not a parameter of httpcheck"},
                     {"with.url", "required", "with.url is required by httpcheck"},
                 }));
}

// Rows to note: traceroute fits at 92 but not at 91 because equality fits. " 10 " is trimmed as a
// factor. An unknown parameter suppresses the budget check. A negative duration is accepted, while
// one past Duration's range is not.
TEST(ValidateParams, Table) {
  struct Case {
    const char* name;
    const char* kind;
    const char* with;
    // The timeout is given in whole seconds, as ValidateParams takes it.
    std::int64_t timeout;
    std::vector<FieldError> want;
  } cases[] = {
      {"service-set parameter", "browsercheck", R"({"url":"https://x","script":"s","script_version":3})", 60,
       {{"with.script_version", "unknown_param", "with.script_version is not a parameter of browsercheck"}}},
      {"missing url", "httpcheck", "{}", 10, {{"with.url", "required", "with.url is required by httpcheck"}}},
      {"null url", "httpcheck", R"({"url":null})", 10, {{"with.url", "param_type", "with.url must be a string"}}},
      {"bad bool", "httpcheck", R"({"url":"http://x","follow_redirects":"yes"})", 10,
       {{"with.follow_redirects", "param_type", "with.follow_redirects must be a boolean"}}},
      {"number duration", "grpccheck", R"({"address":"h:1","max_rpc":1500})", 10, {}},
      {"spaced duration", "grpccheck", R"({"address":"h:1","max_rpc":"1.5 s"})", 10,
       {{"with.max_rpc", "param_type", R"(with.max_rpc must be a duration such as "500ms" or "2s")"}}},
      {"required in registry order", "sshcheck", "{}", 10,
       {{"with.address", "required", "with.address is required by sshcheck"},
        {"with.user", "required", "with.user is required by sshcheck"},
        {"with.key_file", "required", "with.key_file is required by sshcheck"}}},
      {"traceroute at its defaults", "traceroute", R"({"host":"x"})", 10,
       {{"timeout_seconds", "timeout_budget",
         "traceroute worst case 1m30s (max_hops=30, probes=3, wait=1s) plus 2s margin exceeds timeout_seconds 10 "
         "(10s); raise timeout_seconds or lower these parameters"}}},
      {"traceroute just fits", "traceroute", R"({"host":"x"})", 92, {}},
      {"traceroute one short", "traceroute", R"({"host":"x"})", 91,
       {{"timeout_seconds", "timeout_budget",
         "traceroute worst case 1m30s (max_hops=30, probes=3, wait=1s) plus 2s margin exceeds timeout_seconds 91 "
         "(91s); raise timeout_seconds or lower these parameters"}}},
      {"traceroute shorter wait", "traceroute", R"({"host":"x","wait":"500ms"})", 47, {}},
      {"traceroute text factors", "traceroute", R"({"host":"x","max_hops":" 10 ","probes":"1","wait":"1.5s"})", 10,
       {{"timeout_seconds", "timeout_budget",
         "traceroute worst case 15s (max_hops=10, probes=1, wait=1.5s) plus 2s margin exceeds timeout_seconds 10 "
         "(10s); raise timeout_seconds or lower these parameters"}}},
      {"budget waits for sound parameters", "traceroute", R"({"host":"x","hops":3})", 10,
       {{"with.hops", "unknown_param", "with.hops is not a parameter of traceroute"}}},
      {"portscan at its defaults", "portscan", R"({"host":"x","ports":"1-1024","baseline":[22]})", 10,
       {{"timeout_seconds", "timeout_budget",
         "portscan worst case 1m0s (host_timeout=1m0s) plus 5s margin exceeds timeout_seconds 10 (10s); raise "
         "timeout_seconds or lower these parameters"}}},
      {"portscan fits", "portscan", R"({"host":"x","ports":"1-1024","baseline":"22, 80"})", 65, {}},
      {"negative duration is a duration", "tcpcheck", R"({"address":"h:1","max_connect":"-1s"})", 10, {}},
      {"huge duration is not", "tcpcheck", R"({"address":"h:1","max_connect":"9999999h"})", 10,
       {{"with.max_connect", "param_type", R"(with.max_connect must be a duration such as "500ms" or "2s")"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The FieldError vectors are compared whole, so field, code, message text and order all
    // matter.
    EXPECT_EQ(ValidateParams(c.kind, With(c.with), c.timeout), c.want);
  }
}

}  // namespace
}  // namespace vn::config
