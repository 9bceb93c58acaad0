// The pre-passes of the bounded renderer: nesting cut, table and delimiter
// bounds, and the link-reference budget. Each is one pass over the text;
// the inline pass adds one block-only parse.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <cmark-gfm.h>

#include "markdown/markdown.h"
#include "markdown/markdown_internal.h"
#include "markdown/parse_arena.h"

namespace vn::markdown::internal {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// One source line of a block: bytes [begin, end) of the text, the line
// feed included when there is one.
struct Line {
  std::size_t begin;
  std::size_t end;
};

struct Budgets {
  std::int64_t cell_total = 0;
  std::int64_t link_charge = 0;
  std::vector<std::size_t> escapes;
};

void boundTables(std::string_view text, const std::vector<Line>& lines, Budgets& b) {
  const std::int64_t n = static_cast<std::int64_t>(lines.size());
  for (std::int64_t i = 1; i < n; ++i) {
    const Line& l = lines[static_cast<std::size_t>(i)];
    const std::string_view line = text.substr(l.begin, l.end - l.begin);
    const std::int64_t columns = TableDelimColumns(line);
    if (columns == 0) continue;
    bool escape = columns > kMaxTableColumns;
    if (!escape) {
      const std::int64_t estimate = columns * (n - i + 1);
      if (b.cell_total + estimate > kMaxTableCells) {
        escape = true;
      } else {
        b.cell_total += estimate;
      }
    }
    if (escape) b.escapes.push_back(l.begin + line.find('-'));
  }
}

void boundOpeners(std::string_view text, const std::vector<Line>& lines, Budgets& b) {
  std::int64_t size = 0;
  for (const Line& l : lines) size += static_cast<std::int64_t>(l.end - l.begin);
  if (size == 0) return;
  const std::int64_t limit = std::max(kOpenerWork / size, kMinOpeners);
  std::int64_t count = 0;
  for (const Line& l : lines) {
    std::size_t i = l.begin;
    while (i < l.end) {
      const char c = text[i];
      if (c == '\\') {
        i += 2;
      } else if (c == '*' || c == '_' || c == '`' || c == '~') {
        std::size_t j = i;
        while (j < l.end && text[j] == c) ++j;
        if (++count > limit) {
          for (std::size_t k = i; k < j; ++k) b.escapes.push_back(k);
        }
        i = j;
      } else if (c == ']') {
        if (++count > limit) b.escapes.push_back(i);
        ++i;
      } else {
        ++i;
      }
    }
  }
}

// A paragraph that opens with '[' may hold link-reference definitions;
// reading them costs the renderer up to lines x size, so past the budget
// the opening bracket is escaped and the paragraph stays text.
void boundLinkReferences(std::string_view text, const std::vector<Line>& lines, Budgets& b) {
  if (lines.empty()) return;
  std::size_t i = lines[0].begin;
  while (i < lines[0].end && std::strchr(" \t\n\v\f\r", text[i]) != nullptr && text[i] != '\0') ++i;
  if (i >= lines[0].end || text[i] != '[') return;
  std::int64_t size = 0;
  for (const Line& l : lines) size += static_cast<std::int64_t>(l.end - l.begin);
  const std::int64_t total = static_cast<std::int64_t>(lines.size()) * size + b.link_charge;
  if (total > kLinkReferenceBudget) {
    b.escapes.push_back(i);
    return;
  }
  b.link_charge = total;
}

}  // namespace

std::optional<std::size_t> NestingCut(std::string_view line) {
  const std::size_t n = line.size();
  std::size_t i = 0;
  int depth = 0;
  for (;;) {
    for (int spaces = 0; spaces < 3 && i < n && line[i] == ' '; ++spaces) ++i;
    if (i >= n) return std::nullopt;
    const char c = line[i];
    if (c == '>') {
      if (depth == kMaxNesting) return i;
      ++i;
      if (i < n && isSpaceOrTab(line[i])) ++i;
    } else if (c == '-' || c == '+' || c == '*') {
      if (i + 1 >= n || !isSpaceOrTab(line[i + 1])) return std::nullopt;
      if (depth == kMaxNesting) return i;
      i += 2;
    } else if (isDigit(c)) {
      std::size_t j = i;
      while (j < n && j - i < 9 && isDigit(line[j])) ++j;
      if (j >= n || (line[j] != '.' && line[j] != ')')) return std::nullopt;
      if (j + 1 >= n || !isSpaceOrTab(line[j + 1])) return std::nullopt;
      if (depth == kMaxNesting) return j;
      i = j + 2;
    } else {
      return std::nullopt;
    }
    ++depth;
  }
}

std::string BoundNesting(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t end = text.find('\n', i);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(i, end - i);
    if (std::optional<std::size_t> cut = NestingCut(line)) {
      out.append(line.substr(0, *cut));
      out.push_back('\\');
      out.append(line.substr(*cut));
    } else {
      out.append(line);
    }
    if (end == text.size()) break;
    i = end;
  }
  return out;
}

std::int64_t TableDelimColumns(std::string_view line) {
  int indent = 0;
  std::size_t i = 0;
  for (; i < line.size() && (line[i] == ' ' || line[i] == '\t'); ++i) {
    indent = line[i] == ' ' ? indent + 1 : (indent / 4 + 1) * 4;
  }
  if (indent > 3) return 0;
  bool dash = false;
  bool other = false;
  for (char c : line) {
    if (c == '-') {
      dash = true;
    } else if (c == ':' || c == '|' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      other = true;
    } else {
      return 0;
    }
  }
  if (!dash || !other) return 0;
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = line.find('|', start);
    pieces.push_back(line.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  auto blank = [](std::string_view p) { return p.find_first_not_of(" \t\r\n") == std::string_view::npos; };
  std::int64_t columns = static_cast<std::int64_t>(pieces.size());
  if (blank(pieces.front())) --columns;
  if (pieces.size() > 1 && blank(pieces.back())) --columns;
  return std::max<std::int64_t>(columns, 0);
}

std::string BoundInline(std::string_view text) {
  // The block parse sees '[' as a letter, so a paragraph that holds only
  // definitions stays a paragraph (the parser would drop it otherwise) and
  // its source lines can be charged. The brackets of "<![CDATA[" stay: they
  // open a raw HTML block that would otherwise be read as a paragraph,
  // inline syntax and all, and no definition starts there.
  constexpr std::string_view kCDATA = "<![CDATA[";
  std::string blocks(text);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (text[i] == '<' && text.substr(i, kCDATA.size()) == kCDATA) {
      i += kCDATA.size() - 1;
    } else if (blocks[i] == '[') {
      blocks[i] = 'a';
    }
  }
  // The parse runs in an arena, which frees its nodes all at once. A text
  // whose parse passes the arena's budget is refused as too large, as the
  // renderer's own parse, which makes these nodes and more, would be.
  ParseArena arena(kParseBudget);
  cmark_node* doc = ParseInArena(arena, blocks);
  if (doc == nullptr) throw ErrMarkdownTooLarge;

  std::vector<std::size_t> line_starts{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') line_starts.push_back(i + 1);
  }
  Budgets b;
  std::vector<Line> lines;
  // The iterator allocates from the arena as well.
  cmark_iter* it = nullptr;
  RunInArena(arena, [&] { it = cmark_iter_new(doc); });
  if (it == nullptr) throw ErrMarkdownTooLarge;
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(it);
    const cmark_node_type type = cmark_node_get_type(node);
    if (type != CMARK_NODE_PARAGRAPH && type != CMARK_NODE_HEADING) continue;
    const int first = cmark_node_get_start_line(node);
    const int last = cmark_node_get_end_line(node);
    const std::size_t column = static_cast<std::size_t>(std::max(cmark_node_get_start_column(node), 1)) - 1;
    lines.clear();
    for (int ln = first; ln <= last && ln >= 1 && static_cast<std::size_t>(ln) <= line_starts.size(); ++ln) {
      const std::size_t begin = line_starts[static_cast<std::size_t>(ln) - 1];
      const std::size_t end =
          static_cast<std::size_t>(ln) < line_starts.size() ? line_starts[static_cast<std::size_t>(ln)] : text.size();
      std::size_t from = std::min(begin + column, end);
      if (ln != first) {
        // Continuation lines lose the container prefix the paragraph sits
        // in (quote markers, indentation), as far as it is one.
        from = begin;
        while (from < end && from < begin + column && std::strchr(" \t>", text[from]) != nullptr) ++from;
      }
      lines.push_back({from, end});
    }
    boundTables(text, lines, b);
    boundOpeners(text, lines, b);
    if (type == CMARK_NODE_PARAGRAPH) boundLinkReferences(text, lines, b);
  }
  if (b.escapes.empty()) return std::string(text);
  std::sort(b.escapes.begin(), b.escapes.end());
  b.escapes.erase(std::unique(b.escapes.begin(), b.escapes.end()), b.escapes.end());
  std::string out;
  out.reserve(text.size() + b.escapes.size());
  std::size_t from = 0;
  for (std::size_t at : b.escapes) {
    out.append(text.substr(from, at - from));
    out.push_back('\\');
    from = at;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace vn::markdown::internal
