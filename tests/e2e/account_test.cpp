// The account routes on the real daemon: sign-up, me, login refusals and
// throttling, the display-name rule, verification while it is off, and the
// whole password reset from the token in the daemon's log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <regex>
#include <string>

#include "e2e/daemon_process.h"
#include "e2e/daemon_test.h"
#include "testing/temp_dir.h"

namespace vn::e2e {
namespace account_test {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;


class AccountRoutes : public DaemonTest<> {
 protected:
  // tmp_ is a member built before SetUp runs, so its directory exists when handed to the daemon,
  // and gtest builds a new fixture for every test, so each test starts a daemon with empty
  // accounts, sessions and login counts.
  void SetUp() override { StartDaemon({"--data-dir", tmp_.Str() + "/data"}); }

  using DaemonTest::Send;
  // Sends with an empty credential, for the routes used here without a session: sign-up, login and
  // the password reset pair.
  std::string Send(const std::string& method, const std::string& path, const std::string& body) {
    return Send(method, path, body, "");
  }
  // Plain concatenation with no JSON escaping, so callers must pass an email and password free of
  // quotes and backslashes.
  static std::string Creds(const std::string& email, const std::string& password) {
    return R"({"email":")" + email + R"(","password":")" + password + R"("})";
  }
  // The session token of a successful sign-up or login reply.
  static std::string TokenOf(const std::string& reply) {
    std::smatch m;
    std::string body = ReplyBody(reply);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_TRUE(std::regex_search(body, m, std::regex(R"re("token":"(vns_[0-9a-f]{48})")re"))) << reply;
    // After a failed search m is empty, so this returns "" instead of reading a missing m[1].
    return m.size() > 1 ? m[1].str() : "";
  }

  testing::TempDir tmp_;
};

TEST_F(AccountRoutes, SignupMeLoginAndProfile) {
  // The mixed-case address comes back lowercased, which the exact match below checks along with
  // the field order.
  std::string signup = Send("POST", "/v1/signup", Creds("Alice@Example.COM", "correct-horse"));
  ASSERT_THAT(signup, StartsWith("HTTP/1.1 201")) << signup;
  std::smatch m;
  std::string body = ReplyBody(signup);
  ASSERT_TRUE(std::regex_match(
      body, m, std::regex(R"re(\{"account":\{"id":"([0-9a-f]{24})","email":"alice@example.com"\},"token":"vns_[0-9a-f]{48}"\}\n)re")))
      << body;
  const std::string id = m[1];
  const std::string token = TokenOf(signup);

  std::string me = Send("GET", "/v1/me", "", token);
  EXPECT_THAT(me, StartsWith("HTTP/1.1 200"));
  // A freshly signed-up account belongs to no tenant yet, so memberships is an empty array.
  EXPECT_EQ(ReplyBody(me), R"({"account":{"id":")" + id + R"(","email":"alice@example.com"},"memberships":[]})" "\n");

  // A seven-character password gets the same 401 and wording as a wrong one; this refused attempt
  // still counts toward the login limit tested below.
  std::string short_pw = Send("POST", "/v1/login", Creds("alice@example.com", "1234567"));
  EXPECT_THAT(short_pw, StartsWith("HTTP/1.1 401"));
  EXPECT_EQ(ReplyBody(short_pw), "{\"error\":\"invalid email or password\"}\n");

  // A display name holding an address is refused; the next request shows that surrounding spaces
  // are trimmed before the name is stored.
  std::string shaped = Send("PUT", "/v1/account/profile", R"({"display_name":"Alice alice@example.com"})", token);
  EXPECT_THAT(shaped, StartsWith("HTTP/1.1 400"));
  EXPECT_EQ(ReplyBody(shaped), "{\"error\":\"display_name must not look like an email address\"}\n");
  std::string trimmed = Send("PUT", "/v1/account/profile", R"({"display_name":"  Alice Liddell  "})", token);
  EXPECT_THAT(trimmed, StartsWith("HTTP/1.1 200"));
  EXPECT_EQ(ReplyBody(trimmed),
            R"({"account":{"id":")" + id + R"(","email":"alice@example.com","display_name":"Alice Liddell"}})" "\n");

  // Four more quick logins (one failed already): the sixth is refused.
  for (int i = 0; i < 4; ++i) {
    EXPECT_THAT(Send("POST", "/v1/login", Creds("alice@example.com", "correct-horse")), StartsWith("HTTP/1.1 200"))
        << i;
  }
  // Attempts so far are one refused plus four accepted, five in all, so this sixth one is
  // throttled even with the right password.
  std::string sixth = Send("POST", "/v1/login", Creds("alice@example.com", "correct-horse"));
  EXPECT_THAT(sixth, StartsWith("HTTP/1.1 429"));
  // The header must carry a whole number of seconds starting with a nonzero digit, so at least 1.
  EXPECT_TRUE(std::regex_search(ReplyHead(sixth), std::regex("\r\nRetry-After: [1-9][0-9]*\r\n"))) << sixth;
  EXPECT_EQ(ReplyBody(sixth), "{\"error\":\"rate limit exceeded\"}\n");

  // Neither the password nor the session token may ever reach the daemon's log.
  EXPECT_THAT(daemon_->Stderr(), Not(HasSubstr("correct-horse")));
  EXPECT_THAT(daemon_->Stderr(), Not(HasSubstr(token)));
}

TEST_F(AccountRoutes, VerificationRoutesAnswerNotFound) {
  std::string reply = Send("POST", "/v1/signup/verify", R"({"token":"vnv_x","password":"whatever-1"})");
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 404"));
  EXPECT_EQ(ReplyBody(reply), "{\"error\":\"email verification is not enabled\"}\n");
  // The email-change route needs a session, so one is made first; it answers 404 as well.
  std::string token = TokenOf(Send("POST", "/v1/signup", Creds("v@example.com", "correct-horse")));
  std::string change = Send("POST", "/v1/account/email/verify", R"({"token":"vne_x"})", token);
  EXPECT_THAT(change, StartsWith("HTTP/1.1 404"));
}

TEST_F(AccountRoutes, PasswordResetFromTheTokenInTheLog) {
  std::string old_session = TokenOf(Send("POST", "/v1/signup", Creds("bob@example.com", "correct-horse")));

  std::string unknown = Send("POST", "/v1/account/password/reset-request", R"({"email":"nobody@example.com"})");
  // Known and unknown addresses get identical replies, so the reply does not reveal whether an
  // account exists.
  std::string known = Send("POST", "/v1/account/password/reset-request", R"({"email":"Bob@Example.com"})");
  EXPECT_THAT(unknown, StartsWith("HTTP/1.1 200"));
  EXPECT_EQ(ReplyBody(unknown), "{\"requested\":true}\n");
  EXPECT_EQ(ReplyBody(known), ReplyBody(unknown));
  // Waits for the line rather than reading Stderr at once; only the known address is logged.
  ASSERT_TRUE(daemon_->WaitForLog("password reset requested for bob@example.com")) << daemon_->Stderr();
  EXPECT_THAT(daemon_->Stderr(), Not(HasSubstr("nobody@example.com")));

  std::smatch m;
  std::string log = daemon_->Stderr();
  // The test takes the reset token from the log line that ends with "token=".
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(\(account [0-9a-f]{24}\): token=(vnr_[0-9a-f]{48})\n)")))
      << log;
  const std::string reset_token = m[1];

  auto reset = [&](const std::string& t, const std::string& password) {
    return Send("POST", "/v1/account/password/reset",
                R"({"token":")" + t + R"(","new_password":")" + password + R"("})");
  };
  // A leading space makes the token invalid, showing that tokens are not trimmed.
  std::string spaced = reset(" " + reset_token, "brand-new-pass");
  EXPECT_THAT(spaced, StartsWith("HTTP/1.1 400"));
  EXPECT_EQ(ReplyBody(spaced), "{\"error\":\"invalid or expired token\"}\n");
  std::string done = reset(reset_token, "brand-new-pass");
  EXPECT_THAT(done, StartsWith("HTTP/1.1 200"));
  EXPECT_EQ(ReplyBody(done), "{\"reset\":true}\n");
  // A token that has been used once is refused on a second try.
  EXPECT_EQ(ReplyBody(reset(reset_token, "other-new-pass")), "{\"error\":\"invalid or expired token\"}\n");

  // A completed reset ends sessions that were opened before it.
  std::string ended = Send("GET", "/v1/me", "", old_session);
  EXPECT_THAT(ended, StartsWith("HTTP/1.1 401"));
  EXPECT_EQ(ReplyBody(ended), "{\"error\":\"invalid or expired session\"}\n");
  EXPECT_THAT(Send("POST", "/v1/login", Creds("bob@example.com", "brand-new-pass")), StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(Send("POST", "/v1/login", Creds("bob@example.com", "correct-horse")), StartsWith("HTTP/1.1 401"));

  // The token is in its one "token=" line and nowhere else; passwords never.
  log = daemon_->Stderr();
  std::size_t first = log.find(reset_token);
  // Searching again from just past the first match finds nothing, so the token appears exactly
  // once.
  EXPECT_EQ(log.find(reset_token, first + 1), std::string::npos);
  EXPECT_THAT(log, Not(HasSubstr("brand-new-pass")));
  EXPECT_THAT(log, Not(HasSubstr("correct-horse")));
}

}  // namespace account_test
}  // namespace vn::e2e
