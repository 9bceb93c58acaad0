// The layer around every routed request that answers for a store that was
// only busy, or a database that could not be reached, in place of the
// handler's refusal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "dialect/statement_context.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/reply.h"
#include "server/server_internal.h"
#include "testing/log_capture.h"
#include "testing/recorder.h"

namespace vn::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(StoreWaitsTest, ARequestThatFoundTheDatabaseUnavailableIsAnsweredSoAndLogsNothingMore) {
  struct Case {
    std::string name;
    bool unavailable;
    int handler_status;
    int status;
  };
  // Once the database is marked unavailable, any refusal (500, 404 or 401) becomes the 503; a
  // success stays, and a 500 with the database reachable stays 500.
  const std::vector<Case> cases = {
      {"a storage failure", true, 500, 503},
      {"a read that failed answered as not found", true, 404, 503},
      {"a credential look-up that failed answered as unknown", true, 401, 503},
      {"something done is done", true, 201, 201},
      {"a storage failure with the database there", false, 500, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vn::testing::LogCapture logs;
    http::Request r;
    vn::testing::Recorder w;
    // The wrapper is called directly with a handler that logs on either side of the outage and
    // then refuses or succeeds.
    ServerInternal::serveBoundingStoreWaits(w, r, [&](http::ResponseWriter& w2, http::Request&) {
      base::Log("before the outage was met");
      // What the dialect does when a statement cannot reach the server.
      if (c.unavailable) dialect::ConnectionWaitContext::Current()->MarkUnavailable();
      base::Log("the handler's own line about it");
      // The status is written after the outage was marked, so the wrapper decides at this first
      // header.
      httpx::WriteError(w2, c.handler_status, "from the handler");
    });
    // Logged after the handler returns, so it shows that holding back lines ends with the request.
    base::Log("the next request's line");
    vn::testing::Reply reply = w.Take();
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 503) {
      EXPECT_EQ(reply.body, "{\"error\":\"database unavailable\"}\n");
      EXPECT_EQ(reply.header.Get("Retry-After"), "5");
    } else {
      EXPECT_EQ(reply.body, "{\"error\":\"from the handler\"}\n");
    }
    std::string all;
    for (const std::string& line : logs.Lines()) all += line + "\n";
    // Lines from before the outage was met are kept.
    EXPECT_THAT(all, HasSubstr("before the outage was met"));
    EXPECT_THAT(all, HasSubstr("the next request's line"));
    if (c.unavailable) {
      // Only the handler's lines after the mark are held back.
      EXPECT_THAT(all, Not(HasSubstr("the handler's own line")));
    } else {
      EXPECT_THAT(all, HasSubstr("the handler's own line"));
    }
  }
}

}  // namespace
}  // namespace vn::server
