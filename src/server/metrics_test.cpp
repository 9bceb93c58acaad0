/*
 * Checks GET /metrics: refused without the operator token; the four fixed series in order at the
 * head of the body; the store manager's totals and the in-process families after them, each family
 * once; the build version escaped inside its label; and a JSON 500 when the control plane cannot
 * list tenants. SetUp gives the server the operator token before each case builds it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "testing/log_capture.h"
#include "server/server_test_fixture.h"

namespace vn::server {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline drops each newline, and a trailing newline yields no empty last line.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class MetricsTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    if (IsSkipped()) return;
    server_->SetOperatorToken(kOperatorToken);
  }
};
VN_INSTANTIATE_ENGINES(MetricsTest);

TEST_P(MetricsTest, NeedsTheOperatorToken) {
  Build();
  vn::testing::Reply reply = Serve("GET", "/metrics");
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, "{\"error\":\"operator credential required\"}\n");
}

TEST_P(MetricsTest, FourFixedSeriesComeFirst) {
  NewTenant();
  std::string tenant = NewTenant();
  { control::Lease lease = manager_->Acquire(tenant); }
  Build();
  vn::testing::Reply reply = Serve("GET", "/metrics", {Bearer(kOperatorToken)});
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header.Get("Content-Type").value_or(""), "text/plain; version=0.0.4");
  std::vector<std::string> lines = Lines(reply.body);
  // Four series of three lines each: HELP, TYPE and the sample.
  ASSERT_GE(lines.size(), 12u);
  std::vector<std::string> head(lines.begin(), lines.begin() + 12);
  EXPECT_EQ(head, (std::vector<std::string>{
                      "# HELP vigilnest_tenants Registered tenants.",
                      "# TYPE vigilnest_tenants gauge",
                      "vigilnest_tenants 2",
                      "# HELP vigilnest_open_stores Tenant stores currently cached open.",
                      "# TYPE vigilnest_open_stores gauge",
                      "vigilnest_open_stores 1",
                      "# HELP vigilnest_build_info Build metadata.",
                      "# TYPE vigilnest_build_info gauge",
                      "vigilnest_build_info{version=\"api-1.1.0\"} 1",
                      "# HELP vigilnest_panics_recovered_total Panics recovered in background workers since start.",
                      "# TYPE vigilnest_panics_recovered_total counter",
                      "vigilnest_panics_recovered_total 0",
                  }));
  // The manager's own totals, then the in-process families.
  EXPECT_THAT(reply.body, HasSubstr("\nvigilnest_store_opens_total 1\n"));
  EXPECT_THAT(reply.body, HasSubstr("\nvigilnest_store_open_duration_seconds_count 1\n"));
  EXPECT_THAT(reply.body, HasSubstr("\n# TYPE vigilnest_http_requests_total counter\n"));
  EXPECT_THAT(reply.body, HasSubstr("\n# TYPE vigilnest_audit_write_failures_total counter\n"
                                    "vigilnest_audit_write_failures_total "));
  // Each family once.
  int store_types = 0;
  // The store families are skipped in the registry loop, so their TYPE line is written only by the
  // manager's totals.
  for (const std::string& l : lines) store_types += l == "# TYPE vigilnest_store_opens_total counter";
  EXPECT_EQ(store_types, 1);
}

TEST_P(MetricsTest, TheVersionLabelIsQuoted) {
  UseVersion("api-1.1.0 \"x\"\\");
  server_->SetOperatorToken(kOperatorToken);
  Build();
  vn::testing::Reply reply = Serve("GET", "/metrics", {Bearer(kOperatorToken)});
  EXPECT_THAT(reply.body, HasSubstr("\nvigilnest_build_info{version=\"api-1.1.0 \\\"x\\\"\\\\\"} 1\n"));
}

TEST_P(MetricsTest, StorageFailureAnswers500) {
  Build();
  // With the control plane closed, listing tenants throws, so the handler answers 500 before
  // writing any series.
  control_->Close();
  vn::testing::LogCapture logs;
  vn::testing::Reply reply = Serve("GET", "/metrics", {Bearer(kOperatorToken)});
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "{\"error\":\"storage failure\"}\n");
  EXPECT_EQ(reply.header.Get("Content-Type").value_or(""), "application/json");
  control_.reset();
}

}  // namespace
}  // namespace vn::server
