/*
 * Table-driven gtest checks for peer and header resolution, header-name canonicalization and
 * refusal, the address forms ParseHostAddr accepts, prefix keys, and which addresses count as
 * Identified.
 */
#include "httpx/client_ip.h"

#include <gtest/gtest.h>

#include "http/request.h"

namespace vn::httpx {
namespace {

// Headers are added in order with Add, so two entries with the same name become two lines of one
// header.
http::Request From(const char* ip, std::uint16_t port, std::vector<std::pair<const char*, const char*>> headers = {}) {
  http::Request r;
  r.SetRemote(ip, port);
  for (auto& [k, v] : headers) r.MutableHeader().Add(k, v);
  return r;
}

TEST(ClientIP, Resolve) {
  ClientIP trusted = NewClientIP("X-Forwarded-For");
  // trust=false resolves with a default ClientIP, which names no header, so the header is ignored
  // even from loopback.
  struct Case {
    const char* peer;
    std::vector<std::pair<const char*, const char*>> headers;
    bool trust;
    const char* want;
  } cases[] = {
      {"127.0.0.1", {{"X-Forwarded-For", "198.51.100.7, 203.0.113.9"}}, true, "203.0.113.9"},
      {"192.0.2.50", {{"X-Forwarded-For", "203.0.113.9"}}, true, "192.0.2.50"},
      {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.9"}}, false, "127.0.0.1"},
      {"127.0.0.1", {{"X-Forwarded-For", "192.0.2.1"}, {"x-forwarded-for", "192.0.2.2"}}, true, "192.0.2.2"},
      {"::1", {{"X-Forwarded-For", "[2001:db8::7]:51000"}}, true, "2001:db8::7"},
      {"127.0.0.1", {{"X-Forwarded-For", "::ffff:192.0.2.10"}}, true, "192.0.2.10"},
      {"127.0.0.1", {{"X-Forwarded-For", "garbage\x01"}}, true, "127.0.0.1"},
      {"127.0.0.1", {{"X-Forwarded-For", "192.0.2.1,"}}, true, "127.0.0.1"},
      {"127.0.0.1", {}, true, "127.0.0.1"},
      {"::ffff:127.0.0.1", {{"X-Forwarded-For", "203.0.113.1"}}, true, "203.0.113.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    http::Request r = From(c.peer, 4000, c.headers);
    // Cases cover: header ignored from a non-loopback peer; the later of two lines winning; a
    // bracketed port form; a mapped value unmapped; garbage and a trailing comma falling back to
    // the peer; and a mapped-loopback peer being trusted.
    IPAddr got = (c.trust ? trusted : ClientIP()).Resolve(r);
    EXPECT_EQ(got.String(), c.want);
  }
  // A loopback result is not Identified, so every such request would share the "local" limit key.
  EXPECT_FALSE(Identified(ClientIP().Resolve(From("127.0.0.1", 1))));
  // A request with no remote address set resolves to the invalid address.
  EXPECT_FALSE(ClientIP().Resolve(http::Request()).Valid());
}

TEST(NewClientIP, Names) {
  EXPECT_EQ(NewClientIP(" x-real-ip \t").Header(), "X-Real-Ip");
  EXPECT_EQ(NewClientIP("").Header(), "");
  EXPECT_EQ(NewClientIP("CF-CONNECTING-IP").Header(), "Cf-Connecting-Ip");
  // The refused names contain a space, a colon, non-ASCII bytes and a double quote; none of these
  // is a token character.
  for (const char* bad : {"x real", "x:ip", "x\xc3\xa9", "a\"b"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(NewClientIP(bad), BadClientIPHeaderError);
  }
  try {
    NewClientIP(" x real ");
  } catch (const BadClientIPHeaderError& e) {
    // The message quotes the trimmed name, without the surrounding spaces.
    EXPECT_STREQ(e.what(), "client IP header \"x real\" is not a valid HTTP header name");
  }
}

TEST(ParseHostAddr, Forms) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"192.0.2.1:80", "192.0.2.1"}, {"[2001:db8::1]:443", "2001:db8::1"}, {"2001:db8::1", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"}, {"192.0.2.1", "192.0.2.1"}, {"fe80::1%eth0", "fe80::1"},
      {"[fe80::1%eth0]:1", "fe80::1"}, {"192.0.2.1:70000", "invalid IP"}, {"01.2.3.4", "invalid IP"},
      {"", "invalid IP"}, {"host:80", "invalid IP"}, {"1.2.3.4%z", "invalid IP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseHostAddr(c.text).String(), c.want);
  }
}

TEST(PrefixKey, Networks) {
  IPAddr v4 = IPAddr::Parse("192.0.2.10");
  EXPECT_EQ(PrefixKey(v4, 24, 48), "192.0.2.0/24");
  EXPECT_EQ(PrefixKey(v4, 32, 64), "192.0.2.10");
  IPAddr v6 = IPAddr::Parse("2001:db8:1:2:3:4:5:6");
  // /64 clears bytes 8–15, so inet_ntop compresses the zero tail into "::".
  EXPECT_EQ(PrefixKey(v6, 32, 64), "2001:db8:1:2::/64");
  EXPECT_EQ(PrefixKey(v6, 24, 48), "2001:db8:1::/48");
  EXPECT_EQ(PrefixKey(v6, 32, 128), "2001:db8:1:2:3:4:5:6");
  EXPECT_EQ(LimitKey(v4), "192.0.2.10");
  EXPECT_EQ(LimitKey(IPAddr::Parse("127.0.0.1")), "local");
}

TEST(Identified, Cases) {
  // Unidentified inputs are loopback anywhere in 127/8, both unspecified forms, and the invalid
  // default.
  for (const char* no : {"127.0.0.1", "::1", "0.0.0.0", "::", "127.9.9.9"}) {
    SCOPED_TRACE(no);
    EXPECT_FALSE(Identified(IPAddr::Parse(no)));
  }
  EXPECT_FALSE(Identified(IPAddr()));
  EXPECT_TRUE(Identified(IPAddr::Parse("10.0.0.1")));
  EXPECT_TRUE(Identified(IPAddr::Parse("2001:db8::1")));
}

}  // namespace
}  // namespace vn::httpx
