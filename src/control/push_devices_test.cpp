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
  static std::vector<PushDevice> Sorted(std::vector<PushDevice> devices) {
    std::sort(devices.begin(), devices.end(),
              [](const PushDevice& a, const PushDevice& b) { return a.Token < b.Token; });
    return devices;
  }
};

TEST(PushDeviceErrors, Texts) { EXPECT_STREQ(ErrDeviceLimit.what(), "control: device limit exceeded"); }

TEST_P(PushDevicesTest, AnAccountHoldsTwentyDevicesAndRefreshesThem) {
  for (int i = 0; i < 19; ++i) c_->RegisterDevice(owner_, "tok" + std::to_string(i), "ios", false, 10 + i);
  c_->RegisterDevice(owner_, "tok19", "android", false, 50);  // the 20th
  EXPECT_THROW_IS(c_->RegisterDevice(owner_, "tok20", "ios", false, 60), ErrDeviceLimit);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_tokens WHERE account_id = ?", {owner_}), 20);

  // A registered token is never refused by the cap: it is refreshed.
  c_->RegisterDevice(owner_, "tok0", "android", true, 70);
  std::vector<Device> devices = c_->DevicesForAccount(owner_);
  ASSERT_EQ(devices.size(), 20u);
  EXPECT_EQ(devices.front(), (Device{"tok0", "android", 10, 70, true}));
  EXPECT_EQ(devices.back().Token, "tok19");

  c_->UnregisterDevice(owner_, "tok0");
  EXPECT_THROW_IS(c_->UnregisterDevice(owner_, "tok0"), ErrNotFound);
  c_->RegisterDevice(owner_, "tok20", "ios", false, 80);  // room again
}

TEST_P(PushDevicesTest, ATokenIsCriticalOnlyWhenEveryRowIsAMembersCriticalRow) {
  const std::string a = NewMember("a", kRoleMember);
  const std::string b = NewMember("b", kRoleMember);
  const std::string quiet = NewMember("quiet", kRoleMember);
  const std::string outsider = NewAccount("outsider");
  struct Case {
    std::string token;
    std::vector<std::pair<std::string, bool>> rows;  // account, critical
    bool critical;
  };
  const std::vector<Case> cases = {
      {"both-critical", {{a, true}, {b, true}}, true},
      {"one-ordinary", {{a, true}, {b, false}}, false},
      {"with-outsider", {{a, true}, {outsider, true}}, false},
      {"alone-critical", {{b, true}}, true},
  };
  for (const Case& k : cases) {
    for (const auto& [account, critical] : k.rows) c_->RegisterDevice(account, k.token, "ios", critical, 5);
  }
  std::vector<PushDevice> got = Sorted(c_->TenantDeviceTokens(tenant_));
  ASSERT_EQ(got.size(), cases.size());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.token);
    auto it = std::find_if(got.begin(), got.end(), [&](const PushDevice& d) { return d.Token == k.token; });
    ASSERT_NE(it, got.end());
    EXPECT_EQ(it->CriticalAlerts, k.critical);
  }
  EXPECT_EQ(c_->TenantDeviceCount(tenant_), 4);

  std::map<std::string, std::int64_t> counts = c_->TenantMemberDeviceCounts(tenant_);
  EXPECT_EQ(counts[a], 3);
  EXPECT_EQ(counts[b], 3);
  EXPECT_EQ(counts.at(quiet), 0);
  EXPECT_FALSE(counts.contains(outsider));

  std::map<std::string, bool> critical = c_->TenantMemberCriticalAlerts(tenant_);
  EXPECT_TRUE(critical.at(a));  // both-critical
  EXPECT_TRUE(critical.at(b));
  EXPECT_FALSE(critical.at(quiet));
  EXPECT_FALSE(critical.at(owner_));
  EXPECT_FALSE(critical.contains(outsider));

  // An outsider's critical row alone makes a member's token ordinary there.
  const std::string c = NewMember("c", kRoleMember);
  c_->RegisterDevice(c, "shared", "ios", true, 5);
  c_->RegisterDevice(outsider, "shared", "ios", true, 5);
  EXPECT_FALSE(c_->TenantMemberCriticalAlerts(tenant_).at(c));
}

TEST_P(PushDevicesTest, ReadersNameATokenOnceWithTheGreatestPlatform) {
  const std::string a = NewMember("a", kRoleMember);
  const std::string b = NewMember("b", kRoleMember);
  const std::string outsider = NewAccount("outsider");
  c_->RegisterDevice(a, "same", "android", false, 1);
  c_->RegisterDevice(b, "same", "ios", false, 2);
  c_->RegisterDevice(b, "bs", "android", false, 3);
  c_->RegisterDevice(outsider, "theirs", "ios", false, 4);

  EXPECT_EQ(Sorted(c_->TenantDeviceTokens(tenant_)),
            (std::vector<PushDevice>{{"bs", "android", false}, {"same", "ios", false}}));
  EXPECT_EQ(c_->PageAccountDeviceTokens(tenant_, {a}), (std::vector<PushDevice>{{"same", "ios", false}}));
  EXPECT_EQ(Sorted(c_->PageAccountDeviceTokens(tenant_, {a, b})),
            (std::vector<PushDevice>{{"bs", "android", false}, {"same", "ios", false}}));
  EXPECT_TRUE(c_->PageAccountDeviceTokens(tenant_, {}).empty());
  EXPECT_TRUE(c_->PageAccountDeviceTokens(tenant_, {outsider}).empty());

  // A dead token goes from every account that registered it.
  c_->RemoveDeadDevices({"same", "theirs"});
  EXPECT_EQ(c_->TenantDeviceTokens(tenant_), (std::vector<PushDevice>{{"bs", "android", false}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_tokens"), 1);
  c_->RemoveDeadDevices({});
}

VN_INSTANTIATE_ENGINES(PushDevicesTest);

}  // namespace
}  // namespace vn::control
