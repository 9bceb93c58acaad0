/*
 * Tests the push device registry through Control on every engine the fixture sets up. It covers
 * the per-account cap and the refresh of tokens already held, and the move of a token to whichever
 * account registered it last. It also covers the tenant readers, which take each token's platform
 * and critical flag from its current holder and see only members' devices. Row counts are read
 * straight from device_tokens through the fixture's Count helper, so rows the public readers leave
 * out are checked too.
 */
#include "control/push_devices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "control/control.h"
#include "control/teams_test_fixture.h"
#include "testing/errors.h"

namespace vn::control {
namespace {

class PushDevicesTest : public TeamsTest {
 protected:
  // Orders by token, so that comparing against an expected list does not depend on the row order
  // the reader returns when asked about several accounts.
  static std::vector<PushDevice> Sorted(std::vector<PushDevice> devices) {
    std::sort(devices.begin(), devices.end(),
              [](const PushDevice& a, const PushDevice& b) { return a.Token < b.Token; });
    return devices;
  }
};

TEST(PushDeviceErrors, Texts) { EXPECT_STREQ(ErrDeviceLimit.what(), "control: device limit exceeded"); }

// tok0 to tok18 are registered at times 10 to 28 and tok19 at 50, which makes 20; a 21st distinct
// token is refused and the table still holds exactly 20 rows.
TEST_P(PushDevicesTest, AnAccountHoldsTwentyDevicesAndRefreshesThem) {
  for (int i = 0; i < 19; ++i) c_->RegisterDevice(owner_, "tok" + std::to_string(i), "ios", false, 10 + i);
  c_->RegisterDevice(owner_, "tok19", "android", false, 50);  // the 20th
  EXPECT_THROW_IS(c_->RegisterDevice(owner_, "tok20", "ios", false, 60), ErrDeviceLimit);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_tokens WHERE account_id = ?", {owner_}), 20);

  // A registered token is never refused by the cap: it is refreshed.
  c_->RegisterDevice(owner_, "tok0", "android", true, 70);
  // Re-registering tok0 at 70 kept its CreatedAt of 10 and took the new platform, LastSeenAt and
  // critical flag. The front and back checks fit an order by first registration: tok0 came first
  // at 10 and tok19 last at 50, while in byte order tok9 would sort last.
  std::vector<Device> devices = c_->DevicesForAccount(owner_);
  ASSERT_EQ(devices.size(), 20u);
  EXPECT_EQ(devices.front(), (Device{"tok0", "android", 10, 70, true}));
  EXPECT_EQ(devices.back().Token, "tok19");

  // Unregistering frees a slot, a second unregister of the same token fails with ErrNotFound, and
  // tok20, refused above, now fits.
  c_->UnregisterDevice(owner_, "tok0");
  EXPECT_THROW_IS(c_->UnregisterDevice(owner_, "tok0"), ErrNotFound);
  c_->RegisterDevice(owner_, "tok20", "ios", false, 80);  // room again
}

// Covers a token that passes between accounts, and the rule that a move never goes through when
// the taker is at its cap.
TEST_P(PushDevicesTest, ATokenRegisteredByAnotherAccountMovesToIt) {
  // The victim's phone takes critical alerts; another account (a fellow
  // member, then an outsider) registers the same token as ordinary.
  const std::string victim = NewMember("victim", kRoleMember);
  const std::string other = NewMember("other", kRoleMember);
  const std::string outsider = NewAccount("outsider");
  c_->RegisterDevice(victim, "phone", "ios", true, 5);
  c_->RegisterDevice(victim, "tablet", "ios", true, 6);
  EXPECT_EQ(c_->PageAccountDeviceTokens(tenant_, {victim}),
            (std::vector<PushDevice>{{"phone", "ios", true}, {"tablet", "ios", true}}));

  // The move gives the phone a fresh row for `other`: CreatedAt is 7, not the victim's 5, unlike a
  // refresh by the same holder, which keeps the first time.
  c_->RegisterDevice(other, "phone", "android", false, 7);
  EXPECT_EQ(c_->DevicesForAccount(victim), (std::vector<Device>{{"tablet", "ios", 6, 6, true}}));
  EXPECT_EQ(c_->DevicesForAccount(other), (std::vector<Device>{{"phone", "android", 7, 7, false}}));
  // The victim's events no longer reach the phone, the other's do; the
  // victim's own tablet keeps its critical flag.
  EXPECT_EQ(c_->PageAccountDeviceTokens(tenant_, {victim}), (std::vector<PushDevice>{{"tablet", "ios", true}}));
  EXPECT_EQ(c_->PageAccountDeviceTokens(tenant_, {other}), (std::vector<PushDevice>{{"phone", "android", false}}));
  // The critical map is per member and built from that member's own devices: the victim keeps true
  // through the tablet and `other` is false through the phone.
  EXPECT_TRUE(c_->TenantMemberCriticalAlerts(tenant_).at(victim));
  EXPECT_FALSE(c_->TenantMemberCriticalAlerts(tenant_).at(other));
  // The phone and the tablet are counted once each, whoever holds them.
  EXPECT_EQ(c_->TenantDeviceCount(tenant_), 2);

  // An outsider's registration takes the phone out of the tenant altogether.
  c_->RegisterDevice(outsider, "phone", "ios", true, 8);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_tokens WHERE token = 'phone'"), 1);
  EXPECT_EQ(c_->TenantDeviceTokens(tenant_), (std::vector<PushDevice>{{"tablet", "ios", true}}));
  EXPECT_EQ(c_->TenantMemberDeviceCounts(tenant_).at(other), 0);

  // Re-registering by its holder refreshes it and keeps its first time.
  c_->RegisterDevice(outsider, "phone", "ios", false, 9);
  // Same holder again: CreatedAt stays 8, LastSeenAt becomes 9 and the critical flag is turned
  // off.
  EXPECT_EQ(c_->DevicesForAccount(outsider), (std::vector<Device>{{"phone", "ios", 8, 9, false}}));

  // An account at its cap cannot take a token over: the holder keeps it.
  for (int i = 0; i < kMaxDevicesPerAccount; ++i) c_->RegisterDevice(other, "o" + std::to_string(i), "ios", false, 10);
  EXPECT_THROW_IS(c_->RegisterDevice(other, "tablet", "ios", false, 11), ErrDeviceLimit);
  EXPECT_EQ(c_->PageAccountDeviceTokens(tenant_, {victim}), (std::vector<PushDevice>{{"tablet", "ios", true}}));
}

// Readers filter by membership of the tenant and report each device once, with its holder's
// platform and flag.
TEST_P(PushDevicesTest, ReadersTakeEachTokenFromItsHolder) {
  const std::string a = NewMember("a", kRoleMember);
  const std::string b = NewMember("b", kRoleMember);
  const std::string quiet = NewMember("quiet", kRoleMember);
  const std::string outsider = NewAccount("outsider");
  c_->RegisterDevice(a, "as", "android", true, 1);
  c_->RegisterDevice(b, "bs", "ios", false, 2);
  c_->RegisterDevice(b, "bs2", "macos", true, 3);
  c_->RegisterDevice(outsider, "theirs", "ios", true, 4);

  // The outsider's "theirs" is missing even though it is live. The expected list is in token
  // order.
  EXPECT_EQ(c_->TenantDeviceTokens(tenant_),
            (std::vector<PushDevice>{{"as", "android", true}, {"bs", "ios", false}, {"bs2", "macos", true}}));
  EXPECT_EQ(c_->PageAccountDeviceTokens(tenant_, {a}), (std::vector<PushDevice>{{"as", "android", true}}));
  // Naming an outsider in the account list adds nothing; membership filters it out.
  EXPECT_EQ(Sorted(c_->PageAccountDeviceTokens(tenant_, {b, outsider})),
            (std::vector<PushDevice>{{"bs", "ios", false}, {"bs2", "macos", true}}));
  // An empty account list and a list of outsiders both answer empty, not an error.
  EXPECT_TRUE(c_->PageAccountDeviceTokens(tenant_, {}).empty());
  EXPECT_TRUE(c_->PageAccountDeviceTokens(tenant_, {outsider}).empty());
  EXPECT_EQ(c_->TenantDeviceCount(tenant_), 3);

  // Counts include every member, so `quiet` maps to 0, and leave non-members out altogether.
  std::map<std::string, std::int64_t> counts = c_->TenantMemberDeviceCounts(tenant_);
  EXPECT_EQ(counts.at(a), 1);
  EXPECT_EQ(counts.at(b), 2);
  EXPECT_EQ(counts.at(quiet), 0);
  EXPECT_FALSE(counts.contains(outsider));
  std::map<std::string, bool> critical = c_->TenantMemberCriticalAlerts(tenant_);
  EXPECT_TRUE(critical.at(a));
  // A member is critical when at least one of its devices is: b has bs false and bs2 true.
  EXPECT_TRUE(critical.at(b));  // one of its two takes critical alerts
  EXPECT_FALSE(critical.at(quiet));
  EXPECT_FALSE(critical.contains(outsider));

  // Dead tokens are removed by token alone, whatever their holder or tenant, so the outsider's
  // "theirs" goes too, leaving 2 rows in the whole table. An empty list is accepted and removes
  // nothing.
  c_->RemoveDeadDevices({"bs", "theirs"});
  EXPECT_EQ(c_->TenantDeviceTokens(tenant_),
            (std::vector<PushDevice>{{"as", "android", true}, {"bs2", "macos", true}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_tokens"), 2);
  c_->RemoveDeadDevices({});
}

VN_INSTANTIATE_ENGINES(PushDevicesTest);

}  // namespace
}  // namespace vn::control
