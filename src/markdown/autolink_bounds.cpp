// The bound on bare-address links: the renderer's link finder reads, from
// every "://", "www." and "@" it meets, to the end of the surrounding run
// of non-space bytes (and re-counts a link's parentheses for every closing
// one it trims), so one long run holding many of them costs the square of
// its length; and each address it takes copies the rest of its text into
// a node of its own, so a line of addresses costs the square of its
// length in memory. Each such start is charged what the finder will read from
// it; past the budget a start is made inert without changing the text
// shown: a backslash escapes the ':' or the '.' of "www.", and a word
// joiner (U+2060, invisible) after the '@' ends the address there.
// Code is shown as written and the finder never reads it, so its starts
// cost nothing and are never touched: there a backslash would show.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "markdown/markdown_internal.h"

namespace vn::markdown::internal {
namespace {

// The renderer's white space: what ends a bare link.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
// What the address finder reads on from an '@'. It reads the text as
// parsed, where a backslash before punctuation (as the other bounds put in)
// is gone, so a backslash counts as read too.
bool isAddressChar(char c) { return isAlnum(c) || c == '@' || c == '.' || c == '-' || c == '_' || c == '\\'; }
// What it reads back from an '@'.
bool isLocalChar(char c) { return isAlnum(c) || c == '.' || c == '+' || c == '-' || c == '_' || c == '\\'; }
// What the link finder trims from a link's end, one byte a step.
bool isTrimmed(char c) {
  switch (c) {
    case '?': case '!': case '.': case ',': case ':': case '*': case '_': case '~': case '\'': case '"': case ';':
    case ')':
      return true;
    default:
      return false;
  }
}

constexpr char kWordJoiner[] = "\xE2\x81\xA0";

enum class Start { kNone, kScheme, kWww, kAddress };

// The first byte at or after a position for which a predicate holds (or the
// end), asked for positions that never decrease: each byte is looked at
// once over all the asks.
template <class Pred>
class NextWhere {
 public:
  NextWhere(std::string_view text, Pred pred) : text_(text), pred_(pred) {}
  std::size_t from(std::size_t p) {
    if (found_ < p || !valid_) {
      found_ = p;
      while (found_ < text_.size() && !pred_(text_[found_])) ++found_;
      valid_ = true;
    }
    return found_;
  }

 private:
  std::string_view text_;
  Pred pred_;
  std::size_t found_ = 0;
  bool valid_ = false;
};

// Whether the address with local part [local, at) and the rest [at, end)
// is a link in angle brackets: '<', then only bytes such a link allows, and
// '>' where the address stops. The bytes after `at` are read only when a
// '<' comes first, and a '<' ends every run read before, so over a whole
// text each byte is read here at most twice.
bool inAngleBrackets(std::string_view text, std::size_t local, std::size_t at, std::size_t end) {
  if (local == 0 || text[local - 1] != '<' || end >= text.size() || text[end] != '>') return false;
  auto localByte = [](char c) { return isAlnum(c) || c == '.' || c == '+' || c == '-' || c == '_'; };
  auto domainByte = [](char c) { return isAlnum(c) || c == '.' || c == '-'; };
  for (std::size_t i = local; i < at; ++i) {
    if (!localByte(text[i])) return false;
  }
  for (std::size_t i = at + 1; i < end; ++i) {
    if (!domainByte(text[i])) return false;
  }
  return true;
}

// The starts of `text` outside `code` with the work each costs the
// renderer, in order. `visit(start, at, work, cost)` answers whether the
// start stays live; an inert one costs nothing. The walk stops early once
// the work passes `stop_past`. Memory stays constant: every distance is
// found by a pointer that only moves forward.
template <class Visit>
std::int64_t walk(std::string_view text, const CodeRangeList& code, Visit visit,
                  std::int64_t stop_past = INT64_MAX) {
  const std::size_t n = text.size();
  // Where a run of non-space bytes ends, where the link finder cuts a link
  // at '<', where an address stops reading on, and where the line ends.
  NextWhere run_end(text, [](char c) { return isSpace(c); });
  NextWhere cut(text, [](char c) { return isSpace(c) || c == '<'; });
  NextWhere address_end(text, [](char c) { return !isAddressChar(c); });
  NextWhere line_end(text, [](char c) { return c == '\n'; });
  // The closing parentheses among the trimmable bytes that end before a cut,
  // each of which costs a count over the whole link. Cuts never decrease,
  // and the byte at a cut is not trimmable, so the runs counted for
  // different cuts never overlap.
  std::size_t closing_at = n + 1;
  std::int64_t closing = 0;
  auto closingBefore = [&](std::size_t q) {
    if (q != closing_at) {
      closing_at = q;
      closing = 0;
      for (std::size_t k = q; k > 0 && isTrimmed(text[k - 1]); --k) closing += text[k - 1] == ')' ? 1 : 0;
    }
    return closing;
  };
  auto linkCost = [&](std::size_t at) {
    const std::size_t link_end = cut.from(at);
    const std::int64_t read = static_cast<std::int64_t>(run_end.from(at) - at);
    const std::int64_t link = static_cast<std::int64_t>(link_end - at);
    return read + link * closingBefore(link_end);
  };
  std::int64_t work = 0;
  std::size_t backslashes = 0;
  std::size_t local = 0;
  std::size_t next_code = 0;  // the first range of `code` that ends after p
  for (std::size_t p = 0; p < n; ++p) {
    const char c = text[p];
    while (next_code < code.size() && code[next_code].second <= p) ++next_code;
    const bool in_code = next_code < code.size() && code[next_code].first <= p;
    Start start = Start::kNone;
    std::int64_t cost = 0;
    if (in_code) {
      // Shown as written: nothing read, nothing charged.
    } else if (backslashes % 2 == 0 && c == ':' && p + 2 < n && text[p + 1] == '/' && text[p + 2] == '/') {
      start = Start::kScheme;
      cost = linkCost(p);
    } else if (c == 'w' && text.substr(p, 4) == "www.") {
      start = Start::kWww;
      cost = linkCost(p);
    } else if (c == '@' && local > 0) {
      start = Start::kAddress;
      cost = static_cast<std::int64_t>(address_end.from(p) - p + local);
      // An address the finder takes copies the rest of its text, at most
      // the rest of the line, into a node of its own; one in angle brackets
      // is a link before the finder runs.
      if (p + 1 < n && isAlnum(text[p + 1]) && !inAngleBrackets(text, p - local, p, address_end.from(p))) {
        cost += static_cast<std::int64_t>(line_end.from(p) - p);
      }
    }
    if (start != Start::kNone && visit(start, p, work, cost)) work += cost;
    if (work > stop_past) return work;
    local = isLocalChar(c) ? local + 1 : 0;
    backslashes = c == '\\' ? backslashes + 1 : 0;
  }
  return work;
}

}  // namespace

std::int64_t AutolinkWork(std::string_view text) {
  return walk(text, CodeRanges(text), [](Start, std::size_t, std::int64_t, std::int64_t) { return true; });
}

std::string BoundAutolinks(std::string_view text) {
  // Most texts stay within the budget counting code as well, and need no
  // parse to find where their code is.
  auto all = [](Start, std::size_t, std::int64_t, std::int64_t) { return true; };
  if (walk(text, {}, all, kAutolinkWork) <= kAutolinkWork) {
    return std::string(text);
  }
  // Insertions as (offset, text) in ascending offset.
  std::vector<std::pair<std::size_t, const char*>> inserts;
  walk(text, CodeRanges(text), [&inserts](Start start, std::size_t at, std::int64_t work, std::int64_t cost) {
    if (work + cost <= kAutolinkWork) return true;
    switch (start) {
      case Start::kScheme:
        inserts.emplace_back(at, "\\");
        break;
      case Start::kWww:
        inserts.emplace_back(at + 3, "\\");
        break;
      case Start::kAddress:
        inserts.emplace_back(at + 1, kWordJoiner);
        break;
      case Start::kNone:
        break;
    }
    return false;
  });
  if (inserts.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size() + 3 * inserts.size());
  std::size_t from = 0;
  for (const auto& [at, what] : inserts) {
    out.append(text.substr(from, at - from));
    out.append(what);
    from = at;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace vn::markdown::internal
