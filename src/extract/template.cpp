#include "extract/template.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "base/crypto.h"

namespace vn::extract {
namespace {

struct Span {
  std::size_t start;
  std::size_t end;
  const std::string* name;
};

}  // namespace

std::string Template(std::string_view message, const std::map<std::string, std::string>& attributes) {
  std::vector<const std::pair<const std::string, std::string>*> candidates;
  candidates.reserve(attributes.size());
  for (const auto& attr : attributes) {
    if (!attr.second.empty()) candidates.push_back(&attr);
  }
  if (candidates.empty()) return std::string(message);
  // Longest value first so a value never splits a longer one it lies inside;
  // names break ties, which makes the order total because names are unique.
  std::sort(candidates.begin(), candidates.end(), [](const auto* a, const auto* b) {
    if (a->second.size() != b->second.size()) return a->second.size() > b->second.size();
    return a->first < b->first;
  });

  std::vector<bool> claimed;
  std::vector<Span> spans;
  for (const auto* attr : candidates) {
    const std::string& value = attr->second;
    std::size_t from = 0;
    while (from + value.size() <= message.size()) {
      std::size_t start = message.find(value, from);
      if (start == std::string_view::npos) break;
      std::size_t end = start + value.size();
      // A later search starts past this occurrence even when it is skipped,
      // so occurrences of one value never overlap.
      from = end;
      if (claimed.empty()) claimed.resize(message.size(), false);
      if (std::any_of(claimed.begin() + start, claimed.begin() + end, [](bool c) { return c; })) continue;
      std::fill(claimed.begin() + start, claimed.begin() + end, true);
      spans.push_back({start, end, &attr->first});
    }
  }
  if (spans.empty()) return std::string(message);

  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  std::string out;
  std::size_t size = message.size();
  for (const Span& s : spans) size += s.name->size() + 7 - (s.end - s.start);
  out.reserve(size);
  std::size_t at = 0;
  for (const Span& s : spans) {
    out.append(message.substr(at, s.start - at));
    out.append("{{ .").append(*s.name).append(" }}");
    at = s.end;
  }
  out.append(message.substr(at));
  return out;
}

std::string SHA256(std::string_view tmpl) { return base::Sha256Hex(tmpl); }

}  // namespace vn::extract
