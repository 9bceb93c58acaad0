#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "egress/client.h"
#include "egress/egress_test_util.h"
#include "egress/ssrf_internal.h"

namespace vn::egress {
namespace {

TEST(IsBlockedIP, RefusesSpecialRangesAndAdmitsPublicAddresses) {
  struct Case {
    std::string address;
    bool blocked;
  };
  const Case cases[] = {
      // Not an address literal.
      {"", true},
      {"example.com", true},
      {"garbage", true},
      {"2130706433", true},
      {"0177.0.0.1", true},
      {"0x7f.0.0.1", true},
      {"127.1", true},
      {"8.8.8.08", true},
      {"8.8.8.256", true},
      {"8.8.8.8.", true},
      {"[::1]", true},
      {"fe80::1%eth0", true},
      {"2001:4860:4860::8888%eth0", true},
      {" 8.8.8.8", true},
      // Unspecified, loopback, link-local.
      {"0.0.0.0", true},
      {"::", true},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"::1", true},
      {"169.254.169.254", true},
      {"fe80::1", true},
      // Multicast, by the multicast tests rather than a listed network.
      {"224.0.0.251", true},
      {"239.1.1.1", true},
      {"ff02::1", true},
      {"ff05::2", true},
      // The listed networks.
      {"0.1.2.3", true},
      {"10.0.0.1", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"192.168.1.1", true},
      {"192.0.0.8", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"fc00::1", true},
      {"fd00::1", true},
      {"198.18.0.1", true},
      {"198.19.255.255", true},
      {"240.0.0.1", true},
      {"255.255.255.255", true},
      {"64:ff9b::808:808", true},
      {"64:ff9b::a00:1", true},
      {"64:ff9b:1::1", true},
      {"2002::1", true},
      {"2001::1", true},
      {"2001:0:ffff::1", true},
      {"::8.8.8.8", true},
      {"::ffff:0:808:808", true},
      {"fec0::1", true},
      {"168.63.129.16", true},
      {"192.88.99.1", true},
      // Documentation ranges.
      {"192.0.2.1", true},
      {"198.51.100.7", true},
      {"203.0.113.254", true},
      {"2001:db8::1", true},
      {"2001:db8:ffff::1", true},
      {"3fff::1", true},
      {"3fff:fff:ffff::1", true},
      // The other special-purpose blocks.
      {"192.31.196.1", true},
      {"192.52.193.1", true},
      {"192.175.48.1", true},
      {"100::1", true},
      {"100:0:0:1::1", true},
      {"2001:1::1", true},      // PCP anycast
      {"2001:2::1", true},      // benchmarking
      {"2001:3::1", true},      // AMT
      {"2001:4:112::1", true},  // AS112
      {"2001:20::1", true},     // ORCHIDv2
      {"2001:1ff:ffff::1", true},
      {"2620:4f:8000::1", true},
      {"5f00::1", true},
      {"::ffff:192.0.2.1", true},
      // IPv4-mapped addresses are judged as the IPv4 address they carry.
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", true},
      {"::ffff:169.254.169.254", true},
      {"::ffff:7f00:1", true},
      {"::ffff:0.0.0.0", true},
      {"::ffff:8.8.8.8", false},
      // Admitted: public addresses next to the refused ranges.
      {"8.8.8.8", false},
      {"1.1.1.1", false},
      {"9.255.255.255", false},
      {"11.0.0.0", false},
      {"172.32.0.1", false},
      {"100.128.0.1", false},
      {"168.63.129.17", false},
      {"192.0.1.1", false},
      {"223.255.255.255", false},
      {"2001:4860:4860::8888", false},
      {"2001:200::1", false},
      {"2606:4700:4700::1111", false},
      {"64:ff9b:2::1", false},
      {"192.0.3.1", false},
      {"198.51.101.1", false},
      {"203.0.112.1", false},
      {"2001:db9::1", false},
      {"2620:4f:8001::1", false},
      {"4000::1", false},
      {"5f01::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(IsBlockedIP(c.address), c.blocked);
  }
}

TEST(IsBlockedIP, RefusesTheHostsOwnAddresses) {
  // Public addresses, as a host with a public interface has them.
  testutil::FakeInterfaces own({"127.0.0.1", "::1", "93.184.216.34", "2606:2800:220:1::1"});
  EXPECT_TRUE(IsBlockedIP("93.184.216.34"));
  EXPECT_TRUE(IsBlockedIP("::ffff:93.184.216.34"));  // the same address, IPv4-mapped
  EXPECT_TRUE(IsBlockedIP("2606:2800:220:1::1"));
  EXPECT_TRUE(IsBlockedIP("2606:2800:220:1:0:0:0:1"));  // written out
  EXPECT_FALSE(IsBlockedIP("93.184.216.35"));
  EXPECT_FALSE(IsBlockedIP("2606:2800:220:1::2"));

  // An address the host gains later is refused once it is listed; one it
  // gave up is admitted again.
  own.Set({"127.0.0.1", "93.184.216.35"});
  EXPECT_TRUE(IsBlockedIP("93.184.216.35"));
  EXPECT_FALSE(IsBlockedIP("93.184.216.34"));

  // A listing that fails keeps the last one.
  own.Fail();
  EXPECT_TRUE(IsBlockedIP("93.184.216.35"));
}

TEST(IsBlockedIP, EveryAddressOfThisHostIsRefused) {
  std::optional<std::vector<std::string>> own = internal::SystemInterfaceAddresses();
  ASSERT_TRUE(own.has_value());
  // Whatever else the host has, its loopback interface is listed.
  EXPECT_FALSE(own->empty());
  for (const std::string& address : *own) EXPECT_TRUE(IsBlockedIP(address)) << address;
  EXPECT_FALSE(IsBlockedIP("8.8.8.8"));
}

TEST(IsBlockedIP, LoopbackTestUnmapsToo) {
  EXPECT_TRUE(internal::IsLoopbackIP("127.0.0.1"));
  EXPECT_TRUE(internal::IsLoopbackIP("127.3.2.1"));
  EXPECT_TRUE(internal::IsLoopbackIP("::1"));
  EXPECT_TRUE(internal::IsLoopbackIP("::ffff:127.0.0.1"));
  EXPECT_FALSE(internal::IsLoopbackIP("10.0.0.1"));
  EXPECT_FALSE(internal::IsLoopbackIP("::2"));
  EXPECT_FALSE(internal::IsLoopbackIP("localhost"));
  EXPECT_FALSE(internal::IsLoopbackIP("2130706433"));
}

}  // namespace
}  // namespace vn::egress
