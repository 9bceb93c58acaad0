#include "egress/endpoint_urls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vn::egress {
namespace {

TEST(EndpointURLs, NormalizeLowersSchemeAndHostOnly) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"https://hooks.example.com/a", "https://hooks.example.com/a"},
      {"HTTPS://hooks.slack.com/services/T0/B0/XyZ", "https://hooks.slack.com/services/T0/B0/XyZ"},
      {"Http://Hooks.Example.COM:8443/Path?Token=AbC#Frag", "http://hooks.example.com:8443/Path?Token=AbC#Frag"},
      {"https://User:PaSS@Example.com/", "https://User:PaSS@example.com/"},
      {"https://[FE80::AB]:9000/x", "https://[fe80::ab]:9000/x"},
      {"https://10.0.0.1/x", "https://10.0.0.1/x"},
      // Not an absolute URL with a host: kept as written.
      {"not a url", "not a url"},
      {"MAILTO:Ops@Example.com", "MAILTO:Ops@Example.com"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeEndpointURL(c.in), c.want);
  }
}

TEST(EndpointURLs, WhatCarriesASecret) {
  struct Case {
    std::string url;
    bool carries;
  };
  const std::vector<Case> cases = {
      {"https://hooks.example.com", false},
      {"https://hooks.example.com/", false},
      {"https://hooks.example.com:8443/", false},
      // A chat service's incoming-webhook URL is its own credential.
      {"https://hooks.example.com/in", true},
      {"https://hooks.example.com:8443/in/", true},
      {"https://hooks.example.com//", true},
      {"https://hooks.example.com/services/T0/B0/XyZsecret", true},
      {"https://user:pass@hooks.example.com/in", true},
      {"https://user@hooks.example.com/in", true},
      {"https://hooks.example.com/in?token=s3cret", true},
      {"https://hooks.example.com/in?", true},
      {"https://hooks.example.com/in#key=s3cret", true},
      {"not a url at all", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(EndpointURLCarriesSecret(c.url), c.carries);
  }
}

}  // namespace
}  // namespace vn::egress
