/*
 * Tests MarkdownHTML, the converter from GitHub-flavoured Markdown to HTML. It checks exact output
 * for the dialect's features, with raw HTML replaced by an omission comment. It checks that
 * concurrent conversions neither wait on each other nor change each other's output. It checks the
 * bounds: nesting is cut at a fixed depth, tables wider than 64 columns stay text, the output cap
 * of kMaxHTML is exact, and inputs that would blow up either stay under it or throw
 * ErrMarkdownTooLarge. The concurrency test pauses one conversion through
 * internal::SetConvertHookForTest.
 */
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "markdown/markdown.h"
#include "markdown/markdown_internal.h"
#include "testing/errors.h"

namespace vn::markdown {
namespace {

// Concatenates n copies of s; an n of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(MarkdownHTMLTest, ErrorTextIsPinned) {
  // The exact message is compared, so any change to its wording fails here.
  EXPECT_STREQ(ErrMarkdownTooLarge.what(), "markdown renders to more than 1 MiB of HTML");
}

TEST(MarkdownHTMLTest, RendersTheGitHubDialect) {
  struct Case {
    std::string md;
    std::string html;
  } cases[] = {
      {"", ""},
      {"*a* **b** ~~c~~", "<p><em>a</em> <strong>b</strong> <del>c</del></p>\n"},
      {"see https://example.com", "<p>see <a href=\"https://example.com\">https://example.com</a></p>\n"},
      {"- [x] done", "<ul>\n<li><input type=\"checkbox\" checked=\"\" disabled=\"\" /> done</li>\n</ul>\n"},
      {"| a |\n|---|\n| b |", "<table>\n<thead>\n<tr>\n<th>a</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>b</td>\n"
                              "</tr>\n</tbody>\n</table>\n"},
      {"<script>alert(1)</script>", "<!-- raw HTML omitted -->\n"},
      {"a <b onclick=x>b</b>", "<p>a <!-- raw HTML omitted -->b<!-- raw HTML omitted --></p>\n"},
  };
  // Streaming c.md into the failure message shows which input produced the wrong HTML.
  for (const Case& c : cases) EXPECT_EQ(MarkdownHTML(c.md), c.html) << c.md;
}

TEST(MarkdownHTMLTest, ConversionsRunSideBySide) {
  // One conversion holds still inside the renderer until another, started
  // meanwhile, has finished.
  std::promise<void> entered;
  // entered tells the main thread the holder is inside the renderer; release lets the holder go
  // on.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The hook receives each conversion's text, and only the "hold" conversion blocks in it, so the
  // second conversion passes straight through.
  internal::SetConvertHookForTest([&](std::string_view text) {
    if (text != "hold") return;
    entered.set_value();
    released.wait();
  });
  std::thread holder([] { MarkdownHTML("hold"); });
  // Waiting here ensures the second conversion starts only while the first is parked inside the
  // renderer.
  entered.get_future().wait();
  std::future<std::string> other = std::async(std::launch::async, [] { return MarkdownHTML("*a* ~~b~~"); });
  // Generous: a lock shared by conversions would hold it until released.
  const bool finished = other.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // The holder is released and joined, and the hook is cleared, before the expectations run, so a
  // failure cannot leave the thread blocked or the hook set for later tests.
  release.set_value();
  holder.join();
  internal::SetConvertHookForTest(nullptr);
  EXPECT_TRUE(finished) << "a conversion waited for another";
  EXPECT_EQ(other.get(), "<p><em>a</em> <del>b</del></p>\n");
}

TEST(MarkdownHTMLTest, ConcurrentConversionsKeepTheirSyntax) {
  // Each extension's inline syntax, in documents of different sizes so the
  // parses end at different moments.
  std::vector<std::string> docs;
  for (int i = 1; i <= 8; ++i) {
    // Each copy holds a table with strikethrough, a bare URL, a www autolink, a single-tilde
    // strike and a task item; with i*3 copies the sizes run from 3 to 24.
    docs.push_back(repeat("| a | ~~b~~ |\n|---|---|\n| https://example.com | www.example.org ~x~ |\n\n- [x] t\n\n", i * 3));
  }
  std::vector<std::string> want;
  // Reference outputs come from conversions run one at a time, before any thread starts.
  for (const std::string& d : docs) want.push_back(MarkdownHTML(d));
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so the counters need no lock.
  std::vector<int> wrong(docs.size(), 0);
  for (std::size_t t = 0; t < docs.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        if (MarkdownHTML(docs[t]) != want[t]) ++wrong[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (std::size_t t = 0; t < docs.size(); ++t) EXPECT_EQ(wrong[t], 0) << t;
}

TEST(MarkdownHTMLTest, DeepNestingShowsTheCutMarker) {
  const std::string html = MarkdownHTML(repeat("> ", 17) + "x");
  EXPECT_EQ(html.find("<blockquote>"), 0U);
  EXPECT_NE(html.find("<p>&gt; x</p>"), std::string::npos);
  // Each "<blockquote>\n" is 13 bytes, so 16 nested levels end at offset 208; a 17th level would
  // be found from there.
  EXPECT_EQ(html.find("<blockquote>", repeat("<blockquote>\n", 16).size()), std::string::npos);
  // Sixteen bullet levels plus the ordered marker make 17 levels; the marker past the cut must
  // stay as literal text "12. x".
  const std::string ordered = MarkdownHTML(repeat("- ", 16) + "12. x");
  EXPECT_NE(ordered.find("12. x"), std::string::npos);
}

TEST(MarkdownHTMLTest, WideTablesRenderAsText) {
  auto table = [](int columns) {
    // For example, table(2) gives "|a|a|\n|-|-|\n|b|b|\n": a header, a delimiter row and one body
    // row.
    return "|" + repeat("a|", columns) + "\n|" + repeat("-|", columns) + "\n|" + repeat("b|", columns) + "\n";
  };
  EXPECT_NE(MarkdownHTML(table(64)).find("<table>"), std::string::npos);
  const std::string wide = MarkdownHTML(table(65));
  EXPECT_EQ(wide.find("<table>"), std::string::npos);
  // Past 64 columns the delimiter row appears verbatim in a paragraph.
  EXPECT_NE(wide.find("|-|"), std::string::npos);
}

TEST(MarkdownHTMLTest, OutputCapIsExact) {
  // A fenced code block renders as its content between fixed tags.
  const std::string open = "<pre><code>";
  const std::string close = "</code></pre>\n";
  // The fence holds n-1 x's plus a newline, so its content is exactly n bytes.
  auto block = [](std::size_t n) { return "```\n" + std::string(n - 1, 'x') + "\n```\n"; };
  // The open tag is 11 bytes and the close tag 14, so the content that fits is kMaxHTML - 25
  // bytes, and the output then has exactly kMaxHTML bytes.
  const std::size_t fits = kMaxHTML - open.size() - close.size();
  EXPECT_EQ(MarkdownHTML(block(fits)).size(), kMaxHTML);
  EXPECT_THROW_IS(MarkdownHTML(block(fits + 1)), ErrMarkdownTooLarge);
}

TEST(MarkdownHTMLTest, ReferenceBombFailsWithoutRendering) {
  // A 60001-byte URL referenced 12000 times would need over 700 MB of href text.
  const std::string md = "[a]: /" + std::string(60000, 'u') + "\n\n" + repeat("[a]\n\n", 12000);
  EXPECT_THROW_IS(MarkdownHTML(md), ErrMarkdownTooLarge);
}

TEST(MarkdownHTMLTest, BombsRenderInBoundedForm) {
  const std::string bombs[] = {
      repeat("- ", 10000) + "x",
      repeat("> ", 10000) + "x",
      repeat("*", 100000),
      repeat("*a", 50000),
      repeat("[", 30000) + repeat("]", 30000),
      repeat("[a]: /x\n", 5000) + repeat("[a] ", 5000),
      repeat("<!--", 10000) + repeat("<![CDATA[", 5000),
  };
  for (const std::string& md : bombs) {
    std::string html;
    try {
      // When the call throws, html stays empty, so the size check below still holds.
      html = MarkdownHTML(md);
    } catch (const base::Error& e) {
      EXPECT_TRUE(e.Is(ErrMarkdownTooLarge));
    }
    EXPECT_LE(html.size(), kMaxHTML);
  }
}

TEST(MarkdownHTMLTest, HostileEntriesRenderAsWritten) {
  // 64 KiB of each shape renders whole, with its structure, inside the
  // renderer's memory.
  auto fill = [](std::string_view s, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += s;
    // The last piece may be cut mid-way so that every input is exactly 64 KiB.
    out.resize(bytes);
    return out;
  };
  constexpr std::size_t k64 = 64 << 10;
  // Definitions one to a block are read; a block of thousands is text.
  std::string apart;
  std::string together;
  // The loop stops once the text reaches 65520 bytes, after roughly 5100 definitions, so d9999
  // below is never defined and stays literal.
  for (int i = 0; apart.size() < k64 - 16; ++i) apart += "[d" + std::to_string(i) + "]: /u\n\n";
  for (int i = 0; together.size() < k64 - 16; ++i) together += "[d" + std::to_string(i) + "]: /u\n";
  apart += "[d7] [d9999]";
  together += "\n[d7]";
  struct Case {
    std::string md;
    std::string starts;  // the HTML starts so
    std::string holds;   // and holds this
  } cases[] = {
      {fill("a\n=\n", k64), "<h1>a</h1>\n<h1>a</h1>\n", "<h1>a</h1>\n"},
      {fill("# a\n", k64), "<h1>a</h1>\n<h1>a</h1>\n", "<h1>a</h1>\n"},
      {"```\n" + fill("x\n", k64) + "```\n", "<pre><code>x\nx\n", "x\n</code></pre>\n"},
      {fill("\r", k64), "", ""},
      {apart, "<p><a href=\"/u\">d7</a> [d9999]</p>", "[d9999]"},
      {together, "<p>[d0]: /u\n[d1]: /u\n", "<p>[d7]</p>"},
      {fill("[a](b) ", k64), "<p><a href=\"b\">a</a> <a href=\"b\">a</a>", "<a href=\"b\">a</a>"},
      {fill("&a", k64), "<p>&amp;a&amp;a", "&amp;a"},
      {fill("<", k64), "<p>&lt;&lt;", "&lt;"},
      {fill("<ops@example.com> ", k64), "<p><a href=\"mailto:ops@example.com\">ops@example.com</a> ",
       "<a href=\"mailto:ops@example.com\">ops@example.com</a></p>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.md.substr(0, 20));
    std::string html;
    // ASSERT stops the test at the first case that throws, and SCOPED_TRACE names that case.
    ASSERT_NO_THROW(html = MarkdownHTML(c.md));
    EXPECT_EQ(html.substr(0, c.starts.size()), c.starts);
    // rfind searches the whole output, so this checks that the piece occurs anywhere in it.
    EXPECT_NE(html.rfind(c.holds), std::string::npos);
  }
}

TEST(MarkdownHTMLTest, OneRawHTMLBlockOfAMebibyteRenders) {
  // The block is raw HTML for the bounds' parse as for the renderer's, so
  // neither reads it as inline text.
  const std::string cases[] = {
      repeat("<![CDATA[", (1 << 20) / 9),
      "<!-- " + repeat("<![CDATA[", (1 << 20) / 9),
  };
  for (const std::string& md : cases) {
    SCOPED_TRACE(md.substr(0, 20));
    std::string html;
    ASSERT_NO_THROW(html = MarkdownHTML(md));
    EXPECT_EQ(html, "<!-- raw HTML omitted -->\n");
  }
}

}  // namespace
}  // namespace vn::markdown
