// A NUL byte in a name, a path value or a query value is refused as a bad
// value on both engines, before anything is stored or looked up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/manager.h"
#include "server/nul_values.h"
#include "server/tenant_routes_test_fixture.h"
#include "store/store.h"
#include "testing/engines.h"

namespace vn::server {
namespace {

// Runs each case on every engine the fixture is instantiated with, against a tenant reached with a
// team key.
class NULValuesTest : public TeamKeyTest {
 protected:
  // The whole body refuseNUL writes for `field`, trailing newline included, so each case compares
  // the complete response, not just the status.
  static std::string Refusal(const std::string& field) {
    return R"({"error":"validation failed","fields":[{"field":")" + field + R"(","rule":"excludes","message":")" +
           field + " must not contain a NUL byte\"}]}\n";
  }
};

TEST_P(NULValuesTest, ANULByteIsABadValueOnEveryEngine) {
  struct Case {
    std::string method, target, body, field;
  };
  // The NUL sits in a different place in each case: an escaped NUL in a JSON name, a
  // percent-escaped path value reported under the route's wildcard ("id" or "name"), a query value
  // reported under its parameter, and one query name reported as "query".
  const std::vector<Case> cases = {
      {"POST", "/v1/projects", R"({"name":"a\u0000b"})", "name"},
      {"POST", "/v1/projects/web/rename", R"({"name":"web\u0000"})", "name"},
      {"POST", "/v1/projects/web/sources", R"({"name":"a\u0000b"})", "name"},
      {"DELETE", "/v1/projects/a%00b", "", "id"},
      {"GET", "/v1/projects/web%00/sources", "", "id"},
      {"PUT", "/v1/projects/web/sources/a%00b", R"({"retain_logs":true})", "name"},
      {"GET", "/v1/logs?since=0&source=web/a%00b", "", "source"},
      {"GET", "/v1/logs?since=0&env=%00", "", "env"},
      {"GET", "/v1/logs?since=0&q=a%00", "", "q"},
      {"GET", "/v1/projects?after=%00", "", "after"},
      {"GET", "/v1/projects?x%00=1", "", "query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    vn::testing::Reply r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, Refusal(c.field));
  }
  // After every refusal the tables hold what they held before: the fixture's two projects and no
  // sources.
  control::Lease lease = manager_->Acquire(tid_);
  EXPECT_EQ(lease.Store().DB().QueryRow("SELECT COUNT(*) FROM projects").Int(0), 2) << "nothing was stored";
  EXPECT_EQ(lease.Store().DB().QueryRow("SELECT COUNT(*) FROM sources").Int(0), 0);
}

// Names come back in pattern order with the "..." suffix dropped; a pattern without braces gives
// an empty list.
TEST(PatternWildcards, NamesInOrder) {
  EXPECT_EQ(internal::patternWildcards("GET /v1/projects/{id}/sources/{name}"),
            (std::vector<std::string>{"id", "name"}));
  EXPECT_EQ(internal::patternWildcards("GET /files/{path...}"), (std::vector<std::string>{"path"}));
  EXPECT_TRUE(internal::patternWildcards("/healthz").empty());
}

VN_INSTANTIATE_ENGINES(NULValuesTest);

}  // namespace
}  // namespace vn::server
