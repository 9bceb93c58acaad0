// JsonValue: one JSON document as the daemon reads request bodies and writes
// replies, and the two functions that turn text into one and back.
//
//   vn::valid::JsonValue doc;
//   std::size_t end = vn::valid::ParseJSON(R"({"name":"db","n":3} )", doc);  // end == 19
//   const vn::valid::JsonValue* name = doc.Find("name");                      // "db"
//   std::string out = vn::valid::EncodeJSON(doc);                            // {"n":3,"name":"db"}
//
// Reading follows the classic decoder rules every client of the API relies
// on: object members are kept in arrival order, duplicates included (the
// record decoder lets the last one win); numbers keep their literal text, so
// "1.0" is not an integer and a 30-digit integer is still a valid float;
// invalid UTF-8 and lone surrogate escapes in strings read as U+FFFD instead
// of failing. Nesting is bounded (kMaxJSONDepth) so hostile bodies cannot
// exhaust the stack.
//
// Writing is the daemon's one reply form: compact, object members in
// ascending byte order of their keys, "<", ">" and "&" written as \u003c,
// \u003e and \u0026, U+2028 and U+2029 escaped, invalid UTF-8 written as
// \ufffd. The caller adds the trailing newline of a reply.
//
// Thread-safety: a JsonValue is a plain value (one writer at a time); the
// functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vn::valid {

// Deeper documents are refused as malformed: far beyond any body the API
// takes, and shallow enough for the recursive reader on a worker's stack.
inline constexpr int kMaxJSONDepth = 512;

class JsonValue {
 public:
  enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  using Member = std::pair<std::string, JsonValue>;

  // null.
  JsonValue() = default;

  static JsonValue Bool(bool b);
  static JsonValue String(std::string s);
  static JsonValue Int(std::int64_t v);
  static JsonValue Uint(std::uint64_t v);
  // Throws ErrUnsupportedValue for NaN and the infinities, which JSON cannot
  // write.
  static JsonValue Float(double v);
  // A number given by its literal text; the caller guarantees JSON number
  // syntax (the parser does).
  static JsonValue NumberLiteral(std::string literal);
  static JsonValue Array(std::vector<JsonValue> items = {});
  static JsonValue Object(std::vector<Member> members = {});

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }

  // kBool: the value.
  bool BoolValue() const { return bool_; }
  // kString: the text (valid UTF-8 when parsed); kNumber: the literal.
  const std::string& Text() const { return text_; }
  // kArray: the elements.
  const std::vector<JsonValue>& Items() const { return items_; }
  std::vector<JsonValue>& MutableItems() { return items_; }
  // kObject: the members in arrival order, duplicates included.
  const std::vector<Member>& Members() const { return members_; }
  std::vector<Member>& MutableMembers() { return members_; }

  // kObject: the last member named exactly `key`, or nullptr.
  const JsonValue* Find(std::string_view key) const;
  // kObject: replaces the last member named `key`, or appends one.
  void Set(std::string key, JsonValue value);

  friend bool operator==(const JsonValue&, const JsonValue&) = default;

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;
  std::vector<JsonValue> items_;
  std::vector<Member> members_;
};

// "json: syntax error": the text is not JSON (wrapped with the offset).
extern const base::Error ErrJSONSyntax;
// "json: nesting too deep": more than kMaxJSONDepth nested arrays/objects.
extern const base::Error ErrJSONTooDeep;
// "json: unsupported value": NaN or an infinity cannot be written.
extern const base::Error ErrUnsupportedValue;

// Parses one JSON value at the start of `text` (after optional white space)
// into `out` and returns the offset just past it; what follows is not
// looked at. Throws ErrJSONSyntax or ErrJSONTooDeep (wrapped).
std::size_t ParseJSON(std::string_view text, JsonValue& out);

// True when `text` is empty or only JSON white space (space, tab, CR, LF).
bool IsJSONSpace(std::string_view text);

// The compact reply form of `v` (no trailing newline).
std::string EncodeJSON(const JsonValue& v);

// Appends `s` as a JSON string literal in the reply form.
void AppendJSONString(std::string& out, std::string_view s);

// Appends a number in the reply form: integers in decimal, floats in their
// shortest round-trip form, with an exponent below 1e-6 and from 1e21 on
// ("1e+21", "1e-7"). Throws ErrUnsupportedValue for NaN and infinities.
void AppendJSONFloat(std::string& out, double v);

}  // namespace vn::valid
