#include "valid/rules.h"

#include <gtest/gtest.h>

namespace vn::valid {
namespace {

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
