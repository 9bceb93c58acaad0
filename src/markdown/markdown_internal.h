// The passes MarkdownHTML runs before the renderer sees the text, apart so
// tests can pin each bound on its own.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vn::markdown::internal {

// Container markers after which a line's next marker is cut.
inline constexpr int kMaxNesting = 16;
// Columns a table delimiter row may have.
inline constexpr std::int64_t kMaxTableColumns = 64;
// Estimated table cells over the whole text.
inline constexpr std::int64_t kMaxTableCells = 10000;
// Delimiter openers per block: max(kOpenerWork / block size, kMinOpeners).
inline constexpr std::int64_t kOpenerWork = 2000000;
inline constexpr std::int64_t kMinOpeners = 32;
// Lines x size of the paragraphs read for link-reference definitions.
inline constexpr std::int64_t kLinkReferenceBudget = 4000000;

// Bytes the bare-link finder may read over the whole text.
inline constexpr std::int64_t kAutolinkWork = 4000000;

// The byte of `line` before which a backslash cuts container nesting past
// kMaxNesting markers; nullopt when the line needs no cut.
std::optional<std::size_t> NestingCut(std::string_view line);

// `text` with every line's nesting cut.
std::string BoundNesting(std::string_view text);

// The number of columns of a table delimiter row; 0 when `line` is none.
std::int64_t TableDelimColumns(std::string_view line);

// `text` with backslashes before the table rows, delimiter runs and
// definition paragraphs that pass their budgets. Throws ErrMarkdownTooLarge
// when its block parse passes kParseBudget.
std::string BoundInline(std::string_view text);

// Byte ranges [first, second) of a text, sorted, not overlapping.
using CodeRangeList = std::vector<std::pair<std::size_t, std::size_t>>;

// The bytes of `text` the renderer shows as code, where it finds no bare
// links: the lines of code blocks, and the code spans of paragraphs and
// headings (a backtick run up to the next run of the same length on its
// line). A block's spans are taken only up to the first byte that could
// take a backtick into other syntax ('<', ']', '|', a backslash before a
// run, a run inside a possible bare link); the rest of that block is not
// code here. None when its block parse passes kParseBudget.
CodeRangeList CodeRanges(std::string_view text);

// The bytes the bare-link finder reads in `text`: from every start of a
// bare link ("://", "www.", an '@' after an address byte) outside code
// (CodeRanges) to the end of its run of non-space bytes, plus a count over
// the link for every closing parenthesis it may trim, plus for an address
// the rest of its line.
std::int64_t AutolinkWork(std::string_view text);

// `text` with the starts of bare links outside code past kAutolinkWork
// made inert: a backslash before the ':' of "://" or the '.' of "www.", a
// word joiner (U+2060) after an '@'. The text shown stays the same; only
// those links are not made. Code is never changed, and charges nothing.
// What the live starts then read stays within a small multiple of
// kAutolinkWork (the inserted bytes lengthen their runs).
std::string BoundAutolinks(std::string_view text);

// Test hook: called with the source text by every conversion, inside the
// conversion, before the parser runs. Set it only while no conversion runs.
void SetConvertHookForTest(std::function<void(std::string_view)> hook);

}  // namespace vn::markdown::internal
