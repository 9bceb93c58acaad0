/*
 * Tests SanitizeHTML, the allow-list cleaner for HTML. Fixed cases pin exact output. Two property
 * tests glue random hostile pieces: one sends them through MarkdownHTML first, the other feeds
 * them in as HTML, and both re-parse the result with gumbo. activeContent then looks for script
 * elements, foreign-namespace elements, on* attributes and script-scheme values. The HTML test
 * also checks that a second pass changes nothing. Two further tests check the unwrapping of deep
 * nesting and the fixed name given to task checkboxes.
 */
#include <gumbo.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "markdown/markdown.h"

namespace vn::markdown {
namespace {

// The tab entity inside "javascript" is removed before the scheme is read, so the href is dropped
// while rel="nofollow" is still added. A td outside a table is discarded by the parser, leaving
// only its text.
TEST(SanitizeHTMLTest, KeepsFormattingDropsActiveContent) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"<p>a <em>b</em></p>", "<p>a <em>b</em></p>"},
      {"<script>alert(1)</script>x", "x"},
      {"<svg onload=alert(1)><circle/></svg>y", "y"},
      {"<img src=x onerror=alert(1)>", "<img src=\"x\">"},
      {"<a href=\"jav&#x09;ascript:alert(1)\">l</a>", "<a rel=\"nofollow\">l</a>"},
      {"<a href=\" JAVASCRIPT:x\">l</a>", "<a rel=\"nofollow\">l</a>"},
      {"<a href=\"https://e.com/?a=1&amp;b=2\" onclick=x>l</a>",
       "<a href=\"https://e.com/?a=1&amp;b=2\" rel=\"nofollow\">l</a>"},
      {"<a href=\"/rel\">l</a>", "<a href=\"/rel\" rel=\"nofollow\">l</a>"},
      {"<!-- c -->t<![CDATA[<script>]]>", "t]]&gt;"},  // CDATA is a bogus comment up to the first >
      {"<div style=\"x\"><blink>b</blink></div>", "<div>b</div>"},
      {"<iframe src=x>i</iframe><style>s</style>", ""},
      {"<code class=\"language-c++\">x</code><code class=\"evil x\">y</code>",
       "<code class=\"language-c++\">x</code><code>y</code>"},
      {"<input type=\"checkbox\" checked disabled> <input type=text value=v>",
       "<input type=\"checkbox\" checked=\"\" disabled=\"\" aria-label=\"task\"> "},
      {"a & b < c \"'", "a &amp; b &lt; c &#34;&#39;"},
      {"<td align=center onmouseover=x>c</td>", "c"},
      {"<table><tr><td align=center>c</td></tr></table>",
       "<table><tbody><tr><td align=\"center\">c</td></tr></tbody></table>"},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeHTML(c.in), c.out) << c.in;
}

// What a browser would run or load from the HTML, found with the same
// parser a browser uses: script elements, on* attributes, and href, src,
// action or formaction URLs with the javascript scheme.
std::vector<std::string> activeContent(const std::string& html) {
  std::vector<std::string> found;
  GumboOutput* out = gumbo_parse(html.c_str());
  // An explicit stack, so deep nesting cannot overflow the call stack; the visiting order does not
  // matter.
  std::vector<const GumboNode*> stack{out->root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type != GUMBO_NODE_ELEMENT) continue;
    const GumboElement& el = n->v.element;
    if (el.tag == GUMBO_TAG_SCRIPT) found.push_back("script element");
    if (el.tag_namespace != GUMBO_NAMESPACE_HTML) found.push_back("foreign element");
    for (unsigned i = 0; i < el.attributes.length; ++i) {
      const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
      std::string name = a->name;
      // The "on" prefix is matched case-insensitively, so ONCLICK counts too.
      if (name.size() >= 2 && std::tolower(name[0]) == 'o' && std::tolower(name[1]) == 'n') {
        found.push_back("attribute " + name);
      }
      std::string v;
      // Every byte at or below 0x20 is dropped anywhere in the value before lowercasing, so a
      // scheme split by a tab or space is still caught.
      for (char c : std::string(a->value)) {
        if (static_cast<unsigned char>(c) > 0x20) v += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      // Every attribute is tested, not only URL-bearing ones, so even a title holding
      // "javascript:" is reported.
      if (v.rfind("javascript:", 0) == 0 || v.rfind("vbscript:", 0) == 0) found.push_back(name + "=" + a->value);
    }
    for (unsigned i = 0; i < el.children.length; ++i) stack.push_back(static_cast<const GumboNode*>(el.children.data[i]));
  }
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return found;
}

// Pieces of hostile Markdown and HTML, glued at random.
const std::vector<std::string>& hostilePieces() {
  // Built once and returned by reference on each call.
  static const std::vector<std::string> pieces = {
      "<script>alert(1)</script>", "<SCRIPT SRC=//x>", "<scr<script>ipt>", "</script>", "<svg onload=alert(1)>",
      "<svg><script>a</script></svg>", "<math><mtext><script>x</script>", "<img src=x onerror=alert(1)>",
      "<a href=\"jav&#x09;ascript:alert(1)\">", "<a href=javascript:alert(1)>", "[x](javascript:alert(1))",
      "[x](JaVaScRiPt:alert(1))", "[x](jav\tascript:1)", "![i](javascript:1)", "<javascript:alert(1)>",
      "[r]: javascript:alert(1)\n", "[r]", "<!--", "-->", "<![CDATA[", "]]>", "<style>", "</style>",
      "<iframe srcdoc=\"<script>x</script>\">", "<div onclick=\"x\">", "\" onmouseover=\"x", "' onfocus='x",
      "<object data=x>", "<embed src=x>", "<form action=javascript:1><button formaction=javascript:2>",
      "```\n<script>\n```\n", "`<script>`", "> ", "- ", "1. ", "*", "_", "~~", "|", "|---|\n", "\n", "\n\n",
      "&lt;script&gt;", "&#106;avascript:", "<p title=\"a\" onclick=x>", "<noscript><p title=\"</noscript><img src=x onerror=a>\">",
      "<template><script>x</script></template>", "<base href=javascript:/>", "<meta http-equiv=refresh>",
      "https://example.com/?<script>", "<a href=\"&#0000106&#0000097vascript:1\">", "\\", "[", "]", "(", ")",
      "<input type=checkbox onclick=x>", "- [ ] <b onmouseover=x>t</b>",
  };
  return pieces;
}

std::string generate(std::mt19937& rng) {
  const auto& pieces = hostilePieces();
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  // Each input joins 1 to 40 pieces drawn uniformly, with repeats allowed.
  std::uniform_int_distribution<int> count(1, 40);
  std::string s;
  for (int n = count(rng); n > 0; --n) s += pieces[pick(rng)];
  return s;
}

TEST(SanitizeHTMLPropertyTest, RenderedHostileMarkdownCarriesNoActiveContent) {
  // A fixed seed makes the 3000 inputs the same on every run; a failure prints both the Markdown
  // and the sanitised HTML.
  std::mt19937 rng(20261216);
  for (int i = 0; i < 3000; ++i) {
    const std::string md = generate(rng);
    const std::string html = SanitizeHTML(MarkdownHTML(md));
    EXPECT_EQ(activeContent(html), std::vector<std::string>{}) << md << "\n=> " << html;
  }
}

TEST(SanitizeHTMLPropertyTest, HostileHTMLCarriesNoActiveContentAndIsStable) {
  std::mt19937 rng(4321);
  for (int i = 0; i < 3000; ++i) {
    const std::string in = generate(rng);
    const std::string once = SanitizeHTML(in);
    EXPECT_EQ(activeContent(once), std::vector<std::string>{}) << in << "\n=> " << once;
    // What the sanitiser writes is already clean: a second pass keeps it.
    // (Leading whitespace is the parser's to drop before the body starts.)
    const std::size_t lead = once.find_first_not_of(" \t\n\f\r");
    // For example, an output of "\n<p>a</p>" must come back as "<p>a</p>", and an output made only
    // of whitespace must come back empty.
    EXPECT_EQ(SanitizeHTML(once), lead == std::string::npos ? "" : once.substr(lead)) << in;
  }
}

TEST(SanitizeHTMLTest, DeepNestingIsUnwrapped) {
  std::string in;
  // 5000 nested divs far exceed the sanitiser's limit of 64 written levels.
  for (int i = 0; i < 5000; ++i) in += "<div>";
  in += "x";
  const std::string out = SanitizeHTML(in);
  EXPECT_NE(out.find('x'), std::string::npos);
  // Each kept level costs "<div></div>", 11 bytes, plus 1 byte for the x: at most 705 bytes.
  EXPECT_LE(out.size(), 64U * 11U + 1U);
}

TEST(SanitizeHTMLTest, TaskCheckboxesHaveANameOfTheirOwn) {
  // Both checkboxes get the same fixed aria-label "task", and only the first keeps checked.
  const std::string html = SanitizeHTML(MarkdownHTML("- [x] ship the fix\n- [ ] write notes\n"));
  EXPECT_EQ(html, "<ul>\n<li><input type=\"checkbox\" checked=\"\" disabled=\"\" aria-label=\"task\"> ship the fix</li>\n"
                  "<li><input type=\"checkbox\" disabled=\"\" aria-label=\"task\"> write notes</li>\n</ul>\n");
  // A member's own name never passes.
  EXPECT_EQ(SanitizeHTML("<input type=checkbox aria-label=\"x&quot;\">t"),
            "<input type=\"checkbox\" disabled=\"\" aria-label=\"task\">t");
}

}  // namespace
}  // namespace vn::markdown
