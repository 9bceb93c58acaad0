/*
 * Tests two startup validators through ErrorText, which gives the thrown error's text or "<no
 * error>" when nothing is thrown. The operator token cases cover its prefix and its minimum
 * length. The portal cases run ParsePortalConfig over origin, enabled and dev-cookie inputs and
 * compare either the canonical origin or the exact error text.
 */
#include <gtest/gtest.h>

#include "testing/errors.h"
#include "server/operator_token.h"
#include "server/portal_config.h"

namespace vn::server {
namespace {

using testing::ErrorText;

TEST(ValidateOperatorToken, Form) {
  // The token is long enough, so only the wrong prefix is reported.
  EXPECT_EQ(ErrorText([] { ValidateOperatorToken("abc_0123456789012345678901234567890"); }),
            "operator token must start with \"vno_\"");
  EXPECT_EQ(ErrorText([] { ValidateOperatorToken("vno_short"); }), "operator token must be at least 32 characters");
  // "vno_" plus 28 digits is exactly 32 characters, the shortest token accepted.
  EXPECT_EQ(ErrorText([] { ValidateOperatorToken("vno_0123456789012345678901234567"); }), "<no error>");
}

TEST(ParsePortalConfig, Cases) {
  struct Case {
    const char* origin;
    bool enabled, dev;
    // An empty string expects no portal; a leading '!' marks the rest as the expected error text.
    const char* want;  // canonical origin, "" for no portal, or "!" + error
  } cases[] = {
      {"", true, false, ""},
      {"", true, true, "!-dev-insecure-cookies needs a loopback http:// -portal-origin"},
      {"https://VN.Example:443", true, false, "https://vn.example"},
      {"https://vn.example:8443/", true, false, "https://vn.example:8443"},
      {"https://vn.example", false, false, ""},
      {"http://127.0.0.1:80", true, true, "http://127.0.0.1"},
      {"http://[::1]:8080", true, true, "http://[::1]:8080"},
      {"http://app.localhost:3000", true, true, "http://app.localhost:3000"},
      {"https://vn.example", true, true,
       "!-dev-insecure-cookies is accepted only with a loopback http:// -portal-origin, not \"https://vn.example\""},
      {"http://localhost:3000", true, false,
       "!-portal-origin \"http://localhost:3000\" is plain http; serve the portal over https, or pass "
       "-dev-insecure-cookies for a loopback dev origin"},
      {"http://vn.example", true, true,
       "!-portal-origin \"http://vn.example\" is plain http on a non-loopback host; the portal needs https (put the "
       "box behind Caddy or tailscale serve)"},
      {"https://vn.example/app", true, false,
       "!-portal-origin \"https://vn.example/app\" must be scheme://host[:port] and nothing else"},
      {"https://u@vn.example", true, false,
       "!-portal-origin \"https://u@vn.example\" must be scheme://host[:port] and nothing else"},
      {"ftp://vn.example", true, false, "!-portal-origin \"ftp://vn.example\" must be https://"},
  };
  // Canonical origins lowercase the host and drop the scheme's default port (443 for https, 80 for
  // http) and a trailing slash, while a non-default port such as 8443 stays.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    std::string want = c.want;
    if (!want.empty() && want[0] == '!') {
      // The '!' is stripped before the error text is compared.
      EXPECT_EQ(ErrorText([&] { ParsePortalConfig(c.origin, c.enabled, c.dev); }), want.substr(1));
      continue;
    }
    auto got = ParsePortalConfig(c.origin, c.enabled, c.dev);
    if (want.empty()) {
      // No portal arises either from an empty origin without the dev flag or from a disabled
      // portal, even with an origin set.
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->origin, want);
      // Whenever a portal is returned, its insecure_cookies flag equals the dev flag that was
      // passed.
      EXPECT_EQ(got->insecure_cookies, c.dev);
    }
  }
}

}  // namespace
}  // namespace vn::server
