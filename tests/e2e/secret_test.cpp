// Secret detection at ingest on the real daemon: an event carrying an
// AWS-style access key flags its stored line, records one finding and opens
// one "secret-warning" alert; the same key again counts the finding without
// a second alert, and a clean event stays unflagged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "e2e/daemon_process.h"
#include "testing/temp_dir.h"

namespace vn::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class SecretIngest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    daemon_ = std::make_unique<DaemonProcess>(std::vector<std::string>{
        "--listen", "127.0.0.1:" + std::to_string(port_), "--data-dir", tmp_.Str() + "/data"});
    ASSERT_TRUE(daemon_->WaitForLog("listening on")) << daemon_->Stderr();
    ASSERT_TRUE(WaitForListener(port_)) << daemon_->Stderr();
    std::string signup =
        APIRequest(port_, "POST", "/v1/signup", R"({"email":"alice@example.com","password":"correct-horse"})", "");
    ASSERT_THAT(signup, StartsWith("HTTP/1.1 201")) << signup;
    const std::string session = CaptureInBody(signup, R"re("token":"(vns_[0-9a-f]{48})")re");
    tid_ = CaptureInBody(APIRequest(port_, "POST", "/v1/tenants", R"({"name":"Ops"})", session),
                         R"re("id":"([0-9a-f]{16})")re");
    ASSERT_FALSE(tid_.empty());
    const std::string key = CaptureInBody(APIRequest(port_, "POST", "/v1/tenants/" + tid_ + "/keys", "", session),
                                          R"re("token":"(vnk_[0-9a-f]{16}_[0-9a-f]{48})")re");
    ASSERT_THAT(APIRequest(port_, "POST", "/v1/projects", R"({"name":"web"})", key), StartsWith("HTTP/1.1 201"));
    ingest_token_ = CaptureInBody(APIRequest(port_, "POST", "/v1/projects/web/sources", R"({"name":"api"})", key),
                                  R"re("token":"(vni_[0-9a-f]{16}_[0-9a-f]{48})")re");
    ASSERT_FALSE(ingest_token_.empty());
    tenant_db_ = tmp_.Str() + "/data/tenants/" + tid_ + "/vigilnest.db";
  }
  void TearDown() override {
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Stderr();
  }

  std::string Ingest(const std::string& body) { return APIRequest(port_, "POST", "/v1/ingest", body, ingest_token_); }
  std::int64_t Scalar(const std::string& sql) { return SqliteScalar(tenant_db_, sql); }

  testing::TempDir tmp_;
  int port_ = 0;
  std::unique_ptr<DaemonProcess> daemon_;
  std::string tid_, ingest_token_, tenant_db_;
};

TEST_F(SecretIngest, AnAccessKeyInAnEventOpensOneWarningAndFlagsItsLine) {
  const std::string event = R"({"message":"deploy signed with AKIAIOSFODNN7EXAMPLE","keys":{"user":"alice"}})";
  std::string first = Ingest(event);
  ASSERT_THAT(first, StartsWith("HTTP/1.1 202")) << first;
  // A secret warning is no rule's alert.
  EXPECT_THAT(ReplyBody(first), HasSubstr(R"("alerted":false)"));

  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM alerts"), 1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM alerts a JOIN alert_origins o ON o.alert_id = a.id "
                   "WHERE a.rule = 'secret-warning' AND a.state = 'firing' AND a.level = 300 "
                   "AND a.identity = 'secret:api:aws access key' AND o.kind = 'secret_warning' AND o.source = 'api'"),
            1);
  EXPECT_EQ(Scalar("SELECT secret_warning FROM logs ORDER BY id DESC LIMIT 1"), 1);

  ASSERT_THAT(Ingest(event), StartsWith("HTTP/1.1 202"));
  ASSERT_THAT(Ingest(R"({"message":"deploy finished","keys":{"user":"alice"}})"), StartsWith("HTTP/1.1 202"));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM alerts"), 1);
  EXPECT_EQ(Scalar("SELECT count FROM secret_findings WHERE project = 'web' AND source = 'api' "
                   "AND pattern = 'aws access key' AND state = 'open'"),
            2);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM secret_findings"), 1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM logs WHERE secret_warning = 1"), 2);
  EXPECT_EQ(Scalar("SELECT secret_warning FROM logs ORDER BY id DESC LIMIT 1"), 0);
}

TEST_F(SecretIngest, ASecretLookingKeyNameIsAFindingOfItsOwnEvenWhenEmpty) {
  ASSERT_THAT(Ingest(R"({"message":"connected","keys":{"db_password":""}})"), StartsWith("HTTP/1.1 202"));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM secret_findings WHERE pattern = 'key named `db_password`'"), 1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM alerts WHERE identity = 'secret:api:key named `db_password`'"), 1);
  EXPECT_EQ(Scalar("SELECT secret_warning FROM logs ORDER BY id DESC LIMIT 1"), 1);
}

}  // namespace
}  // namespace vn::e2e
