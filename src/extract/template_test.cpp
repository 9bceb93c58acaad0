/*
 * Checks Template on table cases for value order, overlap, search resumption, escaping and raw
 * bytes, plus one case where a shorter value fills a gap. It also pins SHA256 to the standard
 * digests of the empty string and "abc".
 */
#include "extract/template.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vn::extract {
namespace {

// One table row: name labels the SCOPED_TRACE, and want is the exact expected output.
struct TemplateCase {
  const char* name;
  std::string message;
  std::map<std::string, std::string> attributes;
  std::string want;
};

TEST(TemplateTest, Table) {
  // Trace for "bcdcdc": both values have length 3, so "bcd" goes first by name and claims bytes 0
  // to 3. "cdc" is then found at 1, overlaps that claim and is skipped, and its search resumes at
  // 4, where only "dc" remains. In "aaaaa", "aa" matches at 0 and 2, and the last byte is too
  // short for another match.
  const TemplateCase cases[] = {
      {"no attributes", "disk full on /var", {}, "disk full on /var"},
      {"two values", "user alice logged in from 10.0.0.1", {{"user", "alice"}, {"ip", "10.0.0.1"}},
       "user {{ .user }} logged in from {{ .ip }}"},
      {"empty values and absent values", "nothing here", {{"a", ""}, {"b", "zzz"}}, "nothing here"},
      {"every occurrence", "a=x b=x", {{"v", "x"}}, "a={{ .v }} b={{ .v }}"},
      {"longer value claims first", "web-1 restarted 1 time", {{"host", "web-1"}, {"n", "1"}},
       "{{ .host }} restarted {{ .n }} time"},
      {"equal values: first name takes all", "id 42 and 42", {{"b", "42"}, {"a", "42"}}, "id {{ .a }} and {{ .a }}"},
      {"equal lengths ordered by name", "xy", {{"b", "xy"}, {"a", "y"}, {"c", "xy"}}, "{{ .b }}"},
      {"inside words and numbers", "took 15ms", {{"n", "5"}}, "took 1{{ .n }}ms"},
      {"skipped only where it overlaps", "web-1 then 1", {{"host", "web-1"}, {"n", "1"}},
       "{{ .host }} then {{ .n }}"},
      {"search resumes after a skipped occurrence", "bcdcdc", {{"a", "bcd"}, {"b", "cdc"}}, "{{ .a }}cdc"},
      {"non-overlapping occurrences of one value", "aaaaa", {{"v", "aa"}}, "{{ .v }}{{ .v }}a"},
      {"name inserted without escaping", "val", {{"x }} {{", "val"}}, "{{ .x }} {{ }}"},
      {"value longer than message", "ab", {{"v", "abc"}}, "ab"},
      {"whole message", "abc", {{"v", "abc"}}, "{{ .v }}"},
      {"bytes are not validated", std::string("a\xff\0b", 4), {{"v", std::string("\xff\0", 2)}}, "a{{ .v }}b"},
      {"case sensitive", "Alice alice", {{"u", "alice"}}, "Alice {{ .u }}"},
  };
  // SCOPED_TRACE names the row, because EXPECT_EQ alone would not say which case failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Template(c.message, c.attributes), c.want);
  }
}

TEST(TemplateTest, ShorterValueFillsGapsLeftByLonger) {
  // "10" is claimed inside "10.0.0.10" only where the address is; the bare
  // 10 at the end is still free.
  EXPECT_EQ(Template("from 10.0.0.10 port 10", {{"ip", "10.0.0.10"}, {"port", "10"}}),
            "from {{ .ip }} port {{ .port }}");
}

// These are known SHA-256 values; the third check fixes only the hex length at 64.
TEST(SHA256Test, Digests) {
  EXPECT_EQ(SHA256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(SHA256("user {{ .user }} logged in").size(), 64u);
}

}  // namespace
}  // namespace vn::extract
