/*
 * Tests operatorAuth through a route that answers 204 once the wrapper lets a request through.
 * Only "Bearer " followed by the configured token, in the first Authorization header, passes;
 * every other shape gets 401 with a JSON error. Failures from all clients draw on one budget that
 * turns further failures into 429 for a second, while the right token keeps passing. A server with
 * an empty token refuses every attempt, on the test route and on /metrics alike.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/server_internal.h"
#include "server/server_test_fixture.h"

namespace vn::server {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

class OperatorAuthTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // The token is set before Build mounts the route, so the wrapper compares against this token's
    // hash.
    server_->SetOperatorToken(kOperatorToken);
    Build({[this](http::Mux& mux) {
      mux.Handle("GET /test/operator", internalsOf(*server_).operatorAuth(
                                           [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); }));
    }});
  }
};
VN_INSTANTIATE_SQLITE(OperatorAuthTest);

TEST_P(OperatorAuthTest, RefusesEverythingButTheToken) {
  std::string token(kOperatorToken);
  // The cases cover header shapes, the same secret under another prefix, near misses in length, a
  // 512 KiB token and control characters. Only the exact token in the first Authorization header
  // gives 204.
  struct Case {
    const char* name;
    Headers headers;
    int status;
  } cases[] = {
      {"no header", {}, 401},
      {"lower-case scheme", {{"Authorization", "bearer " + token}}, 401},
      {"bare scheme", {{"Authorization", "Bearer"}}, 401},
      {"empty token", {{"Authorization", "Bearer "}}, 401},
      {"two spaces", {{"Authorization", "Bearer  " + token}}, 401},
      {"trailing blank", {{"Authorization", "Bearer " + token + " "}}, 401},
      {"other prefix, same secret", {{"Authorization", "Bearer vnk_" + token.substr(4)}}, 401},
      {"right prefix, wrong secret", {{"Authorization", "Bearer vno_" + std::string(32, 'f')}}, 401},
      {"one character short", {{"Authorization", "Bearer " + token.substr(0, token.size() - 1)}}, 401},
      {"absurdly long", {{"Authorization", "Bearer vno_" + std::string(512 * 1024, 'a')}}, 401},
      {"control characters", {{"Authorization", "Bearer vno_\x01\x7f\r"}}, 401},
      // The first Authorization header is the one read.
      {"wrong, then right", {{"Authorization", "Bearer vno_wrong"}, {"Authorization", "Bearer " + token}}, 401},
      {"right, then wrong", {{"Authorization", "Bearer " + token}, {"Authorization", "Bearer vno_wrong"}}, 204},
      {"the token", {{"Authorization", "Bearer " + token}}, 204},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.Advance(std::chrono::seconds(10));  // keep the failure budget out of this test
    vn::testing::Reply reply = Serve("GET", "/test/operator", c.headers);
    EXPECT_EQ(reply.status, c.status);
    // Every refusal has the same body and JSON content type, so the answer does not show which
    // check failed.
    if (c.status == 401) {
      EXPECT_EQ(reply.body, "{\"error\":\"operator credential required\"}\n");
      EXPECT_EQ(reply.header.Get("Content-Type").value_or(""), "application/json");
    }
  }
}

// Ten failures from anyone spend the shared budget; the eleventh waits a
// second; the right token passes all along.
TEST_P(OperatorAuthTest, FailuresShareOneBudget) {
  // Ten distinct guesses spend the budget. ASSERT stops the test at the first guess that is not
  // 401, because the throttle checks below rely on all ten counting.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(Serve("GET", "/test/operator", {Bearer("vno_guess" + std::to_string(i))}).status, 401) << i;
  }
  // The eleventh failure, sent with no header at all, is throttled: 429 with Retry-After 1 instead
  // of 401.
  vn::testing::Reply throttled = Serve("GET", "/test/operator");
  EXPECT_EQ(throttled.status, 429);
  EXPECT_EQ(throttled.header.Get("Retry-After").value_or(""), "1");
  EXPECT_EQ(throttled.body, "{\"error\":\"rate limit exceeded\"}\n");
  // The right token still passes while failures are throttled, since the budget is drawn on only
  // after a token fails to match.
  EXPECT_EQ(Serve("GET", "/test/operator", {Bearer(kOperatorToken)}).status, 204);
  // After one second the budget allows one more failure again, so it is answered 401, not 429.
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(Serve("GET", "/test/operator", {Bearer("vno_again")}).status, 401);
}

class UnconfiguredOperatorTest : public ServerFixture {};
VN_INSTANTIATE_SQLITE(UnconfiguredOperatorTest);

TEST_P(UnconfiguredOperatorTest, WithoutATokenEveryAttemptIsRefused) {
  // With an empty stored token, operatorTokenMatches is false even for an empty candidate or the
  // bare prefix.
  server_->SetOperatorToken("");
  EXPECT_FALSE(internalsOf(*server_).operatorTokenMatches(""));
  EXPECT_FALSE(internalsOf(*server_).operatorTokenMatches("vno_"));
  Build();
  // On the full set of routes built with no token, /metrics refuses both a well-formed token and
  // the bare prefix.
  EXPECT_EQ(Serve("GET", "/metrics", {Bearer(kOperatorToken)}).status, 401);
  EXPECT_EQ(Serve("GET", "/metrics", {Bearer("vno_")}).status, 401);
}

}  // namespace
}  // namespace vn::server
