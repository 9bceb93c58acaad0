/*
 * Table tests for IsBlockedIP and internal::IsLoopbackIP. They check that non-literals are
 * refused, special ranges are refused, IPv4-mapped addresses are judged by the IPv4 address they
 * carry, and public neighbours of the refused ranges are admitted.
 */
#include <gtest/gtest.h>

#include <string>

#include "webhook/client.h"
#include "webhook/ssrf_internal.h"

namespace vn::webhook {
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
      {"2001:1::1", false},
      {"2606:4700:4700::1111", false},
      {"64:ff9b:2::1", false},
  };
  // SCOPED_TRACE names the failing address, since every case runs through the same expectation.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(IsBlockedIP(c.address), c.blocked);
  }
}

// IsLoopbackIP uses the same parsing, so a mapped loopback counts as loopback. A name or a bare
// integer is not a literal and gives false here, whereas IsBlockedIP refuses such input.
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
}  // namespace vn::webhook
