// The text side of ingest: resolving an event's fields from its
// attributes, and cleaning the message and template so that either engine
// stores them as text.
#include <string>

#include "base/utf8.h"
#include "extract/template.h"
#include "store/ingest.h"

namespace vn::store {
namespace {

// `explicit_value` when set, else the attribute `name` when it is short
// enough to be a field value.
std::string fieldOr(const std::string& explicit_value, const std::map<std::string, std::string>& attributes,
                    const std::string& name, std::size_t max_bytes) {
  if (!explicit_value.empty()) return explicit_value;
  auto it = attributes.find(name);
  if (it == attributes.end() || it->second.size() > max_bytes) return "";
  return it->second;
}

}  // namespace

EventFields EventFields::resolve(const std::map<std::string, std::string>& attributes) const {
  EventFields out;
  out.Env = fieldOr(Env, attributes, "env", 128);
  out.Host = fieldOr(Host, attributes, "host", 128);
  out.Run = fieldOr(Run, attributes, "run", 128);
  out.TraceID = fieldOr(TraceID, attributes, "trace_id", 64);
  return out;
}

std::string replaceUnstorableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = base::ValidUTF8Prefix(text.substr(i));
    if (n == 0 || (n == 1 && text[i] == '\0')) {
      out.append(base::kReplacementChar);
      ++i;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

CleanedText ingestText(std::string_view message, const std::map<std::string, std::string>& attributes) {
  // The template is taken from the text as it came, so an attribute value
  // that holds an invalid byte still claims its place in the message.
  std::string tmpl = extract::Template(message, attributes);
  return CleanedText{replaceUnstorableText(message), replaceUnstorableText(tmpl)};
}

std::string_view cutAtCharBoundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace vn::store
