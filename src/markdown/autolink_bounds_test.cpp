#include <string>
#include <vector>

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
      // Backticks that make no code span leave the text charged: one never
      // closed, runs of different lengths, a pair split by a blank line, a
      // pair whose first backtick an HTML tag takes.
      "`" + repeat("a@", 1 << 20),
      "``" + repeat("a.a@", 1 << 20) + "`",
      "`a\n\n" + repeat("a@", 1 << 20) + "`",
      "<b title=\"`\">" + repeat("a@", 1 << 20) + "`",
      // Code before the links takes none of the budget from them.
      "```\n" + repeat("<http://a", 64 << 10) + "\n```\n\n" + repeat("<http://a", 64 << 10),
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

// Where code is found: a pair that could be read otherwise by the renderer
// (inside a tag, a link, a bare link, a table cell, over lines or blocks) is
// not taken, nor anything after it in its block.
TEST(BoundAutolinksTest, CodeRanges) {
  struct Case {
    std::string text;
    std::vector<std::string> code;
  } cases[] = {
      {"```json\n{\"a\":\"https://x\"}\n```\n\nsee https://y", {"```json\n{\"a\":\"https://x\"}\n"}},
      {"    indented http://x\n\npara", {"    indented http://x\n"}},
      {"~~~\nnever closed http://x\n", {"~~~\nnever closed http://x\n"}},
      // A fence its container leaves open ends before the next line.
      {"> ```\n> code http://x\nhttp://y", {"> ```\n> code http://x\n"}},
      {"- ```\n  code\nhttp://y", {"- ```\n  code\n"}},
      {"a `http://x` b ``c ` d`` e", {"`http://x`", "``c ` d``"}},
      {"# `x` heading\n\n- item `y`\n  more `z`", {"`x`", "`y`", "`z`"}},
      {"a\r`x`\rb\r\n`y`", {"`x`", "`y`"}},
      {"para\n\n`a`\n\n`b", {"`a`"}},
      {"unclosed `http://x and more", {}},
      {"`a`` b ``", {"`` b ``"}},
      {"`a\n\nb`", {}},
      {"`a\nb` `c`", {}},
      {"<b>`x`</b>", {}},
      {"`x` <b>`y`</b>", {"`x`"}},
      {"[a](`u) `http://x`", {}},
      {"http://a`b `c` d`", {}},
      {"www.a`b`", {}},
      {"\\`x` `y`", {}},
      {"| `a | b` |", {}},
      {"a | b\n--|--\n`x` | y", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> got;
    for (const auto& [begin, end] : CodeRanges(c.text)) got.push_back(c.text.substr(begin, end - begin));
    EXPECT_EQ(got, c.code);
  }
}

// A pasted payload full of addresses, in a code block or a code span, is
// shown as written, and the links after it still have the whole budget.
TEST(BoundAutolinksTest, CodeIsShownAsWritten) {
  std::string json = "{";
  for (int i = 0; i < 1000; ++i) {
    const std::string n = std::to_string(i);
    json += (i == 0 ? "\"k" : ",\"k") + n + "\":\"https://svc.example/p/" + n + "/status\"";
  }
  json += "}";
  ASSERT_GT(AutolinkWork("see " + json), kAutolinkWork);
  const std::string texts[] = {
      "```json\n" + json + "\n```\n\nsee https://status.example.com",
      "payload: `" + json + "`\n\nsee https://status.example.com",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 20));
    const std::string html = MarkdownHTML(text);
    EXPECT_EQ(html.find('\\'), std::string::npos);
    EXPECT_EQ(html.find("\xE2\x81\xA0"), std::string::npos);
    EXPECT_NE(html.find("&quot;https://svc.example/p/999/status&quot;}"), std::string::npos);
    EXPECT_NE(html.find("see <a href=\"https://status.example.com\">https://status.example.com</a>"),
              std::string::npos);
  }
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
