/*
 * Tests the synthetic check's readers and the problems syntheticProblems reports for step count,
 * timeout, variables, steps, references, authentication, extractions and secret env values. Each
 * case decodes a full check through Synthetic or OneStep, so the problems come from a decoded
 * record, as they would for a request. Some tests compare whole FieldErrors, including the
 * message; others reduce them with ProblemRules to "field rule" strings, so a case can list
 * several problems in the order they are reported. SlotWeight checks the weight given to a steps
 * list, including lists that do not read.
 */
#include "config/synthetic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "config/check.h"
#include "config/check_hooks.h"
#include "config/http_check_test_util.h"
#include "valid/record.h"

namespace vn::config {
namespace {

using valid::FieldError;
using Env = std::map<std::string, std::string>;

// A synthetic check with `with_json` as its parameters, then `extra` top
// level members (",\"env\":{...}").
Check Synthetic(std::string_view with_json, std::string_view extra = "") {
  // interval_seconds is fixed at 60 here. A later interval_seconds in extra overrides it, as the
  // timeout cases expect, and extra must begin with a comma because it is appended after with.
  std::string body = R"({"name":"s","addon":"synthetic","interval_seconds":60,"with":)" + std::string(with_json) +
                     std::string(extra) + "}";
  Check c;
  valid::Decode(body, c);
  return c;
}

// One step's parameters as a one-step definition.
Check OneStep(std::string_view step, std::string_view extra = "") {
  return Synthetic(R"({"steps":[)" + std::string(step) + "]}", extra);
}

TEST(SyntheticTest, Readers) {
  EXPECT_EQ(urlAuthorityEnd("https://{{h}}/x"), 13u);
  EXPECT_EQ(urlAuthorityEnd("https://a.example?q"), 17u);
  EXPECT_EQ(urlAuthorityEnd("https://a.example"), 17u);
  EXPECT_EQ(urlAuthorityEnd("a/{{b}}"), 7u);
  // Names are kept once, in order of first appearance. "{{ b }}" (spaces), "{{9x}}" (leading
  // digit) and a 65-character name are not references. "{{{c}}}" still yields c, and the next line
  // shows that 64 characters is the longest name accepted.
  EXPECT_EQ(templateRefs("{{a}}/{{ b }}/{{a}}{{{c}}}/{{_x9}}/{{9x}}/{{" + std::string(65, 'n') + "}}"),
            (std::vector<std::string>{"a", "c", "_x9"}));
  EXPECT_EQ(templateRefs("{{" + std::string(64, 'n') + "}}"), (std::vector<std::string>{std::string(64, 'n')}));
  // One pass only: a's value "{{b}}" is not filled again, and b, having no value, stays as
  // written.
  EXPECT_EQ(fillPlainVariables("/{{a}}/{{b}}/{{a}}", {{"a", "{{b}}"}}), "/{{b}}/{{b}}/{{b}}");

  Check c = Synthetic(R"({"steps":[{"url":"u","headers":{"b":"2","a":"1","n":3},"body":"x","method":"y"}]})");
  // The order is url, then headers sorted by name, then body. The number header n and the method
  // are not templates, which gives four entries.
  std::vector<StepTemplate> t = stepTemplates(*(*syntheticSteps(c.with))[0]);
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0].field, "url");
  EXPECT_EQ(t[1].field, "headers.a");
  EXPECT_EQ(t[2].field, "headers.b");
  EXPECT_EQ(t[3].field, "body");
  // A single non-object step makes the whole list unreadable, while an empty list reads as an
  // empty vector.
  EXPECT_FALSE(syntheticSteps(Synthetic(R"({"steps":[{},1]})").with).has_value());
  EXPECT_TRUE(syntheticSteps(Synthetic(R"({"steps":[]})").with)->empty());
}

TEST(SyntheticTest, StepCountAndTimeout) {
  std::string eleven = "[";
  for (int i = 0; i < 11; ++i) eleven += std::string(i ? "," : "") + R"({"url":"https://a.example/"})";
  eleven += "]";
  const struct {
    std::string with;
    std::string extra;
    std::vector<FieldError> want;
  } cases[] = {
      {R"({"steps":[]})", "", {{"with.steps", "range", "with.steps has 0 steps; a synthetic check runs 1 to 10"}}},
      {R"({"steps":)" + eleven + "}", "", {{"with.steps", "range", "with.steps has 11 steps; a synthetic check runs 1 to 10"}}},
      {"{}", R"(,"env":{"bad name":""})", {}},
      {R"({"steps":[{"url":"https://a.example/"}]})", R"(,"timeout_seconds":61)",
       {{"timeout_seconds", "synthetic_timeout", "timeout_seconds 61 is above a synthetic check's limit of 60 seconds"}}},
      {R"({"steps":[{"url":"https://a.example/"}]})", R"(,"timeout_seconds":60)", {}},
      {R"({"steps":[{"url":"https://a.example/"}]})", R"(,"interval_seconds":30)",
       {{"timeout_seconds", "timeout_below_interval",
         "a synthetic check's default timeout_seconds 30 must be below interval_seconds 30; set timeout_seconds or "
         "raise the interval"}}},
      {R"({"steps":[{"url":"https://a.example/"}]})", R"(,"interval_seconds":31)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.with.substr(0, 60) + c.extra);
    EXPECT_EQ(syntheticProblems(Synthetic(c.with, c.extra)), c.want);
  }
}

TEST(SyntheticTest, Variables) {
  std::string many = "{";
  for (int i = 0; i < 21; ++i) many += std::string(i ? "," : "") + "\"v" + std::to_string(i) + "\":\"bad\\n\"";
  many += "}";
  // Twenty-one variables exceed the limit. Only the count is reported, not the line break in each
  // value.
  EXPECT_EQ(ProblemRules(syntheticProblems(Synthetic(R"({"variables":)" + many + "}"))),
            std::vector<std::string>{"with.variables max"});

  std::vector<FieldError> got = syntheticProblems(Synthetic(
      R"({"variables":{"9a":"x","TOKEN":"x","big":")" + std::string(4097, 'x') + R"(","nl":"a\rb","ok":"x"}})",
      R"(,"env":{"TOKEN":"t"})"));
  // Problems are listed in name order ("9a", "TOKEN", "big", "nl"). A carriage return counts as a
  // line break, and 4097 bytes is one over the limit.
  EXPECT_EQ(got, (std::vector<FieldError>{
                     {"with.variables", "var_name", R"(with.variables name "9a" must match ^[A-Za-z_][A-Za-z0-9_]{0,63}$)"},
                     {"with.variables.TOKEN", "var_env",
                      "with.variables.TOKEN is also a secret variable (env TOKEN); use one or the other"},
                     {"with.variables.big", "max_bytes", "with.variables.big is 4097 bytes; the most is 4096"},
                     {"with.variables.nl", "line_break", "with.variables.nl must not contain a line break or NUL"},
                 }));
}

TEST(SyntheticTest, Steps) {
  const struct {
    std::string steps;  // the steps list's items
    std::string extra;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"url":"https://{{H}}/x"})", "", {"with.steps.0.url literal_origin"}},
      {R"({"url":"https://a.example:{{PORT}}/x"})", "", {"with.steps.0.url literal_origin"}},
      {R"({"url":"{{BASE}}/x"})", "", {"with.steps.0.url literal_origin"}},
      {R"({"url":"https://a.example/{{P}}?q={{Q}}#{{F}}"})", "", {}},
      {R"({"url":"https://a.example/{{ p }}"})", "", {}},
      {R"({"url":"https://u:p@a.example/"})", "", {"with.steps.0.url url"}},
      {R"({"url":"https://a.example/","body_matches":"(x"})", "", {"with.steps.0.body_matches regexp"}},
      {R"({"url":"https://a.example/","max_ttfb":"-2s"})", "", {"with.steps.0.max_ttfb range"}},
      {R"({"url":"https://a.example/","name":")" + std::string(65, 'n') + R"("})", "", {"with.steps.0.name max_bytes"}},
      {R"({"nope":1,"url":"::bad::"})", "", {"with.steps.0.nope unknown_param"}},
      {R"({"method":"GET"})", "", {"with.steps.0.url required"}},
      {R"({"url":"https://a.example/","follow_redirects":"yes"})", "", {"with.steps.0.follow_redirects param_type"}},
      // References.
      {R"({"url":"https://a.example/{{id}}","extract":[{"var":"id","from":"header","property":"X-Id"}]})", "",
       {"with.steps.0.url var_order"}},
      {R"({"url":"https://a.example/","extract":[{"var":"id","from":"header","property":"X-Id"}]},
          {"url":"https://a.example/{{id}}","extract":[{"var":"id","from":"jsonpath","property":"$.id"}]})",
       "", {"with.steps.1.extract.0.var unique"}},
      {R"({"url":"https://a.example/{{SECRET}}"})", "", {}},
      {R"({"url":"https://a.example/{{SECRET}}"})", R"(,"env":{"OTHER":"x"})", {"with.steps.0.url var_undefined"}},
      {R"({"url":"https://a.example/{{lower}}"})", "", {"with.steps.0.url var_undefined"}},
      {R"({"url":"https://a.example/","headers":{"X-A":"{{lower}}"},"body":"{{zz}}"})", "",
       {"with.steps.0.headers.X-A var_undefined", "with.steps.0.body var_undefined"}},
      // Authentication.
      {R"({"url":"https://a.example/","auth":"basic","auth_username":"u","auth_secret":"PW",
           "headers":{"authorization":"x"}})",
       "", {"with.steps.0.headers header_reserved"}},
      {R"({"url":"https://a.example/","auth":"","auth_secret":"PW"})", "", {"with.steps.0.auth_secret auth_param"}},
      {R"({"url":"https://a.example/","auth":"bearer","auth_secret":"TOKEN"})", "", {}},
      {R"({"url":"https://a.example/","auth":"bearer","auth_secret":"TOKEN"})", R"(,"env":{"OTHER":"x"})",
       {"with.steps.0.auth_secret env_key"}},
      {R"({"url":"https://a.example/","auth":"bearer"})", "", {"with.steps.0.auth_secret required"}},
      {R"({"url":"https://a.example/","auth":"bearer","auth_secret":"tok"})", "", {"with.steps.0.auth_secret env_name"}},
      {R"({"url":"https://a.example/","auth":"kerberos","auth_secret":"tok","client_cert":"x"})", "",
       {"with.steps.0.auth oneof"}},
      {R"({"url":"https://a.example/","auth":"oauth_client_credentials","auth_secret":"S","oauth_client_id":"c",
           "oauth_token_url":"https://{{idp}}/token"})",
       "", {"with.steps.0.oauth_token_url url", "with.steps.0.oauth_token_url literal_origin"}},
      {R"({"url":"https://a.example/","auth":"oauth_client_credentials","auth_secret":"S","oauth_client_id":"c",
           "oauth_token_url":"https://idp.example/{{tenant}}/token","auth_username":"u"})",
       "", {"with.steps.0.auth_username auth_param"}},
      // Extractions.
      {R"({"url":"https://a.example/","extract":[{"var":"a","from":"body"},{"var":"9","from":"header","property":"X"},
           {"var":"b","from":"jsonpath","property":"$["},{"var":"c","from":"header","property":"X","secret":"yes"},
           {"var":"d","from":"header","property":"X","secret":"true","other":1}]})",
       "",
       {"with.steps.0.extract.0.from oneof", "with.steps.0.extract.1.var var_name",
        "with.steps.0.extract.2.property jsonpath", "with.steps.0.extract.3.secret param_type",
        "with.steps.0.extract.4 unknown_key"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps.substr(0, 120) + c.extra);
    std::vector<std::string> got = ProblemRules(syntheticProblems(OneStep(c.steps, c.extra)));
    EXPECT_EQ(got, c.want);
  }
}

TEST(SyntheticTest, Messages) {
  // A plain variable in the host: the origin would move with its value.
  std::vector<FieldError> got =
      syntheticProblems(Synthetic(R"({"variables":{"h":"a.example"},"steps":[{"url":"https://{{h}}/x"}]})"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message,
            "with.steps.0.url: the scheme and host must be literal; {{var}} may appear only in the path, query or "
            "fragment");
  // The field index starts at 0, but the message counts steps from 1.
  got = syntheticProblems(OneStep(R"({"url":"https://a.example/{{id}}","extract":[{"var":"id","from":"header","property":"X"}]})"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "with.steps.0.url uses {{id}} before it is set: step 1 extracts it");
  got = syntheticProblems(OneStep(R"({"url":"https://a.example/{{x}}"})"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message,
            "with.steps.0.url uses {{x}}, which is not a variable, an earlier step's extraction or a secret variable");
  got = syntheticProblems(OneStep(R"({"url":"https://a.example/","auth":"mtls","auth_secret":"K"})"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (FieldError{"with.steps.0.client_cert", "required", "with.steps.0.client_cert is required by auth mtls"}));
  got = syntheticProblems(OneStep(R"({"url":"https://a.example/","auth":"","auth_secret":"PW"})"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "with.steps.0.auth_secret is only for a step with auth");
}

TEST(SyntheticTest, SecretEnv) {
  // The pairs are static, so their keys are generated once for all cases; other's key is a valid
  // key that does not match pair's cert.
  static const TestPair pair = NewTestPair(TestKeyType::kEc);
  static const TestPair other = NewTestPair(TestKeyType::kEc);
  const std::string mtls_step =
      R"({"url":"https://a.example/","auth":"mtls","auth_secret":"KEY","client_cert":)" + JsonString(pair.cert_pem) + "}";
  const struct {
    std::string name;
    Env env;
    std::vector<FieldError> want;
  } cases[] = {
      {"a matching multi-line key", Env{{"KEY", pair.key_pem}}, {}},
      {"a key of another pair", Env{{"KEY", other.key_pem}},
       {{"env.KEY", "key_mismatch", "env KEY does not match an mtls step's client_cert"}}},
      {"not a key", Env{{"KEY", "secret"}},
       {{"env.KEY", "private_key", "env KEY must be a PEM private key: an mtls step sends it"}}},
      {"a multi-line value under another name", Env{{"KEY", pair.key_pem}, {"OTHER", pair.key_pem}},
       {{"env.OTHER", "line_break", "env OTHER must not contain a line break"}}},
      {"NUL", Env{{"KEY", pair.key_pem}, {"Z", std::string("a\0b", 3)}},
       {{"env.Z", "line_break", "env Z must not contain NUL"}}},
      {"empty", Env{{"KEY", pair.key_pem}, {"Z", ""}},
       {{"env.Z", "required", "env Z must not be empty; send {} to clear it"}}},
      {"4097 bytes", Env{{"KEY", pair.key_pem}, {"Z", std::string(4097, 'z')}},
       {{"env.Z", "max_bytes", "env Z is 4097 bytes; the most is 4096"}}},
      {"sealed prefix", Env{{"KEY", pair.key_pem}, {"Z", "enc:v"}},
       {{"env.Z", "reserved_prefix", "env Z must not begin with the reserved prefix enc:"}}},
      {"bad name", Env{{"KEY", pair.key_pem}, {"z", "v"}},
       {{"env", "env_name", R"(env name "z" must match ^[A-Z_][A-Z0-9_]{0,63}$)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Check check = OneStep(mtls_step);
    check.env = c.env;
    EXPECT_EQ(syntheticProblems(check), c.want);
  }
}

TEST(SyntheticTest, SlotWeight) {
  // Three steps, one of them oauth_client_credentials, weigh 4. A list containing a non-object
  // step, an empty list and a missing list each weigh 1.
  EXPECT_EQ(SyntheticSlotWeight(Synthetic(R"({"steps":[{"url":"a"},{"url":"b","auth":"oauth_client_credentials"},
                                            {"url":"c","auth":"bearer"}]})")
                                    .with),
            4);
  EXPECT_EQ(SyntheticSlotWeight(Synthetic(R"({"steps":[{"url":"a"},7]})").with), 1);
  EXPECT_EQ(SyntheticSlotWeight(Synthetic(R"({"steps":[]})").with), 1);
  EXPECT_EQ(SyntheticSlotWeight(Synthetic("{}").with), 1);
}

}  // namespace
}  // namespace vn::config
