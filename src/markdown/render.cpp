// MarkdownHTML: the bounded passes, then cmark-gfm with the GitHub
// extensions, under the output cap.
#include <dlfcn.h>
#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include "markdown/markdown.h"
#include "base/log.h"
#include "markdown/markdown_internal.h"
#include "markdown/parse_arena.h"

namespace vn::markdown {

const base::Error ErrMarkdownTooLarge = base::Error::Sentinel("markdown renders to more than 1 MiB of HTML");

namespace {

// Extensions in the order they are attached.
constexpr const char* kExtensions[] = {"table", "strikethrough", "autolink", "tasklist"};

constexpr int kOptions = CMARK_OPT_DEFAULT | CMARK_OPT_VALIDATE_UTF8;

// cmark-gfm keeps the characters that start an extension's inline syntax
// ('~', '|', ':', 'w') in tables shared by every parser, and each parse
// sets them as its inline pass begins and clears them as it ends, through
// cmark_manage_extensions_special_characters: a parse ending beside another
// would take the other's table, strikethrough and link syntax away
// mid-pass. The library calls that function through its exported name, so
// the definition below stands in for it in this process: it forwards until
// the characters are set once, for good, and does nothing after. Should the
// stand-in not be reached (a library bound to its own definition), the
// probe below finds that out and conversions take turns instead.
std::atomic<bool> g_chars_set{false};
std::atomic<std::int64_t> g_manage_calls{0};
// Taken only when the stand-in is not reached.
std::mutex g_fallback_mu;
bool g_take_turns = false;  // written once, under registerExtensions' once_flag

cmark_parser* newParser(cmark_mem* mem) {
  cmark_parser* parser = cmark_parser_new_with_mem(kOptions, mem);
  for (const char* name : kExtensions) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser, ext);
    }
  }
  return parser;
}

void registerExtensions() {
  static std::once_flag once;
  std::call_once(once, [] {
    cmark_gfm_core_extensions_ensure_registered();
    cmark_parser* parser = newParser(cmark_get_default_mem_allocator());
    cmark_manage_extensions_special_characters(parser, 1);
    g_chars_set.store(true, std::memory_order_release);
    // A parse that reaches the stand-in counts its calls.
    const std::int64_t before = g_manage_calls.load();
    cmark_parser_feed(parser, "~~a~~", 5);
    cmark_node_free(cmark_parser_finish(parser));
    cmark_parser_free(parser);
    if (g_manage_calls.load() == before) {
      g_take_turns = true;
      base::Log("markdown: the renderer's shared syntax tables cannot be pinned; conversions take turns");
    }
  });
}

std::function<void(std::string_view)>& convertHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

// The renderer writes no href or src for these schemes, so they add nothing.
bool rendersURL(const char* url) {
  if (url == nullptr) return false;
  for (const char* scheme : {"javascript:", "vbscript:", "file:", "data:"}) {
    if (strncasecmp(url, scheme, std::strlen(scheme)) == 0) return false;
  }
  return true;
}

std::size_t length(const char* s) { return s == nullptr ? 0 : std::strlen(s); }

// Bytes the HTML of `doc` holds at least: every byte of text, code and
// rendered URLs and titles gives at least one byte of output. The renderer
// escapes one byte into at most six and adds a bounded number of bytes per
// node, so a document under the cap by this count renders to a bounded
// size, and one over it is refused without being rendered.
std::size_t leastOutput(cmark_node* doc) {
  std::size_t total = 0;
  cmark_iter* it = cmark_iter_new(doc);
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE && total <= kMaxHTML;) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(it);
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
      case CMARK_NODE_CODE_BLOCK:
        total += length(cmark_node_get_literal(node));
        break;
      case CMARK_NODE_LINK:
      case CMARK_NODE_IMAGE:
        if (rendersURL(cmark_node_get_url(node))) total += length(cmark_node_get_url(node));
        total += length(cmark_node_get_title(node));
        break;
      default:
        break;
    }
  }
  cmark_iter_free(it);
  return total;
}

// Parses and renders in `arena`; the HTML (arena memory), or null when the
// arena ran full or the output passes the cap.
char* convert(internal::ParseArena& arena, const char* text, std::size_t len) {
  char* html = nullptr;
  const bool done = internal::RunInArena(arena, [&] {
    cmark_parser* parser = newParser(internal::ArenaMem());
    cmark_parser_feed(parser, text, len);
    cmark_node* doc = cmark_parser_finish(parser);
    if (doc == nullptr || leastOutput(doc) > kMaxHTML) return;
    html = cmark_render_html_with_mem(doc, kOptions, cmark_parser_get_syntax_extensions(parser), internal::ArenaMem());
  });
  return done && html != nullptr && std::strlen(html) <= kMaxHTML ? html : nullptr;
}

}  // namespace

void internal::SetConvertHookForTest(std::function<void(std::string_view)> hook) { convertHook() = std::move(hook); }

std::string MarkdownHTML(std::string_view text) {
  registerExtensions();
  const std::string bounded = internal::BoundAutolinks(internal::BoundInline(internal::BoundNesting(text)));
  std::unique_lock<std::mutex> turn(g_fallback_mu, std::defer_lock);
  if (g_take_turns) turn.lock();
  if (convertHook()) convertHook()(text);
  std::optional<std::string> out;
  {
    internal::ParseArena arena(internal::kParseBudget);
    if (const char* html = convert(arena, bounded.data(), bounded.size())) out.emplace(html);
  }
  if (!out) throw ErrMarkdownTooLarge;
  return std::move(*out);
}

}  // namespace vn::markdown

// The stand-in for the library's own definition (see g_chars_set).
extern "C" void cmark_manage_extensions_special_characters(cmark_parser* parser, int add) {
  using Manage = void (*)(cmark_parser*, int);
  static const Manage real =
      reinterpret_cast<Manage>(dlsym(RTLD_NEXT, "cmark_manage_extensions_special_characters"));
  vn::markdown::g_manage_calls.fetch_add(1, std::memory_order_relaxed);
  if (vn::markdown::g_chars_set.load(std::memory_order_acquire) || real == nullptr) return;
  real(parser, add);
}
