// Secret detection at ingest on the real daemon: an event carrying an
// AWS-style access key flags its stored line, records one finding and opens
// one "secret-warning" alert; the same key again counts the finding without
// a second alert, and a clean event stays unflagged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "e2e/ingest_daemon.h"

namespace vn::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class SecretIngest : public IngestDaemon {
 protected:
  std::int64_t Scalar(const std::string& sql) {
    return SqliteScalar(data_ + "/tenants/" + tid_ + "/vigilnest.db", sql);
  }
};

TEST_P(SecretIngest, AnAccessKeyInAnEventOpensOneWarningAndFlagsItsLine) {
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

TEST_P(SecretIngest, ASecretLookingKeyNameIsAFindingOfItsOwnEvenWhenEmpty) {
  ASSERT_THAT(Ingest(R"({"message":"connected","keys":{"db_password":""}})"), StartsWith("HTTP/1.1 202"));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM secret_findings WHERE pattern = 'key named `db_password`'"), 1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM alerts WHERE identity = 'secret:api:key named `db_password`'"), 1);
  EXPECT_EQ(Scalar("SELECT secret_warning FROM logs ORDER BY id DESC LIMIT 1"), 1);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, SecretIngest, ::testing::Values(vn::testing::Engine::kSqlite),
                         vn::testing::EngineName);

}  // namespace
}  // namespace vn::e2e
