/*
 * Checks the HTTP answers store_replies gives for each kind of failure: status, exact JSON body,
 * the Retry-After header and what reaches the log. The acquire cases pin which lease errors become
 * 503, 404 or 500; the cap cases pin that only a named QuotaError is a refusal. ProjectStoreTest
 * runs per engine against a real tenant store and shows that a missing project, a hidden one and a
 * failed look-up are told apart only by status. Each Recorder's Take hands over what was written
 * so far, so one recorder serves several calls.
 */
#include "server/store_replies.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "control/manager.h"
#include "control/quota_error.h"
#include "httpx/context.h"
#include "server/auth_test_fixture.h"
#include "store/quota_error.h"
#include "store/store.h"
#include "testing/log_capture.h"
#include "testing/recorder.h"
#include "testing/refuse_update.h"

namespace vn::server {
namespace store_replies_test {

using ::testing::Contains;
using ::testing::HasSubstr;

// The body httpx::WriteError writes, with its trailing newline.
std::string ErrorBody(std::string_view message) { return "{\"error\":\"" + std::string(message) + "\"}\n"; }

TEST(StoreRepliesTest, AcquireFailures) {
  struct Case {
    const char* name;
    base::Error err;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"ceiling", control::ErrScopeCeiling, 503, "server busy; retry shortly"},
      {"gone", base::WithDetail(control::ErrTenantGone, "\"0123456789abcdef\""), 404, "tenant not found"},
      {"dropping", base::WithDetail(control::ErrTenantDropping, "\"0123456789abcdef\""), 404, "tenant not found"},
      {"anything else", base::Error("dialect: disk I/O error"), 500, "storage failure"},
      {"invalid id", control::ErrInvalidTenantID, 500, "storage failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vn::testing::LogCapture log;
    vn::testing::Recorder w;
    writeAcquireErr(w, c.err);
    vn::testing::Reply reply = w.Take();
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, ErrorBody(c.error));
    // Retry-After is present exactly on the busy 503 and never on the 404 or 500.
    EXPECT_EQ(reply.header.Get("Retry-After").has_value(), c.status == 503);
    if (c.status == 500) {
      // The client body says only "storage failure"; the error's own text must appear in the log.
      EXPECT_THAT(log.Lines(), Contains(HasSubstr(c.err.what()))) << "the detail goes to the log only";
    }
  }
}

TEST(StoreRepliesTest, Busy) {
  vn::testing::Recorder w;
  writeBusy(w);
  vn::testing::Reply reply = w.Take();
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.header.Get("Retry-After"), "5");
  EXPECT_EQ(reply.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(reply.body, ErrorBody("server busy; retry shortly"));
}

TEST(StoreRepliesTest, StorageErrors) {
  vn::testing::Recorder w;
  // The unknown-project error is wrapped, so the match has to look through the chain.
  writeStorageErr(w, base::Wrap(store::ErrUnknownProject, "create rule"));
  EXPECT_EQ(w.Take().body, ErrorBody("unknown project"));
  // The log capture starts after the first call, so only the 500's logging is checked.
  vn::testing::LogCapture log;
  writeStorageErr(w, base::Error("dialect: database is locked"));
  vn::testing::Reply reply = w.Take();
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, ErrorBody("storage failure"));
  EXPECT_THAT(log.Lines(), Contains(HasSubstr("database is locked")));
}

TEST(StoreRepliesTest, CapRefusals) {
  vn::testing::Recorder w;
  EXPECT_TRUE(writeCapRefusal(
      w, base::Wrap(store::QuotaError("max_rules_per_project", "a project may hold at most 200 rules"), "create")));
  vn::testing::Reply reply = w.Take();
  EXPECT_EQ(reply.status, 429);
  EXPECT_EQ(reply.body, ErrorBody("max_rules_per_project: a project may hold at most 200 rules"));
  // A cap does not lift by waiting, so no Retry-After is sent.
  EXPECT_FALSE(reply.header.Get("Retry-After").has_value());

  EXPECT_TRUE(writeCapRefusal(w, control::QuotaError("max_api_keys", "too many keys")));
  EXPECT_EQ(w.Take().body, ErrorBody("max_api_keys: too many keys"));

  EXPECT_FALSE(writeCapRefusal(w, base::Error("dialect: disk I/O error")));
  // ErrQuotaExceeded carries no limit name to report, so writeCapRefusal writes nothing and the
  // shared recorder stays empty.
  EXPECT_FALSE(writeCapRefusal(w, store::ErrQuotaExceeded)) << "a plan limit without a name is not a cap";
  vn::testing::Reply nothing = w.Take();
  EXPECT_EQ(nothing.body, "");
}

class ProjectStoreTest : public AuthTest {};

TEST_P(ProjectStoreTest, KnownVisibleProjectsOnly) {
  AddProject("web");
  AddProject("api");
  control::Lease lease = manager_->Acquire(tenant_);
  http::Request r;
  // The store is put on the request as the tenant-plane wrappers do, which projectStore requires.
  httpx::SetStore(r, lease.Store());
  vn::testing::Recorder w;
  EXPECT_EQ(projectStore(w, r, "web"), &lease.Store());
  EXPECT_EQ(projectStore(w, r, "shop"), nullptr);
  EXPECT_EQ(w.Take().body, ErrorBody("unknown project"));

  // Now limited to web as a viewer: web still resolves, api exists but is hidden.
  httpx::SetProjectAccess(r, control::ProjectAccess{true, {{"web", control::kRoleViewer}}});
  EXPECT_EQ(projectStore(w, r, "web"), &lease.Store());
  EXPECT_EQ(projectStore(w, r, "api"), nullptr) << "a project the caller may not see is unknown";
  EXPECT_EQ(w.Take().body, ErrorBody("unknown project"));

  // With the projects table hidden the look-up throws, which answers 500, not 404.
  vn::testing::HideTable(lease.Store().DB(), "projects");
  EXPECT_EQ(projectStore(w, r, "web"), nullptr);
  vn::testing::Reply reply = w.Take();
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, ErrorBody("storage failure"));
}

VN_INSTANTIATE_ENGINES(ProjectStoreTest);

}  // namespace store_replies_test
}  // namespace vn::server
