/*
 * Builds JsonValue values, reads JSON text into them with a recursive-descent Reader, and writes
 * them back in the compact reply form. Every number, whether from Int, Uint, Float or the parser,
 * is stored as its literal text in text_, so the writer copies it unchanged. ParseJSON runs a
 * Reader that keeps one offset into the input and throws ErrJSONSyntax wrapped with that offset,
 * or ErrJSONTooDeep. EncodeJSON recurses through Append, which sorts each object's members by key
 * and escapes every string through AppendJSONString.
 */
#include "valid/json_value.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "valid/utf8_internal.h"

namespace vn::valid {

const base::Error ErrJSONSyntax = base::Error::Sentinel("json: syntax error");
const base::Error ErrJSONTooDeep = base::Error::Sentinel("json: nesting too deep");
const base::Error ErrUnsupportedValue = base::Error::Sentinel("json: unsupported value");

// --- JsonValue -----------------------------------------------------------------

JsonValue JsonValue::Bool(bool b) {
  JsonValue v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

JsonValue JsonValue::String(std::string s) {
  JsonValue v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}

JsonValue JsonValue::Int(std::int64_t n) {
  char buf[24];
  // 24 bytes hold the longest int64, "-9223372036854775808" at 20 characters, so to_chars cannot
  // run out of room here or in Uint.
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  return NumberLiteral(std::string(buf, res.ptr));
}

JsonValue JsonValue::Uint(std::uint64_t n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  return NumberLiteral(std::string(buf, res.ptr));
}

JsonValue JsonValue::Float(double f) {
  std::string s;
  AppendJSONFloat(s, f);
  return NumberLiteral(std::move(s));
}

JsonValue JsonValue::NumberLiteral(std::string literal) {
  JsonValue v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(literal);
  return v;
}

JsonValue JsonValue::Array(std::vector<JsonValue> items) {
  JsonValue v;
  v.kind_ = Kind::kArray;
  v.items_ = std::move(items);
  return v;
}

JsonValue JsonValue::Object(std::vector<Member> members) {
  JsonValue v;
  v.kind_ = Kind::kObject;
  v.members_ = std::move(members);
  return v;
}

const JsonValue* JsonValue::Find(std::string_view key) const {
  // Searching from the back makes the last duplicate key win. A value that is not an object has no
  // members, so the result is nullptr.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

void JsonValue::Set(std::string key, JsonValue value) {
  // Only the last duplicate is replaced, and earlier members with the same key keep their values.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) {
      it->second = std::move(value);
      return;
    }
  }
  members_.emplace_back(std::move(key), std::move(value));
}

// --- Reading -----------------------------------------------------------------

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // Trailing white space is not skipped, so for `{"a":1} ` the result is 7, not 8.
  std::size_t ParseTop(JsonValue& out) {
    SkipSpace();
    Value(out, 0);
    return pos_;
  }

 private:
  [[noreturn]] void Fail() const { throw base::Wrapf(ErrJSONSyntax, "at offset {}", pos_); }

  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }

  void Expect(char c) {
    if (pos_ >= s_.size() || s_[pos_] != c) Fail();
    ++pos_;
  }

  void Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) Fail();
    pos_ += word.size();
  }

  // Containers receive depth+1 and check it, so the outermost '[' is at depth 1. Then 512 nested
  // arrays parse, and the 513th opening throws ErrJSONTooDeep.
  void Value(JsonValue& out, int depth) {
    if (pos_ >= s_.size()) Fail();
    switch (s_[pos_]) {
      case '{': Object(out, depth + 1); return;
      case '[': Array(out, depth + 1); return;
      case '"': {
        std::string text;
        String(text);
        out = JsonValue::String(std::move(text));
        return;
      }
      case 't': Literal("true"); out = JsonValue::Bool(true); return;
      case 'f': Literal("false"); out = JsonValue::Bool(false); return;
      case 'n': Literal("null"); out = JsonValue(); return;
      // Any other character, including a stray ']' after a trailing comma as in "[1,]", reaches
      // Number and fails there because it has no digits.
      default: Number(out); return;
    }
  }

  void Object(JsonValue& out, int depth) {
    if (depth > kMaxJSONDepth) throw base::Wrapf(ErrJSONTooDeep, "at offset {}", pos_);
    ++pos_;  // '{'
    out = JsonValue::Object();
    auto& members = out.MutableMembers();
    members.reserve(4);  // most objects are small; saves the first regrowths
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return;
    }
    while (true) {
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"') Fail();
      // The member is appended first, and its key and value are parsed straight into it, so
      // nothing is moved afterwards.
      JsonValue::Member& m = members.emplace_back();
      String(m.first);
      SkipSpace();
      Expect(':');
      SkipSpace();
      // The depth is passed on unchanged because a nested container adds its own level.
      Value(m.second, depth);
      SkipSpace();
      if (pos_ >= s_.size()) Fail();
      // After a comma the loop demands a '"', so a trailing comma as in {"a":1,} fails.
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      Expect('}');
      return;
    }
  }

  void Array(JsonValue& out, int depth) {
    if (depth > kMaxJSONDepth) throw base::Wrapf(ErrJSONTooDeep, "at offset {}", pos_);
    ++pos_;  // '['
    out = JsonValue::Array();
    auto& items = out.MutableItems();
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return;
    }
    while (true) {
      SkipSpace();
      Value(items.emplace_back(), depth);
      SkipSpace();
      if (pos_ >= s_.size()) Fail();
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      Expect(']');
      return;
    }
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  void Number(JsonValue& out) {
    std::size_t start = pos_;
    auto digits = [&] {
      std::size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    // A leading zero is taken alone. For "01" the reader stops after "0", so "[01]" fails at the
    // ']' check, while ParseJSON("01") returns 1.
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      Fail();
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      // A fraction needs at least one digit, so "1." fails. Likewise "1e" and "1e+" fail below.
      if (digits() == 0) Fail();
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digits() == 0) Fail();
    }
    out = JsonValue::NumberLiteral(std::string(s_.substr(start, pos_ - start)));
  }

  // Reads exactly four hex digits of either case, for example "00e9" gives 233. It fails if fewer
  // than four bytes remain.
  int Hex4() {
    if (pos_ + 4 > s_.size()) Fail();
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      int d = HexDigit(s_[pos_ + i]);
      if (d < 0) Fail();
      v = v * 16 + d;
    }
    pos_ += 4;
    return v;
  }

  // A string literal at pos_ (on its opening quote) into `out`.
  void String(std::string& out) {
    ++pos_;  // '"'
    out.clear();
    while (true) {
      // Copy the run of plain bytes in one go; most strings are one run.
      std::size_t run = pos_;
      while (run < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[run]);
        // The run stops at a quote, a backslash, a control byte or any non-ASCII byte, and the
        // code below handles each of these one at a time.
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out.append(s_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= s_.size()) Fail();
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return;
      }
      // JSON requires raw control bytes to be escaped, so one that appears unescaped is a syntax
      // error.
      if (c < 0x20) Fail();
      if (c >= 0x80) {
        // Each byte that does not start a valid sequence reads as U+FFFD.
        std::size_t n = internal::ValidUTF8Prefix(s_.substr(pos_, 4));
        if (n == 0) {
          out.append(internal::kReplacement);
          ++pos_;
        } else {
          // A valid multi-byte sequence is copied unchanged and skipped whole.
          out.append(s_.data() + pos_, n);
          pos_ += n;
        }
        continue;
      }
      // Backslash escape.
      ++pos_;
      if (pos_ >= s_.size()) Fail();
      char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          int cp = Hex4();
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate counts only when a low one follows.
            if (pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              std::size_t save = pos_;
              pos_ += 2;
              int lo = Hex4();
              if (lo >= 0xDC00 && lo < 0xE000) {
                internal::AppendRune(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
                break;
              }
              // The following escape was not a low surrogate. Rewinding lets the loop read it
              // again as its own character after this high surrogate becomes U+FFFD.
              pos_ = save;
            }
            out.append(internal::kReplacement);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            out.append(internal::kReplacement);
          } else {
            internal::AppendRune(out, cp);
          }
          break;
        }
        // Stepping back makes the error offset point at the unknown escape letter.
        default: --pos_; Fail();
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::size_t ParseJSON(std::string_view text, JsonValue& out) { return Reader(text).ParseTop(out); }

// An empty text counts as all white space.
bool IsJSONSpace(std::string_view text) { return std::all_of(text.begin(), text.end(), IsSpace); }

// --- Writing -----------------------------------------------------------------

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[run]);
      // The fast run also stops at '<', '>' and '&' so that the switch below can escape them.
      if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80) break;
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = internal::ValidUTF8Prefix(s.substr(i, 4));
      if (n == 0) {
        out.append("\\ufffd");
        ++i;
      } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        // U+2028 and U+2029 end lines in JavaScript.
        out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        // <, >, & and the other control bytes: keeps replies safe to embed
        // in HTML.
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    ++i;
  }
  out.push_back('"');
}

void AppendJSONFloat(std::string& out, double v) {
  // The bare sentinel is thrown, with no offset or wrapping.
  if (!std::isfinite(v)) throw ErrUnsupportedValue;
  char buf[64];
  double a = std::fabs(v);
  // Zero always takes fixed form, and -0.0 writes "-0". Fixed form without a precision gives the
  // shortest round-trip digits, so 0.5 becomes "0.5" and 1e20 is written out in full as 21 digits.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  if (exp) {
    // "1e-07" reads "1e-7", as JavaScript writes it.
    std::size_t n = s.size();
    // Only a two-digit negative exponent with a leading zero is trimmed, for example "1.5e-07"
    // becomes "1.5e-7". Positive exponents such as "1e+21" stay as they are.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      out.append(s.substr(0, n - 2));
      out.push_back(s[n - 1]);
      return;
    }
  }
  out.append(s);
}

namespace {

void Append(std::string& out, const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::kNull: out.append("null"); return;
    case JsonValue::Kind::kBool: out.append(v.BoolValue() ? "true" : "false"); return;
    // A number's stored literal is written verbatim, so a parsed "1.0" comes back as "1.0".
    case JsonValue::Kind::kNumber: out.append(v.Text()); return;
    case JsonValue::Kind::kString: AppendJSONString(out, v.Text()); return;
    case JsonValue::Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const JsonValue& item : v.Items()) {
        if (!first) out.push_back(',');
        first = false;
        Append(out, item);
      }
      out.push_back(']');
      return;
    }
    case JsonValue::Kind::kObject: {
      const auto& members = v.Members();
      std::vector<const JsonValue::Member*> sorted;
      sorted.reserve(members.size());
      for (const auto& m : members) sorted.push_back(&m);
      // Sorting pointers avoids copying members. std::string compares bytes as unsigned char,
      // which gives byte order. The stable sort keeps duplicate keys in arrival order, and all of
      // them are written.
      std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out.push_back('{');
      bool first = true;
      for (const auto* m : sorted) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSONString(out, m->first);
        out.push_back(':');
        Append(out, m->second);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string EncodeJSON(const JsonValue& v) {
  std::string out;
  Append(out, v);
  return out;
}

}  // namespace vn::valid
