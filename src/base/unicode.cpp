#include "base/unicode.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "base/ascii.h"
#include "base/unicode_internal.h"
#include "base/utf8.h"

namespace vn::base {
namespace {

using internal::CaseRun;
using internal::FoldMulti;

// The run of `runs` that maps `cp`, or null.
const CaseRun* findRun(const CaseRun* runs, std::size_t count, char32_t cp) {
  const CaseRun* end = runs + count;
  // The last run starting at or before `cp`.
  const CaseRun* r = std::upper_bound(runs, end, cp, [](char32_t c, const CaseRun& run) { return c < run.first; });
  if (r == runs) return nullptr;
  --r;
  if (cp > r->last || (cp - r->first) % static_cast<char32_t>(r->stride) != 0) return nullptr;
  return r;
}

char32_t applyRun(const CaseRun* r, char32_t cp) {
  return r == nullptr ? cp : static_cast<char32_t>(static_cast<std::int64_t>(cp) + r->delta);
}

// The folding of one code point, appended to `out`.
void foldOne(char32_t cp, std::u32string& out) {
  const FoldMulti* multi_end = internal::kFoldMulti + internal::kFoldMultiCount;
  const FoldMulti* m =
      std::lower_bound(internal::kFoldMulti, multi_end, cp, [](const FoldMulti& f, char32_t c) { return f.from < c; });
  if (m != multi_end && m->from == cp) {
    for (char32_t to : m->to) {
      if (to != 0) out.push_back(to);
    }
    return;
  }
  out.push_back(applyRun(findRun(internal::kFoldRuns, internal::kFoldRunsCount, cp), cp));
}

// The code point of the valid sequence of `n` bytes at the start of `s`.
char32_t decodeOne(std::string_view s, std::size_t n) { return (*DecodeUTF8(s.substr(0, n)))[0]; }

// The length of the valid sequence that ends `s`, or 0.
std::size_t validSuffix(std::string_view s) {
  for (std::size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    if (ValidUTF8Prefix(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

// Unicode 14's format characters (category Cf), as closed ranges.
struct Range {
  char32_t lo;
  char32_t hi;
};
constexpr Range kFormatChars[] = {
    {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},   {0x70F, 0x70F},
    {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},   {0x200B, 0x200F}, {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

}  // namespace

bool IsControl(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

bool IsFormatChar(char32_t cp) {
  return std::any_of(std::begin(kFormatChars), std::end(kFormatChars),
                     [cp](const Range& r) { return cp >= r.lo && cp <= r.hi; });
}

bool HasHiddenCharacters(std::string_view text) {
  std::optional<std::u32string> cps = DecodeUTF8(text);
  return !cps || std::any_of(cps->begin(), cps->end(), [](char32_t cp) { return IsControl(cp) || IsFormatChar(cp); });
}

bool IsUnicodeSpace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    std::size_t n = ValidUTF8Prefix(text);
    if (n == 0 || !IsUnicodeSpace(decodeOne(text, n))) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    std::size_t n = validSuffix(text);
    if (n == 0 || !IsUnicodeSpace(decodeOne(text.substr(text.size() - n), n))) break;
    text.remove_suffix(n);
  }
  return text;
}

char32_t ToLower(char32_t cp) { return applyRun(findRun(internal::kLowerRuns, internal::kLowerRunsCount, cp), cp); }

char32_t ToUpper(char32_t cp) { return applyRun(findRun(internal::kUpperRuns, internal::kUpperRunsCount, cp), cp); }

void AppendLowerCase(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    // ASCII has no lowercase mapping but A-Z, and most texts are ASCII.
    if (p[i] < 0x80) {
      out.push_back(ToLowerASCII(static_cast<char>(p[i])));
      ++i;
      continue;
    }
    const std::size_t n = ValidUTF8Prefix(text.substr(i));
    if (n == 0) {
      out.push_back(static_cast<char>(p[i]));
      ++i;
      continue;
    }
    // A valid sequence of n bytes, decoded in place.
    char32_t cp = n == 2 ? p[i] & 0x1Fu : n == 3 ? p[i] & 0x0Fu : p[i] & 0x07u;
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (p[i + k] & 0x3Fu);
    AppendRune(out, ToLower(cp));
    i += n;
  }
}

std::string LowerCase(std::string_view text) {
  std::string out;
  AppendLowerCase(text, out);
  return out;
}

std::u32string FoldCase(std::u32string_view cps) {
  std::u32string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) foldOne(cp, out);
  return out;
}

std::string FoldCase(std::string_view text) {
  std::optional<std::u32string> cps = DecodeUTF8(text);
  // Names are validated before they are folded; anything else keeps its
  // bytes rather than being half-folded.
  if (!cps) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : FoldCase(*cps)) AppendRune(out, cp);
  return out;
}

}  // namespace vn::base
