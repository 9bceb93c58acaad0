#include <string>

#include <gtest/gtest.h>

#include "markdown/markdown.h"
#include "markdown/markdown_internal.h"

namespace vn::markdown::internal {
namespace {

std::string repeat(std::string_view s, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += s;
  return out;
}

TEST(BoundAutolinksTest, OrdinaryTextIsLeftAlone) {
  const std::string cases[] = {
      "",
      "see https://example.com/a_(b) and www.example.com, or mail ops@example.com.",
      repeat("https://example.com/status?id=1234567890 ", 1 << 20),
      repeat("write to oncall+db@example.org or www.example.net/x\n", 1 << 20),
      "http\\://not-a-link and a\\@b",
      // Addresses in angle brackets are links of their own, never copied.
      repeat("<oncall.db+x@db-1.example.org> ", 1 << 20),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    EXPECT_EQ(BoundAutolinks(text), text);
  }
}

TEST(BoundAutolinksTest, HostileRunsStayWithinTheBudget) {
  // Each shape costs the link finder the square of its length unbounded.
  const std::string cases[] = {
      repeat("<http://a", 64 << 10),
      repeat("(www.a<", 64 << 10),
      repeat("*www.a<", 1 << 20),
      "http://a" + std::string(64 << 10, ')'),
      repeat("a@", 1 << 20),
      repeat("a_@", 64 << 10),
      repeat("a.a@", 1 << 20),
      repeat("a\\_@", 64 << 10),  // the backslash is gone once parsed
      // Every address found copies the rest of its text again.
      repeat("a@b.c ", 64 << 10),
      repeat("x a@b.c_", 1 << 20),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 20));
    EXPECT_GT(AutolinkWork(text), 10 * kAutolinkWork);
    const std::string bounded = BoundAutolinks(text);
    // What stays is the budget, grown by the bytes made inert starts add to
    // the runs live ones read (at most one per three bytes of a run).
    EXPECT_LE(AutolinkWork(bounded), 3 * kAutolinkWork + 4 * static_cast<std::int64_t>(text.size()));
  }
}

TEST(BoundAutolinksTest, InertStartsShowTheSameText) {
  const std::string links = " https://example.com mail a@example.com www.example.org";
  // A start that alone would pass the budget is made inert, and the links
  // after it still have the whole budget.
  const std::string bomb = MarkdownHTML("http://a" + std::string(64 << 10, ')') + links);
  EXPECT_EQ(bomb.find("<a href=\"http://a"), std::string::npos);
  EXPECT_NE(bomb.find("<p>http://a)))"), std::string::npos);
  EXPECT_EQ(bomb.find('\\'), std::string::npos);
  EXPECT_NE(bomb.find("<a href=\"https://example.com\">"), std::string::npos);
  EXPECT_NE(bomb.find("<a href=\"mailto:a@example.com\">"), std::string::npos);
  EXPECT_NE(bomb.find("<a href=\"http://www.example.org\">"), std::string::npos);
  // Once the budget is spent, later starts are shown as written, unlinked.
  const std::string spent = MarkdownHTML(repeat("a@", 256 << 10) + links);
  EXPECT_EQ(spent.find("<a href="), std::string::npos);
  EXPECT_NE(spent.find(" https://example.com mail a@\xE2\x81\xA0" "example.com www.example.org"), std::string::npos);
}

TEST(BoundAutolinksTest, ALineOfAddressesRenders) {
  // Unbounded, the copies of the rest of the line pass the renderer's
  // memory, and the whole entry fails as too large.
  const std::string line = repeat("ops@example.com ", 100 << 10);
  const std::string html = MarkdownHTML(line);
  EXPECT_EQ(html.find("<p><a href=\"mailto:ops@example.com\">ops@example.com</a> "), 0u);
  // Past the budget the addresses stay as written, unlinked.
  EXPECT_NE(html.find(" ops@\xE2\x81\xA0" "example.com</p>"), std::string::npos) << html.substr(html.size() - 80);
}

}  // namespace
}  // namespace vn::markdown::internal
