// The no-element text policy of stored incident texts. One pass over the
// input: tags and comments are dropped, script and style elements with
// their content, character references in text are decoded exactly once and
// the text is escaped again. A reference that decodes to another reference
// ("&amp;amp;") is therefore kept as text, and no input makes the work grow
// faster than its length.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/ascii.h"
#include "base/encoding.h"
#include "base/utf8.h"
#include "store/incidents.h"

namespace vn::store {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether `s` at `i` starts with `word`, ignoring ASCII case.
bool startsWithFold(std::string_view s, std::size_t i, std::string_view word) {
  if (s.size() - i < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (base::ToLowerASCII(s[i + k]) != word[k]) return false;
  }
  return true;
}

void appendEscaped(std::string& out, char32_t cp) {
  switch (cp) {
    case '&': out += "&amp;"; return;
    case '<': out += "&lt;"; return;
    case '>': out += "&gt;"; return;
    case '"': out += "&#34;"; return;
    case '\'': out += "&#39;"; return;
    default: base::AppendRune(out, cp);
  }
}

}  // namespace

std::string SanitizeIncidentText(std::string_view raw) {
  // Invalid UTF-8 becomes U+FFFD first, so everything below walks valid text.
  std::string valid;
  valid.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c < 0x80) {
      valid.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const std::size_t n = base::ValidUTF8Prefix(raw.substr(i, 4));
    if (n == 0) {
      valid.append(base::kReplacementChar);
      ++i;
    } else {
      valid.append(raw.substr(i, n));
      i += n;
    }
  }
  const std::string_view s = valid;
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '<') {
      if (startsWithFold(s, i, "<!--")) {
        const std::size_t end = s.find("-->", i + 4);
        i = end == std::string_view::npos ? s.size() : end + 3;
        continue;
      }
      const bool closing = i + 1 < s.size() && s[i + 1] == '/';
      const std::size_t name_at = i + (closing ? 2 : 1);
      if (name_at < s.size() && (isAlpha(s[name_at]) || (!closing && (s[name_at] == '!' || s[name_at] == '?')))) {
        const std::size_t gt = s.find('>', name_at);
        if (gt == std::string_view::npos) {
          // An unterminated tag swallows the rest, as a browser would.
          break;
        }
        const bool raw_text = !closing && (startsWithFold(s, name_at, "script") || startsWithFold(s, name_at, "style"));
        i = gt + 1;
        if (raw_text) {
          // The element's content goes with it, up to its end tag.
          const std::string_view end_tag = startsWithFold(s, name_at, "script") ? "</script" : "</style";
          std::size_t k = i;
          while (k < s.size() && !(s[k] == '<' && startsWithFold(s, k, end_tag))) ++k;
          if (k >= s.size()) break;
          const std::size_t close = s.find('>', k);
          i = close == std::string_view::npos ? s.size() : close + 1;
        }
        continue;
      }
      out += "&lt;";
      ++i;
      continue;
    }
    if (c == '&') {
      char32_t cp = 0;
      const std::size_t n = base::DecodeHTMLReference(s.substr(i), cp);
      if (n > 0) {
        appendEscaped(out, cp);
        i += n;
        continue;
      }
      out += "&amp;";
      ++i;
      continue;
    }
    if (c == '>' || c == '"' || c == '\'') {
      appendEscaped(out, static_cast<char32_t>(c));
      ++i;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

std::string PlainIncidentText(std::string_view stored) {
  static constexpr std::pair<std::string_view, char> kRefs[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}, {"&#39;", '\''}};
  std::string out;
  out.reserve(stored.size());
  for (std::size_t i = 0; i < stored.size();) {
    bool matched = false;
    if (stored[i] == '&') {
      for (const auto& [ref, c] : kRefs) {
        if (stored.substr(i, ref.size()) == ref) {
          out.push_back(c);
          i += ref.size();
          matched = true;
          break;
        }
      }
    }
    if (!matched) out.push_back(stored[i++]);
  }
  return out;
}

}  // namespace vn::store
