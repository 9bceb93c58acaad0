#include "config/jsonpath.h"

#include <fmt/format.h>

#include <cstdint>

#include "base/utf8.h"

namespace vn::config {

std::string JsonPathError::Text() const { return fmt::format("{} at byte {}", reason, offset); }

namespace {

// The static types of the function extensions (RFC 9535 section 2.4.1).
enum class ExprType {
  kValue,    // a JSON value or Nothing
  kLogical,  // true or false
  kNodes,    // a node list
};

struct Function {
  std::string_view name;
  ExprType result;
  int arity;
  ExprType params[2];
};

constexpr Function kFunctions[] = {
    {"length", ExprType::kValue, 1, {ExprType::kValue, ExprType::kValue}},
    {"count", ExprType::kValue, 1, {ExprType::kNodes, ExprType::kValue}},
    {"match", ExprType::kLogical, 2, {ExprType::kValue, ExprType::kValue}},
    {"search", ExprType::kLogical, 2, {ExprType::kValue, ExprType::kValue}},
    {"value", ExprType::kValue, 1, {ExprType::kNodes, ExprType::kValue}},
};

// The largest integer a double holds exactly: the bound on indexes, slice
// bounds and steps.
constexpr std::int64_t kMaxExactInt = (std::int64_t{1} << 53) - 1;

// What one operand inside a filter turned out to be.
enum class OperandKind {
  kLiteral,
  kQuery,     // a filter query; `singular` says whether it is a singular one
  kFunction,  // a function call; `type` is its result type
};

struct Operand {
  OperandKind kind;
  bool singular = false;
  ExprType type = ExprType::kValue;
};

// Thrown inside the parser only and turned into a JsonPathError at its edge.
struct Fault {
  std::size_t offset;
  std::string reason;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  void Query() {
    if (!Eat('$')) Fail("a query must begin with '$'");
    Segments(/*singular=*/nullptr);
    if (pos_ != s_.size()) {
      Fail(fmt::format("unexpected {} after the query", Shown()));
    }
  }

 private:
  [[noreturn]] void Fail(std::string reason) const { throw Fault{pos_, std::move(reason)}; }

  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  bool Eat(char c) {
    if (AtEnd() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  void Expect(char c) {
    if (!Eat(c)) Fail(fmt::format("expected '{}', found {}", c, Shown()));
  }
  void Blanks() {
    while (!AtEnd() && isBlank(s_[pos_])) ++pos_;
  }
  // The next character for a message: quoted when printable ASCII.
  std::string Shown() const {
    if (AtEnd()) return "the end";
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    if (c >= 0x21 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
    return fmt::format("byte 0x{:02x}", c);
  }

  void Enter() {
    if (++depth_ > kMaxJSONPathDepth) Fail(fmt::format("nesting deeper than {}", kMaxJSONPathDepth));
  }
  void Leave() { --depth_; }

  // segments = *(S segment). Blanks before a segment belong to it only when
  // a segment follows, so "$ " leaves the blank for the caller to refuse.
  // `singular` (may be null) is cleared when a segment selects more than a
  // single node.
  void Segments(bool* singular) {
    for (;;) {
      std::size_t save = pos_;
      Blanks();
      if (Peek() == '[') {
        Bracketed(singular);
      } else if (Peek() == '.' && Peek(1) == '.') {
        pos_ += 2;
        if (singular != nullptr) *singular = false;
        if (Peek() == '[') {
          Bracketed(nullptr);
        } else if (!Eat('*')) {
          MemberName();
        }
      } else if (Peek() == '.') {
        ++pos_;
        if (Eat('*')) {
          if (singular != nullptr) *singular = false;
        } else {
          MemberName();
        }
      } else {
        pos_ = save;
        return;
      }
    }
  }

  // member-name-shorthand: a letter, "_" or any non-ASCII character, then
  // those and digits.
  void MemberName() {
    std::size_t start = pos_;
    while (!AtEnd()) {
      char c = s_[pos_];
      if (isAlpha(c) || c == '_' || (isDigit(c) && pos_ > start)) {
        ++pos_;
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        std::size_t n = base::ValidUTF8Prefix(s_.substr(pos_));
        if (n == 0) Fail("invalid UTF-8 in a member name");
        pos_ += n;
      } else {
        break;
      }
    }
    if (pos_ == start) Fail(fmt::format("expected a member name, found {}", Shown()));
  }

  // bracketed-selection = "[" S selector *(S "," S selector) S "]".
  void Bracketed(bool* singular) {
    Expect('[');
    int count = 0;
    for (;;) {
      Blanks();
      bool one = Selector();
      ++count;
      if (singular != nullptr && (!one || count > 1)) *singular = false;
      Blanks();
      if (Eat(']')) return;
      if (!Eat(',')) Fail(fmt::format("expected ',' or ']', found {}", Shown()));
    }
  }

  // One selector; true when it selects at most one node (a name or an index).
  bool Selector() {
    char c = Peek();
    if (c == '\'' || c == '"') {
      StringLiteral();
      return true;
    }
    if (c == '*') {
      ++pos_;
      return false;
    }
    if (c == '?') {
      ++pos_;
      Blanks();
      Enter();
      LogicalExpr();
      Leave();
      return false;
    }
    if (c == ':' || c == '-' || isDigit(c)) {
      bool has_start = c != ':';
      if (has_start) Int();
      Blanks();
      if (!Eat(':')) {
        if (!has_start) Fail("expected a selector");
        return true;  // an index
      }
      Blanks();
      if (Peek() == '-' || isDigit(Peek())) {
        Int();
        Blanks();
      }
      if (Eat(':')) {
        Blanks();
        if (Peek() == '-' || isDigit(Peek())) Int();
      }
      return false;
    }
    Fail(fmt::format("expected a selector, found {}", Shown()));
  }

  // int = "0" / (["-"] DIGIT1 *DIGIT), within ±(2^53-1).
  void Int() {
    std::size_t start = pos_;
    bool neg = Eat('-');
    if (!isDigit(Peek())) Fail("expected a digit");
    if (Peek() == '0') {
      ++pos_;
      if (neg) {
        pos_ = start;
        Fail("-0 is not an integer here");
      }
      if (isDigit(Peek())) {
        pos_ = start;
        Fail("an integer must not begin with 0");
      }
      return;
    }
    std::int64_t v = 0;
    while (isDigit(Peek())) {
      v = v * 10 + (s_[pos_] - '0');
      ++pos_;
      if (v > kMaxExactInt) {
        pos_ = start;
        Fail("integer out of range");
      }
    }
  }

  // string-literal in either quote, with JSON's escapes (and \' in single
  // quotes); a \u escape of a surrogate must form a complete pair.
  void StringLiteral() {
    char quote = s_[pos_++];
    for (;;) {
      if (AtEnd()) Fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == static_cast<unsigned char>(quote)) {
        ++pos_;
        return;
      }
      if (c < 0x20) Fail("control character in a string");
      if (c == '\\') {
        ++pos_;
        char e = Peek();
        if (e == quote || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          ++pos_;
        } else if (e == 'u') {
          ++pos_;
          unsigned cp = Hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) Fail("lone low surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!(Peek() == '\\' && Peek(1) == 'u')) Fail("high surrogate without its low half");
            pos_ += 2;
            unsigned low = Hex4();
            if (low < 0xDC00 || low > 0xDFFF) Fail("high surrogate without its low half");
          }
        } else {
          Fail("invalid escape");
        }
      } else if (c >= 0x80) {
        std::size_t n = base::ValidUTF8Prefix(s_.substr(pos_));
        if (n == 0) Fail("invalid UTF-8 in a string");
        pos_ += n;
      } else {
        ++pos_;
      }
    }
  }

  unsigned Hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = Peek();
      unsigned d;
      if (isDigit(c)) {
        d = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<unsigned>(c - 'A' + 10);
      } else {
        Fail("expected four hex digits");
      }
      v = v * 16 + d;
      ++pos_;
    }
    return v;
  }

  // logical-or-expr = logical-and-expr *(S "||" S logical-and-expr);
  // logical-and-expr = basic-expr *(S "&&" S basic-expr).
  void LogicalExpr() {
    for (;;) {
      for (;;) {
        BasicExpr();
        std::size_t save = pos_;
        Blanks();
        if (Peek() == '&' && Peek(1) == '&') {
          pos_ += 2;
          Blanks();
          continue;
        }
        pos_ = save;
        break;
      }
      std::size_t save = pos_;
      Blanks();
      if (Peek() == '|' && Peek(1) == '|') {
        pos_ += 2;
        Blanks();
        continue;
      }
      pos_ = save;
      return;
    }
  }

  // basic-expr = paren-expr / comparison-expr / test-expr.
  void BasicExpr() {
    if (Eat('!')) {
      Blanks();
      if (Peek() == '(') {
        Paren();
        return;
      }
      std::size_t at = pos_;
      Operand o = ParseOperand();
      if (o.kind == OperandKind::kLiteral) {
        pos_ = at;
        Fail("'!' needs a query, a function or a parenthesised expression");
      }
      TestOperand(o, at);
      return;
    }
    if (Peek() == '(') {
      Paren();
      return;
    }
    std::size_t at = pos_;
    Operand left = ParseOperand();
    std::size_t save = pos_;
    Blanks();
    if (ComparisonOp()) {
      Comparable(left, at);
      Blanks();
      std::size_t right_at = pos_;
      Operand right = ParseOperand();
      Comparable(right, right_at);
      return;
    }
    pos_ = save;
    if (left.kind == OperandKind::kLiteral) {
      pos_ = at;
      Fail("a literal must be compared with something");
    }
    TestOperand(left, at);
  }

  void Paren() {
    Expect('(');
    Enter();
    Blanks();
    LogicalExpr();
    Blanks();
    Expect(')');
    Leave();
  }

  bool ComparisonOp() {
    char a = Peek(), b = Peek(1);
    if ((a == '=' || a == '!' || a == '<' || a == '>') && b == '=') {
      pos_ += 2;
      return true;
    }
    if (a == '<' || a == '>') {
      ++pos_;
      return true;
    }
    return false;
  }

  // A comparable is a literal, a singular query, or a function of value type.
  void Comparable(const Operand& o, std::size_t at) {
    if (o.kind == OperandKind::kQuery && !o.singular) {
      pos_ = at;
      Fail("only a singular query can be compared");
    }
    if (o.kind == OperandKind::kFunction && o.type != ExprType::kValue) {
      pos_ = at;
      Fail("a function compared must return a value");
    }
  }

  // A test expression is a query (existence) or a logical or nodes function.
  void TestOperand(const Operand& o, std::size_t at) {
    if (o.kind == OperandKind::kFunction && o.type == ExprType::kValue) {
      pos_ = at;
      Fail("a function tested alone must return a logical value or nodes");
    }
  }

  // literal / filter-query / function-expr.
  Operand ParseOperand() {
    char c = Peek();
    if (c == '@' || c == '$') {
      ++pos_;
      bool singular = true;
      Segments(&singular);
      return {OperandKind::kQuery, singular};
    }
    if (c == '\'' || c == '"') {
      StringLiteral();
      return {OperandKind::kLiteral};
    }
    if (c == '-' || isDigit(c)) {
      Number();
      return {OperandKind::kLiteral};
    }
    if (isLower(c)) {
      std::size_t start = pos_;
      while (isLower(Peek()) || isDigit(Peek()) || Peek() == '_') ++pos_;
      std::string_view name = s_.substr(start, pos_ - start);
      if (Peek() != '(' && (name == "true" || name == "false" || name == "null")) return {OperandKind::kLiteral};
      if (Peek() != '(') Fail(fmt::format("expected '(' after {}", name));
      return Call(name, start);
    }
    Fail(fmt::format("expected a query, literal or function, found {}", Shown()));
  }

  // function-expr: a known function, its arguments of the declared types.
  Operand Call(std::string_view name, std::size_t start) {
    const Function* fn = nullptr;
    for (const Function& f : kFunctions) {
      if (f.name == name) fn = &f;
    }
    if (fn == nullptr) {
      pos_ = start;
      Fail(fmt::format("unknown function {}", name));
    }
    Expect('(');
    Enter();
    Blanks();
    int n = 0;
    if (!Eat(')')) {
      for (;;) {
        std::size_t at = pos_;
        if (n >= fn->arity) Fail(fmt::format("{} takes {} argument{}", name, fn->arity, fn->arity == 1 ? "" : "s"));
        Argument(fn->params[n], at);
        ++n;
        Blanks();
        if (Eat(')')) break;
        if (!Eat(',')) Fail(fmt::format("expected ',' or ')', found {}", Shown()));
        Blanks();
      }
    }
    if (n != fn->arity) {
      Fail(fmt::format("{} takes {} argument{}", name, fn->arity, fn->arity == 1 ? "" : "s"));
    }
    Leave();
    return {OperandKind::kFunction, false, fn->result};
  }

  // One argument of declared type `want`. A value parameter takes a literal,
  // a singular query or a value function; a nodes parameter takes a query.
  // None of the five functions takes a logical parameter, so a logical
  // expression as an argument is always a type fault.
  void Argument(ExprType want, std::size_t at) {
    if (Peek() == '!' || Peek() == '(') Fail("a logical expression is not a valid argument here");
    Operand o = ParseOperand();
    std::size_t save = pos_;
    Blanks();
    if (Peek() != ',' && Peek() != ')') {
      ComparisonOp();
      if (pos_ != save) {
        pos_ = at;
        Fail("a logical expression is not a valid argument here");
      }
      pos_ = save;
      return;  // the caller reports what follows
    }
    pos_ = save;
    bool ok = false;
    if (want == ExprType::kValue) {
      ok = o.kind == OperandKind::kLiteral || (o.kind == OperandKind::kQuery && o.singular) ||
           (o.kind == OperandKind::kFunction && o.type == ExprType::kValue);
    } else if (want == ExprType::kNodes) {
      ok = o.kind == OperandKind::kQuery || (o.kind == OperandKind::kFunction && o.type == ExprType::kNodes);
    }
    if (!ok) {
      pos_ = at;
      Fail(want == ExprType::kValue ? "argument must be a value: a literal, a singular query or a value function"
                                    : "argument must be a query");
    }
  }

  // number = (int / "-0") [frac] [exp].
  void Number() {
    std::size_t start = pos_;
    Eat('-');
    if (!isDigit(Peek())) Fail("expected a digit");
    if (Eat('0')) {
      if (isDigit(Peek())) {
        pos_ = start;
        Fail("a number must not begin with 0");
      }
    } else {
      while (isDigit(Peek())) ++pos_;
    }
    if (Eat('.')) {
      if (!isDigit(Peek())) Fail("expected a digit after '.'");
      while (isDigit(Peek())) ++pos_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!isDigit(Peek())) Fail("expected a digit in the exponent");
      while (isDigit(Peek())) ++pos_;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

std::optional<JsonPathError> CheckJSONPath(std::string_view query) {
  try {
    Parser(query).Query();
  } catch (const Fault& f) {
    return JsonPathError{f.offset, f.reason};
  }
  return std::nullopt;
}

}  // namespace vn::config
