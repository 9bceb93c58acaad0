/*
 * Tests the start-up storage steps on each engine: the secret key's length rules, the refusal to
 * start keyless over sealed relay or server secrets, the open-tenant ceiling's log lines, the
 * refusal of a key other than the installed one, and where a liveness row is kept. Each test gets
 * a control database and a tenant manager built by newTenantManager as the daemon builds them, and
 * LogCapture checks the exact lines logged, since each refusal is logged before it is thrown.
 */
#include "daemon/storage_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/clock.h"
#include "control/control.h"
#include "control/daemon_liveness.h"
#include "control/manager.h"
#include "control/status_slugs.h"
#include "credential/sealing.h"
#include "testing/engines.h"
#include "testing/errors.h"
#include "testing/log_capture.h"

namespace vn::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class StorageSetupTest : public vn::testing::EngineTest {
 protected:
  void SetUp() override {
    vn::testing::EngineTest::SetUp();
    if (IsSkipped()) return;
    settings_.storage.dialect = Dialect();
    // Without a data directory the tenant stores go to a scratch directory.
    settings_.effective_data_dir = DataDir().empty() ? Scratch().Str() : DataDir();
    settings_.clock = base::WallClock();
    control_ = control::Control::OpenWith(Dialect(), DataDir());
    manager_ = newTenantManager(settings_, *control_);
  }

  void TearDown() override {
    // The manager is closed before the control database it was built over.
    if (manager_) manager_->Close();
    if (control_) control_->Close();
    vn::testing::EngineTest::TearDown();
  }

  Settings settings_;
  std::unique_ptr<control::Control> control_;
  std::unique_ptr<control::Manager> manager_;
};

TEST_P(StorageSetupTest, SecretKeyLengths) {
  {
    vn::testing::LogCapture logs;
    // 15 is one below the 16-character minimum, so the install is refused.
    settings_.secret_key = std::string(15, 'k');
    EXPECT_THROW_IS(installSecretKey(settings_, *control_, *manager_), ErrSecretKeyTooShort);
    EXPECT_THAT(logs.Lines(), ElementsAre(StartsWith("vigilnest: FATAL: --secret-key (VIGILNEST_SECRET_KEY) is 15 "
                                                     "characters; it must be at least 16")));
  }
  {
    vn::testing::LogCapture logs;
    // 20 lies between 16 and 32: the key is installed with a single warning.
    settings_.secret_key = std::string(20, 'k');
    installSecretKey(settings_, *control_, *manager_);
    EXPECT_THAT(logs.Lines(),
                ElementsAre("vigilnest: WARNING: --secret-key is 20 characters; use 32 or more random characters"));
  }
}

TEST_P(StorageSetupTest, KeylessStartWithoutSealedDataSaysNothing) {
  vn::testing::LogCapture logs;
  // With no key and nothing sealed the keyless probe finds nothing and logs nothing.
  installSecretKey(settings_, *control_, *manager_);
  EXPECT_THAT(logs.Lines(), IsEmpty());
}

TEST_P(StorageSetupTest, AKeylessStartOverSealedRelaySecretsIsRefused) {
  // The tenant below is created for this account, so its row must exist first.
  control_->DB().Exec("INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('acct1', 'a@example.com', 'x', 1)");
  const std::string tenant = control_->CreateTenantAt("hosted", "acct1", "", 1).ID;
  // Minted before any key is installed, so unsealed, and the keyless install that follows passes.
  control_->MintRelayKey(tenant, 1);  // unsealed: no key yet
  installSecretKey(settings_, *control_, *manager_);

  settings_.secret_key = std::string(32, 'k');
  installSecretKey(settings_, *control_, *manager_);
  // Minted after a key was installed, so sealed under it.
  control_->MintRelayKey(tenant, 2);  // sealed
  settings_.secret_key.clear();
  // Clearing both the setting and the control database's key stands for a restart without the key.
  control_->SetSecretKey("");
  vn::testing::LogCapture logs;
  EXPECT_THROW_IS(installSecretKey(settings_, *control_, *manager_), errSealedWithoutKey);
  EXPECT_THAT(logs.Lines(), ElementsAre(StartsWith("vigilnest: FATAL: the control database holds relay secrets "
                                                   "sealed under a master key")));
}

TEST_P(StorageSetupTest, AKeylessStartOverASealedStatusPassKeyIsRefused) {
  settings_.secret_key = std::string(32, 'k');
  installSecretKey(settings_, *control_, *manager_);
  // The relay probe runs first and finds nothing sealed, so this sealed status pass key reaches
  // the server-secrets refusal.
  control::StatusPassKey(*control_, 1);  // sealed
  settings_.secret_key.clear();
  control_->SetSecretKey("");
  vn::testing::LogCapture logs;
  EXPECT_THROW_IS(installSecretKey(settings_, *control_, *manager_), errSealedWithoutKey);
  EXPECT_THAT(logs.Lines(), ElementsAre(StartsWith("vigilnest: FATAL: the control database holds server secrets "
                                                   "sealed under a master key")));
}

TEST_P(StorageSetupTest, OpenTenantCeilingLines) {
  {
    vn::testing::LogCapture logs;
    applyScopeCeiling(*control_, *manager_, 0);
    EXPECT_THAT(logs.Lines(), IsEmpty());
  }
  {
    vn::testing::LogCapture logs;
    applyScopeCeiling(*control_, *manager_, 5);
    EXPECT_THAT(logs.Lines(), ElementsAre("vigilnest: at most 5 tenants open at once (--max-open-tenants)"));
  }
  {
    vn::testing::LogCapture logs;
    // On PostgreSQL the ceiling is derived: with max_connections 100 and 3 reserved, spare is
    // max(10, 10) = 10 and the ceiling (100 - 3 - 10) / 3 = 29.
    applyScopeCeiling(*control_, *manager_, -1);
    if (IsPostgres()) {
      // The figure depends on the test server; the formula has a test of its own.
      EXPECT_THAT(logs.Lines(), ElementsAre(StartsWith("vigilnest: at most ")));
    } else {
      EXPECT_THAT(logs.Lines(), IsEmpty()) << "SQLite has no connection limit to derive a ceiling from";
    }
  }
}

TEST_P(StorageSetupTest, AKeyOtherThanTheFirstIsRefused) {
  settings_.secret_key = std::string(32, 'k');
  installSecretKey(settings_, *control_, *manager_);
  manager_->Close();
  // A fresh manager, as after a restart, over the data the first key sealed.
  manager_ = newTenantManager(settings_, *control_);
  // Same length, differing only in the last character, so only the key check can refuse it.
  settings_.secret_key = std::string(31, 'k') + "j";
  try {
    installSecretKey(settings_, *control_, *manager_);
    ADD_FAILURE() << "a mistyped key was installed";
  } catch (const base::Error& e) {
    EXPECT_TRUE(e.Is(credential::ErrWrongSecretKey)) << e.what();
    // The refused key must not appear in the error text.
    EXPECT_EQ(std::string(e.what()).find(settings_.secret_key), std::string::npos) << "the key never shows";
  }
}

// Daemons share only a PostgreSQL database; a SQLite daemon keeps no row.
TEST_P(StorageSetupTest, ADaemonHasALivenessRowOnlyWhereDaemonsMayShareTheDatabase) {
  std::unique_ptr<control::DaemonLiveness> live = newLiveness(settings_, *control_);
  // A row on PostgreSQL, null on SQLite.
  EXPECT_EQ(live != nullptr, IsPostgres());
}

VN_INSTANTIATE_ENGINES(StorageSetupTest);

}  // namespace
}  // namespace vn::daemon
