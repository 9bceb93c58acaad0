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

// The character reference at s[i] ('&'), decoded into `cp`; answers the
// length consumed, 0 when it is no reference.
std::size_t decodeReference(std::string_view s, std::size_t i, char32_t& cp) {
  struct Named {
    std::string_view name;
    char32_t cp;
  };
  static constexpr Named kNamed[] = {{"amp;", '&'},    {"lt;", '<'},     {"gt;", '>'},   {"quot;", '"'},
                                     {"apos;", '\''},  {"nbsp;", 0xA0},  {"copy;", 0xA9}, {"reg;", 0xAE},
                                     {"mdash;", 0x2014}, {"ndash;", 0x2013}, {"hellip;", 0x2026}};
  if (i + 1 < s.size() && s[i + 1] == '#') {
    std::size_t j = i + 2;
    const bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    if (hex) ++j;
    const std::size_t digits_start = j;
    std::uint32_t v = 0;
    while (j < s.size() && j - digits_start < 8) {
      const char c = s[j];
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) break;
      v = v * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      ++j;
    }
    if (j == digits_start || j >= s.size() || s[j] != ';') return 0;
    const bool valid = v != 0 && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF);
    cp = valid ? static_cast<char32_t>(v) : char32_t{0xFFFD};
    return j + 1 - i;
  }
  for (const Named& n : kNamed) {
    if (s.substr(i + 1, n.name.size()) == n.name) {
      cp = n.cp;
      return n.name.size() + 1;
    }
  }
  return 0;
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
      const std::size_t n = decodeReference(s, i, cp);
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
