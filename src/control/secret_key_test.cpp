#include "control/secret_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/hex.h"
#include "control/manager_test_fixture.h"
#include "credential/sealing.h"
#include "dialect/database.h"
#include "store/store.h"
#include "store/store_test_peer.h"
#include "testing/errors.h"
#include "testing/log_capture.h"

namespace vn::control {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kKey = "the key this data was sealed under";
const std::string kTypo = "the key this data was sealed undre";

class SecretKeyTest : public ManagerFixture {
 protected:
  // A manager as the daemon builds one at start-up: nothing open, no key.
  std::unique_ptr<Manager> Fresh() {
    auto m = NewManager(dialect_, TenantsRoot(), std::chrono::minutes(10), clock_.Fn(), nullptr,
                        [this](const std::string& id) { return control_->TenantSelfHosted(id); });
    m->SetTenantExists([this](const std::string& id) { return control_->TenantExists(id); });
    return m;
  }

  // A tenant holding a webhook secret in plaintext, as an older build wrote it.
  std::string TenantWithLegacySecret() {
    std::string id = NewTenant("legacy");
    auto m = Fresh();
    m->Sweep(id, [](store::Store& s) {
      s.DB().Exec("INSERT INTO webhook_endpoints (id, project, url, secret, created_at) "
                  "VALUES ('e1', 'p', 'https://h', 'whsec-plain', 0)");
    });
    m->Close();
    return id;
  }

  // A tenant whose relay secret was sealed under `key` by a build that
  // recorded no key check.
  std::string TenantSealedUnder(const std::string& key) {
    std::string id = NewTenant("sealed");
    auto m = Fresh();
    m->SetSecretKey(key);
    m->Sweep(id, [](store::Store& s) {
      s.DB().Exec("INSERT INTO relay_config (id, url, secret, updated_at) VALUES (1, 'https://r', ?, 1)",
                  {store::StoreTestPeer::sealBound(s, "relay_config", "1", "secret", "relay-secret")});
    });
    m->Close();
    return id;
  }

  // The tenant's webhook secret as stored, read by a manager holding `key`
  // (none by default).
  std::string StoredWebhookSecret(const std::string& id, const std::string& key = "") {
    auto m = Fresh();
    if (!key.empty()) m->SetSecretKey(key);
    std::string out;
    m->Sweep(id, [&](store::Store& s) { out = s.DB().QueryRow("SELECT secret FROM webhook_endpoints").Text(0); });
    m->Close();
    return out;
  }

  bool CheckRecorded() {
    return control_->DB().QueryOne("SELECT 1 FROM server_secrets WHERE name = ?", {std::string(kSecretKeyCheckName)})
        .has_value();
  }
};

TEST_P(SecretKeyTest, TheFirstKeyLeavesACheckThatLaterStartsMustOpen) {
  std::string legacy = TenantWithLegacySecret();
  {
    auto m = Fresh();
    InstallSecretKey(*control_, *m, kKey, 100);
    EXPECT_TRUE(credential::KeyCheckOpens(kKey, control_->readSecret(kSecretKeyCheckName)));
    m->Close();
  }
  {
    auto m = Fresh();
    EXPECT_THROW_IS(InstallSecretKey(*control_, *m, kTypo, 200), credential::ErrWrongSecretKey);
    EXPECT_EQ(m->Counters().StoreOpens, 0) << "refused before any store was opened";
    // The manager holds no key: a lease opens the store keyless.
    EXPECT_EQ(StoredWebhookSecret(legacy), "whsec-plain");
    m->Close();
  }
  EXPECT_TRUE(credential::KeyCheckOpens(kKey, control_->readSecret(kSecretKeyCheckName))) << "the check is kept";
  {
    auto m = Fresh();
    InstallSecretKey(*control_, *m, kKey, 300);
    m->Sweep(legacy, [](store::Store&) {});  // the right key seals the legacy secret at the next open
    m->Close();
  }
  EXPECT_THAT(StoredWebhookSecret(legacy, kKey), StartsWith("enc:v2:"));
}

TEST_P(SecretKeyTest, WithoutACheckTheSealedDataDecides) {
  std::string sealed = TenantSealedUnder(kKey);
  std::string legacy = TenantWithLegacySecret();
  ASSERT_FALSE(CheckRecorded());
  {
    auto m = Fresh();
    try {
      InstallSecretKey(*control_, *m, kTypo, 100);
      ADD_FAILURE() << "a key that opens nothing was installed";
    } catch (const base::Error& e) {
      EXPECT_TRUE(e.Is(credential::ErrWrongSecretKey)) << e.what();
      EXPECT_THAT(e.what(), HasSubstr("tenant " + sealed));
    }
    EXPECT_EQ(m->OpenCount(), 0);
    m->Close();
  }
  EXPECT_FALSE(CheckRecorded()) << "no check is recorded for a refused key";
  EXPECT_EQ(StoredWebhookSecret(legacy), "whsec-plain") << "nothing was sealed under the refused key";

  auto m = Fresh();
  InstallSecretKey(*control_, *m, kKey, 200);
  EXPECT_TRUE(credential::KeyCheckOpens(kKey, control_->readSecret(kSecretKeyCheckName)));
  m->Sweep(sealed, [](store::Store& s) { EXPECT_EQ(s.RelayCredential()->Secret, "relay-secret"); });
  m->Close();
}

// Once the recorded check proves the key, a store whose every sealed value
// fails to open holds damaged values, not values of another key: it opens,
// and the damaged values are left out where they are read.
TEST_P(SecretKeyTest, AStoreWhoseOnlySealedValuesAreDamagedOpensUnderAProvenKey) {
  const std::string id = TenantSealedUnder(kKey);
  {
    auto m = Fresh();
    InstallSecretKey(*control_, *m, kKey, 100);
    ASSERT_TRUE(CheckRecorded());
    m->Sweep(id, [](store::Store& s) {
      // One byte of the ciphertext changed: the tag no longer verifies.
      std::string v = s.DB().QueryRow("SELECT secret FROM relay_config WHERE id = 1").Text(0);
      char& c = v[std::string("enc:v2:").size() + 20];
      c = c == 'A' ? 'B' : 'A';
      s.DB().Exec("UPDATE relay_config SET secret = ? WHERE id = 1", {v});
    });
    m->Close();
  }
  vn::testing::LogCapture logs;
  auto m = Fresh();
  InstallSecretKey(*control_, *m, kKey, 200);
  {
    Lease lease = m->Acquire(id);
    EXPECT_ANY_THROW(lease.Store().RelayCredential()) << "a damaged value never opens to a guess";
  }
  EXPECT_THAT(logs.Lines(), ::testing::Contains("vigilnest: tenant " + id +
                                                ": 1 sealed value tried does not open under the proven secret key; "
                                                "left out as damaged"));
  m->Close();
}

TEST_P(SecretKeyTest, AStoreThatCannotBeCheckedIsPassedOverAndLogged) {
  control_->DB().Exec("INSERT INTO tenants (id, name, created_at) VALUES ('not-a-tenant-id', 'odd', 1)");
  vn::testing::LogCapture logs;
  auto m = Fresh();
  InstallSecretKey(*control_, *m, kKey, 100);
  EXPECT_THAT(logs.Lines(), ::testing::Contains(StartsWith("vigilnest: secret key check: tenant not-a-tenant-id "
                                                           "passed over: control: invalid tenant id")));
  EXPECT_TRUE(CheckRecorded());
  m->Close();
}

TEST_P(SecretKeyTest, ACheckOfAnotherKeyRefusesWhateverTheStoresHold) {
  // No tenant holds a sealed value, yet the recorded check decides.
  NewTenant();
  control_->DB().Exec("INSERT INTO server_secrets (name, secret, created_at) VALUES (?, ?, 1)",
                      {std::string(kSecretKeyCheckName), base::HexEncode(credential::SealKeyCheck(kTypo))});
  auto m = Fresh();
  EXPECT_THROW_IS(InstallSecretKey(*control_, *m, kKey, 100), credential::ErrWrongSecretKey);
  m->Close();
}

TEST_P(SecretKeyTest, RelaySecretsAreSealedOnceTheKeyIsInstalledAndOlderOnesStillRead) {
  const std::string tenant = NewTenant("hosted");
  const RelayKey before = control_->MintRelayKey(tenant, 10);  // written unsealed, as before a key
  auto stored = [this](const std::string& id) {
    return control_->DB().QueryRow("SELECT secret FROM relay_keys WHERE id = ?", {id}).Text(0);
  };
  ASSERT_EQ(stored(before.ID), before.Secret);

  auto m = Fresh();
  InstallSecretKey(*control_, *m, kKey, 100);
  const RelayKey minted = control_->MintRelayKey(tenant, 20);
  const RelayKey rotated = control_->RotateRelayKey(tenant, 30);
  for (const RelayKey& key : {minted, rotated}) {
    SCOPED_TRACE(key.ID);
    EXPECT_THAT(stored(key.ID), StartsWith("enc:v1:"));
    EXPECT_THAT(stored(key.ID), ::testing::Not(HasSubstr(key.Secret)));
    EXPECT_EQ(credential::SecretSealer(kKey).Open(stored(key.ID)), key.Secret);
  }
  EXPECT_EQ(control_->RelayKeyByID(rotated.ID), rotated);
  // Revoked by the rotation, so absent; unsealed rows of live keys still read.
  control_->DB().Exec("UPDATE relay_keys SET revoked_at = NULL WHERE id = ?", {before.ID});
  EXPECT_EQ(control_->RelayKeyByID(before.ID)->Secret, before.Secret);

  // Without the key a sealed secret cannot be used: the key reads as absent.
  control_->SetSecretKey("");
  vn::testing::LogCapture logs;
  EXPECT_FALSE(control_->RelayKeyByID(rotated.ID));
  EXPECT_THAT(logs.Lines(), ::testing::Contains(HasSubstr("store: encrypted secret but no key configured")));
  EXPECT_EQ(control_->RelayKeyByID(before.ID)->Secret, before.Secret);
  m->Close();
}

VN_INSTANTIATE_ENGINES(SecretKeyTest);

}  // namespace
}  // namespace vn::control
