/*
 * Checks that the heartbeat URL drops its trailing slashes. Also checks that a run posts only for
 * tenants whose relay config can be read, passes each tenant's secret and the given time, bounds
 * each post by the heartbeat limit, and logs read and post failures per tenant.
 */
#include "ticks/relay_heartbeat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/store.h"
#include "testing/log_capture.h"
#include "ticks/ticks_test_fixture.h"

namespace vn::ticks {
namespace {

using ::testing::ElementsAre;

TEST(RelayHeartbeatURL, TrailingSlashesGo) {
  struct Case {
    std::string relay;
    std::string want;
  };
  // The empty case shows that an empty relay URL gives a bare "/heartbeat" path, not an error.
  const std::vector<Case> cases = {
      {"https://relay.example.com", "https://relay.example.com/heartbeat"},
      {"https://relay.example.com/", "https://relay.example.com/heartbeat"},
      {"https://relay.example.com/box//", "https://relay.example.com/box/heartbeat"},
      {"", "/heartbeat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relay);
    EXPECT_EQ(RelayHeartbeatURL(c.relay), c.want);
  }
}

class RelayHeartbeatTest : public TicksFixture {
 protected:
  // Pairs a tenant by writing relay_config row 1 directly into its store through a sweep.
  void Pair(const std::string& tenant, const std::string& url, const std::string& secret) {
    manager_->Sweep(tenant, [&](store::Store& s) {
      s.DB().Exec("INSERT INTO relay_config (id, url, secret, updated_at) VALUES (1, ?, ?, 1)", {url, secret});
    });
  }

  struct Post {
    std::string url;
    std::string secret;
    std::string body;
    base::TimePoint now;
    bool bounded;  // the post had a deadline within the heartbeat limit
  };
  std::vector<Post> posts_;
};
VN_INSTANTIATE_ENGINES(RelayHeartbeatTest);

TEST_P(RelayHeartbeatTest, PostsForPairedTenantsAndLogsFailures) {
  std::string paired = NewTenant("paired");
  std::string unpaired = NewTenant("unpaired");
  std::string unreadable = NewTenant("unreadable");
  std::string refused = NewTenant("refused");
  Pair(paired, "https://relay.example.com/", "s3cret");
  Pair(refused, "https://other.example.com", "other");
  // Sealed under a key this daemon was not given: it cannot be opened.
  Pair(unreadable, "https://relay.example.com", "enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAA");

  vn::testing::LogCapture logs;
  const auto before = base::Context::Clock::now();
  RelayPoster poster = [&](const base::Context& ctx, const std::string& url, const std::string& secret,
                           const std::string& body, base::TimePoint now) {
    // bounded holds only when a deadline exists that is no later than now plus the limit and no
    // earlier than the test's start plus it, so it was set during this run from
    // kRelayHeartbeatLimit.
    posts_.push_back({url, secret, body, now,
                      ctx.Deadline() && *ctx.Deadline() <= base::Context::Clock::now() + kRelayHeartbeatLimit &&
                          *ctx.Deadline() >= before + kRelayHeartbeatLimit});
    // The refused tenant's host answers 503, so its log line carries both status and message.
    if (url.starts_with("https://other.")) return RelayPostResult{503, base::Error("relay answered 503")};
    return RelayPostResult{200, std::nullopt};
  };
  SendRelayHeartbeats(base::Context::Background(), *control_, *manager_, poster, "api-1.1.0", clock_.Now());

  // Only the paired and refused tenants post; the unpaired and unreadable ones send nothing.
  ASSERT_EQ(posts_.size(), 2u);
  EXPECT_EQ(posts_[0].url, "https://relay.example.com/heartbeat");
  EXPECT_EQ(posts_[0].secret, "s3cret");
  EXPECT_EQ(posts_[0].body, "{\"version\":\"api-1.1.0\"}");
  EXPECT_EQ(posts_[0].now, clock_.Now());
  EXPECT_TRUE(posts_[0].bounded);
  EXPECT_EQ(posts_[1].url, "https://other.example.com/heartbeat");
  // The unreadable tenant's line is matched only by prefix because its error text is not fixed;
  // the refused one must match exactly.
  ASSERT_EQ(logs.Lines().size(), 2u);
  EXPECT_THAT(logs.Lines()[0], ::testing::StartsWith("vigilnest: relay heartbeat (tenant " + unreadable + "): "));
  EXPECT_EQ(logs.Lines()[1], "vigilnest: relay heartbeat (tenant " + refused + "): 503 relay answered 503");
}

}  // namespace
}  // namespace vn::ticks
