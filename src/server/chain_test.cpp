/*
 * Tests the middleware chain around the router: no-store on /v1 replies, request metrics by route
 * group and status class, the version handshake refusing outdated agents before any counting, and
 * the coverage layer that records routed requests only. The metrics live in the process-wide
 * registry, so counts carry over between tests, and each test compares values read before and
 * after rather than absolute counts. Each fixture builds a server with three extra routes under
 * /v1/test, and the coverage observer must be set before Build for its layer to be added.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "endpointcoverage/recorder.h"
#include "http/mux.h"
#include "obs/registry.h"
#include "server/server_test_fixture.h"

namespace vn::server {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Handlers registered beside the table, in groups of their own.
void RegisterTestRoutes(http::Mux& mux) {
  // Writes a body without a status.
  mux.Handle("GET /v1/test/body", [](http::ResponseWriter& w, http::Request&) { w.Write("x"); });
  // The exception is not caught by the chain, and no status was written, so obsHTTP's exit hook
  // reads status 0 and counts the request as 2xx.
  mux.Handle("GET /v1/test/throw", [](http::ResponseWriter&, http::Request&) { throw std::runtime_error("bug"); });
  // Sets a status without a body, so the request is counted in the 4xx class.
  mux.Handle("GET /v1/test/teapot", [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(418); });
}

// The request counters of the process-wide registry, read before and after.
struct Requests {
  // Reads the series the chain updates, so the tests compare counts instead of setting them.
  obs::Counter counter = obs::Default().NewCounter("vigilnest_http_requests_total", "");
  obs::Gauge in_flight = obs::Default().NewGauge("vigilnest_http_in_flight", "");
  // Labels are given in the same group-then-class order the chain uses when it counts.
  std::uint64_t Get(std::string_view group, std::string_view cls) const {
    return counter.Value({"group", group, "class", cls});
  }
};

class ChainTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    Build({RegisterTestRoutes});
  }
  Requests requests_;
};
VN_INSTANTIATE_SQLITE(ChainTest);

// "/v10/x" and "/v1x" show that the prefix must end at a slash, and "/v1/anything?x=1" shows that
// the query is not part of the path matched.
TEST_P(ChainTest, APIRepliesAreNotStored) {
  struct Case {
    const char* target;
    bool no_store;
  } cases[] = {
      {"/v1", true},           {"/v1/", true},          {"/v1/anything?x=1", true}, {"/v1/test/body", true},
      {"/healthz", false},     {"/v10/x", false},       {"/v1x", false},            {"/statuses/acme", false},
  };
  // (A public status page sets its own Cache-Control: public, or no-store
  // on its not-found answer; the chain adds nothing outside /v1.)
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    vn::testing::Reply reply = Serve("GET", c.target);
    EXPECT_EQ(reply.header.Get("Cache-Control").value_or(""), c.no_store ? "no-store" : "");
    // Checked in every case, so the version header is present whether or not no-store is set.
    EXPECT_TRUE(reply.header.Get("X-Vigilnest-Version").has_value());
  }
}

// Unrouted paths fall in the "none" group, /healthz in "ops" (HEAD included), and the test routes
// in "control"; the body route never sets a status and still counts as 2xx.
TEST_P(ChainTest, RequestsAreCountedByRouteGroupAndStatusClass) {
  std::uint64_t none = requests_.Get("none", "4xx");
  std::uint64_t ops = requests_.Get("ops", "2xx");
  std::uint64_t body = requests_.Get("control", "2xx");
  std::uint64_t teapot = requests_.Get("control", "4xx");

  EXPECT_EQ(Serve("GET", "/no/such/path").status, 404);
  EXPECT_EQ(Serve("HEAD", "/healthz").status, 200);
  EXPECT_EQ(Serve("GET", "/v1/test/body").status, 200);
  EXPECT_EQ(Serve("GET", "/v1/test/teapot").status, 418);

  EXPECT_EQ(requests_.Get("none", "4xx"), none + 1);
  EXPECT_EQ(requests_.Get("ops", "2xx"), ops + 1);
  EXPECT_EQ(requests_.Get("control", "2xx"), body + 1);
  EXPECT_EQ(requests_.Get("control", "4xx"), teapot + 1);
  // Each request's +1 on the in-flight gauge is matched by a -1 on the way out, so it returns to
  // zero.
  EXPECT_EQ(requests_.in_flight.Value(), 0);
}

// A handler's exception still leaves the request counted and no longer in
// flight.
TEST_P(ChainTest, AThrowingHandlerIsCountedOnTheWayOut) {
  std::uint64_t before = requests_.Get("control", "2xx");
  EXPECT_THROW(Serve("GET", "/v1/test/throw"), std::runtime_error);
  EXPECT_EQ(requests_.Get("control", "2xx"), before + 1);
  EXPECT_EQ(requests_.in_flight.Value(), 0);
}

// An outdated agent is refused by the version handshake, outside the
// request metrics.
TEST_P(ChainTest, OutdatedAgentGets426AndIsNotCounted) {
  // Both groups are summed so that a refusal counted in either group would show; an unchanged sum
  // shows that the handshake answers before the metrics layer runs.
  std::uint64_t before = requests_.Get("control", "4xx") + requests_.Get("none", "4xx");
  vn::testing::Reply reply = Serve("GET", "/v1/test/body", {{"User-Agent", "vigilnest-addons/0.3.9 (linux; amd64)"}});
  EXPECT_EQ(reply.status, 426);
  EXPECT_EQ(reply.body,
            "{\"client\":\"addons\",\"code\":\"client_outdated\",\"error\":\"client version too old; update the "
            "app\",\"min_version\":\"0.4.0\"}\n");
  EXPECT_EQ(requests_.Get("control", "4xx") + requests_.Get("none", "4xx"), before);
  // Outside /v1 the same agent is served.
  EXPECT_EQ(Serve("GET", "/healthz", {{"User-Agent", "vigilnest-addons/0.3.9"}}).status, 200);
}

// Returns an empty list if the file cannot be opened.
std::vector<std::string> FileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class CoverageTest : public ServerFixture {};
VN_INSTANTIATE_SQLITE(CoverageTest);

TEST_P(CoverageTest, RecordsRoutedRequestsOnly) {
  std::string path = Scratch().Str() + "/coverage.jsonl";
  auto recorder = endpointcoverage::FileRecorder::OpenFile(path, "e2e");
  server_->SetEndpointCoverageObserver(*recorder, "e2e");
  // Build comes after the observer is set, because the chain adds the coverage layer only when an
  // observer exists at build time.
  Build({RegisterTestRoutes});

  // Not recorded: no route matched, so the coverage layer returns without recording.
  Serve("GET", "/nowhere");
  Serve("GET", "/healthz");
  Serve("GET", "/metrics", {{"X-Vigilnest-Coverage-Test", "MetricsTest"},
                            {"X-Vigilnest-Coverage-Scenario", "role_viewer"}});
  // The mixed-case scenario is recorded as "attempted", while the lowercase one in the request
  // above is kept as given; a missing test header becomes "unknown".
  Serve("GET", "/v1/test/body", {{"X-Vigilnest-Coverage-Scenario", "Role_Viewer"}});
  // Closed before the file is read back, so every record is in it.
  recorder->Close();
  EXPECT_THAT(
      FileLines(path),
      ElementsAre(
          R"({"test":"unknown","suite":"e2e","route":"GET /healthz","scenario":"attempted","status":200})",
          R"({"test":"MetricsTest","suite":"e2e","route":"GET /metrics","scenario":"role_viewer","status":401})",
          R"({"test":"unknown","suite":"e2e","route":"GET /v1/test/body","scenario":"attempted","status":200})"));
}

// Without an observer the chain has no coverage layer, and requests are still served.
TEST_P(CoverageTest, NoRecorderNoLayer) {
  Build();
  EXPECT_EQ(Serve("GET", "/healthz").status, 200);
}

}  // namespace
}  // namespace vn::server
