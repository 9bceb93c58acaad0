// MarkdownHTML: the bounded passes, then cmark-gfm with the GitHub
// extensions, under the output cap.
#include <dlfcn.h>
#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <cstdlib>
#include <csetjmp>
#include <cstddef>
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

namespace vn::markdown {

const base::Error ErrMarkdownTooLarge = base::Error::Sentinel("markdown renders to more than 1 MiB of HTML");

namespace {

// Extensions in the order they are attached.
constexpr const char* kExtensions[] = {"table", "strikethrough", "autolink", "tasklist"};

// The work of one conversion is bounded by its memory: the parser and the
// renderer allocate from an arena with a budget, and an allocation past the
// budget abandons the conversion (a jump back to convert(), after which the
// arena frees everything). The parser copies a link's destination into
// every link that names its definition, so a few kilobytes of references
// could otherwise ask for gigabytes.
constexpr std::size_t kArenaBudget = 64u << 20;

struct alignas(alignof(std::max_align_t)) Block {
  Block* prev;
  Block* next;
  std::size_t size;
};

struct Arena {
  std::size_t live = 0;
  Block* head = nullptr;
  std::jmp_buf* on_full = nullptr;

  void link(Block* b) {
    b->prev = nullptr;
    b->next = head;
    if (head != nullptr) head->prev = b;
    head = b;
  }
  void unlink(Block* b) {
    if (b->prev != nullptr) b->prev->next = b->next;
    if (b->next != nullptr) b->next->prev = b->prev;
    if (head == b) head = b->next;
  }
  void freeAll() {
    while (head != nullptr) {
      Block* b = head;
      head = b->next;
      std::free(b);
    }
    live = 0;
  }
};

thread_local Arena* t_arena = nullptr;

[[noreturn]] void arenaFull() { std::longjmp(*t_arena->on_full, 1); }

void* arenaCalloc(std::size_t n, std::size_t size) {
  Arena& a = *t_arena;
  if (size != 0 && n > kArenaBudget / size) arenaFull();
  const std::size_t bytes = n * size;
  if (a.live + bytes > kArenaBudget) arenaFull();
  auto* b = static_cast<Block*>(std::calloc(1, sizeof(Block) + bytes));
  if (b == nullptr) arenaFull();
  b->size = bytes;
  a.link(b);
  a.live += bytes;
  return b + 1;
}

void* arenaRealloc(void* p, std::size_t size) {
  if (p == nullptr) return arenaCalloc(1, size);
  Arena& a = *t_arena;
  Block* b = static_cast<Block*>(p) - 1;
  if (size > b->size && a.live + (size - b->size) > kArenaBudget) arenaFull();
  a.unlink(b);
  auto* nb = static_cast<Block*>(std::realloc(b, sizeof(Block) + size));
  if (nb == nullptr) {
    a.link(b);
    arenaFull();
  }
  a.live = a.live - nb->size + size;
  nb->size = size;
  a.link(nb);
  return nb + 1;
}

void arenaFree(void* p) {
  if (p == nullptr) return;
  Arena& a = *t_arena;
  Block* b = static_cast<Block*>(p) - 1;
  a.unlink(b);
  a.live -= b->size;
  std::free(b);
}

cmark_mem kArenaMem = {arenaCalloc, arenaRealloc, arenaFree};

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
  cmark_parser* parser = cmark_parser_new_with_mem(CMARK_OPT_DEFAULT | CMARK_OPT_VALIDATE_UTF8, mem);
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

// Parses and renders inside the arena; the HTML (arena memory) or null when
// the arena ran full or the output passes the cap. Only C code runs between
// the setjmp and a jump back, so no destructor is skipped.
char* convert(Arena& arena, const char* text, std::size_t len) {
  std::jmp_buf env;
  arena.on_full = &env;
  if (setjmp(env) != 0) return nullptr;
  const int options = CMARK_OPT_DEFAULT | CMARK_OPT_VALIDATE_UTF8;
  cmark_parser* parser = newParser(&kArenaMem);
  cmark_parser_feed(parser, text, len);
  cmark_node* doc = cmark_parser_finish(parser);
  if (doc == nullptr || leastOutput(doc) > kMaxHTML) return nullptr;
  char* html = cmark_render_html_with_mem(doc, options, cmark_parser_get_syntax_extensions(parser), &kArenaMem);
  return html != nullptr && std::strlen(html) <= kMaxHTML ? html : nullptr;
}

}  // namespace

void internal::SetConvertHookForTest(std::function<void(std::string_view)> hook) { convertHook() = std::move(hook); }

std::string MarkdownHTML(std::string_view text) {
  registerExtensions();
  const std::string bounded = internal::BoundAutolinks(internal::BoundInline(internal::BoundNesting(text)));
  std::unique_lock<std::mutex> turn(g_fallback_mu, std::defer_lock);
  if (g_take_turns) turn.lock();
  Arena arena;
  t_arena = &arena;
  if (convertHook()) convertHook()(text);
  const char* html = convert(arena, bounded.data(), bounded.size());
  std::optional<std::string> out;
  if (html != nullptr) out.emplace(html);
  arena.freeAll();
  t_arena = nullptr;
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
