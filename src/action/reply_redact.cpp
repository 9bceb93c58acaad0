// redactReply: what a target answered, without the credentials the action
// itself sent. A target that echoes its request (many test endpoints do)
// would otherwise put the action's own secrets into the execution log,
// which every viewer of the team reads.
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include "action/executor.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "egress/redact.h"
#include "secrets/patterns.h"
#include "store/actions.h"

namespace vn::action {
namespace {

constexpr std::string_view kRedacted = "[redacted]";
// Shorter values ("1", "on") would blank out ordinary words of a reply.
constexpr std::size_t kShortestSecret = 4;
// A value this long without spaces, holding letters and digits, reads as a
// key or token whatever its name.
constexpr std::size_t kTokenLength = 16;

bool tokenShaped(std::string_view v) {
  if (v.size() < kTokenLength) return false;
  bool letter = false;
  bool digit = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return false;
    letter |= (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    digit |= c >= '0' && c <= '9';
  }
  return letter && digit;
}

class Secrets {
 public:
  void Add(std::string_view v) {
    if (v.size() < kShortestSecret) return;
    values_.emplace(v);
    // The forms an echo may write it in.
    values_.insert(egress::queryEscape(v));
    values_.insert(egress::pathEscape(v));
  }
  // A value under `name`: kept when the name says secret or the value
  // looks like a token.
  void AddNamed(std::string_view name, std::string_view v) {
    if (secrets::IsSecretKeyName(name) || tokenShaped(v)) Add(v);
  }
  void AddJSON(const base::JsonValue& v, std::string_view name) {
    using Kind = base::JsonValue::Kind;
    switch (v.kind()) {
      case Kind::kString:
        AddNamed(name, v.Text());
        break;
      case Kind::kArray:
        for (const base::JsonValue& item : v.Items()) AddJSON(item, name);
        break;
      case Kind::kObject:
        for (const base::JsonValue::Member& m : v.Members()) AddJSON(m.Value(), m.Key());
        break;
      default:
        break;
    }
  }
  // Longest first, so a value holding another is replaced whole.
  std::string Apply(std::string text) const {
    std::vector<std::string_view> order(values_.begin(), values_.end());
    std::sort(order.begin(), order.end(), [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    for (std::string_view v : order) {
      for (std::size_t at = text.find(v); at != std::string::npos; at = text.find(v, at + kRedacted.size())) {
        text.replace(at, v.size(), kRedacted);
      }
    }
    return text;
  }

 private:
  std::set<std::string> values_;
};

void addBody(Secrets& out, std::string_view body) {
  if (body.empty()) return;
  try {
    base::JsonValue v;
    base::ParseJSON(body, v);
    out.AddJSON(v, "");
    return;
  } catch (const base::Error&) {
    // Not JSON: read as form fields below.
  }
  for (std::size_t from = 0; from <= body.size();) {
    std::size_t end = body.find('&', from);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view pair = body.substr(from, end - from);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos) out.AddNamed(pair.substr(0, eq), pair.substr(eq + 1));
    from = end + 1;
  }
}

void addURL(Secrets& out, std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return;
  const boost::urls::url_view& u = *parsed;
  if (u.has_password()) {
    out.Add(u.password());
    out.Add(u.encoded_password());
  }
  for (auto param : u.params()) {
    if (param.has_value) out.AddNamed(param.key, param.value);
  }
  for (auto param : u.encoded_params()) {
    if (param.has_value) out.AddNamed(param.key.decode(), param.value);
  }
  // A token in the path (incoming-webhook addresses carry theirs there).
  for (auto segment : u.segments()) out.AddNamed("", segment);
}

}  // namespace

std::string redactReply(std::string_view body, const store::DueActionExecution& due) {
  Secrets secrets;
  for (const auto& [name, value] : due.Headers) {
    secrets.Add(value);
    // "Bearer <token>": the token alone too.
    if (const std::size_t space = value.find(' '); space != std::string::npos) {
      secrets.Add(std::string_view(value).substr(space + 1));
    }
  }
  addURL(secrets, due.URL);
  addBody(secrets, due.Body);
  return secrets.Apply(std::string(body));
}

}  // namespace vn::action
