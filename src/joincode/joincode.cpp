/*
 * Packs a Join into a "vnj_" string and reads one back. Encode checks that the fields are present,
 * are valid UTF-8 and name an absolute http(s) URL. It then builds compact JSON with the keys u,
 * t, c, an optional s and v, and appends its unpadded base64url to kPrefix. Decode reverses each
 * step and reports any failure as nullopt instead of throwing.
 */
#include "joincode/joincode.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <string_view>

#include "base/ascii.h"
#include "base/encoding.h"
#include <fmt/format.h>

#include "base/format.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/utf8.h"

namespace vn::joincode {
namespace {

// The string is consumed one valid prefix at a time; a zero-length prefix on non-empty input means
// the next bytes are not UTF-8. An empty string counts as valid.
bool validUTF8(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = base::ValidUTF8Prefix(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// Unpadded base64url, from the one base64 encoder: the two symbols that
// differ swapped, the padding dropped.
std::string base64URL(std::string_view bytes) {
  std::string out = base::Base64Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Standard-alphabet symbols and padding are refused, so only the URL form decodes; the padding is
// then restored, e.g. 6 characters become 8 with "==".
std::optional<std::string> fromBase64URL(std::string_view text) {
  std::string std_form(text);
  for (char& c : std_form) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/' || c == '=') return std::nullopt;
  }
  while (std_form.size() % 4 != 0) std_form.push_back('=');
  return base::Base64Decode(std_form);
}

}  // namespace

std::string Encode(Join join) {
  // The checks run in a fixed order, so an empty field is reported as missing before any UTF-8 or
  // URL check.
  if (join.BoxURL.empty() || join.HostedTenantID.empty() || join.Code.empty()) {
    throw base::Error("joincode: box url, hosted tenant id, and code are all required");
  }
  if (!validUTF8(join.BoxURL) || !validUTF8(join.HostedTenantID) || !validUTF8(join.Code)) {
    throw base::Error("joincode: box url, hosted tenant id, and code must be valid UTF-8");
  }
  auto parsed = boost::urls::parse_uri_reference(join.BoxURL);
  if (!parsed) throw base::Error(fmt::format("joincode: box url: {}", parsed.error().message()));
  // The scheme is compared lowercased, so "HTTPS" passes too.
  const std::string scheme = base::LowerASCII(parsed->scheme());
  if ((scheme != "https" && scheme != "http") || !parsed->has_authority() || parsed->host().empty()) {
    throw base::Error(fmt::format("joincode: box url {} is not an absolute http(s) url", base::Quote(join.BoxURL)));
  }
  // Whatever V the caller passed (0 or 7 in the tests), the code always carries 1.
  join.V = 1;
  base::JsonValue doc = base::JsonValue::Object();
  doc.Add("u", base::JsonValue::String(join.BoxURL));
  doc.Add("t", base::JsonValue::String(join.HostedTenantID));
  doc.Add("c", base::JsonValue::String(join.Code));
  if (join.Seat) doc.Add("s", base::JsonValue::Bool(true));
  doc.Add("v", base::JsonValue::Int(join.V));
  return std::string(kPrefix) + base64URL(base::EncodeJSON(doc));
}

std::optional<Join> Decode(const std::string& text) {
  if (!text.starts_with(kPrefix)) return std::nullopt;
  // sizeof(kPrefix) - 1 is the prefix length without its terminating NUL, 4.
  std::optional<std::string> json = fromBase64URL(std::string_view(text).substr(sizeof(kPrefix) - 1));
  if (!json) return std::nullopt;
  try {
    base::JsonValue doc = base::ParseJSONDocument(*json);
    Join j;
    const base::JsonValue* u = doc.Find("u");
    const base::JsonValue* t = doc.Find("t");
    const base::JsonValue* c = doc.Find("c");
    const base::JsonValue* v = doc.Find("v");
    // u, t, c and v are required and s is optional; any other key is never looked at.
    if (u == nullptr || t == nullptr || c == nullptr || v == nullptr) return std::nullopt;
    j.BoxURL = u->Text();
    j.HostedTenantID = t->Text();
    j.Code = c->Text();
    if (const base::JsonValue* s = doc.Find("s")) j.Seat = s->BoolValue();
    // v is read back from its text with stoll; a non-numeric text throws and ends up as nullopt
    // below.
    j.V = static_cast<int>(std::stoll(std::string(v->Text())));
    return j;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace vn::joincode
