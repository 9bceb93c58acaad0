// Status host templates: parsing, recognising hosts, and their URLs.
#include "server/status_host.h"

#include <gtest/gtest.h>

#include "testing/errors.h"

namespace vn::server {
namespace {

// The texts are pinned word for word, since they are the messages a bad --status-host flag
// reports.
TEST(StatusHostTest, TheErrorsTexts) {
  EXPECT_STREQ(ErrBadStatusHost.what(),
               "--status-host is a host name with exactly one {slug} in its first label, e.g. "
               "{slug}-status.example.com");
  EXPECT_STREQ(ErrStatusHostClaimsPortal.what(), "--status-host must not match the portal's host");
}

// Failing cases only need to throw base::Error; their prefix, suffix and domain fields go unread.
TEST(StatusHostTest, ParsesTemplates) {
  struct Case {
    const char* text;
    bool ok;
    const char* prefix;
    const char* suffix;
    const char* domain;
  } cases[] = {
      {" {slug}-Status.Example.COM ", true, "", "-status", "example.com"},
      {"status-{slug}.example.com", true, "status-", "", "example.com"},
      {"{slug}.example.com", true, "", "", "example.com"},
      {"{slug}-status.example.com:8443", false, "", "", ""},
      {"https://{slug}-status.example.com", false, "", "", ""},
      {"{slug}", false, "", "", ""},
      {"{slug}.", false, "", "", ""},
      {"status.{slug}.example.com", false, "", "", ""},
      {"{slug}{slug}.example.com", false, "", "", ""},
      {"status.example.com", false, "", "", ""},
      {"{slug}.example.com/x", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.ok) {
      EXPECT_THROW((void)ParseStatusHost(c.text), base::Error);
      continue;
    }
    std::optional<StatusHost> h = ParseStatusHost(c.text);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->prefix, c.prefix);
    EXPECT_EQ(h->suffix, c.suffix);
    EXPECT_EQ(h->domain, c.domain);
  }
  // A blank template means no status host and returns nullopt instead of throwing.
  EXPECT_FALSE(ParseStatusHost(""));
  EXPECT_FALSE(ParseStatusHost("  "));
  // Checks that the thrown error is the ErrBadStatusHost sentinel itself, not just any
  // base::Error.
  try {
    (void)ParseStatusHost("{slug}");
  } catch (const base::Error& e) {
    EXPECT_TRUE(e.Is(ErrBadStatusHost));
  }
}

TEST(StatusHostTest, ClaimsHosts) {
  // Prefix is empty and suffix "-status", so the slug is whatever precedes "-status" in the first
  // label.
  const StatusHost h = *ParseStatusHost("{slug}-status.example.test");
  struct Case {
    const char* host;
    bool claimed;
    bool valid;
    const char* slug;
  } cases[] = {
      {"Acme-Status.Example.Test.:8443", true, true, "acme"},
      {"acme-status.example.test", true, true, "acme"},
      {"acme-status.example.test.", true, true, "acme"},
      {"a-status.example.test", true, false, ""},
      {"ab--c-status.example.test", true, false, ""},
      {"-abc-status.example.test", true, false, ""},
      {"xn--bcher-kva-status.example.test", true, false, ""},
      {"acme.example.test", false, false, ""},
      {"acme-status.example.org", false, false, ""},
      {"acme-status.sub.example.test", false, false, ""},
      {"example.test", false, false, ""},
      {"localhost", false, false, ""},
      {"[::1]:8080", false, false, ""},
      {"", false, false, ""},
  };
  // Upper case, a port and a trailing dot are dropped before matching; "-abc" and the "xn--" label
  // are claimed but invalid, while "[::1]:8080" normalizes to "[::1]", which has no dot and so is
  // not claimed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    HostClaim got = h.Claims(c.host);
    EXPECT_EQ(got.claimed, c.claimed);
    EXPECT_EQ(got.valid, c.valid);
    EXPECT_EQ(got.slug, c.slug);
  }
  // Three hundred one-letter labels: the first label "a" is followed by far more than the domain,
  // so the exact domain match fails.
  std::string many;
  for (int i = 0; i < 300; ++i) many += "a.";
  EXPECT_FALSE(h.Claims(many + "example.test").claimed);
  // URL always starts with https, whatever form the matched host had.
  EXPECT_EQ(h.URL("acme"), "https://acme-status.example.test");
  // A template whose first label is the slug alone claims any one-label
  // name under its domain, valid slug or not.
  EXPECT_TRUE(ParseStatusHost("{slug}.example.test")->Claims("a.example.test").claimed);
}

}  // namespace
}  // namespace vn::server
