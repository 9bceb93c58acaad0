// redactReply: what a target answered, without the credentials the action
// itself sent. A target that echoes its request (many test endpoints do)
// would otherwise put the action's own secrets into the execution log,
// which every viewer of the team reads.
//
// An echo seldom repeats a value byte for byte: it shows a form field
// decoded, writes a value in a JSON string or an HTML page with its own
// escapes, percent-encodes it in either case of hex, or base64-encodes the
// value or the whole request it came in. So each secret is looked for in
// the forms it may be given in (as sent, form-decoded, percent-escaped,
// base64 in both alphabets at each of the three offsets a longer encoded
// text may put it at), and in the reply as read and as read with each kind
// of escape undone. Every search is linear in the text and the form, and
// the work is bounded by the reply's cap and the action's own limits
// (headers, body and URL sizes).
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "action/executor.h"
#include "base/encoding.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/utf8.h"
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

// `v` inside a JSON string as people and most encoders write it: only the
// quote, the backslash and control characters escaped.
std::string jsonWritten(std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// Whether the value `v` under `name` is kept: the name says secret or the
// value looks like a token.
bool named(std::string_view name, std::string_view v) { return secrets::IsSecretKeyName(name) || tokenShaped(v); }

class Secrets {
 public:
  void Add(std::string_view v) {
    if (v.size() < kShortestSecret) return;
    addPlain(v);
    // A form value as its target reads it: "%2F" as "/", "+" as a space.
    if (std::optional<std::string> read = base::PercentDecode(v, true); read && *read != v) addPlain(*read);
  }
  // A value under `name`, when kept (named).
  void AddNamed(std::string_view name, std::string_view v) {
    if (named(name, v)) Add(v);
  }
  void AddJSON(const base::JsonValue& v, std::string_view name) {
    using Kind = base::JsonValue::Kind;
    switch (v.kind()) {
      case Kind::kString:
        if (named(name, v.Text())) {
          Add(v.Text());
          // As written in the body, which a target may echo whole.
          Add(jsonWritten(v.Text()));
        }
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
  const std::set<std::string>& Forms() const { return forms_; }

 private:
  void addPlain(std::string_view p) {
    if (p.size() < kShortestSecret) return;
    forms_.emplace(p);
    forms_.insert(egress::queryEscape(p));
    forms_.insert(egress::pathEscape(p));
    addBase64(p);
  }
  // Encoded alone, the value is its whole encoding. Inside a longer
  // encoded text it starts 0, 1 or 2 bytes into a 3-byte group, and only
  // the characters whose 6 bits all come from the value are its own: those
  // are looked for, the one or two characters at each end that mix in a
  // neighbour's bits are left. Both alphabets, padding or none.
  void addBase64(std::string_view p) {
    for (std::size_t offset = 0; offset < 3; ++offset) {
      std::string grouped(offset, '\0');
      grouped.append(p);
      const std::size_t first = (8 * offset + 5) / 6;
      const std::size_t end = 8 * (offset + p.size()) / 6;
      for (const std::string& encoded : {base::Base64Encode(grouped), base::Base64URLEncode(grouped)}) {
        if (offset == 0) {
          forms_.insert(encoded);
          forms_.insert(encoded.substr(0, encoded.find('=')));
        }
        if (end > first) forms_.insert(encoded.substr(first, end - first));
      }
    }
  }

  std::set<std::string> forms_;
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
  // A token in the path (incoming-webhook addresses carry theirs there),
  // read and as sent.
  for (auto segment : u.segments()) out.AddNamed("", segment);
  for (auto segment : u.encoded_segments()) out.AddNamed("", segment);
}

// The reply read with one kind of escape undone, and for each of its bytes
// the span of the reply it was read from. Undoing an escape never makes
// text longer, so the reply's size is room enough.
struct View {
  explicit View(std::size_t reply_size) {
    text.reserve(reply_size);
    from.reserve(reply_size);
    to.reserve(reply_size);
  }
  std::string text;
  std::vector<std::uint32_t> from;
  std::vector<std::uint32_t> to;

  void Put(char c, std::size_t begin, std::size_t end) {
    text.push_back(c);
    from.push_back(static_cast<std::uint32_t>(begin));
    to.push_back(static_cast<std::uint32_t>(end));
  }
  void PutRune(char32_t cp, std::size_t begin, std::size_t end) {
    std::string utf8;
    base::AppendRune(utf8, cp);
    for (char c : utf8) Put(c, begin, end);
  }
};

// The four hex digits at s[i], or -1.
long hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  long v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const int d = base::HexDigitValue(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// "%2f" and "%2F" as "/", "+" as a space.
View percentDecoded(std::string_view s) {
  View v(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const bool escape = s[i] == '%' && i + 2 < s.size();
    const int hi = escape ? base::HexDigitValue(s[i + 1]) : -1;
    const int lo = escape ? base::HexDigitValue(s[i + 2]) : -1;
    if (hi >= 0 && lo >= 0) {
      v.Put(static_cast<char>(hi * 16 + lo), i, i + 3);
      i += 3;
    } else if (s[i] == '+') {
      v.Put(' ', i, i + 1);
      ++i;
    } else {
      v.Put(s[i], i, i + 1);
      ++i;
    }
  }
  return v;
}

// JSON string escapes: "\/", "\"", "\\", "\n" and the like, "\u00e9" and
// surrogate pairs.
View jsonUnescaped(std::string_view s) {
  View v(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      v.Put(s[i], i, i + 1);
      ++i;
      continue;
    }
    const char e = s[i + 1];
    char plain = 0;
    switch (e) {
      case '"': case '\\': case '/': plain = e; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      default: break;
    }
    if (plain != 0) {
      v.Put(plain, i, i + 2);
      i += 2;
      continue;
    }
    const long unit = e == 'u' ? hex4(s, i + 2) : -1;
    if (unit < 0) {
      v.Put(s[i], i, i + 1);
      ++i;
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 12 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
      const long low = hex4(s, i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        v.PutRune(static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)), i, i + 12);
        i += 12;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      v.Put(s[i], i, i + 1);
      ++i;
      continue;
    }
    v.PutRune(static_cast<char32_t>(unit), i, i + 6);
    i += 6;
  }
  return v;
}

// HTML character references: "&amp;", "&#34;", "&#x2F;".
View htmlUnescaped(std::string_view s) {
  View v(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = s[i] == '&' ? base::DecodeHTMLReference(s.substr(i), cp) : 0;
    if (n == 0) {
      v.Put(s[i], i, i + 1);
      ++i;
      continue;
    }
    v.PutRune(cp, i, i + n);
    i += n;
  }
  return v;
}

// Calls `found(at)` for every start of `pattern` in `text` (Knuth, Morris
// and Pratt: linear in both, whatever they hold).
template <class Found>
void findAll(std::string_view text, std::string_view pattern, Found found) {
  const std::size_t m = pattern.size();
  if (m == 0 || m > text.size()) return;
  std::vector<std::size_t> border(m, 0);
  for (std::size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && pattern[i] != pattern[k]) k = border[k - 1];
    if (pattern[i] == pattern[k]) ++k;
    border[i] = k;
  }
  for (std::size_t i = 0, k = 0; i < text.size(); ++i) {
    if (k == 0) {
      // Nothing matched yet: skip straight to the pattern's first byte.
      const void* next = std::memchr(text.data() + i, pattern[0], text.size() - i);
      if (next == nullptr) return;
      i = static_cast<std::size_t>(static_cast<const char*>(next) - text.data());
    }
    while (k > 0 && text[i] != pattern[k]) k = border[k - 1];
    if (text[i] == pattern[k]) ++k;
    if (k == m) {
      found(i + 1 - m);
      k = border[k - 1];
    }
  }
}

// Notes in `reach` every span of the reply that a form of a secret covers
// in `text`: the reply itself when `view` is null, else `view`'s text.
void mark(std::string_view text, const View* view, const Secrets& secrets, std::vector<std::uint32_t>& reach) {
  for (const std::string& form : secrets.Forms()) {
    findAll(text, form, [&](std::size_t at) {
      const std::size_t last = at + form.size() - 1;
      const std::uint32_t begin = view != nullptr ? view->from[at] : static_cast<std::uint32_t>(at);
      const std::uint32_t end = view != nullptr ? view->to[last] : static_cast<std::uint32_t>(last + 1);
      reach[begin] = std::max(reach[begin], end);
    });
  }
}

// `body` with each run of bytes that some form of a secret covers, as read
// or with one kind of escape undone, replaced by one "[redacted]".
std::string redacted(std::string_view body, const Secrets& secrets) {
  if (secrets.Forms().empty() || body.empty()) return std::string(body);
  // reach[i]: the end of the furthest covered span that starts at i.
  std::vector<std::uint32_t> reach(body.size(), 0);
  mark(body, nullptr, secrets, reach);
  // A view is read only when the reply holds what it undoes.
  if (body.find_first_of("%+") != std::string_view::npos) {
    const View v = percentDecoded(body);
    mark(v.text, &v, secrets, reach);
  }
  if (body.find('\\') != std::string_view::npos) {
    const View v = jsonUnescaped(body);
    mark(v.text, &v, secrets, reach);
  }
  if (body.find('&') != std::string_view::npos) {
    const View v = htmlUnescaped(body);
    mark(v.text, &v, secrets, reach);
  }
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size();) {
    if (reach[i] <= i) {
      out.push_back(body[i++]);
      continue;
    }
    // Overlapping and touching spans make one run.
    std::size_t end = i;
    for (std::size_t k = i; k < body.size() && (k < end || reach[k] > k); ++k) {
      end = std::max<std::size_t>(end, reach[k]);
    }
    out.append(kRedacted);
    i = end;
  }
  return out;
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
  return redacted(body, secrets);
}

}  // namespace vn::action
