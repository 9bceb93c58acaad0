// Account deletion on the real daemon: a member whose team's store cannot be
// opened still deletes their account; the clean-up left undone is owed, and
// the prune tick (--tick-interval) does it once the store opens again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "dialect/database.h"
#include "dialect/dialect.h"
#include "e2e/daemon_process.h"
#include "e2e/ingest_daemon.h"
#include "testing/eventually.h"

namespace vn::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class AccountDelete : public IngestDaemon {
 protected:
  AccountDelete() { extra_args_ = {"--tick-interval", "1s"}; }

  // One integer from the control database, read beside the running daemon.
  std::int64_t ControlScalar(const std::string& sql, std::initializer_list<dialect::Value> args = {}) {
    std::unique_ptr<dialect::Database> db = Dialect()->Open(Dialect()->DSN(data_, "control"));
    const std::int64_t n = db->QueryRow(sql, args).Int(0);
    db->Close();
    return n;
  }

  // Changes the recorded fingerprint of the team store's newest migration,
  // so that every open of the store is refused, until `restore`.
  void SpoilStore(bool restore) {
    std::unique_ptr<dialect::TenantScope> scope = Dialect()->OpenTenant(data_ + "/tenants", tid_);
    dialect::Database& db = scope->DB();
    if (!restore) {
      std::optional<dialect::Row> newest = db.QueryOne(
          "SELECT version, sql_sha256 FROM schema_migrations WHERE sql_sha256 IS NOT NULL "
          "ORDER BY version DESC LIMIT 1");
      ASSERT_TRUE(newest.has_value());
      spoiled_version_ = newest->Int(0);
      fingerprint_ = newest->Text(1);
      db.Exec("UPDATE schema_migrations SET sql_sha256 = 'spoiled' WHERE version = ?", {spoiled_version_});
    } else {
      db.Exec("UPDATE schema_migrations SET sql_sha256 = ? WHERE version = ?", {fingerprint_, spoiled_version_});
    }
    scope->Close();
  }

  std::int64_t spoiled_version_ = 0;
  std::string fingerprint_;
};

TEST_P(AccountDelete, AStoreThatCannotOpenLeavesADebtThatThePruneTickSettles) {
  const std::string invite =
      Send("POST", "/v1/tenants/" + tid_ + "/invites", R"({"email":"leaver@example.com","role":"member"})", session_);
  ASSERT_THAT(invite, StartsWith("HTTP/1.1 201")) << invite;
  const std::string signup =
      Send("POST", "/v1/signup", R"({"email":"leaver@example.com","password":"correct-horse"})", "");
  const std::string leaver = CaptureInBody(signup, R"re("account":\{"id":"([0-9a-f]{24})")re");
  const std::string session = CaptureInBody(signup, R"re("token":"(vns_[0-9a-f]{48})")re");
  ASSERT_THAT(Send("POST", "/v1/invites/" + CaptureInBody(invite, R"re("token":"([0-9a-f]{48})")re") + "/redeem", "",
                   session),
              StartsWith("HTTP/1.1 200"));
  const std::string key = CaptureInBody(Send("POST", "/v1/tenants/" + tid_ + "/keys", "", session),
                                        R"re("token":"(vnk_[0-9a-f]{16}_[0-9a-f]{48})")re");
  const std::string hook =
      Send("POST", "/v1/projects/web/webhooks", R"({"url":"https://hooks.example.com/in"})", key);
  ASSERT_THAT(hook, StartsWith("HTTP/1.1 201")) << hook;

  // The store is closed while the daemon is down; from the restart on, it
  // cannot be opened.
  Stop();
  SpoilStore(false);
  Start();

  const std::string deleted =
      Send("POST", "/v1/account/delete", R"({"email":"leaver@example.com","password":"correct-horse"})", "");
  EXPECT_THAT(deleted, StartsWith("HTTP/1.1 200")) << deleted << daemon_->Stderr();
  EXPECT_EQ(ReplyBody(deleted), "{\"deleted\":true}\n");
  EXPECT_TRUE(daemon_->WaitForLog("strip deleting account " + leaver + " from tenant " + tid_));
  EXPECT_EQ(ControlScalar("SELECT COUNT(*) FROM accounts WHERE id = ?", {leaver}), 0);
  EXPECT_EQ(ControlScalar("SELECT COUNT(*) FROM departures_owed WHERE tenant_id = ? AND account_id = ?",
                          {tid_, leaver}),
            1);
  // The prune tick tries again and keeps the debt while the store stays shut.
  EXPECT_TRUE(daemon_->WaitForLog("owed departure " + leaver + " in tenant " + tid_ + " still fails"));
  EXPECT_EQ(ControlScalar("SELECT COUNT(*) FROM departures_owed"), 1);

  SpoilStore(true);
  EXPECT_TRUE(vn::testing::Eventually([&] { return ControlScalar("SELECT COUNT(*) FROM departures_owed") == 0; }))
      << daemon_->Stderr();
  EXPECT_EQ(ControlScalar("SELECT COUNT(*) FROM audit_log WHERE tenant_id = ? AND actor = ? AND action = ?",
                          {tid_, leaver, "webhook.disable.cascade"}),
            1);
  Stop();
  EXPECT_EQ(StoreCount("SELECT COUNT(*) FROM webhook_endpoints WHERE enabled = 1"), 0);
}

VN_INSTANTIATE_ENGINES(AccountDelete);

}  // namespace
}  // namespace vn::e2e
