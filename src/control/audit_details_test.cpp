#include "control/audit_details.h"

#include <gtest/gtest.h>

namespace vn::control {
namespace {

TEST(AuditURLTest, DropsCredentials) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"https://hooks.example.com", "https://hooks.example.com"},
      {"https://hooks.example.com/", "https://hooks.example.com"},
      // A chat service's incoming-webhook URL is its own credential.
      {"https://hooks.example.com/services/T0/B0/s3cret", "https://hooks.example.com"},
      {"https://user:pass@hooks.example.com:8443/a?token=s3cret#frag", "https://hooks.example.com:8443"},
      {"http://example.com?key=1", "http://example.com"},
      {"http://[::1]:9000/x?y", "http://[::1]:9000"},
      {"not a url", "[unparsable URL]"},
      {"", "[unparsable URL]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(auditURL(c.in), c.want);
  }
}

}  // namespace
}  // namespace vn::control
