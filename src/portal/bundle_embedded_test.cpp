#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "portal/bundle.h"

namespace vn::portal {
namespace {

// The bundle built from web/ is what the daemon serves: a shell that loads
// its script and style from content-hashed names under assets/, all of
// which are in the bundle.
TEST(EmbeddedBundle, ShellLoadsHashedAssetsThatAreThere) {
  const Bundle& b = Bundle::Embedded();
  std::optional<std::string_view> shell = b.Find("index.html");
  ASSERT_TRUE(shell.has_value());
  EXPECT_NE(shell->find("<div id=\"app\">"), std::string_view::npos);
  EXPECT_TRUE(b.Find("favicon.svg").has_value());

  std::string text(*shell);
  std::regex ref(R"re((?:src|href)="/(assets/[^"]+)")re");
  int scripts = 0;
  int refs = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), ref); it != std::sregex_iterator(); ++it) {
    std::string name = (*it)[1];
    SCOPED_TRACE(name);
    ++refs;
    if (name.ends_with(".js")) ++scripts;
    EXPECT_TRUE(b.Find(name).has_value());
    // A content hash in the name is what makes the year-long cache safe.
    EXPECT_TRUE(std::regex_search(name, std::regex(R"(-[A-Za-z0-9_-]{8}\.[a-z0-9]+$)")));
  }
  EXPECT_GE(refs, 2);
  EXPECT_EQ(scripts, 1);
  // Nothing inline: the content security policy allows same-origin files only.
  EXPECT_EQ(text.find("<script>"), std::string::npos);
  EXPECT_EQ(text.find("<style"), std::string::npos);
  EXPECT_EQ(text.find("http://"), std::string::npos);
  EXPECT_EQ(text.find("https://"), std::string::npos);
}

}  // namespace
}  // namespace vn::portal
