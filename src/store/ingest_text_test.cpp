/*
 * Table-driven checks of the ingest text helpers: byte-level cleaning, templating before cleaning,
 * field resolution from attributes, and UTF-8-safe truncation. Each table loop wraps its assertion
 * in SCOPED_TRACE so a failure names its case.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "extract/template.h"
#include "store/ingest.h"

namespace vn::store {
namespace {

using namespace std::string_literals;

// The bytes expected in place of each rejected byte; cases build their wants from it, so each
// replaced byte adds exactly these three.
const std::string kFFFD = "\xEF\xBF\xBD";

TEST(ReplaceUnstorableText, ReplacesEachOffendingByteAndKeepsEverythingElse) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A NUL is valid one-byte UTF-8 but is still replaced by the n == 1 check. A zero-length valid
  // prefix advances one byte, so a truncated, overlong or surrogate sequence yields one
  // replacement per byte.
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), "a" + kFFFD + "b"},
      {std::string("\0\0", 2), kFFFD + kFFFD},
      {"x\xFFy", "x" + kFFFD + "y"},
      // A truncated three-byte sequence: each of its bytes is replaced.
      {"\xE2\x82", kFFFD + kFFFD},
      // Overlong form and a UTF-16 surrogate are not valid UTF-8.
      {"\xC0\xAF", kFFFD + kFFFD},
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
      {"tab\tand\nnewline", "tab\tand\nnewline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(replaceUnstorableText(c.in), c.want);
  }
}

// The raw message holds "b\xFFob", which matches the attribute value, so it becomes the
// placeholder; the trailing NUL, kept by the s suffix, is replaced in both outputs.
TEST(IngestText, TheTemplateIsTakenBeforeCleaning) {
  // The attribute value holds the invalid byte too, so it still claims its
  // place in the raw message; the cleaned template keeps no invalid byte.
  CleanedText t = ingestText("user b\xFFob left\x00"s, {{"user", "b\xFFob"}});
  EXPECT_EQ(t.Template, "user {{ .user }} left" + kFFFD);
  EXPECT_EQ(t.Message, "user b" + kFFFD + "ob left" + kFFFD);
}

TEST(IngestText, MessagesDifferingOnlyInAttributeValuesShareATemplate) {
  CleanedText a = ingestText("user alice logged in from 10.0.0.1", {{"user", "alice"}, {"ip", "10.0.0.1"}});
  CleanedText b = ingestText("user bob logged in from 10.0.0.2", {{"user", "bob"}, {"ip", "10.0.0.2"}});
  EXPECT_EQ(a.Template, "user {{ .user }} logged in from {{ .ip }}");
  // Comparing digests shows the two messages reduce to byte-identical templates.
  EXPECT_EQ(extract::SHA256(a.Template), extract::SHA256(b.Template));
}

TEST(EventFieldsResolve, ExplicitValuesWinAndAttributesFillOnlyShortEnoughValues) {
  struct Case {
    const char* name;
    EventFields given;
    std::map<std::string, std::string> attributes;
    EventFields want;
  };
  // fieldOr rejects only size > max_bytes, so 128 and 64 bytes pass while 129 and 65 fall back to
  // empty.
  const std::string env128(128, 'e');
  const std::string env129(129, 'e');
  const std::string trace64(64, 't');
  const std::string trace65(65, 't');
  // Explicit values return before any size check, so 500 bytes survive.
  const std::string long_explicit(500, 'x');
  const Case cases[] = {
      {"none", {}, {}, {}},
      {"from attributes", {}, {{"env", "prod"}, {"host", "web-1"}, {"run", "r7"}, {"trace_id", "abc"}},
       {"prod", "web-1", "r7", "abc"}},
      {"explicit wins", {"staging", "", "", ""}, {{"env", "prod"}}, {"staging", "", "", ""}},
      {"128-byte attribute is used", {}, {{"env", env128}}, {env128, "", "", ""}},
      {"129-byte attribute is not", {}, {{"env", env129}}, {}},
      {"64-byte trace id is used", {}, {{"trace_id", trace64}}, {"", "", "", trace64}},
      {"65-byte trace id is not", {}, {{"trace_id", trace65}}, {}},
      {"explicit values are not limited", {"", long_explicit, "", ""}, {}, {"", long_explicit, "", ""}},
      {"names match exactly", {}, {{"Env", "prod"}, {"hostname", "h"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.given.resolve(c.attributes), c.want);
  }
}

TEST(CutAtCharBoundary, NeverSplitsACharacter) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  };
  // The cut steps back while the byte at it is a continuation byte. For "ab€!" with max 4, bytes 4
  // and 3 are continuations, so the cut lands at 2 and gives "ab". With max 7 the second emoji
  // steps back to 4.
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abcdef", 3, "abc"},
      {"ab\xE2\x82\xAC", 3, "ab"},           // the euro sign would be split
      {"ab\xE2\x82\xAC", 5, "ab\xE2\x82\xAC"},  // exactly fits
      {"ab\xE2\x82\xAC!", 4, "ab"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 7, "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cutAtCharBoundary(c.in, c.max), c.want);
  }
}

}  // namespace
}  // namespace vn::store
