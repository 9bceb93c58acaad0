// FoldedFinder: whether a text holds a word, letters compared without case,
// in time linear in the text and the word whatever either holds, so a word
// chosen to be slow ("aaa…ab" over lines of "a") costs what any other does.
//
//   vn::base::FoldedFinder find(vn::base::LowerCase("Timeout"));
//   std::string scratch;
//   bool hit = find.FoundIn("request TIMEOUT after 5s", scratch);  // true
//
// The text is lower-cased as LowerCase does it (each code point by its
// simple lowercase mapping; bytes that are not UTF-8 kept) before the word
// is looked for, so the word must already be in that form.
//
// Thread-safety: a FoldedFinder is immutable once built and may be shared;
// each thread passes its own scratch buffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vn::base {

class FoldedFinder {
 public:
  // `word` as LowerCase gives it. An empty word is found in every text.
  explicit FoldedFinder(std::string word);

  // Whether LowerCase(text) holds the word. `scratch` is working space,
  // reused across calls to spare an allocation per text.
  bool FoundIn(std::string_view text, std::string& scratch) const;

  const std::string& Word() const { return word_; }

 private:
  // Whether `folded` (already lower-cased) holds the word.
  bool foundInFolded(std::string_view folded) const;

  std::string word_;
  // border_[j]: the length of the longest proper prefix of the word's first
  // j bytes that is also their suffix; where a partial match of j bytes
  // goes on after a mismatch (Knuth-Morris-Pratt).
  std::vector<std::uint32_t> border_;
};

}  // namespace vn::base
