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
#include "testing/temp_dir.h"

namespace vn::e2e {
namespace account_test {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string Body(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }
std::string Head(const std::string& reply) { return reply.substr(0, reply.find("\r\n\r\n") + 2); }

class AccountRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    daemon_ = std::make_unique<DaemonProcess>(std::vector<std::string>{
        "--listen", "127.0.0.1:" + std::to_string(port_), "--data-dir", tmp_.Str() + "/data"});
    ASSERT_TRUE(daemon_->WaitForLog("listening on")) << daemon_->Stderr();
    ASSERT_TRUE(WaitForListener(port_)) << daemon_->Stderr();
  }
  void TearDown() override {
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Stderr();
  }

  std::string Send(const std::string& method, const std::string& path, const std::string& body,
                   const std::string& token = "") {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n";
    if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
    if (!body.empty() || method != "GET") {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return HttpExchange(port_, req + "\r\n" + body);
  }
  static std::string Creds(const std::string& email, const std::string& password) {
    return R"({"email":")" + email + R"(","password":")" + password + R"("})";
  }
  // The session token of a successful sign-up or login reply.
  static std::string TokenOf(const std::string& reply) {
    std::smatch m;
    std::string body = Body(reply);
    EXPECT_TRUE(std::regex_search(body, m, std::regex(R"re("token":"(vns_[0-9a-f]{48})")re"))) << reply;
    return m.size() > 1 ? m[1].str() : "";
  }

  testing::TempDir tmp_;
  int port_ = 0;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(AccountRoutes, SignupMeLoginAndProfile) {
  std::string signup = Send("POST", "/v1/signup", Creds("Alice@Example.COM", "correct-horse"));
  ASSERT_THAT(signup, StartsWith("HTTP/1.1 201")) << signup;
  std::smatch m;
  std::string body = Body(signup);
  ASSERT_TRUE(std::regex_match(
      body, m, std::regex(R"re(\{"account":\{"id":"([0-9a-f]{24})","email":"alice@example.com"\},"token":"vns_[0-9a-f]{48}"\}\n)re")))
      << body;
  const std::string id = m[1];
  const std::string token = TokenOf(signup);

  std::string me = Send("GET", "/v1/me", "", token);
  EXPECT_THAT(me, StartsWith("HTTP/1.1 200"));
  EXPECT_EQ(Body(me), R"({"account":{"id":")" + id + R"(","email":"alice@example.com"},"memberships":[]})" "\n");

  std::string short_pw = Send("POST", "/v1/login", Creds("alice@example.com", "1234567"));
  EXPECT_THAT(short_pw, StartsWith("HTTP/1.1 401"));
  EXPECT_EQ(Body(short_pw), "{\"error\":\"invalid email or password\"}\n");

  std::string shaped = Send("PUT", "/v1/account/profile", R"({"display_name":"Alice alice@example.com"})", token);
  EXPECT_THAT(shaped, StartsWith("HTTP/1.1 400"));
  EXPECT_EQ(Body(shaped), "{\"error\":\"display_name must not look like an email address\"}\n");
  std::string trimmed = Send("PUT", "/v1/account/profile", R"({"display_name":"  Alice Liddell  "})", token);
  EXPECT_THAT(trimmed, StartsWith("HTTP/1.1 200"));
  EXPECT_EQ(Body(trimmed),
            R"({"account":{"id":")" + id + R"(","email":"alice@example.com","display_name":"Alice Liddell"}})" "\n");

  // Four more quick logins (one failed already): the sixth is refused.
  for (int i = 0; i < 4; ++i) {
    EXPECT_THAT(Send("POST", "/v1/login", Creds("alice@example.com", "correct-horse")), StartsWith("HTTP/1.1 200"))
        << i;
  }
  std::string sixth = Send("POST", "/v1/login", Creds("alice@example.com", "correct-horse"));
  EXPECT_THAT(sixth, StartsWith("HTTP/1.1 429"));
  EXPECT_TRUE(std::regex_search(Head(sixth), std::regex("\r\nRetry-After: [1-9][0-9]*\r\n"))) << sixth;
  EXPECT_EQ(Body(sixth), "{\"error\":\"rate limit exceeded\"}\n");

  EXPECT_THAT(daemon_->Stderr(), Not(HasSubstr("correct-horse")));
  EXPECT_THAT(daemon_->Stderr(), Not(HasSubstr(token)));
}

TEST_F(AccountRoutes, VerificationRoutesAnswerNotFound) {
  std::string reply = Send("POST", "/v1/signup/verify", R"({"token":"vnv_x","password":"whatever-1"})");
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 404"));
  EXPECT_EQ(Body(reply), "{\"error\":\"email verification is not enabled\"}\n");
  std::string token = TokenOf(Send("POST", "/v1/signup", Creds("v@example.com", "correct-horse")));
  std::string change = Send("POST", "/v1/account/email/verify", R"({"token":"vne_x"})", token);
  EXPECT_THAT(change, StartsWith("HTTP/1.1 404"));
}

TEST_F(AccountRoutes, PasswordResetFromTheTokenInTheLog) {
  std::string old_session = TokenOf(Send("POST", "/v1/signup", Creds("bob@example.com", "correct-horse")));

  std::string unknown = Send("POST", "/v1/account/password/reset-request", R"({"email":"nobody@example.com"})");
  std::string known = Send("POST", "/v1/account/password/reset-request", R"({"email":"Bob@Example.com"})");
  EXPECT_THAT(unknown, StartsWith("HTTP/1.1 200"));
  EXPECT_EQ(Body(unknown), "{\"requested\":true}\n");
  EXPECT_EQ(Body(known), Body(unknown));
  ASSERT_TRUE(daemon_->WaitForLog("password reset requested for bob@example.com")) << daemon_->Stderr();
  EXPECT_THAT(daemon_->Stderr(), Not(HasSubstr("nobody@example.com")));

  std::smatch m;
  std::string log = daemon_->Stderr();
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(\(account [0-9a-f]{24}\): token=(vnr_[0-9a-f]{48})\n)")))
      << log;
  const std::string reset_token = m[1];

  auto reset = [&](const std::string& t, const std::string& password) {
    return Send("POST", "/v1/account/password/reset",
                R"({"token":")" + t + R"(","new_password":")" + password + R"("})");
  };
  std::string spaced = reset(" " + reset_token, "brand-new-pass");
  EXPECT_THAT(spaced, StartsWith("HTTP/1.1 400"));
  EXPECT_EQ(Body(spaced), "{\"error\":\"invalid or expired token\"}\n");
  std::string done = reset(reset_token, "brand-new-pass");
  EXPECT_THAT(done, StartsWith("HTTP/1.1 200"));
  EXPECT_EQ(Body(done), "{\"reset\":true}\n");
  EXPECT_EQ(Body(reset(reset_token, "other-new-pass")), "{\"error\":\"invalid or expired token\"}\n");

  std::string ended = Send("GET", "/v1/me", "", old_session);
  EXPECT_THAT(ended, StartsWith("HTTP/1.1 401"));
  EXPECT_EQ(Body(ended), "{\"error\":\"invalid or expired session\"}\n");
  EXPECT_THAT(Send("POST", "/v1/login", Creds("bob@example.com", "brand-new-pass")), StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(Send("POST", "/v1/login", Creds("bob@example.com", "correct-horse")), StartsWith("HTTP/1.1 401"));

  // The token is in its one "token=" line and nowhere else; passwords never.
  log = daemon_->Stderr();
  std::size_t first = log.find(reset_token);
  EXPECT_EQ(log.find(reset_token, first + 1), std::string::npos);
  EXPECT_THAT(log, Not(HasSubstr("brand-new-pass")));
  EXPECT_THAT(log, Not(HasSubstr("correct-horse")));
}

}  // namespace account_test
}  // namespace vn::e2e
