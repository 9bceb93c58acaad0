/*
 * Tests the relay configuration. PairVerifyProof is an HMAC-SHA256 of the label plus the receipt,
 * keyed by the secret's text. SetRelayConfig stores the URL and secret and gives every project a
 * reserved row, with secrets sealed per row once a key is set. Reconfiguring rewrites those same
 * rows and re-enables them. Projects created while a relay is configured inherit a row even beyond
 * the endpoint cap, and RelayProof needs a configuration.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/hex.h"
#include "store/endpoints.h"
#include "store/outbound_test_fixture.h"
#include "store/store.h"
#include "testing/errors.h"

namespace vn::store {
namespace {

constexpr char kURL[] = "https://relay.example/v1/relay";
constexpr char kSecret[] = "0123456789abcdef0123456789abcdef";

class RelayStoreTest : public OutboundStoreTest {
 protected:
  // The reserved rows, by project: (id, url, stored secret, enabled).
  struct Row {
    std::string id, url, secret;
    bool enabled = false;
  };
  // Finds the reserved rows by type and reserved name, sorted by project, so index 0 is "api".
  std::vector<std::pair<std::string, Row>> ReservedRows() {
    std::vector<std::pair<std::string, Row>> out;
    for (const dialect::Row& r : store_->DB().Query(
             "SELECT project, id, url, secret, enabled FROM webhook_endpoints WHERE type = 'webhook' AND name = ? "
             "ORDER BY project",
             {kReservedRelayName})) {
      out.push_back({r.Text(0), {r.Text(1), r.Text(2), r.Text(3), r.Int(4) == 1}});
    }
    return out;
  }
};

TEST(PairVerifyProof, IsTheHMACOfTheLabelAndReceiptUnderTheSecretText) {
  EXPECT_EQ(kPairProofLabel.size(), 25u);
  const std::string receipt(48, 'c');
  const std::string proof = PairVerifyProof(kSecret, receipt);
  EXPECT_EQ(proof, base::HexEncode(base::HmacSha256(kSecret, std::string(kPairProofLabel) + receipt)));
  // HMAC-SHA256 yields 32 bytes, which hex-encode to 64 characters.
  EXPECT_EQ(proof.size(), 64u);
  // The key is the hex text itself, not the bytes it spells.
  EXPECT_NE(proof, base::HexEncode(base::HmacSha256(*base::HexDecode(kSecret), std::string(kPairProofLabel) + receipt)));
  EXPECT_NE(proof, PairVerifyProof(kSecret, std::string(48, 'd')));
}

// Keyless (the default) and keyed: the secret is stored in the clear
// without a key and sealed for its row with one; every project's reserved
// row carries it sealed for that row.
TEST_P(RelayStoreTest, ConfiguringGivesEveryProjectItsReservedRow) {
  // The keyed round first clears the rows and configuration, so both rounds start with no relay
  // configured.
  for (bool keyed : {false, true}) {
    SCOPED_TRACE(keyed);
    if (keyed) {
      Exec("DELETE FROM webhook_endpoints");
      Exec("DELETE FROM relay_config");
      store_->SetSecretKey(kOutKey);
    }
    store_->CreateProject("zeta", kOutNow);
    EXPECT_EQ(store_->RelayConfigured(), std::nullopt);
    store_->SetRelayConfig(kURL, kSecret, kOutNow);
    EXPECT_EQ(store_->RelayConfigured(), kURL);
    const std::string stored = Text("SELECT secret FROM relay_config WHERE id = 1");
    if (keyed) {
      EXPECT_EQ(stored.rfind("enc:v2:", 0), 0u) << stored;
    } else {
      EXPECT_EQ(stored, kSecret);
    }
    // Whether the secret is sealed or not, RelayCredential reads back the original text.
    EXPECT_EQ(store_->RelayCredential()->Secret, kSecret);
    std::vector<std::pair<std::string, Row>> rows = ReservedRows();
    // The fixture's projects "api" and "web", plus "zeta", give three reserved rows.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].first, "api");
    EXPECT_EQ(rows[2].first, "zeta");
    for (const auto& [project, row] : rows) {
      EXPECT_EQ(row.url, kURL);
      EXPECT_TRUE(row.enabled);
      EXPECT_EQ(row.secret.rfind("enc:v2:", 0) == 0, keyed) << row.secret;
    }
    // The secret opens for its own row only.
    if (keyed) {
      // Each sealed secret is bound to its own row id, so row 0's value copied onto row 1 fails to
      // open, and that row's due delivery carries a configuration error.
      Exec("UPDATE webhook_endpoints SET secret = ? WHERE id = ?", {rows[0].second.secret, rows[1].second.id});
      InsertDelivery(rows[1].second.id, 1);
      std::vector<DueDelivery> due = store_->DueDeliveries(kOutNow, 10, /*lease=*/0);
      ASSERT_EQ(due.size(), 1u);
      EXPECT_TRUE(due[0].ConfigErr.has_value());
    }
    // Removing "zeta" and the deliveries lets the keyed round create them again.
    Exec("DELETE FROM projects WHERE name = 'zeta'");
    Exec("DELETE FROM deliveries");
  }
}

TEST_P(RelayStoreTest, AReconfigurationRewritesTheSameRowsAndReEnablesThem) {
  store_->SetRelayConfig(kURL, kSecret, kOutNow);
  std::vector<std::pair<std::string, Row>> first = ReservedRows();
  ASSERT_EQ(first.size(), 2u);
  // The row is switched off with a failure streak, so the reconfiguration must clear all of it.
  Exec("UPDATE webhook_endpoints SET enabled = 0, consecutive_failures = 10, last_error = 'webhook: endpoint "
       "returned 500', last_error_at = 5 WHERE id = ?",
       {first[0].second.id});
  store_->SetRelayConfig("https://other.example/relay/", "ffffffffffffffffffffffffffffffff", kOutNow + 1);
  std::vector<std::pair<std::string, Row>> second = ReservedRows();
  ASSERT_EQ(second.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // The ids match because upsertRelayEndpoint updates an existing reserved row in place rather
    // than inserting a new one.
    EXPECT_EQ(second[i].second.id, first[i].second.id);
    EXPECT_EQ(second[i].second.url, "https://other.example/relay/");
    EXPECT_TRUE(second[i].second.enabled);
  }
  std::vector<RelayEndpoint> eps = store_->RelayEndpoints();
  ASSERT_EQ(eps.size(), 2u);
  // With the failure count back at 0, RelayEndpoints does not read FailingSince.
  EXPECT_EQ(eps[0], (RelayEndpoint{"api", "https://other.example/relay/", true, "", 0}));
  EXPECT_EQ(Int("SELECT updated_at FROM relay_config"), kOutNow + 1);
}

TEST_P(RelayStoreTest, ProjectsInheritTheRowOnlyWhileARelayIsConfigured) {
  store_->CreateProject("early", kOutNow);
  std::vector<RelayEndpoint> eps = store_->RelayEndpoints();
  ASSERT_EQ(eps.size(), 3u);
  // Before any configuration, the left join still lists every project, each with an empty URL and
  // switched off.
  EXPECT_EQ(eps[1], (RelayEndpoint{"early", "", false, "", 0}));

  // A project at its endpoint cap still receives the reserved row.
  for (int i = 0; i < 50; ++i) InsertEndpoint("web", "webhook", "");
  store_->SetRelayConfig(kURL, kSecret, kOutNow);
  store_->CreateProject("late", kOutNow);
  eps = store_->RelayEndpoints();
  ASSERT_EQ(eps.size(), 4u);
  for (const RelayEndpoint& e : eps) {
    EXPECT_EQ(e.URL, kURL) << e.Project;
    EXPECT_TRUE(e.Enabled) << e.Project;
  }
  EXPECT_EQ(Int("SELECT COUNT(*) FROM webhook_endpoints WHERE project = 'web'"), 51);

  // A secret that does not open fails the creation, which leaves nothing.
  Exec("UPDATE relay_config SET secret = 'enc:v2:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA'");
  // The sealed secret no longer opens, so inheriting the reserved row throws inside the creation's
  // transaction and the project is not kept.
  EXPECT_ANY_THROW(store_->CreateProject("broken", kOutNow));
  EXPECT_FALSE(store_->ProjectExists("broken"));
}

TEST_P(RelayStoreTest, TheProofNeedsAConfiguration) {
  const std::string receipt(48, 'e');
  // Without a relay_config row there is no secret, so there is no proof.
  EXPECT_EQ(store_->RelayProof(receipt), std::nullopt);
  store_->SetSecretKey(kOutKey);
  store_->SetRelayConfig(kURL, kSecret, kOutNow);
  // The proof is computed from the opened secret, so sealing it under a key does not change the
  // proof.
  EXPECT_EQ(store_->RelayProof(receipt), PairVerifyProof(kSecret, receipt));
}

VN_INSTANTIATE_ENGINES(RelayStoreTest);

}  // namespace
}  // namespace vn::store
