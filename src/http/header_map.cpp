/*
 * Stores header fields as spans (offset and length) into one shared text string. Lookups scan
 * fields_ in order and compare names with ASCII case folded. Add appends both strings to the text.
 * Set either rewrites the first matching value in place or appends a new one, then drops later
 * fields of that name. Del only removes entries; their bytes stay in the text until Clear.
 */
#include "http/header_map.h"
#include "base/ascii.h"

#include <algorithm>

namespace vn::http {

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) { return base::EqualFoldASCII(a, b); }

// Items are cut at commas and trimmed of spaces and tabs, so " upgrade ,  close " yields "upgrade"
// then "close". An item must equal the token whole: "closed" does not match "close".
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view item = TrimBlanks(value.substr(0, comma));
    if (EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

HeaderMap::Span HeaderMap::keep(std::string_view s) {
  // The span records the text length before the append, which is where s will begin. Offsets and
  // sizes are cut to 32 bits.
  Span span{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(s.size())};
  text_.append(s);
  return span;
}

bool HeaderMap::views(std::string_view s) const {
  // An empty view never counts, even if its pointer lies in the text, because there is nothing to
  // copy.
  return !s.empty() && s.data() >= text_.data() && s.data() < text_.data() + text_.size();
}

std::size_t HeaderMap::find(std::string_view name, std::size_t from) const {
  for (std::size_t i = from; i < fields_.size(); ++i) {
    if (EqualFold(view(fields_[i].name), name)) return i;
  }
  return fields_.size();
}

std::optional<std::string_view> HeaderMap::Get(std::string_view name) const {
  std::size_t i = find(name);
  if (i == fields_.size()) return std::nullopt;
  return view(fields_[i].value);
}

std::vector<std::string_view> HeaderMap::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  // Each step resumes the scan just past the previous match, so the whole loop is one pass over
  // the fields.
  for (std::size_t i = find(name); i < fields_.size(); i = find(name, i + 1)) out.push_back(view(fields_[i].value));
  return out;
}

bool HeaderMap::Has(std::string_view name) const { return find(name) != fields_.size(); }

void HeaderMap::Set(std::string_view name, std::string_view value) {
  // Copies into owned strings and recurses, because keep's append may reallocate text_ while name
  // or value still points into it.
  if (views(name) || views(value)) return Set(std::string(name), std::string(value));
  std::size_t first = find(name);
  if (first == fields_.size()) return Add(name, value);
  Span& old = fields_[first].value;
  // A shorter value leaves the old value's tail bytes unused in the text. No other span refers to
  // them.
  if (value.size() <= old.size) {
    // Rewritten in place: a reply that sets one header again and again
    // does not grow the text.
    text_.replace(old.at, value.size(), value);
    old.size = static_cast<std::uint32_t>(value.size());
  } else {
    old = keep(value);
  }
  // Only fields after the first match are removed, so the kept field holds its position and its
  // name spelling. For example, A,B,a followed by Set("A","9") leaves A=9,B.
  fields_.erase(std::remove_if(fields_.begin() + static_cast<std::ptrdiff_t>(first) + 1, fields_.end(),
                               [&](const Entry& e) { return EqualFold(view(e.name), name); }),
                fields_.end());
}

void HeaderMap::Add(std::string_view name, std::string_view value) {
  if (views(name) || views(value)) return Add(std::string(name), std::string(value));
  Entry e{keep(name), {}};
  e.value = keep(value);
  fields_.push_back(e);
}

void HeaderMap::Del(std::string_view name) {
  // The removed fields' bytes stay in text_ and are not reused.
  std::erase_if(fields_, [&](const Entry& e) { return EqualFold(view(e.name), name); });
}

}  // namespace vn::http
