// The forms of an environment value and the one left-to-right scan that
// replaces them.
#include "server/env_scrub.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/json.h"

namespace vn::server {
namespace {

using base::JsonValue;

// Compares raw ASCII ranges with no locale, so bytes from 0x80 up are never kept and are escaped
// by every encoder built on this.
bool alnum(unsigned char b) { return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9'); }

// The component encoder keeps these bytes and escapes the rest, so ':' becomes %3A and '/' becomes
// %2F.
bool uriUnreserved(unsigned char b) { return alnum(b) || std::string_view("-_.!~*'()").find(static_cast<char>(b)) != std::string_view::npos; }

// The form encoder's kept set. A space never reaches it, because blank_as_plus turns it into '+'
// first.
bool formKept(unsigned char b) { return alnum(b) || std::string_view("-._~").find(static_cast<char>(b)) != std::string_view::npos; }

// Keeps ':', '=' and '@' but escapes '/', so "d/e" becomes "d%2Fe".
bool pathSegmentKept(unsigned char b) {
  return alnum(b) || std::string_view("-._~$&+:=@").find(static_cast<char>(b)) != std::string_view::npos;
}

// Unlike the kept sets above, this one names the bytes to escape: controls, space, DEL, non-ASCII
// and the listed punctuation.
bool queryEscaped(unsigned char b) {
  return b <= 0x20 || b >= 0x7F || std::string_view("\"#<>'").find(static_cast<char>(b)) != std::string_view::npos;
}

// Differs from the query set only in its punctuation, so a value with none of those characters
// gives both sets the same form. Make keeps only one of the two.
bool pathEscaped(unsigned char b) {
  return b <= 0x20 || b >= 0x7F || std::string_view("\"#<>?`{}").find(static_cast<char>(b)) != std::string_view::npos;
}

// Upper-case hex. The lower-case variant is made later by lowering the whole every-byte form.
void appendTriplet(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0x0F];
}

// Reserves three bytes per input byte, the size when every byte is escaped. blank_as_plus is
// tested before `escaped`, so the space becomes '+' even though the form set escapes it.
template <class Escaped>
std::string percentEncode(std::string_view v, Escaped escaped, bool blank_as_plus = false) {
  std::string out;
  out.reserve(v.size() * 3);
  for (char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if (blank_as_plus && b == ' ') {
      out += '+';
    } else if (escaped(b)) {
      appendTriplet(out, b);
    } else {
      out += c;
    }
  }
  return out;
}

// `v` as a JSON string in `form`, without its quotes.
std::string jsonEscape(std::string_view v, base::JsonForm form) {
  std::string out;
  base::AppendJSONString(out, v, form);
  // Strips the surrounding quotes only when both are there.
  if (out.size() >= 2 && out.front() == '"' && out.back() == '"') out = out.substr(1, out.size() - 2);
  return out;
}

// The reply form with the HTML escapes of <, > and & turned back into the
// characters, every other escape kept.
std::string htmlUnescaped(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size();) {
    // A backslash as the last byte is copied as it stands.
    if (escaped[i] != '\\' || i + 1 >= escaped.size()) {
      out += escaped[i++];
      continue;
    }
    if (escaped[i + 1] == 'u' && i + 6 <= escaped.size()) {
      std::string_view code = escaped.substr(i + 2, 4);
      if (code == "003c") out += '<';
      else if (code == "003e") out += '>';
      else if (code == "0026") out += '&';
      else out.append(escaped.substr(i, 6));
      i += 6;
      continue;
    }
    out.append(escaped.substr(i, 2));
    i += 2;
  }
  return out;
}

}  // namespace

// The plain JSON form is derived from the HTML-safe reply form, so the two differ only in <, > and
// &.
std::vector<std::string> envValueForms(std::string_view v) {
  std::vector<std::string> forms;
  const std::string html_safe = jsonEscape(v, base::JsonForm::kReply);
  forms.emplace_back(v);
  forms.push_back(htmlUnescaped(html_safe));
  forms.push_back(html_safe);
  forms.push_back(percentEncode(v, [](unsigned char b) { return !uriUnreserved(b); }));
  forms.push_back(percentEncode(v, [](unsigned char b) { return !formKept(b); }, true));
  forms.push_back(percentEncode(v, [](unsigned char b) { return !pathSegmentKept(b); }));
  forms.push_back(percentEncode(v, queryEscaped));
  forms.push_back(percentEncode(v, pathEscaped));
  // The form columns keep (control characters as \b and \f too): a value
  // echoed from stored JSON is caught as well.
  forms.push_back(jsonEscape(v, base::JsonForm::kStored));
  // Every byte escaped, as some encoders do for whatever they are given.
  forms.push_back(percentEncode(v, [](unsigned char) { return true; }));
  // forms.back() is the every-byte form. Every byte there is a %XX triplet, so lowering changes
  // only hex letters.
  forms.push_back(base::LowerASCII(forms.back()));
  std::erase_if(forms, [](const std::string& f) { return f.empty(); });
  return forms;
}

// Empty values are skipped. A value shorter than kMinScrubbedBytes puts every one of its forms
// into whole_. Longer values add each form to forms_ once across all values. nullopt comes only
// when both stay empty.
std::optional<EnvScrubber> EnvScrubber::Make(const std::map<std::string, std::string>& env) {
  EnvScrubber s;
  std::set<std::string, std::less<>> seen;
  for (const auto& [name, value] : env) {
    if (value.empty()) continue;
    for (std::string& f : envValueForms(value)) {
      // The length test is on the value, not the form. A 3-byte value's 9-byte percent form still
      // goes only to whole_.
      if (value.size() < kMinScrubbedBytes) {
        s.whole_.insert(std::move(f));
      } else if (seen.insert(f).second) {
        s.forms_.push_back(std::move(f));
      }
    }
  }
  if (s.forms_.empty() && s.whole_.empty()) return std::nullopt;
  // Longest first; among equal lengths the order does not matter, since two
  // different forms of one length cannot both match at one position.
  std::stable_sort(s.forms_.begin(), s.forms_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // The index is built after sorting, so each first-byte bucket is already longest first. Empty
  // forms were erased, so front() always exists.
  for (std::size_t i = 0; i < s.forms_.size(); ++i) {
    s.by_first_[static_cast<unsigned char>(s.forms_[i].front())].push_back(i);
  }
  return s;
}

std::string EnvScrubber::Text(std::string_view text) const {
  // A text that equals a short value's form as a whole becomes just the marker. "abc" is replaced,
  // "abcdef abc" is not.
  if (!whole_.empty() && whole_.contains(text)) return std::string(kRedacted);
  if (forms_.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Only forms starting with the current byte are tried.
    const std::vector<std::size_t>& candidates = by_first_[static_cast<unsigned char>(text[i])];
    std::size_t matched = 0;
    for (std::size_t idx : candidates) {
      const std::string& f = forms_[idx];
      // A form that would run past the end of the text never matches.
      if (text.compare(i, f.size(), f) == 0 && text.size() - i >= f.size()) {
        matched = f.size();
        break;  // longest first: the first that matches is the longest
      }
    }
    if (matched > 0) {
      out += kRedacted;
      // Skips the matched bytes. The marker goes only to `out`, so it is never scanned again: a
      // value of "[redacted]x" in "[redacted]x" gives one marker.
      i += matched;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Rebuilds `v`, keeping map or object kind. Strings go through Text, and numbers, booleans and
// null are returned as they are.
JsonValue EnvScrubber::Value(const JsonValue& v) const {
  switch (v.kind()) {
    case JsonValue::Kind::kString:
      return JsonValue::String(Text(v.Text()));
    case JsonValue::Kind::kArray: {
      JsonValue out = JsonValue::Array();
      out.Reserve(v.size());
      for (const JsonValue& item : v.Items()) out.Push(Value(item));
      return out;
    }
    case JsonValue::Kind::kObject: {
      std::vector<std::string_view> keys;
      keys.reserve(v.size());
      for (const JsonValue::Member& m : v.Members()) keys.push_back(m.Key());
      // All names at one level go through Names together, because a scrubbed name's suffix depends
      // on every sibling name.
      std::vector<std::string> names = Names(keys);
      JsonValue out = v.IsMap() ? JsonValue::Map() : JsonValue::Object();
      out.Reserve(v.size());
      std::size_t i = 0;
      for (const JsonValue::Member& m : v.Members()) out.Add(std::move(names[i++]), Value(m.Value()));
      return out;
    }
    default:
      return v;
  }
}

// The first pass reserves every name that scrubbing leaves unchanged, so those names win wherever
// they stand. The second pass gives each scrubbed name the first free suffix. For
// ["topsecret","[redacted]"], the second keeps its name and the first becomes "[redacted]-2".
std::vector<std::string> EnvScrubber::Names(const std::vector<std::string_view>& names) const {
  std::vector<std::string> out;
  out.reserve(names.size());
  std::set<std::string, std::less<>> taken;
  for (std::string_view name : names) {
    out.push_back(Text(name));
    if (out.back() == name) taken.insert(out.back());
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (out[i] == names[i]) continue;
    std::string free = out[i];
    // Tries the bare scrubbed name first, then "-2", "-3" and up until one is free.
    for (int n = 2; taken.contains(free); ++n) free = out[i] + "-" + std::to_string(n);
    taken.insert(free);
    out[i] = std::move(free);
  }
  return out;
}

}  // namespace vn::server
