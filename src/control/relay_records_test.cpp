/*
 * Parameterized tests, instantiated per engine by VN_INSTANTIATE_ENGINES, that drive the relay
 * records through the Control instance c_ and the tenant tenant_ supplied by the TeamsTest
 * fixture. They cover minting and rotating relay keys, pairing, revoking and re-pairing a box
 * account, the delivery ledger's claim, release and prune, the per-device push standings of an
 * event, and box activity stamps. Where the API exposes no value, Count reads rows or columns
 * directly.
 */
#include "control/relay_records.h"

#include <gtest/gtest.h>

#include <string>

#include "control/control.h"
#include "control/teams_test_fixture.h"
#include "testing/errors.h"

namespace vn::control {
namespace {

// An empty subclass, so that TEST_P and the engine instantiation below have a fixture of their own
// while reusing TeamsTest's setup.
class RelayRecordsTest : public TeamsTest {};

TEST(RelayRecordErrors, Texts) {
  EXPECT_STREQ(ErrBoxAccountClaimed.what(), "control: box account is already paired to a different account");
}

TEST_P(RelayRecordsTest, KeysMintRotateAndRevoke) {
  // Minting twice does not revoke the first key: LiveRelayKey reports the later key, and the
  // earlier one can still be read by its ID.
  RelayKey first = c_->MintRelayKey(tenant_, 10);
  RelayKey second = c_->MintRelayKey(tenant_, 20);
  // 19 characters is "rk_" (3) plus 16 hex characters.
  EXPECT_EQ(first.ID.size(), 19u);
  EXPECT_EQ(first.ID.substr(0, 3), "rk_");
  EXPECT_EQ(first.Secret.size(), 48u);
  EXPECT_EQ(c_->LiveRelayKey(tenant_), second.ID);
  EXPECT_EQ(c_->RelayKeyByID(first.ID), first);

  // Rotation revokes both earlier keys at its own time, so two rows carry revoked_at 30, and
  // RelayKeyByID returns nothing for a revoked key.
  RelayKey third = c_->RotateRelayKey(tenant_, 30);
  EXPECT_FALSE(c_->RelayKeyByID(first.ID));
  EXPECT_FALSE(c_->RelayKeyByID(second.ID));
  EXPECT_EQ(c_->RelayKeyByID(third.ID), third);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM relay_keys WHERE revoked_at = 30"), 2);
  EXPECT_FALSE(c_->LiveRelayKey("nobody"));
}

TEST_P(RelayRecordsTest, ABoxAccountStaysWithItsHostedAccount) {
  const std::string a = NewMember("a", kRoleMember);
  const std::string other = NewMember("other", kRoleMember);
  EXPECT_FALSE(c_->TenantEverPaired(tenant_));
  c_->CreateBoxPairing(tenant_, a, "box-a", 100);
  EXPECT_TRUE(c_->TenantEverPaired(tenant_));
  c_->RevokeBoxPairing(tenant_, a, 110);
  // Once the pairing is revoked there is no live pairing left, so a second revoke throws
  // ErrNotFound.
  EXPECT_THROW_IS(c_->RevokeBoxPairing(tenant_, a, 111), ErrNotFound);
  // The revoked row still binds "box-a" to account a, so another hosted account cannot claim it.
  EXPECT_THROW_IS(c_->CreateBoxPairing(tenant_, other, "box-a", 120), ErrBoxAccountClaimed);
  EXPECT_TRUE(c_->PairedAccounts(tenant_).empty());
  EXPECT_EQ(c_->BoxPairings(tenant_), (std::vector<BoxPairing>{{tenant_, a, "box-a", 100, 110}}));

  // Re-pairing the same account reuses the single row: CreatedAt moves to 130 and RevokedAt is
  // cleared.
  c_->CreateBoxPairing(tenant_, a, "box-a", 130);
  EXPECT_EQ(c_->BoxPairings(tenant_), (std::vector<BoxPairing>{{tenant_, a, "box-a", 130, std::nullopt}}));
  EXPECT_EQ(c_->PairedAccounts(tenant_), (std::map<std::string, std::string>{{"box-a", a}}));
  // box_paired_at keeps the first pairing time, 100, and is not moved by the re-pairing at 130.
  EXPECT_EQ(Count("SELECT box_paired_at FROM tenants WHERE id = ?", {tenant_}), 100);
  EXPECT_FALSE(c_->TenantEverPaired("nobody"));
}

TEST_P(RelayRecordsTest, TheLedgerTakesAnEventOnce) {
  // The ledger key includes `at`: a second claim at 50 fails, while at 51 it is a separate event.
  EXPECT_TRUE(c_->ClaimRelayDelivery(tenant_, "al1", "alert.opened", 50, 100));
  EXPECT_FALSE(c_->ClaimRelayDelivery(tenant_, "al1", "alert.opened", 50, 101));
  EXPECT_TRUE(c_->ClaimRelayDelivery(tenant_, "al1", "alert.opened", 51, 102));  // another `at`
  c_->ReleaseRelayDelivery(tenant_, "al1", "alert.opened", 50);
  EXPECT_TRUE(c_->ClaimRelayDelivery(tenant_, "al1", "alert.opened", 50, 103));
  // Rows left at cutoff 103: at=51 was seen at 102 and is removed; at=50 was reclaimed at 103 and
  // stays; the claim seen at 100 was already released, so the count is 1.
  EXPECT_EQ(c_->PruneRelaySeen(103), 1);  // seen_at 102 goes, 103 stays
  EXPECT_FALSE(c_->ClaimRelayDelivery(tenant_, "al1", "alert.opened", 50, 104));
}

TEST_P(RelayRecordsTest, TheDevicePushesOfAnEventKeepTheirLatestStanding) {
  EXPECT_TRUE(c_->RelayEventPushes(tenant_, "al1", "alert.opened", 50).empty());
  c_->RecordRelayPushes(tenant_, "al1", "alert.opened", 50, {{"phone-b", 1, false}, {"phone-a", 1, true}}, 100);
  c_->RecordRelayPushes(tenant_, "al1", "alert.opened", 50, {}, 101);  // nothing tried: nothing written
  // phone-b's standing is replaced by the latest record: 2 attempts, settled.
  c_->RecordRelayPushes(tenant_, "al1", "alert.opened", 50, {{"phone-b", 2, true}}, 110);
  c_->RecordRelayPushes(tenant_, "al1", "alert.opened", 51, {{"phone-a", 1, false}}, 120);  // another `at`
  // Both devices come back in token order, phone-a first, even though phone-b was recorded first.
  EXPECT_EQ(c_->RelayEventPushes(tenant_, "al1", "alert.opened", 50),
            (std::vector<RelayDevicePush>{{"phone-a", 1, true}, {"phone-b", 2, true}}));
  EXPECT_EQ(c_->RelayEventPushes(tenant_, "al1", "alert.opened", 51),
            (std::vector<RelayDevicePush>{{"phone-a", 1, false}}));

  // The prune forgets pushes last tried before its cutoff with the events.
  EXPECT_EQ(c_->PruneRelaySeen(110), 0);
  // Cutoff 110 drops phone-a, last tried at 100, and keeps phone-b, tried at 110. The prune still
  // returned 0, so its count covers only ledger rows and not push rows.
  EXPECT_EQ(c_->RelayEventPushes(tenant_, "al1", "alert.opened", 50),
            (std::vector<RelayDevicePush>{{"phone-b", 2, true}}));
  EXPECT_EQ(c_->RelayEventPushes(tenant_, "al1", "alert.opened", 51).size(), 1u);
}

TEST_P(RelayRecordsTest, ActivityKeepsTheLatestStampsAndVersion) {
  // A tenant whose activity was never stamped yields nullopt.
  EXPECT_FALSE(c_->BoxActivity(tenant_));
  c_->StampBoxHeartbeat(tenant_, "1.2.0", 10);
  // An empty version advances the heartbeat time but keeps the stored "1.2.0".
  c_->StampBoxHeartbeat(tenant_, "", 20);
  EXPECT_EQ(c_->BoxActivity(tenant_), (BoxActivityRecord{0, 20, "1.2.0"}));
  // A relay stamp sets LastRelayAt and replaces the version; it leaves the heartbeat time at 20.
  c_->StampBoxRelay(tenant_, "1.3.0", 30);
  EXPECT_EQ(c_->BoxActivity(tenant_), (BoxActivityRecord{30, 20, "1.3.0"}));
}

VN_INSTANTIATE_ENGINES(RelayRecordsTest);

}  // namespace
}  // namespace vn::control
