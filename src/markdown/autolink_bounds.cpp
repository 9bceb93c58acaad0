// The bound on bare-address links: the renderer's link finder reads, from
// every "://", "www." and "@" it meets, to the end of the surrounding run
// of non-space bytes (and re-counts a link's parentheses for every closing
// one it trims), so one long run holding many of them costs the square of
// its length. Each such start is charged what the finder will read from
// it; past the budget a start is made inert without changing the text
// shown: a backslash escapes the ':' or the '.' of "www.", and a word
// joiner (U+2060, invisible) after the '@' ends the address there.
#include <algorithm>
#include <cstdint>
#include <string>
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

// The starts of `text` with the work each costs the renderer, in order.
// `visit(start, at, cost)` answers whether the start stays live; an inert
// one costs nothing.
template <class Visit>
std::int64_t walk(std::string_view text, Visit visit) {
  const std::size_t n = text.size();
  // From each byte: where its run of non-space bytes ends, where the link
  // finder cuts a link at '<', and how far an address reads on.
  std::vector<std::uint32_t> run_end(n + 1, static_cast<std::uint32_t>(n));
  std::vector<std::uint32_t> cut(n + 1, static_cast<std::uint32_t>(n));
  std::vector<std::uint32_t> address(n + 1, 0);
  for (std::size_t p = n; p-- > 0;) {
    const char c = text[p];
    run_end[p] = isSpace(c) ? static_cast<std::uint32_t>(p) : run_end[p + 1];
    cut[p] = isSpace(c) || c == '<' ? static_cast<std::uint32_t>(p) : cut[p + 1];
    address[p] = isAddressChar(c) ? address[p + 1] + 1 : 0;
  }
  // Before each byte: the closing parentheses among the trimmable bytes
  // that end there, each of which costs a count over the whole link.
  std::vector<std::uint32_t> closing(n + 1, 0);
  for (std::size_t q = 1; q <= n; ++q) {
    const char c = text[q - 1];
    closing[q] = isTrimmed(c) ? closing[q - 1] + (c == ')' ? 1 : 0) : 0;
  }
  auto linkCost = [&](std::size_t at) {
    const std::int64_t read = static_cast<std::int64_t>(run_end[at]) - static_cast<std::int64_t>(at);
    const std::int64_t link = static_cast<std::int64_t>(cut[at]) - static_cast<std::int64_t>(at);
    return read + link * static_cast<std::int64_t>(closing[cut[at]]);
  };
  std::int64_t work = 0;
  std::size_t backslashes = 0;
  std::size_t local = 0;
  for (std::size_t p = 0; p < n; ++p) {
    const char c = text[p];
    Start start = Start::kNone;
    std::int64_t cost = 0;
    if (backslashes % 2 == 0 && c == ':' && p + 2 < n && text[p + 1] == '/' && text[p + 2] == '/') {
      start = Start::kScheme;
      cost = linkCost(p);
    } else if (c == 'w' && text.substr(p, 4) == "www.") {
      start = Start::kWww;
      cost = linkCost(p);
    } else if (c == '@' && local > 0) {
      start = Start::kAddress;
      cost = static_cast<std::int64_t>(address[p] + local);
    }
    if (start != Start::kNone && visit(start, p, work, cost)) work += cost;
    local = isLocalChar(c) ? local + 1 : 0;
    backslashes = c == '\\' ? backslashes + 1 : 0;
  }
  return work;
}

}  // namespace

std::int64_t AutolinkWork(std::string_view text) {
  return walk(text, [](Start, std::size_t, std::int64_t, std::int64_t) { return true; });
}

std::string BoundAutolinks(std::string_view text) {
  // Insertions as (offset, text) in ascending offset.
  std::vector<std::pair<std::size_t, const char*>> inserts;
  walk(text, [&inserts](Start start, std::size_t at, std::int64_t work, std::int64_t cost) {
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
