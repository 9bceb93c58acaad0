#include <string>

#include <gtest/gtest.h>

#include "markdown/markdown_internal.h"

namespace vn::markdown::internal {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(NestingCutTest, CutsTheSeventeenthMarkerOnly) {
  struct Case {
    std::string line;
    std::optional<std::size_t> cut;
  } cases[] = {
      {repeat("> ", 16) + "x", std::nullopt},
      {repeat("> ", 17) + "x", 32},
      {repeat("- ", 17) + "x", 32},
      {repeat("- ", 16) + "12. x", 34},        // before the '.'
      {repeat("- ", 16) + "1234567890. x", std::nullopt},  // ten digits: no marker
      {"    " + repeat("> ", 20), std::nullopt},  // four spaces: code, never cut
      {repeat("-x ", 20), std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(NestingCut(c.line), c.cut) << c.line;
}

TEST(NestingCutTest, IndentedNestingIsNeverCut) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += std::string(static_cast<std::size_t>(2 * i), ' ') + "- x\n";
  EXPECT_EQ(BoundNesting(text), text);
}

TEST(NestingCutTest, InsertsOneBackslashPerCutLine) {
  const std::string deep = repeat("> ", 17) + "x\n";
  EXPECT_EQ(BoundNesting(deep + "plain\n" + deep),
            repeat("> ", 16) + "\\> x\nplain\n" + repeat("> ", 16) + "\\> x\n");
}

TEST(TableDelimColumnsTest, CountsPiecesOfDelimiterRows) {
  struct Case {
    std::string line;
    std::int64_t columns;
  } cases[] = {
      {"|---|---|\n", 2},   {"---|---\n", 2},  {"| :-: | --: |\n", 2}, {"----\n", 1},
      {"---", 0},           {"    |---|\n", 0}, {"|-x-|\n", 0},        {"|||\n", 0},
      {"|" + repeat("-|", 65) + "\n", 65},
  };
  for (const Case& c : cases) EXPECT_EQ(TableDelimColumns(c.line), c.columns) << c.line;
}

std::string table(int columns, int rows) {
  std::string t = "|" + repeat("a|", columns) + "\n|" + repeat("-|", columns) + "\n";
  for (int i = 0; i < rows - 2; ++i) t += "|" + repeat("b|", columns) + "\n";
  return t;
}

TEST(BoundTablesTest, EscapesPastColumnsAndCells) {
  // 65 columns: the delimiter row's first '-' is escaped; 64 pass.
  EXPECT_NE(BoundInline(table(65, 3)).find("|\\-|"), std::string::npos);
  EXPECT_EQ(BoundInline(table(64, 3)), table(64, 3));
  // 64 x 156 = 9,984 cells pass; a following 2 x 9 table (18) passes the
  // total and is escaped; exactly 10,000 is let through.
  const std::string big = table(64, 156);
  EXPECT_EQ(BoundInline(big), big);
  const std::string over = big + "\n" + table(2, 9);
  EXPECT_NE(BoundInline(over).find("|\\-|-|"), std::string::npos);
  const std::string exact = big + "\n" + table(2, 8);
  EXPECT_EQ(BoundInline(exact), exact);
}

TEST(BoundOpenersTest, EscapesOpenersPastTheLimit) {
  // A block over 62,500 bytes keeps 32 openers; the 33rd run is escaped whole.
  std::string block = repeat("***a ", 40) + std::string(70000, 'x') + "\n";
  const std::string out = BoundInline(block);
  EXPECT_EQ(out.substr(0, 32 * 5), block.substr(0, 32 * 5));
  EXPECT_EQ(out.substr(32 * 5, 10), "\\*\\*\\*a \\*");
  // Escaped delimiters do not count; small blocks keep their openers.
  const std::string small = repeat("\\* ", 100) + repeat("*a* ", 20) + "\n";
  EXPECT_EQ(BoundInline(small), small);
}

TEST(BoundOpenersTest, CountStartsAgainInEveryBlock) {
  const std::string para = repeat("_a_ ", 16) + std::string(70000, 'x') + "\n";  // 32 openers each
  const std::string text = para + "\n" + para;
  EXPECT_EQ(BoundInline(text), text);
}

TEST(LinkReferenceBudgetTest, ParagraphsPastTheBudgetStayText) {
  // 1 line x 4,000,000 bytes is read; the next '[' paragraph is not.
  const std::string first = "[a]: /" + std::string(4000000 - 7, 'u') + "\n";
  const std::string text = first + "\n[b]: /x\n";
  const std::string out = BoundInline(text);
  EXPECT_EQ(out.substr(0, first.size()), first);
  EXPECT_EQ(out.substr(first.size()), "\n\\[b]: /x\n");
}

TEST(LinkReferenceBudgetTest, ChargesLinesTimesSize) {
  // 2,001 lines of 1,000 bytes: 2,001,000 x 2,001 is far past the budget.
  std::string para = "[a]: /x\n";
  for (int i = 0; i < 2000; ++i) para += std::string(999, 'y') + "\n";
  EXPECT_EQ(BoundInline(para).substr(0, 2), "\\[");
}

}  // namespace
}  // namespace vn::markdown::internal
