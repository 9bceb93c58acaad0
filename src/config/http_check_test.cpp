#include "config/http_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "config/check.h"
#include "config/http_check_test_util.h"
#include "valid/record.h"

namespace vn::config {
namespace http_check_test {

using valid::FieldError;

Check Decoded(std::string_view json) {
  Check c;
  valid::Decode(json, c);
  return c;
}

// An httpcheck whose `with` is `with_json` plus a url, and `env` when given.
Check Http(std::string_view with_json, std::optional<std::map<std::string, std::string>> env = std::nullopt) {
  std::string body = R"({"name":"c","addon":"httpcheck","with":)" + std::string(with_json) + "}";
  Check c = Decoded(body);
  c.with["url"] = base::JsonValue::String("https://example.com/");
  c.env = std::move(env);
  return c;
}

const TestPair& Pair() {
  static const TestPair p = NewTestPair(TestKeyType::kEc);
  return p;
}
const TestPair& OtherPair() {
  static const TestPair p = NewTestPair(TestKeyType::kEc);
  return p;
}

TEST(HttpCheckTest, UnknownAuthIsTheOnlyAuthProblem) {
  Check c = Http(R"({"auth":"digest","headers":{"Authorization":"x"},"client_cert":"junk"})",
                 std::map<std::string, std::string>{{"PASSWORD", "p"}});
  std::vector<FieldError> got = httpCheckProblems(c);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (FieldError{"with.auth", "oneof",
                                "with.auth must be one of basic, bearer, mtls or oauth_client_credentials"}));
}

TEST(HttpCheckTest, AssertionCount) {
  std::string item = R"({"target":"status","operator":"equals","value":"x"})";
  std::string twenty = "[" + item;
  for (int i = 1; i < 20; ++i) twenty += "," + item;
  std::vector<FieldError> got = httpCheckProblems(Http(R"({"assertions":)" + twenty + "]}"));
  EXPECT_EQ(got.size(), 20u);  // each checked: the value is not a number
  EXPECT_EQ(got[19].field, "with.assertions[19].value");

  got = httpCheckProblems(Http(R"({"assertions":)" + twenty + "," + item + "]}"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (FieldError{"with.assertions", "max", "with.assertions has 21 items; the most is 20"}));
}

TEST(HttpCheckTest, AssertionItems) {
  const struct {
    std::string item;
    std::vector<std::string> want;  // "field rule"
    std::string message;            // of the first problem, when pinned
  } cases[] = {
      {R"({"target":"status","operator":"equals","value":"200"})", {}, ""},
      {R"({"target":"status","operator":"equals","value":" 200 "})", {}, ""},
      {R"({"target":"status","operator":"equals","value":"2x0"})", {"F.value number"}, "F.value must be a number"},
      {R"({"target":"status","operator":"equals","value":"Inf"})", {"F.value number"}, ""},
      {R"({"target":"status","operator":"equals","value":"NaN"})", {"F.value number"}, ""},
      {R"({"target":"status","operator":"equals","value":"1e999"})", {"F.value number"}, ""},
      {R"({"target":"status","operator":"equals","value":200})", {"F.value param_type"}, "F.value must be a string"},
      {R"({"zeta":"x","target":"status","value":200})", {"F.value param_type"}, ""},
      {R"({"alpha":"x","value":200})", {"F unknown_key"},
       R"(F has unknown key "alpha"; an assertion takes target, property, operator and value)"},
      {R"({"operator":"equals","value":"1"})", {"F.target oneof"},
       "F.target must be one of status, header, jsonpath, response_time_ms or body_sha256"},
      {R"({"target":"status","property":"x","operator":"equals","value":"1"})", {"F.property excluded"},
       "F.property is only for target header or jsonpath"},
      {R"({"target":"header","property":"Content Type","operator":"equals","value":"1"})", {"F.property header"}, ""},
      {R"({"target":"header","operator":"equals","value":"1"})", {"F.property required"},
       "F.property is required for target header"},
      {R"({"target":"header","property":"ETag","operator":"matches","value":"(unclosed"})", {"F.value regexp"}, ""},
      {R"({"target":"header","property":"Age","operator":"less_than","value":"ten"})", {"F.value number"}, ""},
      {R"({"target":"header","property":"Age","operator":"contains","value":"ten"})", {}, ""},
      {R"({"target":"jsonpath","property":"$.a[?@.b == 1]","operator":"equals","value":"x"})", {}, ""},
      {R"({"target":"jsonpath","property":"$.a[","operator":"equals","value":"x"})", {"F.property jsonpath"}, ""},
      {R"({"target":"body_sha256","operator":"contains","value":"x"})", {"F.operator oneof"},
       "F.operator must be one of equals, not_equals for target body_sha256"},
      {R"({"target":"body_sha256","operator":"equals","value":"abc"})", {"F.value sha256"},
       "F.value must be 64 hex characters"},
      {R"({"target":"body_sha256","operator":"equals","value":")" + std::string(64, 'A') + R"("})", {}, ""},
      {R"({"target":"status","operator":"equals"})", {"F.value required"}, "F.value is required"},
      {R"({"target":"header","property":"A","operator":"equals","value":")" + std::string(1025, 'v') + R"("})",
       {"F.value max_bytes"}, "F.value is 1025 bytes; the most is 1024"},
      {R"({"target":"header","property":")" + std::string(1025, 'p') + R"(","operator":"equals","value":"v"})",
       {"F.property max_bytes"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    std::vector<FieldError> got = assertionItemProblems("F", base::ParseJSONDocument(c.item));
    EXPECT_EQ(ProblemRules(got), c.want);
    if (!c.message.empty() && !got.empty()) {
      EXPECT_EQ(got[0].message, c.message);
    }
  }
}

TEST(HttpCheckTest, RegexpCompilesAreBounded) {
  // Refused by the compiler, and refused for size, never built.
  EXPECT_TRUE(regexpError("(a").has_value());
  EXPECT_TRUE(regexpError("((((((((((a{1000}){1000}){1000})))))))").has_value());
  std::string huge;
  for (int i = 0; i < 2000; ++i) huge += "(a|b|c|d)[a-z]{1,100}";
  EXPECT_TRUE(regexpError(huge).has_value());
  EXPECT_FALSE(regexpError("^ok [0-9]+$").has_value());
  EXPECT_FALSE(regexpError("^[a-z]{1,1000}$").has_value());
  EXPECT_LE(regexpError(huge)->size(), kMaxErrorTextBytes);
  // A short run of bounded repeats whose program would take seconds to
  // build is refused for its size.
  std::string repeats;
  for (int i = 0; i < 40; ++i) repeats += "[a-z]{1,1000}";
  EXPECT_TRUE(regexpError(repeats).has_value());
  EXPECT_FALSE(regexpError("[a-z]{1,1000}[a-z]{1,1000}").has_value());
}

TEST(HttpCheckTest, AuthParameters) {
  const struct {
    std::string with;
    std::vector<std::string> want;
  } cases[] = {
      // Without auth each auth parameter is refused, basic's before mtls's.
      {R"({"client_cert":"x","auth_username":"u"})",
       {"with.auth_username auth_param", "with.client_cert auth_param"}},
      {R"({"auth":"basic","auth_username":"u"})", {}},
      {R"({"auth":"basic"})", {"with.auth_username required"}},
      {R"({"auth":"basic","auth_username":"a:b"})", {"with.auth_username username"}},
      {R"({"auth":"bearer","oauth_client_id":"x"})", {"with.oauth_client_id auth_param"}},
      {R"({"auth":"mtls"})", {"with.client_cert required"}},
      {R"({"auth":"mtls","client_cert":"not pem"})", {"with.client_cert pem_certificate"}},
      {R"({"auth":"oauth_client_credentials"})", {"with.oauth_token_url required", "with.oauth_client_id required"}},
      {R"({"auth":"oauth_client_credentials","oauth_token_url":"https://u:p@id.example/token","oauth_client_id":"c"})",
       {"with.oauth_token_url url"}},
      {R"({"auth":"oauth_client_credentials","oauth_token_url":"ftp://id.example/","oauth_client_id":"c"})",
       {"with.oauth_token_url url"}},
      {R"({"auth":"oauth_client_credentials","oauth_token_url":"https://id.example/t","oauth_client_id":"c",
           "oauth_scopes":"read, write","oauth_client_auth":"body"})",
       {}},
      {R"({"auth":"oauth_client_credentials","oauth_token_url":"https://id.example/t","oauth_client_id":"c",
           "oauth_scopes":["read","write"]})",
       {}},
      {R"({"auth":"oauth_client_credentials","oauth_token_url":"https://id.example/t","oauth_client_id":"c",
           "oauth_scopes":""})",
       {}},
      {R"({"auth":"oauth_client_credentials","oauth_token_url":"https://id.example/t","oauth_client_id":"c",
           "oauth_scopes":"read write"})",
       {"with.oauth_scopes scope"}},
      {R"({"auth":"oauth_client_credentials","oauth_token_url":"https://id.example/t","oauth_client_id":"c",
           "oauth_scopes":["read",""]})",
       {"with.oauth_scopes scope"}},
      {R"({"auth":"oauth_client_credentials","oauth_token_url":"https://id.example/t","oauth_client_id":"c",
           "oauth_scopes":["read",3]})",
       {"with.oauth_scopes scope"}},
      {R"({"auth":"oauth_client_credentials","oauth_token_url":"https://id.example/t","oauth_client_id":"c",
           "oauth_params":{"Scope":"x","audience":"y","GRANT_TYPE":"z"},"oauth_client_auth":"Basic"})",
       {"with.oauth_params param_reserved", "with.oauth_params param_reserved", "with.oauth_client_auth oneof"}},
      // The Authorization header, in any letter case, is the auth's own.
      {R"({"auth":"bearer","headers":{"authorization":"x"}})", {"with.headers header_reserved"}},
      {R"({"auth":"mtls","client_cert":"not pem","headers":{"authorization":"x"}})",
       {"with.client_cert pem_certificate"}},
      {R"({"headers":{"authorization":"x"}})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.with);
    EXPECT_EQ(ProblemRules(httpCheckProblems(Http(c.with))), c.want);
  }

  std::vector<FieldError> got = httpCheckProblems(Http(
      R"({"auth":"oauth_client_credentials","oauth_token_url":"https://id.example/t","oauth_client_id":"c",
          "oauth_params":{"Scope":"x"}})"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "with.oauth_params Scope is set by the token request");
  got = httpCheckProblems(Http(R"({"client_cert":"x","auth_username":"u"})"));
  EXPECT_EQ(got[0].message, "with.auth_username is only for auth basic");
  EXPECT_EQ(got[1].message, "with.client_cert is only for auth mtls");
}

TEST(HttpCheckTest, ClientCertSize) {
  // 16384 bytes are judged on their content; one more byte on size alone.
  std::string cert = Pair().cert_pem;
  std::string at_limit = cert + std::string(16384 - cert.size(), '\n');
  std::string past = at_limit + "\n";
  EXPECT_EQ(ProblemRules(clientCertProblems(ParamView(Http(R"({"client_cert":)" + JsonString(at_limit) + "}").with),
                                     "with.")),
            std::vector<std::string>{});
  std::vector<FieldError> got =
      clientCertProblems(ParamView(Http(R"({"client_cert":)" + JsonString(past) + "}").with), "with.");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (FieldError{"with.client_cert", "max_bytes", "with.client_cert is 16385 bytes; the most is 16384"}));
}

TEST(HttpCheckTest, Env) {
  using Env = std::map<std::string, std::string>;
  const std::string mtls = R"({"auth":"mtls","client_cert":)" + JsonString(Pair().cert_pem) + "}";
  const struct {
    std::string name;
    std::string with;
    std::optional<Env> env;
    std::vector<FieldError> want;
  } cases[] = {
      {"bearer, no env", R"({"auth":"bearer"})", std::nullopt, {}},
      {"bearer, empty env", R"({"auth":"bearer"})", Env{}, {{"env", "required", "with.auth bearer needs env TOKEN"}}},
      {"bearer, extra name",
       R"({"auth":"bearer"})",
       Env{{"TOKEN", "t"}, {"PASSWORD", "p"}},
       {{"env", "env_key", R"(auth bearer takes only env TOKEN, not "PASSWORD")"}}},
      {"no auth",
       "{}",
       Env{{"ANY", "x"}, {"b", "y"}},
       {{"env", "env_key", R"(env "ANY" is not used: the check has no auth; send {} to clear it)"},
        {"env", "env_key", R"(env "b" is not used: the check has no auth; send {} to clear it)"}}},
      {"empty value", R"({"auth":"bearer"})", Env{{"TOKEN", ""}},
       {{"env.TOKEN", "required", "env TOKEN must not be empty; send {} to clear it"}}},
      {"4097 bytes", R"({"auth":"bearer"})", Env{{"TOKEN", std::string(4097, 't')}},
       {{"env.TOKEN", "max_bytes", "env TOKEN is 4097 bytes; the most is 4096"}}},
      {"4096 bytes", R"({"auth":"bearer"})", Env{{"TOKEN", std::string(4096, 't')}}, {}},
      {"sealed prefix", R"({"auth":"bearer"})", Env{{"TOKEN", "enc:abc"}},
       {{"env.TOKEN", "reserved_prefix", "env TOKEN must not begin with the reserved prefix enc:"}}},
      {"line break", R"({"auth":"basic","auth_username":"u"})", Env{{"PASSWORD", "a\nb"}},
       {{"env.PASSWORD", "line_break", "env PASSWORD must not contain a line break or NUL"}}},
      {"matching key with line breaks", mtls, Env{{"CLIENT_KEY", Pair().key_pem}}, {}},
      {"key of another pair", mtls, Env{{"CLIENT_KEY", OtherPair().key_pem}},
       {{"env.CLIENT_KEY", "key_mismatch", "env CLIENT_KEY does not match with.client_cert"}}},
      {"key with NUL", mtls, Env{{"CLIENT_KEY", Pair().key_pem + std::string(1, '\0')}},
       {{"env.CLIENT_KEY", "line_break", "env CLIENT_KEY must not contain NUL"}}},
      {"certificate as key", mtls, Env{{"CLIENT_KEY", Pair().cert_pem}},
       {{"env.CLIENT_KEY", "private_key", "env CLIENT_KEY must be a PEM private key"}}},
      {"key block that does not read", mtls,
       Env{{"CLIENT_KEY", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"}},
       {{"env.CLIENT_KEY", "private_key", "env CLIENT_KEY must be a PEM private key"}}},
      {"bad certificate: only its own problem", R"({"auth":"mtls","client_cert":"x"})",
       Env{{"CLIENT_KEY", OtherPair().key_pem}},
       {{"with.client_cert", "pem_certificate", "with.client_cert must be one or more PEM CERTIFICATE blocks"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(httpCheckProblems(Http(c.with, c.env)), c.want);
  }
}

// Both were accepted before: a pattern no agent can compile and a negative
// time bound now fail the save, as they do in synthetic steps.
TEST(HttpCheckTest, BodyMatchesAndMaxTtfb) {
  std::vector<FieldError> got = httpCheckProblems(Http(R"({"body_matches":"(ok"})"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].field, "with.body_matches");
  EXPECT_EQ(got[0].rule, "regexp");
  EXPECT_TRUE(got[0].message.starts_with("with.body_matches is not a valid regexp: ")) << got[0].message;

  for (std::string_view ttfb : {R"("-1s")", "-5", R"("-1ms")"}) {
    SCOPED_TRACE(ttfb);
    EXPECT_EQ(httpCheckProblems(Http(R"({"max_ttfb":)" + std::string(ttfb) + "}")),
              (std::vector<FieldError>{{"with.max_ttfb", "range", "with.max_ttfb must not be negative"}}));
  }
  EXPECT_TRUE(httpCheckProblems(Http(R"({"max_ttfb":"0s","body_matches":"^ok$"})")).empty());
}

TEST(HttpCheckTest, Predicates) {
  for (std::string_view yes : {"http://a", "HTTPS://a.example:8443/x?y#z", "https://[2001:db8::1]/", "http://a/{{p}}",
                               "https://a:/"}) {
    EXPECT_TRUE(httpURL(yes)) << yes;
  }
  for (std::string_view no : {"", "/path", "ftp://a/", "https://u@a/", "https:///x", "https://a b/", "https://{{h}}/",
                              "https://a:8x/", "https://[::1/", "mailto:a@b"}) {
    EXPECT_FALSE(httpURL(no)) << no;
  }
  EXPECT_TRUE(httpToken("X-Request-Id"));
  EXPECT_TRUE(httpToken(""));
  for (std::string_view no : {"a b", "a:b", "a\xc3\xa9", "a\"", "{x}"}) EXPECT_FALSE(httpToken(no)) << no;
  EXPECT_TRUE(finiteNumber(" -1.5e3 "));
  EXPECT_TRUE(finiteNumber("0x1p4"));
  for (std::string_view no : {"", "1.5.", "Infinity", "-inf", "nan", "1e400", "12a"}) {
    EXPECT_FALSE(finiteNumber(no)) << no;
  }
}

}  // namespace http_check_test
}  // namespace vn::config
