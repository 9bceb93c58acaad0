#include <algorithm>

#include "control/case_fold_internal.h"

namespace vn::control {
namespace {

// The mapping of one code point, appended to `out`.
void foldOne(char32_t cp, std::u32string& out) {
  using internal::FoldMulti;
  using internal::FoldRun;
  const FoldMulti* multi_end = internal::kFoldMulti + internal::kFoldMultiCount;
  const FoldMulti* m =
      std::lower_bound(internal::kFoldMulti, multi_end, cp, [](const FoldMulti& f, char32_t c) { return f.from < c; });
  if (m != multi_end && m->from == cp) {
    for (char32_t to : m->to) {
      if (to != 0) out.push_back(to);
    }
    return;
  }
  const FoldRun* runs_end = internal::kFoldRuns + internal::kFoldRunCount;
  // The last run starting at or before `cp`.
  const FoldRun* r =
      std::upper_bound(internal::kFoldRuns, runs_end, cp, [](char32_t c, const FoldRun& f) { return c < f.first; });
  if (r != internal::kFoldRuns) {
    --r;
    if (cp <= r->last && (cp - r->first) % static_cast<char32_t>(r->stride) == 0) {
      out.push_back(static_cast<char32_t>(static_cast<std::int64_t>(cp) + r->delta));
      return;
    }
  }
  out.push_back(cp);
}

}  // namespace

bool IsUnicodeSpace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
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

}  // namespace vn::control
