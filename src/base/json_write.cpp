// The encoder: JsonValue to text in the reply or the stored form.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"

namespace vn::base {
namespace {

// Bytes that end a run of bytes copied as they are: 1 for the reply form, 2
// for the stored form, 3 for both.
constexpr std::array<std::uint8_t, 256> kStops = [] {
  // A byte stops a run in a form when that form's bit is set. Control bytes, the quote, the
  // backslash and every byte from 0x80 up stop in both forms, so non-ASCII text is checked before
  // it is copied. <, > and & stop only in replies.
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 3;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 3;
  t['"'] = 3;
  t['\\'] = 3;
  t['<'] = 1;
  t['>'] = 1;
  t['&'] = 1;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

// Stands in for the output string where only the length is wanted.
struct Counter {
  std::size_t n = 0;
  void append(std::string_view s) { n += s.size(); }
  // Only the length counts, so the pointer is ignored.
  void append(const char* p, std::size_t len) { (void)p; n += len; }
  void push_back(char) { ++n; }
};

template <class Out>
void AppendControl(Out& out, unsigned char c, JsonForm form) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    case '\b':
      if (form == JsonForm::kStored) {
        out.append("\\b");
        return;
      }
      break;
    case '\f':
      if (form == JsonForm::kStored) {
        out.append("\\f");
        return;
      }
      break;
    default: break;
  }
  // The other control bytes, and <, > and & in replies, which keeps them
  // safe to embed in HTML.
  out.append("\\u00");
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

bool KeyLess(const JsonValue::Member* a, const JsonValue::Member* b) { return a->Key() < b->Key(); }

template <class Out>
void AppendString(Out& out, std::string_view s, JsonForm form) {
  // Selects the table bit for the form: 1 for replies, 2 for the stored form.
  const std::uint8_t stop = form == JsonForm::kReply ? 1 : 2;
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && (kStops[static_cast<unsigned char>(s[run])] & stop) == 0) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      AppendControl(out, c, form);
      ++i;
      continue;
    }
    // At most four bytes are offered, the most one UTF-8 character can span.
    std::size_t n = ValidUTF8Prefix(s.substr(i, 4));
    // Only one byte is consumed, so each bad byte in a run gets its own replacement and reading
    // resumes right after it.
    if (n == 0) {
      out.append(form == JsonForm::kReply ? std::string_view("\\ufffd") : kReplacementChar);
      ++i;
    } else if (form == JsonForm::kReply && n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // U+2028 and U+2029 end lines in JavaScript.
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  out.push_back('"');
}

template <class Out>
void Append(Out& out, const JsonValue& v, JsonForm form);

template <class Out>
void AppendMembers(Out& out, std::span<const JsonValue::Member> members, bool sort, JsonForm form) {
  out.push_back('{');
  bool first = true;
  auto one = [&](const JsonValue::Member& m) {
    if (!first) out.push_back(',');
    first = false;
    AppendString(out, m.Key(), form);
    out.push_back(':');
    Append(out, m.Value(), form);
  };
  auto in_order = [&] {
    return std::is_sorted(members.begin(), members.end(),
                          [](const auto& a, const auto& b) { return a.Key() < b.Key(); });
  };
  if (form == JsonForm::kStored) {
    // Sorted, and a repeated key keeps only its last value, as a reader
    // that lets the last one win sees it.
    std::vector<const JsonValue::Member*> order;
    order.reserve(members.size());
    for (const auto& m : members) order.push_back(&m);
    // Input that is already in order, as parsed maps are, skips the sort.
    if (!in_order()) std::stable_sort(order.begin(), order.end(), KeyLess);
    for (std::size_t i = 0; i < order.size(); ++i) {
      // The stable sort keeps equal keys in arrival order, so skipping all but the last in a run
      // writes the value added last. {"k":1,"k":2} comes out as {"k":2}.
      if (i + 1 < order.size() && order[i + 1]->Key() == order[i]->Key()) continue;
      one(*order[i]);
    }
  } else if (!sort || std::is_same_v<Out, Counter> || in_order()) {
    // A length does not depend on the order.
    for (const auto& m : members) one(m);
  } else {
    std::vector<const JsonValue::Member*> order;
    order.reserve(members.size());
    for (const auto& m : members) order.push_back(&m);
    // Stable, so repeated keys stay in arrival order: {"b":2,"a":1,"b":0} gives
    // {"a":1,"b":2,"b":0}.
    std::stable_sort(order.begin(), order.end(), KeyLess);
    for (const auto* m : order) one(*m);
  }
  out.push_back('}');
}

template <class Out>
void Append(Out& out, const JsonValue& v, JsonForm form) {
  switch (v.kind()) {
    case JsonValue::Kind::kNull: out.append("null"); return;
    case JsonValue::Kind::kBool: out.append(v.BoolValue() ? "true" : "false"); return;
    // The literal text goes out unchanged, so "1.50" and "-0" are written as read.
    case JsonValue::Kind::kNumber: out.append(v.Text()); return;
    case JsonValue::Kind::kString: AppendString(out, v.Text(), form); return;
    case JsonValue::Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const JsonValue& item : v.Items()) {
        if (!first) out.push_back(',');
        first = false;
        Append(out, item, form);
      }
      out.push_back(']');
      return;
    }
    // IsMap decides sorting only in the reply form. The stored form sorts either way.
    case JsonValue::Kind::kObject: AppendMembers(out, v.Members(), v.IsMap(), form); return;
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, JsonForm form) { AppendString(out, s, form); }

// Zero and magnitudes from 1e-6 up to below 1e21 use fixed notation, and the rest scientific.
// to_chars without a precision gives the shortest text that reads back to the same double, so 1e20
// gives "100000000000000000000" and 1e21 gives "1e+21".
void AppendJSONFloat(std::string& out, double v) {
  if (!std::isfinite(v)) throw ErrJSONUnsupportedValue;
  char buf[64];
  double a = std::fabs(v);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  if (exp) {
    // "1e-07" reads "1e-7", as JavaScript writes it.
    std::size_t n = s.size();
    // Only a negative single-digit exponent comes out with a padded zero: "1e-07" has n=5, 'e' at
    // 1, '-' at 2 and '0' at 3, so "1e-" is written, then '7'.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      out.append(s.substr(0, n - 2));
      out.push_back(s[n - 1]);
      return;
    }
  }
  out.append(s);
}

void AppendJSON(std::string& out, const JsonValue& v, JsonForm form) { Append(out, v, form); }

std::string EncodeJSON(const JsonValue& v, JsonForm form) {
  std::string out;
  Append(out, v, form);
  return out;
}

// Counts the reply-form bytes without building a string. The count matches the length of
// EncodeJSON(v) because sorting never changes the length.
std::size_t EncodedJSONSize(const JsonValue& v) {
  Counter n;
  Append(n, v, JsonForm::kReply);
  return n.n;
}

}  // namespace vn::base
