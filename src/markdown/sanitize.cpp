// The allow-list sanitiser over a real HTML parser: the HTML is parsed the
// way a browser parses it, and only allowed elements and attributes are
// written back out, so no trick of the input's syntax survives into what a
// browser later reads.
#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/encoding.h"
#include "markdown/markdown.h"
#include "markdown/parse_arena.h"

namespace vn::markdown {
namespace {

// Elements kept with their allowed attributes.
constexpr GumboTag kAllowed[] = {
    GUMBO_TAG_A,      GUMBO_TAG_ABBR,   GUMBO_TAG_B,      GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BR,     GUMBO_TAG_CODE,
    GUMBO_TAG_DD,     GUMBO_TAG_DEL,    GUMBO_TAG_DETAILS, GUMBO_TAG_DIV,       GUMBO_TAG_DL,     GUMBO_TAG_DT,
    GUMBO_TAG_EM,     GUMBO_TAG_H1,     GUMBO_TAG_H2,     GUMBO_TAG_H3,         GUMBO_TAG_H4,     GUMBO_TAG_H5,
    GUMBO_TAG_H6,     GUMBO_TAG_HR,     GUMBO_TAG_I,      GUMBO_TAG_IMG,        GUMBO_TAG_INPUT,  GUMBO_TAG_INS,
    GUMBO_TAG_KBD,    GUMBO_TAG_LI,     GUMBO_TAG_OL,     GUMBO_TAG_P,          GUMBO_TAG_PRE,    GUMBO_TAG_Q,
    GUMBO_TAG_S,      GUMBO_TAG_SAMP,   GUMBO_TAG_SMALL,  GUMBO_TAG_SPAN,       GUMBO_TAG_STRIKE, GUMBO_TAG_STRONG,
    GUMBO_TAG_SUB,    GUMBO_TAG_SUMMARY, GUMBO_TAG_SUP,   GUMBO_TAG_TABLE,      GUMBO_TAG_TBODY,  GUMBO_TAG_TD,
    GUMBO_TAG_TFOOT,  GUMBO_TAG_TH,     GUMBO_TAG_THEAD,  GUMBO_TAG_TR,         GUMBO_TAG_TT,     GUMBO_TAG_U,
    GUMBO_TAG_UL,     GUMBO_TAG_VAR,
};

// Elements dropped with everything inside them.
constexpr GumboTag kDropped[] = {
    GUMBO_TAG_SCRIPT,  GUMBO_TAG_STYLE,    GUMBO_TAG_IFRAME,   GUMBO_TAG_FRAME,  GUMBO_TAG_FRAMESET,
    GUMBO_TAG_NOFRAMES, GUMBO_TAG_NOEMBED, GUMBO_TAG_NOSCRIPT, GUMBO_TAG_OBJECT, GUMBO_TAG_EMBED,
    GUMBO_TAG_TITLE,   GUMBO_TAG_TEMPLATE, GUMBO_TAG_TEXTAREA, GUMBO_TAG_SELECT, GUMBO_TAG_XMP,
    GUMBO_TAG_PLAINTEXT, GUMBO_TAG_SVG,    GUMBO_TAG_MATH,     GUMBO_TAG_APPLET, GUMBO_TAG_BASE,
    GUMBO_TAG_LINK,    GUMBO_TAG_META,     GUMBO_TAG_HEAD,
};

// Elements nested deeper than this are unwrapped (their text stays).
constexpr int kMaxDepth = 64;

bool contains(const GumboTag* begin, const GumboTag* end, GumboTag tag) { return std::find(begin, end, tag) != end; }

bool isVoid(GumboTag tag) {
  return tag == GUMBO_TAG_BR || tag == GUMBO_TAG_HR || tag == GUMBO_TAG_IMG || tag == GUMBO_TAG_INPUT;
}

// The URL as a browser reads it (tabs and line breaks removed anywhere,
// controls and spaces trimmed at the ends) when its scheme is one of
// `schemes` or it has none (a relative URL); nullopt otherwise.
std::optional<std::string> safeURL(std::string_view raw, std::initializer_list<std::string_view> schemes) {
  std::string url;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') url += c;
  }
  auto trimmed = [](unsigned char c) { return c <= 0x20; };
  while (!url.empty() && trimmed(static_cast<unsigned char>(url.back()))) url.pop_back();
  std::size_t start = 0;
  while (start < url.size() && trimmed(static_cast<unsigned char>(url[start]))) ++start;
  url.erase(0, start);
  const std::size_t colon = url.find(':');
  const std::size_t delim = url.find_first_of("/?#");
  if (colon == std::string::npos || (delim != std::string::npos && delim < colon)) return url;
  const std::string_view scheme = std::string_view(url).substr(0, colon);
  for (std::string_view allowed : schemes) {
    if (base::EqualFoldASCII(scheme, allowed)) return url;
  }
  return std::nullopt;
}

const char* attr(const GumboElement& el, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&el.attributes, name);
  return a == nullptr ? nullptr : a->value;
}

void writeAttr(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  base::AppendHTMLEscaped(out, value);
  out += '"';
}

bool languageClass(std::string_view v) {
  constexpr std::string_view kPrefix = "language-";
  if (v.size() <= kPrefix.size() || v.substr(0, kPrefix.size()) != kPrefix) return false;
  return std::all_of(v.begin() + kPrefix.size(), v.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '+';
  });
}

// The start tag of an allowed element with its allowed attributes; false
// when the element must be unwrapped instead (a checkbox is the only input).
bool writeStartTag(std::string& out, const GumboElement& el) {
  const GumboTag tag = el.tag;
  if (tag == GUMBO_TAG_INPUT) {
    const char* type = attr(el, "type");
    if (type == nullptr || !base::EqualFoldASCII(type, "checkbox")) return false;
  }
  out += '<';
  out += gumbo_normalized_tagname(tag);
  switch (tag) {
    case GUMBO_TAG_A:
      if (const char* href = attr(el, "href")) {
        if (std::optional<std::string> url = safeURL(href, {"http", "https", "mailto"})) writeAttr(out, "href", *url);
      }
      if (const char* title = attr(el, "title")) writeAttr(out, "title", title);
      writeAttr(out, "rel", "nofollow");
      break;
    case GUMBO_TAG_IMG:
      if (const char* src = attr(el, "src")) {
        if (std::optional<std::string> url = safeURL(src, {"http", "https"})) writeAttr(out, "src", *url);
      }
      if (const char* alt = attr(el, "alt")) writeAttr(out, "alt", alt);
      if (const char* title = attr(el, "title")) writeAttr(out, "title", title);
      break;
    case GUMBO_TAG_OL:
      if (const char* start = attr(el, "start")) {
        const std::string_view s(start);
        if (!s.empty() && s.size() <= 9 && std::all_of(s.begin(), s.end(), ::isdigit)) writeAttr(out, "start", s);
      }
      break;
    case GUMBO_TAG_TH:
    case GUMBO_TAG_TD:
      if (const char* align = attr(el, "align")) {
        const std::string a = base::LowerASCII(align);
        if (a == "left" || a == "center" || a == "right") writeAttr(out, "align", a);
      }
      break;
    case GUMBO_TAG_CODE:
      if (const char* cls = attr(el, "class"); cls != nullptr && languageClass(cls)) writeAttr(out, "class", cls);
      break;
    case GUMBO_TAG_INPUT:
      writeAttr(out, "type", "checkbox");
      if (attr(el, "checked") != nullptr) writeAttr(out, "checked", "");
      writeAttr(out, "disabled", "");
      // Named, as every form control must be for a screen reader; the
      // item's text beside it says which task, and the box its state.
      // (A name taken from that text would change when the sanitised
      // HTML is read again, so output and re-read output would differ.)
      writeAttr(out, "aria-label", "task");
      break;
    default:
      break;
  }
  out += '>';
  return true;
}

const GumboNode* findBody(const GumboNode* root) {
  if (root == nullptr || root->type != GUMBO_NODE_ELEMENT) return nullptr;
  const GumboVector& kids = root->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i) {
    const GumboNode* n = static_cast<const GumboNode*>(kids.data[i]);
    if (n->type == GUMBO_NODE_ELEMENT && n->v.element.tag == GUMBO_TAG_BODY) return n;
  }
  return nullptr;
}

}  // namespace

std::string SanitizeHTML(std::string_view html) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  // The tree lives in an arena, dropped whole at the end: an entry's HTML
  // makes a node or more per tag, and malloc would hand the pages back to
  // the kernel after each entry only to fault them in again for the next.
  // The input is the only bound on the tree, as it was with malloc.
  internal::ParseArena arena(std::numeric_limits<std::size_t>::max());
  options.userdata = &arena;
  options.allocator = [](void* a, std::size_t size) { return static_cast<internal::ParseArena*>(a)->Realloc(nullptr, size); };
  options.deallocator = [](void* a, void* p) { static_cast<internal::ParseArena*>(a)->Free(p); };
  GumboOutput* parsed = gumbo_parse_with_options(&options, html.data(), html.size());
  std::string out;
  out.reserve(html.size());

  // Iterative walk: input nesting can be far deeper than a thread's stack.
  struct Frame {
    const GumboNode* node;
    unsigned next;      // the next child to visit
    bool wrote_tag;     // the start tag was written: close it on the way out
  };
  std::vector<Frame> stack;
  int depth = 0;
  if (const GumboNode* body = findBody(parsed->root)) stack.push_back({body, 0, false});
  while (!stack.empty()) {
    Frame& f = stack.back();
    const GumboVector& kids = f.node->v.element.children;
    if (f.next >= kids.length) {
      if (f.wrote_tag) {
        --depth;
        if (!isVoid(f.node->v.element.tag)) {
          out += "</";
          out += gumbo_normalized_tagname(f.node->v.element.tag);
          out += '>';
        }
      }
      stack.pop_back();
      continue;
    }
    const GumboNode* child = static_cast<const GumboNode*>(kids.data[f.next++]);
    switch (child->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
        base::AppendHTMLEscaped(out, child->v.text.text);
        break;
      case GUMBO_NODE_ELEMENT: {
        const GumboElement& el = child->v.element;
        if (el.tag_namespace != GUMBO_NAMESPACE_HTML ||
            contains(std::begin(kDropped), std::end(kDropped), el.tag)) {
          break;
        }
        bool wrote = false;
        if (depth < kMaxDepth && contains(std::begin(kAllowed), std::end(kAllowed), el.tag)) {
          wrote = writeStartTag(out, el);
        }
        if (wrote) ++depth;
        stack.push_back({child, 0, wrote});
        break;
      }
      default:  // comments, CDATA, templates, the document
        break;
    }
  }
  return out;
}

}  // namespace vn::markdown
