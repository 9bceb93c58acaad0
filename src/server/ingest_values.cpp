// The ingest body and the texts it is turned into before the store sees
// it: attribute values as text, the batch split, and the failure texts of
// batch results.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/json_reader.h"
#include "server/ingest_internal.h"

namespace vn::server::internal {
namespace {

// The double a JSON number literal reads as; nullopt past the range of a
// double (an underflow reads as zero or a subnormal, as it should).
std::optional<double> numberValue(std::string_view literal) {
  std::string text(literal);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (std::isinf(v)) return std::nullopt;
  return v;
}

bool inRange(const base::JsonValue& v) {
  switch (v.kind()) {
    case base::JsonValue::Kind::kNumber:
      return numberValue(v.Text()).has_value();
    case base::JsonValue::Kind::kArray:
      for (const base::JsonValue& item : v.Items()) {
        if (!inRange(item)) return false;
      }
      return true;
    case base::JsonValue::Kind::kObject:
      for (const auto& m : v.Members()) {
        if (!inRange(m.Value())) return false;
      }
      return true;
    default:
      return true;
  }
}

std::string floatText(double v) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(sci.ptr - buf));
  int exp = 0;
  std::string_view exp_text = s.substr(s.find('e') + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

void appendText(std::string& out, const base::JsonValue& v) {
  switch (v.kind()) {
    case base::JsonValue::Kind::kNull:
      out += "<nil>";
      return;
    case base::JsonValue::Kind::kBool:
      out += v.BoolValue() ? "true" : "false";
      return;
    case base::JsonValue::Kind::kNumber:
      // keysInRange ran first; an out-of-range literal cannot reach here.
      out += floatText(numberValue(v.Text()).value_or(0));
      return;
    case base::JsonValue::Kind::kString:
      out += v.Text();
      return;
    case base::JsonValue::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const base::JsonValue& item : v.Items()) {
        if (!first) out += ' ';
        first = false;
        appendText(out, item);
      }
      out += ']';
      return;
    }
    case base::JsonValue::Kind::kObject: {
      // Sorted by name, the last of a repeated name winning, as a decoded
      // map would hold them.
      std::map<std::string_view, const base::JsonValue*> members;
      for (const auto& m : v.Members()) members[m.Key()] = &m.Value();
      out += "map[";
      bool first = true;
      for (const auto& [key, value] : members) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        appendText(out, *value);
      }
      out += ']';
      return;
    }
  }
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

const valid::Fields<IngestRequest>& IngestRequest::Describe() {
  static const valid::Fields<IngestRequest> f{
      {&IngestRequest::message, "message", "required,bytelen=0-65536"},
      {&IngestRequest::level, "level", "gte=0"},
      {&IngestRequest::keys, "keys", "max=128,dive,keys,bytelen=0-128,endkeys,omitempty,valuesize=4096"},
      {&IngestRequest::tags, "tags", "max=64,dive,max=256"},
      {&IngestRequest::env, "env", "bytelen=0-128"},
      {&IngestRequest::host, "host", "bytelen=0-128"},
      {&IngestRequest::run, "run", "bytelen=0-128"},
      {&IngestRequest::trace_id, "trace_id", "bytelen=0-64"},
  };
  return f;
}

bool keysInRange(const IngestRequest& req) {
  for (const auto& [name, value] : req.keys) {
    if (!inRange(value)) return false;
  }
  return true;
}

std::string attributeText(const base::JsonValue& value) {
  if (value.kind() == base::JsonValue::Kind::kString) return std::string(value.Text());
  std::string out;
  appendText(out, value);
  return out;
}

std::string_view ingestTenantID(std::string_view token) {
  if (token.starts_with("vni_")) token.remove_prefix(4);
  return token.substr(0, token.find('_'));
}

std::string fieldErrorsText(const std::vector<valid::FieldError>& fields) {
  std::string out;
  for (const valid::FieldError& f : fields) {
    if (!out.empty()) out += "; ";
    out += f.field;
    out += ": ";
    out += f.message;
  }
  return out;
}

BatchKind batchKind(std::string_view content_type, std::string_view body) {
  std::string_view media = trimSpace(content_type.substr(0, content_type.find(';')));
  constexpr std::string_view kNDJSON = "application/x-ndjson";
  if (media.size() == kNDJSON.size()) {
    bool same = true;
    for (std::size_t i = 0; i < media.size(); ++i) {
      char c = media[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kNDJSON[i]) same = false;
    }
    if (same) return BatchKind::kNDJSON;
  }
  std::string_view rest = trimSpace(body);
  if (!rest.empty() && rest.front() == '[') return BatchKind::kArray;
  return BatchKind::kSingle;
}

std::vector<std::string_view> ndjsonEvents(std::string_view body) {
  std::vector<std::string_view> out;
  while (!body.empty() && out.size() <= kMaxBatchEvents) {
    std::size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    if (!trimSpace(line).empty()) out.push_back(line);
  }
  return out;
}

std::optional<std::vector<std::string_view>> arrayEvents(std::string_view body) {
  std::vector<std::string_view> out;
  try {
    base::JsonReader r(body);
    if (r.Peek() != base::JsonReader::Next::kArray) return std::nullopt;
    r.BeginArray();
    while (r.NextItem()) {
      r.Peek();
      std::size_t start = r.Offset();
      r.Skip();
      if (out.size() <= kMaxBatchEvents) out.push_back(body.substr(start, r.Offset() - start));
    }
    if (r.Peek() != base::JsonReader::Next::kEnd) return std::nullopt;
  } catch (const base::Error&) {
    // Not a JSON array: the caller answers for the whole body.
    return std::nullopt;
  }
  return out;
}

}  // namespace vn::server::internal
