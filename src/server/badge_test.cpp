// Badge drawing: widths, cuts and escaping.
#include "server/badge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vn::server::internal {
namespace {

using ::testing::HasSubstr;

// Each expected width traces through the table. "Operational" is 8+7+7+5.2+7+5.2+3.9+7+7+7+3.9 =
// 68.2, rounded to 68. "é" is one multi-byte character worth 7, not two bytes.
TEST(BadgeTest, TextWidths) {
  struct Case {
    const char* text;
    int width;
  } cases[] = {{"", 0}, {"i", 4}, {"f", 5}, {"m", 11}, {"A", 8}, {"a", 7}, {"é", 7}, {"M&M", 28},
               {"status", 38}, {"Operational", 68}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(badgeTextWidth(c.text), c.width);
  }
}

// Widths 38 and 68 give a badge 130 wide: a label box of 50, then a value box of 80 at x 50, with
// the texts centred at 25 and 90.
TEST(BadgeTest, DrawsOneLineWithTheThemesColours) {
  const std::string light = drawBadge("status", "Operational", "#2da44e", "light");
  EXPECT_EQ(light.find('\n'), std::string::npos);
  EXPECT_THAT(light, HasSubstr("width=\"130\" height=\"20\" role=\"img\" aria-label=\"status: Operational\""));
  EXPECT_THAT(light, HasSubstr("<title>status: Operational</title>"));
  EXPECT_THAT(light, HasSubstr("fill=\"#555a61\""));
  EXPECT_THAT(light, HasSubstr("<rect x=\"50\" width=\"80\" height=\"20\" fill=\"#2da44e\"/>"));
  EXPECT_THAT(light, HasSubstr("<text x=\"25\" y=\"14\">status</text><text x=\"90\" y=\"14\">Operational</text>"));
  const std::string dark = drawBadge("status", "Operational", "#2da44e", "dark");
  EXPECT_THAT(dark, HasSubstr("fill=\"#262a31\""));
  EXPECT_THAT(dark, HasSubstr("fill=\"#e6e8eb\""));
}

TEST(BadgeTest, LabelsAreCleanedCutAndEscapedAfterMeasuring) {
  EXPECT_THAT(drawBadge("M&M", "x", "#000", "light"), HasSubstr(">M&amp;M</text>"));
  // 40 is 28 for "M&M" plus 12 of padding, which shows the label was measured before escaping to
  // "M&amp;M".
  EXPECT_THAT(drawBadge("M&M", "x", "#000", "light"), HasSubstr("<rect width=\"40\""));
  // The literal is split so '\x01' is not read together with the following 'c' as one hex escape.
  // The tab, 0x01 and 0x7f are all dropped.
  EXPECT_THAT(drawBadge("a\tb\x01" "c\x7f", "x", "#000", "light"), HasSubstr(">abc</text>"));
  // Label and value are escaped together in the title, with quotes written as numeric references.
  EXPECT_THAT(drawBadge("<script>", "\"'", "#000", "light"), HasSubstr("&lt;script&gt;: &#34;&#39;"));
  const std::string long45(45, 'a');
  // 45 characters exceed 40 and keep the first 39 plus the ellipsis, while exactly 40, at the
  // boundary, stay whole.
  EXPECT_THAT(drawBadge(long45, "x", "#000", "light"), HasSubstr(">" + std::string(39, 'a') + "…</text>"));
  const std::string forty(40, 'a');
  EXPECT_THAT(drawBadge(forty, "x", "#000", "light"), HasSubstr(">" + forty + "</text>"));
}

}  // namespace
}  // namespace vn::server::internal
