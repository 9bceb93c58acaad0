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

std::optional<std::u32string> DecodeUTF8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b = byte(i);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07, min = 0x10000;
    } else {
      return std::nullopt;
    }
    if (i + len > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += len;
  }
  return out;
}

void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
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
  for (char32_t cp : FoldCase(*cps)) AppendUTF8(out, cp);
  return out;
}

}  // namespace vn::control
