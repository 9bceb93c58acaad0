#include "secrets/patterns.h"
#include "secrets/patterns_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vn::secrets {
namespace {

using Names = std::vector<std::string_view>;

struct DetectCase {
  std::string text;
  Names want;
};

TEST(DetectTest, NamesEveryPatternFoundOnceInTableOrder) {
  const std::string kAWS = "AKIAIOSFODNN7EXAMPLE";  // prefix and 16 upper-case letters and digits
  const std::string kJWTText = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJl";
  const std::vector<DetectCase> cases = {
      {"", {}},
      {"GET /index.html 200 took 15ms", {}},
      // Authorization headers: the scheme pattern and the key-value pattern together.
      {"Authorization: Basic dXNlcjpwYXNz", {kBasicAuthorization, kSecretKeyValue}},
      {"authorization=\"basic dXNlcjpwYXNz==\"", {kBasicAuthorization, kSecretKeyValue}},
      {"AUTHORIZATION':BASIC\tYWJj", {kBasicAuthorization, kSecretKeyValue}},
      {"Authorization: Bearer abcdefgh", {kBearerToken, kSecretKeyValue}},
      {"Authorization: Bearer abcdefg", {kSecretKeyValue}},  // seven token characters
      // The basic pattern needs no word boundary; the key-value one does.
      {"xauthorization: basic abc", {kBasicAuthorization}},
      {"Authorization: Basic", {kSecretKeyValue}},
      {"sent bearer  a.b~c+d/e_f-g== upstream", {kBearerToken}},
      {"xbearer abcdefghij", {}},
      {"bearer abc defghijk", {}},
      // URLs: a user and a password (even empty) before "@".
      {"dial postgres://app:s3cr3t@db.internal:5432/main", {kURLCredentials}},
      {"postgres://app:@db", {kURLCredentials}},
      {"https://app@host/path", {}},
      {"https://host/a:b@c", {}},
      {"git+ssh://me:pw@example.org", {kURLCredentials}},
      {"9ftp://me:pw@example.org", {}},
      // JWTs: case-sensitive opening, two dots, five characters per part.
      {"token=" + kJWTText, {kJWT, kSecretKeyValue}},
      {"got " + kJWTText + " back", {kJWT}},
      {"eyJhbGciOi.eyJzd.", {kJWT}},
      {"eyJhbGciOi.eyJz.sig", {}},
      {"EYJhbGciOi.eyJzdWIiOi.sig", {}},
      {"xeyJhbGciOi.eyJzdWIiOi.sig", {}},
      // AWS identifiers: one of the eight prefixes, exactly 16 more, bounded.
      {"key " + kAWS + " used", {kAWSAccessKey}},
      {"ASIAY34FZKBOKMUTVV7A", {kAWSAccessKey}},
      {"AGPAY34FZKBOKMUTVV7A AIDAY34FZKBOKMUTVV7A", {kAWSAccessKey}},
      {"AROAY34FZKBOKMUTVV7A", {kAWSAccessKey}},
      {"ANPAY34FZKBOKMUTVV7A", {kAWSAccessKey}},
      {"ANVAY34FZKBOKMUTVV7A", {kAWSAccessKey}},
      {"AIPAY34FZKBOKMUTVV7A", {kAWSAccessKey}},
      {"ABIAY34FZKBOKMUTVV7A", {}},                      // not an access-key kind
      {kAWS + "X", {}},                                  // a seventeenth character
      {kAWS + "_", {}},                                  // "_" is a word character
      {"AKIAIOSFODNN7EXAMPL", {}},                       // fifteen
      {"xAKIAIOSFODNN7EXAMPLE", {}},
      {"akiaiosfodnn7example", {}},
      {"AKIAIOSFODNN7EXAMPLe", {}},
      {"\xc3\xa9" + kAWS + ".", {kAWSAccessKey}},        // a non-ASCII letter is no word character
      // The system's own credentials.
      {"vns_abcdef", {kVigilnestToken}},
      {"vns_abcde", {}},
      {"rk_abc-_9", {kVigilnestToken}},
      {"rk_abcde", {}},
      {"vni_0123456789abcdef_00ff", {kVigilnestToken}},
      {"vnx_abcdefgh", {}},
      {"VNS_abcdefgh", {}},
      {"xvns_abcdefgh", {}},
      // Key-value pairs.
      {"db_password=hunter2", {kSecretKeyValue}},
      {"password: \"\"", {kSecretKeyValue}},
      {"my.api-key = 'x y'", {kSecretKeyValue}},
      {"API_KEY=abc", {kSecretKeyValue}},
      {"apikey:abc", {kSecretKeyValue}},
      {"\"client_secret\": \"s\"", {kSecretKeyValue}},
      {"secretkey=v", {kSecretKeyValue}},
      {"PRIVATE-KEY=v", {kSecretKeyValue}},
      {"Pwd=1", {kSecretKeyValue}},
      {"passwords=1", {}},
      {"password=", {}},
      {"password=;", {}},
      {"pwd = {x}", {}},
      {"api key=abc", {}},
      {"xpassword=1", {}},
      {"password=a password=b token=c", {kSecretKeyValue}},
      // Bytes outside ASCII are plain characters: no folding, no special class.
      {"password=\xff\xfe", {kSecretKeyValue}},
      {"ftp://us\xe9r:p@h", {kURLCredentials}},
      {"pa\xc5\xbfsword=x", {}},          // LATIN SMALL LETTER LONG S is not an s
      {"to\xe2\x84\xaa" "en=abc", {}},    // KELVIN SIGN is not a k
      // Several at once, reported in table order whatever the text's order.
      {"password=x vns_abcdef " + kAWS + " " + kJWTText + " https://a:b@c bearer abcdefgh authorization=basic Zg==",
       {kBasicAuthorization, kBearerToken, kURLCredentials, kJWT, kAWSAccessKey, kVigilnestToken, kSecretKeyValue}},
  };
  for (const DetectCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Detect(c.text), c.want);
    EXPECT_EQ(internal::DetectEachForTest(c.text), c.want) << "matching one pattern at a time";
  }
}

TEST(DetectTest, FindsAShapeAtTheEndOfALongText) {
  // A megabyte of near misses before the one real key.
  std::string text;
  while (text.size() < (1 << 20)) text += "AKIA eyJ.a vns_ password passwords:/x:@ ";
  text += "AKIAIOSFODNN7EXAMPLE";
  EXPECT_EQ(Detect(text), Names{kAWSAccessKey});
}

TEST(IsSecretKeyNameTest, AcceptsWholeNamesOfPrefixWordsAndASecretWord) {
  const struct {
    std::string name;
    bool want;
  } cases[] = {
      {"password", true},
      {"db_password", true},
      {"DB-Password", true},
      {"app.db.passwd", true},
      {" token ", true},
      {"\tsecret\r\n", true},
      {"client_secret", true},
      {"2fa_token", true},
      {"authorization", true},
      {"apikey", true},
      {"x.private-key", true},
      {"ACCESS_KEY", true},
      {"cookie", true},
      {"session_cookie", true},
      {"set-cookie", true},
      {"Set_Cookie", true},
      {"setcookie", false},
      {"passwords", false},
      {"password_hint", false},
      {"api key", false},
      {"my password", false},
      {"_token", false},
      {"auth", false},
      {"token2", false},
      {"", false},
      {"   ", false},
      {"pa\xc5\xbfsword", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSecretKeyName(c.name), c.want);
  }
}

TEST(DetectEventTest, GathersMessageValuesAndKeyNamesInByteOrder) {
  using Fields = std::map<std::string, std::string>;
  using Patterns = std::vector<std::string>;
  const struct {
    std::string name;
    std::string message;
    Fields fields;
    Patterns want;
  } cases[] = {
      {"nothing", "user alice logged in", {{"user", "alice"}, {"ip", "10.0.0.1"}}, {}},
      {"message only", "key AKIAIOSFODNN7EXAMPLE", {}, {"aws access key"}},
      {"value only", "ok", {{"dsn", "postgres://u:p@db"}}, {"url credentials"}},
      {"secret name with an empty value", "ok", {{"db_password", ""}}, {"key named `db_password`"}},
      {"plural name is no secret name", "ok", {{"passwords", "x"}}, {}},
      {"name kept as sent", "ok", {{" Api-Key ", "x"}}, {"key named ` Api-Key `"}},
      {"repeats folded",
       "AKIAIOSFODNN7EXAMPLE",
       {{"a", "ASIAY34FZKBOKMUTVV7A"}, {"b", "token=abc"}, {"c", "password: x"}},
       {"aws access key", "secret key-value"}},
      {"everything sorted together",
       "vns_abcdefgh",
       {{"token", "eyJhbGciOi.eyJzdWIiOi.sig"}, {"cookie", "Bearer abcdefghij"}},
       {"bearer token", "jwt", "key named `cookie`", "key named `token`", "vigilnest token"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DetectEvent(c.message, c.fields), c.want);
  }
}

}  // namespace
}  // namespace vn::secrets
