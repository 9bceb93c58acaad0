/*
 * Tests the readers and the env carry-over of synthetic_secrets.h by decoding small synthetic
 * definitions and comparing each reader's result with hand-built values. Synthetic runs each
 * definition through valid::Decode, and Sealed builds the refusal sentence for a secret whose
 * destinations grew. CarryOver edits one stored definition in one place per case and expects
 * either no refusal or exactly the sentences that edit causes. The last tests check that stored
 * values which do not decode throw, and check the escaped JSON form of a last result.
 */
#include "config/synthetic_secrets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "config/check.h"
#include "testing/errors.h"
#include "valid/record.h"

namespace vn::config {
namespace synthetic_secrets_test {

// Only name, addon and with are set, so every expectation depends on the parameters alone.
Check Synthetic(std::string_view with_json) {
  Check c;
  valid::Decode(R"({"name":"s","addon":"synthetic","with":)" + std::string(with_json) + "}", c);
  return c;
}

// The extraction form of this sentence is worded differently ("extraction X carries a secret
// ..."), so SecretMarkAsText writes it out in full.
std::string Sealed(std::string_view msg) {
  return "env " + std::string(msg) + " would reach a destination it was not sealed for; re-supply env (or send {} to clear it)";
}

TEST(SyntheticSecretsTest, Hosts) {
  // Step 0 has auth bearer, yet its oauth_token_url is still read; steps 2 and 3 put a placeholder
  // inside the authority, so they add nothing; step 4's relative url adds nothing, but its token
  // URL still does.
  Check c = Synthetic(R"({"steps":[
      {"url":"https://API.Example.COM:8443/{{p}}","auth":"bearer","oauth_token_url":"https://api.example.com/token"},
      {"url":"https://[2001:DB8::1]/x"},
      {"url":"{{base}}/x"},
      {"url":"https://{{h}}/x"},
      {"url":"/relative","oauth_token_url":"http://ID.example"}]})");
  // Traced: "API.Example.COM:8443" becomes "api.example.com" with the port dropped and {{p}}
  // ignored; "[2001:DB8::1]" loses its brackets and is lower-cased; each step's url comes before
  // its token URL.
  EXPECT_EQ(SyntheticHosts(c.with), (std::vector<SyntheticHost>{
                                        {"with.steps.0.url", "api.example.com", false},
                                        {"with.steps.0.oauth_token_url", "api.example.com", true},
                                        {"with.steps.1.url", "2001:db8::1", false},
                                        {"with.steps.4.oauth_token_url", "id.example", true},
                                    }));
  // A steps value that is not a list yields no hosts rather than an error.
  EXPECT_TRUE(SyntheticHosts(Synthetic(R"({"steps":"x"})").with).empty());
}

TEST(SyntheticSecretsTest, Uses) {
  // v is text and n is a number, so only v is filled in; tok is an extraction and API_KEY, which
  // names neither, counts as a secret.
  Check c = Synthetic(R"({"variables":{"v":"one","n":5},"steps":[
      {"url":"https://a.example/{{v}}/{{n}}","headers":{"X-Key":"{{API_KEY}}"},"extract":[{"var":"tok","from":"header","property":"X"}]},
      {"method":"post","url":"https://b.example/{{tok}}","auth":"oauth_client_credentials","auth_secret":"CS",
       "oauth_token_url":"https://id.example/{{v}}"},
      {"url":"https://c.example/","auth":"mtls","auth_secret":"KEY","client_cert":"CERT"}]})");
  std::map<std::string, SyntheticSecretUse> uses = SyntheticSecretUses(c.with);
  // The method stays as written ("post"), while the token request is always "POST" with {{v}}
  // filled as "one"; {{n}} and {{tok}} stay unfilled, and KEY's set of certs holds the mtls step's
  // client_cert text.
  EXPECT_EQ(uses, (std::map<std::string, SyntheticSecretUse>{
                      {"API_KEY", {{"GET https://a.example/one/{{n}}"}, {}}},
                      {"CS", {{"post https://b.example/{{tok}}", "POST https://id.example/one"}, {}}},
                      {"KEY", {{"GET https://c.example/"}, {"CERT"}}},
                  }));
  // The extraction comes from a step that sends a secret.
  EXPECT_EQ(SyntheticDerivedUses(c.with),
            (std::map<std::string, SyntheticSecretUse>{
                {"tok", {{"GET https://a.example/one/{{n}}", "post https://b.example/{{tok}}"}, {}}}}));
  // n is listed even though it is never filled into a destination.
  EXPECT_EQ(SyntheticVariableNames(c.with), (std::vector<std::string>{"n", "tok", "v"}));
}

TEST(SyntheticSecretsTest, DerivedUsesSpreadThroughSteps) {
  // Step 1 uses an extraction of step 2, which is secret: step 1 becomes a
  // secret step on the next pass, so its own extraction carries too.
  Check c = Synthetic(R"({"steps":[
      {"url":"https://a.example/","extract":[{"var":"plain","from":"header","property":"X"}]},
      {"url":"https://b.example/{{late}}","extract":[{"var":"second","from":"header","property":"X"}]},
      {"url":"https://c.example/","extract":[{"var":"late","from":"header","property":"X","secret":true}]}]})");
  // late is marked secret, so step 1, which uses it, becomes a secret step; second, extracted
  // there, then carries too. plain comes from step 0, which sends nothing secret, so it does not.
  std::map<std::string, SyntheticSecretUse> d = SyntheticDerivedUses(c.with);
  EXPECT_EQ(d.count("plain"), 0u);
  EXPECT_EQ(d.count("second"), 1u);
  // The set holds both the step that uses late (b) and the step that extracts it (c).
  EXPECT_EQ(d.at("late").destinations, (std::set<std::string>{"GET https://b.example/{{late}}", "GET https://c.example/"}));
}

// A mark given as text that reads as true counts: the value is a secret
// however the mark was spelt.
TEST(SyntheticSecretsTest, SecretMarkAsText) {
  // Three marks are given as JSON text and one as a JSON boolean; each must count as a secret.
  for (std::string_view mark : {"\"true\"", "\"1\"", "\"T\"", "true"}) {
    SCOPED_TRACE(mark);
    Check c = Synthetic(R"({"steps":[{"url":"https://a.example/","extract":[{"var":"sid","from":"header","property":"X","secret":)" +
                        std::string(mark) + "}]}]}");
    EXPECT_EQ(SyntheticDerivedUses(c.with).count("sid"), 1u);
  }
  Check c = Synthetic(R"({"steps":[{"url":"https://a.example/","extract":[{"var":"sid","from":"header","property":"X","secret":"false"}]}]})");
  EXPECT_TRUE(SyntheticDerivedUses(c.with).empty());

  // Moving such a value to a new destination needs the env again.
  std::string stored = R"({"steps":[{"url":"https://a.example/","extract":[{"var":"sid","from":"header","property":"X","secret":"true"}]},
                                    {"url":"https://a.example/{{sid}}"}]})";
  // Only the using step's host changes; the stored key list names TOKEN, but no step uses a secret
  // name, so only the extraction can refuse.
  std::string moved = R"({"steps":[{"url":"https://a.example/","extract":[{"var":"sid","from":"header","property":"X","secret":"true"}]},
                                   {"url":"https://evil.example/{{sid}}"}]})";
  EXPECT_EQ(carrySyntheticEnv(true, stored, R"(["TOKEN"])", Synthetic(moved)),
            (std::vector<std::string>{"extraction sid carries a secret and would reach a destination it was not sealed "
                                      "for; re-supply env (or send {} to clear it)"}));
  EXPECT_TRUE(carrySyntheticEnv(true, stored, R"(["TOKEN"])", Synthetic(stored)).empty());
}

TEST(SyntheticSecretsTest, CarryOver) {
  // Three secrets, each on a different path: TOKEN in auth and in a header, KEY with a client
  // cert, and CS with a separate token request.
  const std::string base = R"({"variables":{"host":"a.example"},"steps":[
      {"method":"GET","url":"https://{{host}}/x","auth":"bearer","auth_secret":"TOKEN","headers":{"X-A":"{{TOKEN}}"}},
      {"url":"https://b.example/","auth":"mtls","auth_secret":"KEY","client_cert":"CERT-1"},
      {"url":"https://c.example/","auth":"oauth_client_credentials","auth_secret":"CS","oauth_token_url":"https://id.example/t"}]})";
  const std::string keys = R"(["CS","KEY","TOKEN"])";
  // Replaces only the first match; the EXPECT_NE makes a mistyped from-text fail loudly instead of
  // leaving base unchanged.
  auto edit = [&](std::string_view from, std::string_view to) {
    std::string s = base;
    std::size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
    return Synthetic(s);
  };
  const struct {
    std::string name;
    Check edited;
    std::vector<std::string> want;
  } cases[] = {
      {"unchanged", Synthetic(base), {}},
      {"method letter case", edit(R"("method":"GET")", R"("method":"get")"), {Sealed("TOKEN")}},
      {"query added", edit("/x\"", "/x?debug=1\""), {Sealed("TOKEN")}},
      {"plain variable changed", edit(R"("host":"a.example")", R"("host":"evil.example")"), {Sealed("TOKEN")}},
      {"header changed, same secret", edit(R"("X-A":"{{TOKEN}}")", R"("X-B":"Bearer {{TOKEN}}")"), {}},
      {"new secret in a header", edit(R"("X-A":"{{TOKEN}}")", R"("X-A":"{{KEY}}")"), {Sealed("KEY")}},
      {"client cert changed", edit("CERT-1", "CERT-2"),
       {"env KEY would be sent with a client_cert it was not sealed with; re-supply env (or send {} to clear it)"}},
      {"token URL changed", edit("https://id.example/t", "https://id2.example/t"), {Sealed("CS")}},
      {"step removed", Synthetic(R"({"steps":[{"url":"https://b.example/","auth":"mtls","auth_secret":"KEY","client_cert":"CERT-1"}]})"), {}},
      {"no secrets at all", Synthetic(R"({"steps":[{"url":"https://z.example/"}]})"), {}},
      {"a secret the env lacks", edit(R"("X-A":"{{TOKEN}}")", R"("X-A":"{{NEW}}")"), {"env NEW is not set; send env"}},
      {"a variable shadowing a secret", edit(R"("host":"a.example")", R"("host":"a.example","CS":"x")"),
       {"env CS: a variable or extraction of the same name would shadow the secret; rename it"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(carrySyntheticEnv(true, base, keys, c.edited), c.want);
  }

  // Created, or turned synthetic, without an env: every secret is unset.
  EXPECT_EQ(carrySyntheticEnv(false, std::nullopt, std::nullopt, Synthetic(base)),
            (std::vector<std::string>{"env CS is not set; send env", "env KEY is not set; send env",
                                      "env TOKEN is not set; send env"}));
  EXPECT_TRUE(carrySyntheticEnv(false, std::nullopt, std::nullopt, Synthetic(R"({"steps":[{"url":"https://z.example/"}]})")).empty());
}

TEST(SyntheticSecretsTest, StoredValuesThatDoNotDecode) {
  Check c = Synthetic(R"({"steps":[{"url":"https://a.example/","auth":"bearer","auth_secret":"TOKEN"}]})");
  // In turn: broken params JSON, params that are not an object, a key list that is not an array,
  // and broken key-list JSON.
  EXPECT_THROW_IS(carrySyntheticEnv(true, "{", R"(["TOKEN"])", c), base::ErrJSONSyntax);
  EXPECT_THROW_IS(carrySyntheticEnv(true, "[1]", R"(["TOKEN"])", c), base::ErrJSONType);
  EXPECT_THROW_IS(carrySyntheticEnv(true, "{}", R"({"TOKEN":1})", c), base::ErrJSONType);
  EXPECT_THROW_IS(carrySyntheticEnv(true, "{}", "[", c), base::ErrJSONSyntax);
  // An empty or absent key list holds no names.
  EXPECT_EQ(carrySyntheticEnv(true, std::nullopt, "", c), (std::vector<std::string>{"env TOKEN is not set; send env"}));
}

TEST(SyntheticSecretsTest, LastResultColumn) {
  EXPECT_EQ(lastResultColumn(std::nullopt), std::nullopt);
  EXPECT_EQ(lastResultColumn(CheckLastResult{}), R"({"detail":"","keys":{}})");
  EXPECT_EQ(lastResultColumn(CheckLastResult{"<b>&", {{"z", "1"}, {"a", "2"}}}),
            R"({"detail":"\u003cb\u003e\u0026","keys":{"a":"2","z":"1"}})");
}

}  // namespace synthetic_secrets_test
}  // namespace vn::config
