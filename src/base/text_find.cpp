#include "base/text_find.h"

#include <cstring>
#include <utility>

#include "base/unicode.h"

namespace vn::base {

FoldedFinder::FoldedFinder(std::string word) : word_(std::move(word)), border_(word_.size() + 1, 0) {
  // border_[1] is 0; each later entry extends the border of the one before
  // or falls back along the borders, which the loop's amortised count
  // keeps linear in the word.
  std::uint32_t k = 0;
  for (std::size_t j = 1; j < word_.size(); ++j) {
    while (k > 0 && word_[j] != word_[k]) k = border_[k];
    if (word_[j] == word_[k]) ++k;
    border_[j + 1] = k;
  }
}

bool FoldedFinder::FoundIn(std::string_view text, std::string& scratch) const {
  if (word_.empty()) return true;
  // ASCII letters folded in one branch-free pass that the compiler can run
  // over many bytes at once; a byte above 0x7F anywhere means UTF-8 beyond
  // ASCII, which LowerCase folds instead (it may change a text's length).
  scratch.resize(text.size());
  unsigned char high = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  auto* out = reinterpret_cast<unsigned char*>(scratch.data());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = in[i];
    high |= c;
    out[i] = static_cast<unsigned char>(c + ((static_cast<unsigned char>(c - 'A') < 26) << 5));
  }
  if ((high & 0x80) == 0) return foundInFolded(scratch);
  scratch.clear();
  AppendLowerCase(text, scratch);
  return foundInFolded(scratch);
}

bool FoldedFinder::foundInFolded(std::string_view folded) const {
  const std::size_t m = word_.size();
  const char first = word_.front();
  const char* p = folded.data();
  const char* const end = p + folded.size();
  std::size_t j = 0;  // bytes of the word matched just before p
  while (p < end) {
    if (j == 0) {
      // Between partial matches the text is skipped to the next byte that
      // could begin one, at memchr's speed.
      if (static_cast<std::size_t>(end - p) < m) return false;
      p = static_cast<const char*>(std::memchr(p, first, static_cast<std::size_t>(end - p) - (m - 1)));
      if (p == nullptr) return false;
      j = 1;
      ++p;
      if (j == m) return true;
      continue;
    }
    const char c = *p;
    while (j > 0 && c != word_[j]) j = border_[j];
    if (c == word_[j]) {
      if (++j == m) return true;
    }
    ++p;
  }
  return false;
}

}  // namespace vn::base
