// The account routes through the whole handler: answers, limiter
// choreography, what is stored and what reaches the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "server/server_test_fixture.h"
#include "testing/log_capture.h"

namespace vn::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPassword = "correct-horse";

// Concatenates `s` n times; n of zero or less gives "". For example, Repeat("\xc3\xa9", 10) gives
// 20 bytes that decode to 10 characters, which is how the byte-length case below gets 75 bytes out
// of 65 characters.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Fixture for the TEST_P cases below. Each test drives the handler through Serve and checks the
// answers, the rows in the control plane's database and the captured log lines.
class AccountRoutesTest : public ServerFixture {
 protected:
  // The base SetUp must run first, and Build is skipped when the base marks the test skipped.
  void SetUp() override {
    ServerFixture::SetUp();
    if (IsSkipped()) return;
    Build();
  }

  // The bearer header is added only for a non-empty token, so Post(target, body) sends an
  // anonymous request, as the logout and reset tests need.
  vn::testing::Reply Post(const std::string& target, const std::string& body, const std::string& token = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token.empty()) headers.push_back(Bearer(token));
    return Serve("POST", target, headers, body);
  }
  // Used as the probe of whether a session token still works: 200 while it is live, 401 once it
  // has been ended.
  vn::testing::Reply Me(const std::string& token) { return Serve("GET", "/v1/me", {Bearer(token)}); }

  // Static and stateless. The same body shape serves signup and login, and going through the JSON
  // encoder lets cases carry raw bytes such as the embedded NUL.
  static std::string Creds(const std::string& email, const std::string& password) {
    return base::EncodeJSON(base::JsonValue::Object(
        {{"email", base::JsonValue::String(email)}, {"password", base::JsonValue::String(password)}}));
  }

  // Signs up and answers the session token.
  std::string SignUp(const std::string& email, const std::string& password = kPassword) {
    // EXPECT rather than ASSERT, so a refused signup records the failure where it happens.
    vn::testing::Reply reply = Post("/v1/signup", Creds(email, password));
    EXPECT_EQ(reply.status, 201) << reply.body;
    return std::string(base::ParseJSONDocument(reply.body).Find("token")->Text());
  }

  // Reads the table directly, so a test can prove that a refused signup wrote nothing.
  std::int64_t Accounts() { return control_->DB().QueryRow("SELECT COUNT(*) FROM accounts").Int(0); }
};

// The mixed-case address must come back lower-cased. The regex pins the whole body: a 24-hex-digit
// id, a token of "vns_" plus 48 hex digits, and the trailing newline.
TEST_P(AccountRoutesTest, SignupAnswersTheAccountAndASessionThatOpensMe) {
  vn::testing::Reply reply = Post("/v1/signup", Creds("Alice@Example.COM", kPassword));
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_TRUE(std::regex_match(reply.body, std::regex(R"(\{"account":\{"id":"[0-9a-f]{24}","email":"alice@example.com"\},"token":"vns_[0-9a-f]{48}"\}\n)")))
      << reply.body;
  base::JsonValue doc = base::ParseJSONDocument(reply.body);
  std::string id(doc.Find("account")->Find("id")->Text());
  std::string token(doc.Find("token")->Text());

  vn::testing::Reply me = Me(token);
  EXPECT_EQ(me.status, 200);
  // A fresh account has no display name, so that key is left out, and its memberships are an empty
  // array, not a missing key.
  EXPECT_EQ(me.body, R"({"account":{"id":")" + id + R"(","email":"alice@example.com"},"memberships":[]})" "\n");

  // The duplicate check ignores case, and the refusal stores no second row.
  EXPECT_EQ(Post("/v1/signup", Creds("ALICE@example.com", "another-pass")).body,
            "{\"error\":\"email already registered\"}\n");
  EXPECT_EQ(Accounts(), 1);
}

TEST_P(AccountRoutesTest, MeNamesEachMembershipsRole) {
  std::string token = SignUp("member@example.com");
  std::string id = control_->AccountByEmail("member@example.com")->ID;
  // The tenant is created with this account as owner, so /v1/me must list the membership with role
  // "owner" and role name "Owner".
  std::string tenant = control_->CreateTenant("Ops", id, 1).ID;
  EXPECT_THAT(Me(token).body, HasSubstr(R"("memberships":[{"tenant_id":")" + tenant +
                                        R"(","tenant_name":"Ops","account_id":")" + id +
                                        R"(","role":"owner","role_name":"Owner"}]})"));
}

TEST_P(AccountRoutesTest, BadSignupsAnswerTheirRefusalAndStoreNothing) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* contains;
  };
  // Every case is a 400. The 7- and 73-byte passwords sit just outside the 8 to 72 byte password
  // rule, and the oversized body gets the same answer as truncated JSON.
  const Case cases[] = {
      {"empty password", Creds("a@example.com", ""), 400, R"("field":"password","rule":"required")"},
      {"7 bytes", Creds("a@example.com", "1234567"), 400, R"("rule":"bytelen")"},
      {"73 bytes", Creds("a@example.com", std::string(73, 'x')), 400, R"("rule":"bytelen")"},
      // 65 characters, 75 bytes: the limit counts bytes, as bcrypt does.
      {"75 bytes in 65 characters", Creds("a@example.com", std::string(55, 'x') + Repeat("\xc3\xa9", 10)), 400,
       R"("rule":"bytelen")"},
      {"NUL byte", Creds("a@example.com", std::string("abcd\0efgh", 9)), 400,
       R"({"field":"password","rule":"excludes","message":"password must not contain a NUL byte"})"},
      {"Cyrillic a in the address", Creds("\xd0\xb0lice@example.com", kPassword), 400, R"("field":"email")"},
      {"not an address", Creds("alice", kPassword), 400, R"("field":"email")"},
      {"malformed", "{\"email\":", 400, R"({"error":"malformed JSON body"})"},
      {"trailing data", Creds("a@example.com", kPassword) + "{}", 400,
       R"({"error":"unexpected data after JSON body"})"},
      {"oversized", "{\"email\":\"" + std::string(300000, 'a') + "\"}", 400, R"({"error":"malformed JSON body"})"},
  };
  vn::testing::LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vn::testing::Reply reply = Post("/v1/signup", c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_THAT(reply.body, HasSubstr(c.contains));
  }
  EXPECT_EQ(Accounts(), 0);
  for (const std::string& line : logs.Lines()) EXPECT_THAT(line, Not(HasSubstr("abcd")));
}

TEST_P(AccountRoutesTest, SeventyTwoBytePasswordSignsUpAndLogsIn) {
  std::string password(72, 'p');
  SignUp("long@example.com", password);
  // 72 bytes is the largest accepted password. One more byte at login gives 401 rather than
  // signup's 400, because field-breaking credentials count as a bad login.
  EXPECT_EQ(Post("/v1/login", Creds("long@example.com", password)).status, 200);
  EXPECT_EQ(Post("/v1/login", Creds("long@example.com", password + "q")).status, 401);
}

TEST_P(AccountRoutesTest, LoginRefusalsAndTheSixthQuickGuess) {
  SignUp("bob@example.com");
  const std::string bad = "{\"error\":\"invalid email or password\"}\n";
  // A malformed address gets the same 401 body as a wrong password, so the answer never tells
  // which part failed.
  vn::testing::Reply not_address = Post("/v1/login", Creds("bob", kPassword));
  EXPECT_EQ(not_address.status, 401);
  EXPECT_EQ(not_address.body, bad);
  // Not charged: five guesses for the address remain.
  EXPECT_EQ(Post("/v1/login", Creds("bob@example.com", "1234567")).body, bad);
  EXPECT_EQ(Post("/v1/login", Creds("bob@example.com", std::string("abcd\0efgh", 9))).body, bad);
  // A different address, so it does not count against bob's budget.
  EXPECT_EQ(Post("/v1/login", Creds("nobody@example.com", kPassword)).body, bad);
  vn::testing::Reply ok = Post("/v1/login", Creds("BOB@Example.com", kPassword));
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_THAT(ok.body, HasSubstr("\"email\":\"bob@example.com\""));
  EXPECT_EQ(Post("/v1/login", Creds("bob@example.com", kPassword)).status, 200);
  EXPECT_EQ(Post("/v1/login", Creds("bob@example.com", "wrong-password")).status, 401);
  // Six guesses at the address from one client: successes count too.
  vn::testing::Reply sixth = Post("/v1/login", Creds("bob@example.com", kPassword));
  EXPECT_EQ(sixth.status, 429);
  EXPECT_EQ(sixth.body, "{\"error\":\"rate limit exceeded\"}\n");
  // Only the header's presence is checked, not its value.
  EXPECT_TRUE(sixth.header.Get("Retry-After").has_value());
}

TEST_P(AccountRoutesTest, SuspendedAccountIsToldAfterTheRightPassword) {
  SignUp("sus@example.com");
  control_->SuspendAccount(control_->AccountByEmail("sus@example.com")->ID, "abuse", 1);
  // A wrong password still answers a plain 401, so suspension shows only to someone who already
  // knows the password.
  EXPECT_EQ(Post("/v1/login", Creds("sus@example.com", "wrong-password")).status, 401);
  vn::testing::Reply reply = Post("/v1/login", Creds("sus@example.com", kPassword));
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, "{\"error\":\"account suspended\"}\n");
}

TEST_P(AccountRoutesTest, LogoutEndsOnlyThePresentingSession) {
  std::string first = SignUp("carol@example.com");
  vn::testing::Reply login = Post("/v1/login", Creds("carol@example.com", kPassword));
  std::string second(base::ParseJSONDocument(login.body).Find("token")->Text());
  // `first` comes from signup and `second` from login, so they are two sessions of one account,
  // and only the presented one ends.
  vn::testing::Reply out = Post("/v1/logout", "", first);
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(out.body, "");
  EXPECT_EQ(Me(first).status, 401);
  EXPECT_EQ(Me(second).status, 200);
  // Without a token, logout is refused rather than answering 204.
  EXPECT_EQ(Post("/v1/logout", "").status, 401);
}

TEST_P(AccountRoutesTest, ProfileTrimsChecksAndClears) {
  std::string token = SignUp("dan@example.com");
  auto put = [&](const std::string& name) {
    return Serve("PUT", "/v1/account/profile", {Bearer(token)},
                 base::EncodeJSON(base::JsonValue::Object({{"display_name", base::JsonValue::String(name)}})));
  };
  // Leading spaces and the trailing space and tab are trimmed before storing.
  vn::testing::Reply set = put("  Dan Smith \t");
  EXPECT_EQ(set.status, 200);
  EXPECT_THAT(set.body, HasSubstr(R"("email":"dan@example.com","display_name":"Dan Smith"}})"));
  EXPECT_THAT(Me(token).body, HasSubstr(R"("display_name":"Dan Smith")"));

  vn::testing::Reply shaped = put("reach me at dan@mail.example ok");
  EXPECT_EQ(shaped.status, 400);
  EXPECT_EQ(shaped.body, "{\"error\":\"display_name must not look like an email address\"}\n");
  // 81 bytes before trimming is refused even though trimming would leave 80, the length accepted
  // on the next line.
  EXPECT_EQ(put(" " + std::string(80, 'n')).status, 400) << "the limit applies before trimming";
  EXPECT_EQ(put(std::string(80, 'n')).status, 200);

  // An empty name clears the field, which the answer then leaves out and the store holds as "".
  vn::testing::Reply cleared = put("");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_THAT(cleared.body, Not(HasSubstr("display_name")));
  EXPECT_EQ(control_->AccountByEmail("dan@example.com")->DisplayName, "");
}

TEST_P(AccountRoutesTest, PasswordChangeSpendsReverificationOnlyOnWrongPasswords) {
  std::string token = SignUp("erin@example.com");
  vn::testing::Reply other = Post("/v1/login", Creds("erin@example.com", kPassword));
  std::string other_token(base::ParseJSONDocument(other.body).Find("token")->Text());
  auto change = [&](const std::string& current, const std::string& next) {
    // The body's "email" is not erin's address, yet right passwords succeed, so the account comes
    // from the session, not the body.
    return Post("/v1/account/password",
                base::EncodeJSON(base::JsonValue::Object({{"email", base::JsonValue::String("x@example.com")},
                                         {"current_password", base::JsonValue::String(current)},
                                         {"new_password", base::JsonValue::String(next)}})),
                token);
  };
  // Right passwords give their token back.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(change(kPassword, kPassword).status, 200) << i;
  // Six changes ran, and at least one of them ended the login session.
  EXPECT_EQ(Me(other_token).status, 401) << "a change ends the other sessions";
  EXPECT_EQ(Me(token).status, 200) << "and keeps the presenting one";
  for (int i = 0; i < 5; ++i) {
    vn::testing::Reply wrong = change("wrong-password", "new-password-1");
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.body, "{\"error\":\"invalid email or password\"}\n");
  }
  // Five wrong passwords spend the budget, and the sixth attempt is refused even with the right
  // password. The six earlier successes were not charged, unlike at login.
  vn::testing::Reply sixth = change(kPassword, "new-password-1");
  EXPECT_EQ(sixth.status, 429);
  EXPECT_TRUE(sixth.header.Get("Retry-After").has_value());
  // The refused change did not set the new password; the old one still works.
  EXPECT_EQ(Post("/v1/login", Creds("erin@example.com", kPassword)).status, 200) << "nothing changed";
}

TEST_P(AccountRoutesTest, EmailChangeTakesEffectAtOnce) {
  std::string token = SignUp("fay@example.com");
  SignUp("taken@example.com");
  auto change = [&](const std::string& current, const std::string& next) {
    return Post("/v1/account/email",
                base::EncodeJSON(base::JsonValue::Object({{"email", base::JsonValue::String("whoever@example.com")},
                                         {"current_password", base::JsonValue::String(current)},
                                         {"new_email", base::JsonValue::String(next)}})),
                token);
  };
  EXPECT_EQ(change("wrong-password", "new@example.com").status, 401);
  // The taken check ignores case, like signup's.
  EXPECT_EQ(change(kPassword, "Taken@Example.com").body, "{\"error\":\"email already registered\"}\n");
  vn::testing::Reply ok = change(kPassword, "New@Example.com");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"changed\":true}\n");
  // The stored address is lower-cased, and the presenting session survives the change.
  EXPECT_THAT(Me(token).body, HasSubstr(R"("email":"new@example.com")")) << "sessions stay";
  EXPECT_EQ(Post("/v1/login", Creds("new@example.com", kPassword)).status, 200);
}

TEST_P(AccountRoutesTest, VerificationRoutesAnswerNotFound) {
  std::string token = SignUp("gus@example.com");
  const std::string off = "{\"error\":\"email verification is not enabled\"}\n";
  // The 404 comes before the body is read; "not even JSON" would otherwise be a 400.
  vn::testing::Reply signup = Post("/v1/signup/verify", "not even JSON");
  EXPECT_EQ(signup.status, 404);
  EXPECT_EQ(signup.body, off);
  EXPECT_EQ(Post("/v1/account/email/verify", "{}").status, 401) << "the session wrapper runs first";
  EXPECT_EQ(Post("/v1/account/email/verify", "{}", token).body, off);
}

TEST_P(AccountRoutesTest, ResetFlowFromTheLoggedToken) {
  std::string old_session = SignUp("hal@example.com");
  const std::string id = control_->AccountByEmail("hal@example.com")->ID;
  const std::string requested = "{\"requested\":true}\n";
  vn::testing::LogCapture logs;

  // An unknown address gets the same answer as a known one.
  EXPECT_EQ(Post("/v1/account/password/reset-request", R"({"email":"nobody@example.com"})").body, requested);
  EXPECT_TRUE(logs.Lines().empty()) << "an unknown address logs nothing";
  EXPECT_EQ(Post("/v1/account/password/reset-request", R"({"email":"HAL@example.com"})").body, requested);
  std::vector<std::string> lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m,
                               std::regex("vigilnest: password reset requested for hal@example\\.com \\(account " + id +
                                          "\\): token=(vnr_[0-9a-f]{48})")))
      << lines[0];
  // Group 1 is the "vnr_" token that the log line carries.
  const std::string token = m[1];

  auto reset = [&](const std::string& t, const std::string& password) {
    return Post("/v1/account/password/reset",
                base::EncodeJSON(base::JsonValue::Object({{"token", base::JsonValue::String(t)},
                                         {"new_password", base::JsonValue::String(password)}})));
  };
  const std::string invalid = "{\"error\":\"invalid or expired token\"}\n";
  // The token is not trimmed, so a leading space makes it unknown.
  EXPECT_EQ(reset(" " + token, "brand-new-pass").body, invalid);
  // A password refused by the field rules does not spend the token, since the next call with it
  // succeeds.
  EXPECT_EQ(reset(token, "short").status, 400);
  vn::testing::Reply done = reset(token, "brand-new-pass");
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, "{\"reset\":true}\n");
  EXPECT_EQ(reset(token, "another-new-pass").body, invalid) << "single use";
  // A completed reset ends the sessions opened before it.
  EXPECT_EQ(Me(old_session).status, 401);
  EXPECT_EQ(Post("/v1/login", Creds("hal@example.com", "brand-new-pass")).status, 200);
  for (const std::string& line : logs.Lines()) EXPECT_THAT(line, Not(HasSubstr("brand-new-pass")));
}

TEST_P(AccountRoutesTest, ResetMailBudgetIsSpentSilently) {
  SignUp("ivy@example.com");
  vn::testing::LogCapture logs;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Post("/v1/account/password/reset-request", R"({"email":"ivy@example.com"})").body,
              "{\"requested\":true}\n");
  }
  // All four answers are alike, but only three tokens are minted (three rows, three log lines), so
  // the spent budget is invisible to the caller.
  EXPECT_EQ(logs.Lines().size(), 3u) << "the fourth request mints and logs nothing";
  EXPECT_EQ(control_->DB().QueryRow("SELECT COUNT(*) FROM password_resets").Int(0), 3);
}

TEST_P(AccountRoutesTest, TokenLoggingOffKeepsTheTokenOutOfTheLog) {
  SignUp("jo@example.com");
  const std::string id = control_->AccountByEmail("jo@example.com")->ID;
  // A fresh server with logging off.
  handler_ = nullptr;
  server_ = Server::New(*control_, *manager_, version_, "self-host", clock_.Fn());
  server_->SetLogTokens(false);
  Build();
  vn::testing::LogCapture logs;
  Post("/v1/account/password/reset-request", R"({"email":"jo@example.com"})");
  // With token logging off, exactly one line is written; it names the account and says the token
  // was neither mailed nor logged.
  EXPECT_THAT(logs.Lines(),
              ::testing::ElementsAre("vigilnest: password reset requested for jo@example.com (account " + id +
                                     "): no mailer configured; token not mailed and not logged (start with "
                                     "--log-reset-tokens to log it)"));
}

// The TEST_P cases above run only once the suite is instantiated, which this line does.
VN_INSTANTIATE_ENGINES(AccountRoutesTest);

}  // namespace
}  // namespace vn::server
