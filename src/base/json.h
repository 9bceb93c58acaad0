// JsonValue: the daemon's one JSON document model, and the one encoder that
// writes it, for replies and for JSON kept in database columns alike.
//
//   vn::base::JsonValue reply = vn::base::JsonValue::Object();
//   reply.Add("error", vn::base::JsonValue::String("not found"));
//   std::string out = vn::base::EncodeJSON(reply);        // {"error":"not found"}
//
// Reading text into a JsonValue (ParseJSON) and reading JSON piece by piece
// (JsonReader) live in base/json_reader.h.
//
// Objects come in two kinds, told apart only when written:
//   - a record (Object()) writes its members in the order they were added:
//     the fields of a described record in declaration order;
//   - a map (Map(), and every object the reader builds) writes its members in
//     ascending byte order of their keys, keeping duplicates in arrival order.
// Numbers keep their literal text, so "1.50" stays "1.50" and a 30-digit
// integer is written as it came.
//
// The node is 16 bytes: texts of up to 14 bytes (keys, numbers, short
// strings) live inside it, longer ones and the elements of arrays and objects
// in one exactly sized heap block each (the reader sizes them before it
// builds), so even a document of one-byte values costs only a few times its
// text.
//
// Thread-safety: a JsonValue is a plain value (one writer at a time, any
// number of readers); the functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vn::base {

// "json: syntax error": the text is not JSON (wrapped with the offset).
extern const Error ErrJSONSyntax;
// "json: nesting too deep": more than kMaxJSONDepth nested arrays/objects.
extern const Error ErrJSONTooDeep;
// "json: unsupported value": NaN or an infinity, which JSON cannot write.
extern const Error ErrJSONUnsupportedValue;
// "json: value of the wrong type": a value that does not fit where it is
// read (wrapped with what was wanted, and where).
extern const Error ErrJSONType;
// "json: document over its memory budget": building the document would take
// more memory than the reader allows (JsonReader::SetTreeBudget).
extern const Error ErrJSONOverBudget;

class JsonValue {
 public:
  enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  class Member;

  // null.
  JsonValue() noexcept : raw_{}, tag_(0) {}
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  static JsonValue Bool(bool b);
  static JsonValue String(std::string_view s);
  static JsonValue Int(std::int64_t v);
  static JsonValue Uint(std::uint64_t v);
  // Throws ErrJSONUnsupportedValue for NaN and the infinities.
  static JsonValue Float(double v);
  // A number given by its literal text; the caller guarantees JSON number
  // syntax (the reader does).
  static JsonValue NumberLiteral(std::string_view literal);
  static JsonValue Array();
  static JsonValue Array(std::vector<JsonValue> items);
  // A record: members written in the order they are added.
  static JsonValue Object();
  static JsonValue Object(std::initializer_list<std::pair<std::string_view, JsonValue>> members);
  // A map: members written in ascending key order.
  static JsonValue Map();
  static JsonValue Map(std::initializer_list<std::pair<std::string_view, JsonValue>> members);

  Kind kind() const { return static_cast<Kind>(tag_ & kKindMask); }
  bool IsNull() const { return kind() == Kind::kNull; }
  // kObject: written in key order (Map(), or read from text).
  bool IsMap() const { return (tag_ & kMapBit) != 0; }

  // kBool: the value.
  bool BoolValue() const;
  // kString: the text; kNumber: the literal; empty for other kinds. Valid as
  // long as this value is neither changed nor destroyed.
  std::string_view Text() const;
  // kArray: elements; kObject: members; 0 otherwise.
  std::size_t size() const;
  // kArray: the elements (empty for other kinds).
  std::span<const JsonValue> Items() const;
  std::span<JsonValue> MutableItems();
  // kObject: the members in the order held (empty for other kinds).
  std::span<const Member> Members() const;
  std::span<Member> MutableMembers();

  // kObject: the value of the last member named exactly `key`, or nullptr.
  const JsonValue* Find(std::string_view key) const;

  // kArray or kObject: room for `n` elements or members without regrowth.
  void Reserve(std::size_t n);
  // kArray: appends an element. On another kind: asserts, or does nothing.
  void Push(JsonValue item);
  // kObject: appends a member (a repeated key is kept as a second member).
  // On another kind: asserts, or does nothing.
  void Add(std::string_view key, JsonValue value);
  // kObject: replaces the value of the last member named `key`, or appends.
  // On another kind: asserts, or does nothing.
  void Set(std::string_view key, JsonValue value);

  // Same kind and same content, members compared in the order held; a map
  // and a record with the same members are equal.
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  // Layout of the 16 bytes: raw_[0..13] inline text, raw_[14] its length;
  // or raw_[0..7] a block pointer and raw_[8..11] a heap text's length; or
  // raw_[0] a bool. tag_ holds the kind and the flags below.
  static constexpr std::uint8_t kKindMask = 0x07;
  static constexpr std::uint8_t kHeapBit = 0x08;  // text lives in a heap block
  static constexpr std::uint8_t kMapBit = 0x10;   // object written in key order
  static constexpr std::size_t kInline = 14;

  struct Block;  // header of an element or member block

  explicit JsonValue(Kind k) noexcept : raw_{}, tag_(static_cast<std::uint8_t>(k)) {}
  void SetText(Kind k, std::string_view s);
  void* Ptr() const;
  void SetPtr(void* p);
  Block* GetBlock() const { return static_cast<Block*>(Ptr()); }
  void Grow(std::size_t min_cap);
  void Destroy() noexcept;
  void CopyFrom(const JsonValue& other);

  alignas(8) unsigned char raw_[15];
  std::uint8_t tag_;
};

// One member of an object: its key and its value.
class JsonValue::Member {
 public:
  Member(std::string_view key, JsonValue value) : key_(JsonValue::String(key)), value_(std::move(value)) {}

  std::string_view Key() const { return key_.Text(); }
  const JsonValue& Value() const { return value_; }
  JsonValue& Value() { return value_; }

  friend bool operator==(const Member& a, const Member& b) = default;

 private:
  JsonValue key_;  // kString
  JsonValue value_;
};

static_assert(sizeof(JsonValue) == 16);

// How a document is written.
enum class JsonForm : std::uint8_t {
  // Replies: compact; maps in key order, records as built; "<", ">", "&",
  // U+2028 and U+2029 escaped as \u003c and so on; control characters as
  // \n, \r, \t or \u00XX; invalid UTF-8 as \ufffd.
  kReply,
  // JSON kept in database columns: compact; the members of every object in
  // ascending key order with only the last of a repeated key; nothing
  // escaped beyond what JSON requires (quote, backslash, control characters
  // as \b, \f, \n, \r, \t or \u00XX); invalid UTF-8 as U+FFFD. Equal
  // documents give equal bytes.
  kStored,
};

// Appends the `form` of `v` (no trailing newline).
void AppendJSON(std::string& out, const JsonValue& v, JsonForm form = JsonForm::kReply);
std::string EncodeJSON(const JsonValue& v, JsonForm form = JsonForm::kReply);

// The length of EncodeJSON(v), found without writing it.
std::size_t EncodedJSONSize(const JsonValue& v);

// Appends `s` as a JSON string literal in `form`.
void AppendJSONString(std::string& out, std::string_view s, JsonForm form = JsonForm::kReply);

// Appends a number: integers in decimal, other values in their shortest
// round-trip form, with an exponent below 1e-6 and from 1e21 on ("1e+21",
// "1e-7"). Throws ErrJSONUnsupportedValue for NaN and the infinities.
void AppendJSONFloat(std::string& out, double v);

}  // namespace vn::base
