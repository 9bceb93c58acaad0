// The PostgreSQL placeholder rewriting. The walk copies quoted strings,
// comments and dollar-quoted bodies whole, so a `?` inside them is text, not
// a placeholder; only bytes are inspected, so any UTF-8 passes through.
#include <string>

#include "dialect/dialect_internal.h"

namespace vn::dialect::internal {
namespace {

bool IsLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHigh(unsigned char c) { return c >= 128; }

// Bytes that continue an unquoted word (identifier or keyword).
bool IsWordByte(unsigned char c) { return IsLetter(c) || IsDigit(c) || c == '_' || c == '$' || IsHigh(c); }

unsigned char At(std::string_view q, std::size_t i) { return static_cast<unsigned char>(q[i]); }

// A '...' or "..." run starting at the quote at `i`; the end position.
// E'...' (an E that is not the tail of a longer word) is an escape string,
// where a backslash also escapes the next byte.
std::size_t skipQuoted(std::string_view q, std::size_t i) {
  const char quote = q[i];
  bool escape = quote == '\'' && i >= 1 && (q[i - 1] == 'e' || q[i - 1] == 'E') &&
                (i == 1 || !IsWordByte(At(q, i - 2)));
  std::size_t j = i + 1;
  while (j < q.size()) {
    if (escape && q[j] == '\\') {
      j += 2;
      continue;
    }
    if (q[j] == quote) {
      if (j + 1 < q.size() && q[j + 1] == quote) {
        j += 2;
        continue;
      }
      return j + 1;
    }
    ++j;
  }
  return q.size();
}

// A /* ... */ comment starting at `i`, nesting as PostgreSQL's do.
std::size_t skipBlockComment(std::string_view q, std::size_t i) {
  std::size_t j = i + 2;
  int depth = 1;
  while (j < q.size()) {
    if (q[j] == '/' && j + 1 < q.size() && q[j + 1] == '*') {
      ++depth;
      j += 2;
    } else if (q[j] == '*' && j + 1 < q.size() && q[j + 1] == '/') {
      j += 2;
      if (--depth == 0) return j;
    } else {
      ++j;
    }
  }
  return q.size();
}

// At a '$': a positional parameter's '$', a '$tag' that opens nothing, or a
// whole $tag$...$tag$ body.
std::size_t skipDollarQuoted(std::string_view q, std::size_t i) {
  std::size_t j = i + 1;
  if (j < q.size() && IsDigit(At(q, j))) return i + 1;
  while (j < q.size() && (IsLetter(At(q, j)) || IsDigit(At(q, j)) || q[j] == '_' || IsHigh(At(q, j)))) ++j;
  if (j >= q.size() || q[j] != '$') return j;
  std::string_view delimiter = q.substr(i, j + 1 - i);
  std::size_t close = q.find(delimiter, j + 1);
  if (close == std::string_view::npos) return q.size();
  return close + delimiter.size();
}

// The end of the token that starts at `i` (not a '?').
std::size_t skipToken(std::string_view q, std::size_t i) {
  const unsigned char c = At(q, i);
  const bool has_next = i + 1 < q.size();
  if (c == '\'' || c == '"') return skipQuoted(q, i);
  if (c == '-' && has_next && q[i + 1] == '-') {
    std::size_t end = q.find_first_of("\n\r", i + 2);
    return end == std::string_view::npos ? q.size() : end;
  }
  if (c == '/' && has_next && q[i + 1] == '*') return skipBlockComment(q, i);
  if (IsLetter(c) || c == '_' || IsHigh(c)) {
    std::size_t j = i + 1;
    while (j < q.size() && IsWordByte(At(q, j))) ++j;
    return j;
  }
  if (c == '$') return skipDollarQuoted(q, i);
  return i + 1;
}

}  // namespace

std::string rebind(std::string_view query) { return rebind(query, nullptr); }

std::string rebind(std::string_view query, std::size_t* placeholders) {
  if (placeholders != nullptr) *placeholders = 0;
  if (query.find('?') == std::string_view::npos) return std::string(query);
  std::string out;
  out.reserve(query.size() + 8);
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < query.size()) {
    if (query[i] == '?') {
      out.push_back('$');
      out.append(std::to_string(++n));
      ++i;
      continue;
    }
    std::size_t end = skipToken(query, i);
    out.append(query.substr(i, end - i));
    i = end;
  }
  if (placeholders != nullptr) *placeholders = n;
  return out;
}

}  // namespace vn::dialect::internal
