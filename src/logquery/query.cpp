/*
 * Parses one line of log-query text into Terms and tests key terms against a line's attributes.
 * Parser reads the text once by byte offset: terms are separated by four space bytes, and each may
 * be negated and is a quoted phrase, a bare word, or name:[op]value. named sorts name:value terms
 * into level, field or key terms. Any error stops parsing and reports the offset of the first
 * problem. MatchKeys checks only the key terms, comparing strings or, for comparison terms,
 * numbers.
 */
#include "logquery/query.h"

#include <array>
#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/ascii.h"
#include "base/integer.h"
#include "base/unicode.h"
#include "fmt/format.h"

namespace vn::logquery {
namespace {

// Maps a lowercased name as typed to its stored column; service is another name for source, and
// trace maps to trace_id.
struct FieldName {
  std::string_view name;
  std::string_view column;
};
constexpr std::array<FieldName, 7> kFields = {{
    {"source", "source"},
    {"service", "source"},
    {"env", "env"},
    {"host", "host"},
    {"run", "run"},
    {"trace", "trace_id"},
    {"project", "project"},
}};

struct LevelName {
  std::string_view name;
  std::int64_t level;
};
// warn and warning both give 300, and critical and fatal both give 500.
constexpr std::array<LevelName, 7> kLevelNames = {{
    {"debug", 100},
    {"info", 200},
    {"warn", 300},
    {"warning", 300},
    {"error", 400},
    {"critical", 500},
    {"fatal", 500},
}};

// Only these four bytes separate terms; any other byte, other white space
// included, belongs to a term.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A whole text read as a double; nullopt when any byte is left over.
std::optional<double> readDouble(std::string_view s) {
  // A single leading '+' is stripped because from_chars does not take one; "+" alone then is empty
  // and rejected.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing bytes fail first, so "12ms" is rejected even though "12" reads.
  if (end != s.data() + s.size()) return std::nullopt;
  // A number beyond a double's range is no number to compare against.
  if (ec != std::errc()) return std::nullopt;
  return v;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  ParseResult Run() {
    // Length is checked before any parsing, and the reported offset is the limit itself, 1024.
    if (s_.size() > kMaxQueryBytes) return fail(kMaxQueryBytes, "the query is longer than 1024 bytes");
    Query q;
    for (;;) {
      skipSpace();
      // Trailing spaces end the loop cleanly; an empty or all-space query gives zero terms and
      // succeeds.
      if (pos_ >= s_.size()) return ParseResult{std::move(q), std::nullopt};
      // The limit is checked before a 33rd term is read, and the offset is where that term starts.
      if (q.Terms.size() >= kMaxTerms) return fail(pos_, "a query holds at most 32 terms");
      Term t;
      if (std::optional<Error> err = term(t)) return ParseResult{std::nullopt, std::move(err)};
      q.Terms.push_back(std::move(t));
    }
  }

 private:
  static ParseResult fail(std::size_t offset, std::string message) {
    return ParseResult{std::nullopt, Error{static_cast<std::int64_t>(offset), std::move(message)}};
  }
  static Error err(std::size_t offset, std::string message) {
    return Error{static_cast<std::int64_t>(offset), std::move(message)};
  }

  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }
  bool atTermEnd(std::size_t at) const { return at >= s_.size() || isSpace(s_[at]); }

  std::optional<Error> term(Term& t) {
    const std::size_t start = pos_;
    // skipSpace left pos_ inside the text, so reading s_[pos_] here is in range; after '-' the
    // atTermEnd check keeps the next read in range too.
    if (s_[pos_] == '-') {
      t.Negate = true;
      ++pos_;
      if (atTermEnd(pos_)) return err(start, "- must be followed by a term");
    }
    if (s_[pos_] == '"') {
      std::string phrase;
      if (std::optional<Error> e = quoted(phrase)) return e;
      // A negated or plain "" is refused here rather than matching everything.
      if (phrase.empty()) return err(start, "an empty phrase matches nothing");
      t.Kind = Kind::kText;
      t.Value = std::move(phrase);
      return std::nullopt;
    }
    const std::size_t word = pos_;
    while (pos_ < s_.size() && !isSpace(s_[pos_]) && s_[pos_] != '"' && s_[pos_] != ':') ++pos_;
    if (atTermEnd(pos_)) {
      t.Kind = Kind::kText;
      t.Value = std::string(s_.substr(word, pos_ - word));
      return std::nullopt;
    }
    // e.g. abc"def fails at the quote's offset.
    if (s_[pos_] == '"') return err(pos_, "a quote may only start a phrase or a value");
    const std::string name(s_.substr(word, pos_ - word));
    // ":x" has no name and fails at the colon's offset.
    if (name.empty()) return err(word, "a name must come before ':'");
    ++pos_;
    const std::size_t v = pos_;
    // The operator is read right after the colon; ">=" is tried before ">", so ":>=250" gives kGe
    // with "250", not kGt with "=250".
    t.Op = op();
    std::string value;
    // Only the first colon splits name from value, so "host:a:b" has the value "a:b".
    if (pos_ < s_.size() && s_[pos_] == '"') {
      if (std::optional<Error> e = quoted(value)) return e;
    } else {
      const std::size_t from = pos_;
      while (pos_ < s_.size() && !isSpace(s_[pos_])) {
        if (s_[pos_] == '"') return err(pos_, "a quote may only start a phrase or a value");
        ++pos_;
      }
      value = std::string(s_.substr(from, pos_ - from));
    }
    // "env:" and "level:>" both fail with the offset just past the colon.
    if (value.empty()) return err(v, name + ": needs a value");
    return named(t, name, std::move(value), v);
  }

  Op op() {
    static constexpr std::array<std::pair<std::string_view, Op>, 4> kOps = {{
        {">=", Op::kGe},
        {"<=", Op::kLe},
        {">", Op::kGt},
        {"<", Op::kLt},
    }};
    for (const auto& [text, o] : kOps) {
      if (s_.substr(pos_).starts_with(text)) {
        pos_ += text.size();
        return o;
      }
    }
    return Op::kEq;
  }

  // The name is lowercased only for matching; a key term keeps the name as typed. level accepts
  // any operator, field names only ':', and anything else becomes a key term.
  std::optional<Error> named(Term& t, const std::string& name, std::string value, std::size_t v) {
    const std::string lower = base::LowerASCII(name);
    if (lower == "level") {
      std::optional<std::int64_t> level = LevelBand(value);
      if (!level) return err(v, "level takes debug, info, warn, error, critical or a number");
      t.Kind = Kind::kLevel;
      t.Num = static_cast<double>(*level);
      return std::nullopt;
    }
    for (const FieldName& f : kFields) {
      if (f.name != lower) continue;
      // e.g. "env:>x" is refused: stored columns only support equality.
      if (t.Op != Op::kEq) return err(v, name + ": takes a value, not a comparison");
      t.Kind = Kind::kField;
      t.Field = std::string(f.column);
      t.Value = std::move(value);
      return std::nullopt;
    }
    t.Kind = Kind::kKey;
    t.Key = name;
    if (t.Op == Op::kEq) {
      t.Value = std::move(value);
      return std::nullopt;
    }
    // A comparison bound is parsed now, so "d:>abc" fails at parse time rather than matching
    // nothing later.
    std::optional<double> num = readDouble(value);
    if (!num) return err(v, name + ": a comparison needs a number");
    t.Num = *num;
    return std::nullopt;
  }

  // Reads a quoted string starting at the opening quote at pos_.
  std::optional<Error> quoted(std::string& out) {
    const std::size_t open = pos_;
    ++pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\\' && pos_ + 1 < s_.size() && (s_[pos_ + 1] == '"' || s_[pos_ + 1] == '\\')) {
        out.push_back(s_[pos_ + 1]);
        pos_ += 2;
        continue;
      }
      if (c == '"') {
        ++pos_;
        if (!atTermEnd(pos_)) return err(pos_, "a closing quote must end the term");
        return std::nullopt;
      }
      out.push_back(c);
      ++pos_;
    }
    // An unterminated quote reports the offset of its opening quote, not the end of the text.
    return err(open, "unterminated quote");
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

bool compare(double a, Op op, double b) {
  switch (op) {
    case Op::kGt: return a > b;
    case Op::kGe: return a >= b;
    case Op::kLt: return a < b;
    case Op::kLe: return a <= b;
    case Op::kEq: return a == b;
  }
  // Reached only for a value outside the five listed operators.
  return false;
}

// A missing attribute never matches, so a negated key term holds on lines without that key.
// Equality compares exact strings; comparisons trim the attribute and read it as a double, and
// unreadable values fail.
bool matchKey(const Term& t, const std::map<std::string, std::string>& keys) {
  auto it = keys.find(t.Key);
  if (it == keys.end()) return false;
  if (t.Op == Op::kEq) return it->second == t.Value;
  std::optional<double> v = readDouble(base::TrimSpace(it->second));
  if (!v) return false;
  return compare(*v, t.Op, t.Num);
}

}  // namespace

// e.g. offset 5 and "unterminated quote" give "offset 5: unterminated quote".
std::string Error::Text() const { return fmt::format("offset {}: {}", Offset, Message); }

bool Query::HasKeyTerms() const {
  for (const Term& t : Terms) {
    if (t.Kind == Kind::kKey) return true;
  }
  return false;
}

bool Query::MatchKeys(const std::map<std::string, std::string>& keys) const {
  for (const Term& t : Terms) {
    if (t.Kind != Kind::kKey) continue;
    // A term fails when its match result equals Negate: an unnegated term that does not match, or
    // a negated one that does.
    if (matchKey(t, keys) == t.Negate) return false;
  }
  return true;
}

ParseResult Parse(std::string_view text) { return Parser(text).Run(); }

// Names match case-insensitively ("WARN" gives 300); otherwise one leading '+' is dropped and the
// rest read as a base-10 integer, so "+250" gives 250. A negative result is rejected.
std::optional<std::int64_t> LevelBand(std::string_view text) {
  const std::string lower = base::LowerASCII(text);
  for (const LevelName& l : kLevelNames) {
    if (l.name == lower) return l.level;
  }
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::optional<std::int64_t> v = base::ParseInteger<std::int64_t>(digits);
  if (!v || *v < 0) return std::nullopt;
  return v;
}

}  // namespace vn::logquery
