// Where the renderer shows code, and so finds no bare links. Code blocks
// come from a block parse of the text itself. Code spans are matched on the
// raw bytes of each paragraph and heading, as the inline parser pairs
// backtick runs; but the inline parser may take a backtick into something
// else first (an HTML tag, a link's destination, an angle-bracket or bare
// link, a table cell's border, an escape), and a pairing that slips by one
// run would call text code. So within a block the spans are taken only up
// to the first byte that could start any of those; past it nothing more is
// taken, and the rest is charged as text.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <cmark-gfm.h>

#include "markdown/markdown_internal.h"
#include "markdown/parse_arena.h"

namespace vn::markdown::internal {
namespace {

constexpr std::size_t kNoRun = static_cast<std::size_t>(-1);

bool isBlankByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The code spans of one paragraph or heading, whose source is the bytes
// [begin, end) of `text`, appended to `out` in order.
void addSpans(std::string_view text, std::size_t begin, std::size_t end, CodeRangeList& out) {
  // The maximal backtick runs, each with the next run of the same length
  // (the only one that closes it): a pass back to front keeps, per length,
  // the nearest run seen.
  struct Run {
    std::size_t at;
    std::size_t len;
    std::size_t next = kNoRun;
  };
  std::vector<Run> runs;
  std::size_t longest = 0;
  for (std::size_t p = begin; p < end;) {
    if (text[p] != '`') {
      ++p;
      continue;
    }
    std::size_t q = p;
    while (q < end && text[q] == '`') ++q;
    runs.push_back({p, q - p});
    longest = std::max(longest, q - p);
    p = q;
  }
  if (runs.empty()) return;
  std::vector<std::size_t> nearest(longest + 1, kNoRun);
  for (std::size_t r = runs.size(); r-- > 0;) {
    runs[r].next = nearest[runs[r].len];
    nearest[runs[r].len] = r;
  }
  // Whether the run of non-space bytes before p may be a bare link, which
  // would take a backtick in as part of its address.
  bool link_run = false;
  std::size_t r = 0;
  for (std::size_t p = begin; p < end;) {
    const char c = text[p];
    if (c == '`') {
      while (runs[r].at < p) ++r;
      const Run& open = runs[r];
      if ((p > begin && text[p - 1] == '\\') || link_run) return;
      if (open.next == kNoRun) {
        // No run closes it: the backticks are text.
        p += open.len;
        ++r;
        continue;
      }
      const Run& close = runs[open.next];
      // A span over several lines may be cut by a table's rows, and a '|'
      // inside one by a table's cells.
      for (std::size_t k = p + open.len; k < close.at; ++k) {
        if (text[k] == '\n' || text[k] == '\r' || text[k] == '|') return;
      }
      out.emplace_back(p, close.at + close.len);
      p = close.at + close.len;
      r = open.next + 1;
      link_run = false;
      continue;
    }
    if (c == '<' || c == ']' || c == '|') return;
    if (isBlankByte(c)) {
      link_run = false;
    } else if (c == ':' || (c == 'w' && text.substr(p, 4) == "www.")) {
      link_run = true;
    }
    ++p;
  }
}

}  // namespace

CodeRangeList CodeRanges(std::string_view text) {
  // Code needs a backtick or tilde fence, a code span's backticks, or an
  // indent of four columns (spaces or a tab, after any container markers);
  // a text with none of them is spared the parse.
  if (text.find_first_of("`~\t") == std::string_view::npos && text.find("    ") == std::string_view::npos) {
    return {};
  }
  ParseArena arena(kParseBudget);
  cmark_node* doc = ParseInArena(arena, text);
  // A text whose parse passes the budget (one the other bounds have not
  // been through) counts as text throughout: that only charges more.
  if (doc == nullptr) return {};
  cmark_iter* it = nullptr;
  RunInArena(arena, [&] { it = cmark_iter_new(doc); });
  if (it == nullptr) return {};

  // Line starts as the parser numbers lines: "\n", "\r\n" and a lone "\r"
  // each end one.
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
      starts.push_back(i + 1);
    }
  }
  const std::size_t lines = starts.size();
  auto lineBegin = [&](int ln) {
    return ln >= 1 && static_cast<std::size_t>(ln) <= lines ? starts[static_cast<std::size_t>(ln) - 1] : text.size();
  };
  auto lineEnd = [&](int ln) {
    return ln >= 1 && static_cast<std::size_t>(ln) < lines ? starts[static_cast<std::size_t>(ln)] : text.size();
  };

  CodeRangeList out;
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(it);
    const int first = cmark_node_get_start_line(node);
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_CODE_BLOCK: {
        // The block's lines are counted from its content rather than taken
        // from its end line: a fence left open ends on the line that closes
        // its container, which is not code.
        const char* literal = cmark_node_get_literal(node);
        int content = 0;
        for (const char* c = literal; c != nullptr && *c != '\0'; ++c) content += *c == '\n' ? 1 : 0;
        int len = 0, offset = 0;
        char fence = 0;
        const bool fenced = cmark_node_get_fenced(node, &len, &offset, &fence) != 0;
        const int last = fenced ? first + content : first + content - 1;
        if (last >= first) out.emplace_back(lineBegin(first), lineEnd(last));
        break;
      }
      case CMARK_NODE_PARAGRAPH:
      case CMARK_NODE_HEADING:
        addSpans(text, lineBegin(first), lineEnd(cmark_node_get_end_line(node)), out);
        break;
      default:
        break;
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vn::markdown::internal
