/*
 * Drives GET /healthz through the server fixture on each engine and checks the whole JSON summary,
 * its headers, HEAD and POST routing, the release stamp derived from the version string, and the
 * 500 answer with one log line when the control store fails. Each test builds the server only
 * after its tenants and version are set, so the handler sees them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "server/server_test_fixture.h"

namespace vn::server {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

class HealthTest : public ServerFixture {};
VN_INSTANTIATE_ENGINES(HealthTest);

TEST_P(HealthTest, SummarisesTheDaemon) {
  NewTenant();
  NewTenant();
  Build();
  vn::testing::Reply reply = Serve("GET", "/healthz");
  EXPECT_EQ(reply.status, 200);
  // Keys come out in ascending order because the handler builds a map, and tenants is 2 from the
  // two NewTenant calls made before Build.
  EXPECT_EQ(reply.body,
            "{\"min_clients\":{\"addons\":{\"required\":\"0.4.0\",\"supported\":\"0.4.0\"},\"android\":{\"required\":"
            "\"0.0.0\",\"supported\":\"0.0.0\"},\"ios\":{\"required\":\"0.0.0\",\"supported\":\"0.0.0\"},\"macos\":{"
            "\"required\":\"0.0.0\",\"supported\":\"0.0.0\"}},\"ok\":true,\"release\":\"1.1.0\",\"role\":\"self-"
            "host\",\"tenants\":2,\"version\":\"api-1.1.0\"}\n");
  EXPECT_EQ(reply.header.Get("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(reply.header.Get("X-Vigilnest-Version").value_or(""), "1.1.0");
  // Outside /v1: the API's no-store does not apply.
  EXPECT_FALSE(reply.header.Get("Cache-Control").has_value());
}

TEST_P(HealthTest, HeadIsServedByTheGetRoute) {
  Build();
  EXPECT_EQ(Serve("HEAD", "/healthz").status, 200);
  EXPECT_EQ(Serve("POST", "/healthz").status, 405);
}

TEST_P(HealthTest, ReleaseStamp) {
  struct Case {
    const char* version;
    const char* release;
  } cases[] = {
      {"api-1.2.3+build.7", "1.2.3"},
      {"api-10.0.1-rc1", "10.0.1"},
      {"api-1.2", "dev"},
      {"1.2.3", "dev"},
      {"api-1.2.3x", "dev"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    UseVersion(c.version);
    // The handler is taken afresh from server_ after each UseVersion, so the route serves the
    // version this case just set.
    handler_ = server_->Mux();
    vn::testing::Reply reply = Serve("GET", "/healthz");
    EXPECT_THAT(reply.body, HasSubstr(std::string("\"release\":\"") + c.release + "\""));
    EXPECT_EQ(reply.header.Get("X-Vigilnest-Version").value_or(""), c.release);
  }
}

TEST_P(HealthTest, StorageFailureAnswers500) {
  Build();
  // With the control store closed, Tenants() throws and handleHealthz takes its 500 path; logs are
  // captured only after this, so the request's line is the only one.
  control_->Close();
  vn::testing::LogCapture logs;
  vn::testing::Reply reply = Serve("GET", "/healthz");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "{\"error\":\"storage failure\"}\n");
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_THAT(logs.Lines()[0], HasSubstr("vigilnest: healthz: list tenants: "));
  control_.reset();
}

}  // namespace
}  // namespace vn::server
