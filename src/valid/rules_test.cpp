/*
 * Table-driven gtest checks of IsListenAddr, FieldMessage and the two URL rules; SCOPED_TRACE
 * labels each failing expectation with its input or expected text.
 */
#include "valid/rules.h"

#include <gtest/gtest.h>

namespace vn::valid {
namespace {

// Cases cover an empty host, port 0, a bracketed IPv6 host, a port above 65535, an underscore,
// unbracketed IPv6, a missing or empty port, signed ports, a leading hyphen and an empty label.
TEST(IsListenAddr, Cases) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"127.0.0.1:8391", true}, {":8080", true},          {"0.0.0.0:0", true},      {"[::1]:443", true},
      {"localhost:80", true},   {"a-b.example:65535", true}, {"localhost", false},  {":70000", false},
      {"host_x:80", false},     {"::1:443", false},       {"[::1]", false},         {"-a.b:80", false},
      {"example.com:", false},  {"example.com:+1", false}, {"[::1]:-1", false},     {"a..b:1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsListenAddr(c.text), c.ok);
  }
}

// The last rows reach the fallbacks: bytelen without a dash, an unknown rule with and without a
// parameter, and valuesize, which has no table row.
TEST(FieldMessage, Table) {
  struct Case {
    const char *field, *rule, *param, *want;
  } cases[] = {
      {"retain_days", "gte", "1", "retain_days must be >= 1"},
      {"retain_days", "lte", "3650", "retain_days must be <= 3650"},
      {"listen", "required", "", "listen is required"},
      {"listen", "listenaddr", "", "listen must be a host:port listen address"},
      {"data_dir", "max", "4096", "data_dir must be at most 4096"},
      {"password", "bytelen", "8-72", "password must be between 8 and 72 bytes"},
      {"password", "bytelen", "8", "password has an invalid length"},
      {"code", "len", "48", "code fails \"len\" (48)"},
      {"x", "weird", "", "x fails \"weird\""},
      {"body", "valuesize", "1024", "body must be at most 1024 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FieldMessage(c.field, c.rule, c.param), c.want);
  }
}

}  // namespace
}  // namespace vn::valid

namespace vn::valid {
namespace {

// http and data are the expected IsHTTPURL and IsDataPlaneURL results; rows where they differ show
// what only the data-plane rule refuses: plain http, user info (even empty), a fragment and a bare
// '?'.
TEST(URLRules, Cases) {
  struct Case {
    const char* url;
    bool http, data;
  } cases[] = {
      {"", true, true},
      {"http://example.com", true, false},
      {"HTTPS://example.com/x?y=1", true, true},
      {"https://example.com:443/p", true, true},
      {"https://example.com:0", false, false},
      {"https://example.com:70000", false, false},
      {"https://example.com:", false, false},
      {"https://user:pw@example.com", true, false},
      {"https://@example.com", true, false},
      {"https://example.com/#frag", true, false},
      {"https://example.com/?", true, false},
      {"https://[::1]:8443/", true, true},
      {"https://[::1]/", true, true},
      {"ftp://example.com", false, false},
      {"https:///path", false, false},
      {"https:example.com", false, false},
      {"https://exa mple.com", false, false},
      {"https://example.com:8x", false, false},
      {"no scheme", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(IsHTTPURL(c.url), c.http);
    EXPECT_EQ(IsDataPlaneURL(c.url), c.data);
  }
}

TEST(FieldMessage, WholeRecordRows) {
  // Whole-record sentences ignore the field argument, so "match" appears nowhere in the result.
  EXPECT_EQ(FieldMessage("match", "investigate_level", ""), "investigate requires match.min_level >= 400");
  EXPECT_EQ(FieldMessage("escalations", "escalation_renotify_conflict", ""),
            "escalations and renotify_minutes are mutually exclusive (ladder rules re-notify per level)");
  EXPECT_EQ(FieldMessage("trigger.cron", "trigger_cron", "bad field"),
            "trigger.cron is not a 5-field cron expression: bad field");
  EXPECT_EQ(FieldMessage("trigger.sources", "trigger_sources_required", ""),
            "trigger.sources must name at least one source to watch");
  EXPECT_EQ(FieldMessage("dedup", "trigger_silent_no_dedup", ""), "dedup is not accepted on a source_silent rule");
  EXPECT_EQ(FieldMessage("x", "oneof", "a b"), "x must be one of: a b");
  // Field-comparison rules receive a parameter but do not print it.
  EXPECT_EQ(FieldMessage("x", "gtfield", "y"), "x fails a comparison against another field");
}

}  // namespace
}  // namespace vn::valid
