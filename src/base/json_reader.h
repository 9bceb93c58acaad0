// Reading JSON text: piece by piece with JsonReader, so a decoder can fill
// its own types and step over what it does not want without building it, or
// whole into a JsonValue with ParseJSON.
//
//   vn::base::JsonReader r(R"({"name":"db","tags":["a"],"junk":[[1]]})");
//   std::string key, name;
//   r.BeginObject();
//   while (r.NextMember(key)) {
//     if (key == "name") r.ReadString(name); else r.Skip();
//   }
//
//   vn::base::JsonValue doc = vn::base::ParseJSONDocument(R"({"n": 1.50})");
//
// The rules every client of the API relies on: numbers keep their literal
// text ("1.0" is not an integer, a 30-digit integer still reads); invalid
// UTF-8 and lone surrogate escapes in strings read as U+FFFD instead of
// failing; nesting deeper than kMaxJSONDepth arrays and objects is refused,
// so hostile text cannot exhaust the stack. Skip checks the syntax of what it
// passes over as strictly as the other reads, and keeps nothing.
//
// Failures throw ErrJSONSyntax or ErrJSONTooDeep (from base/json.h), wrapped
// with the offset; HitEnd() then tells a text that stopped short from one
// that went wrong.
//
// Thread-safety: a JsonReader is used by one thread at a time; ParseJSON and
// friends are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vn::base {

// Deeper documents are refused: far beyond anything the daemon reads, and
// shallow enough for recursive decoding on a worker's stack.
inline constexpr int kMaxJSONDepth = 512;

class JsonReader {
 public:
  // What the text holds at the cursor.
  enum class Next : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject, kEnd, kOther };

  // `text` must outlive the reader.
  explicit JsonReader(std::string_view text) : s_(text) {}
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // Steps over white space and says what starts there, judged by its first
  // byte (kEnd: nothing but white space is left; kOther: a byte no value
  // starts with). Consumes nothing else.
  Next Peek();

  // Each reads one value of its kind at the cursor.
  void ReadNull();
  bool ReadBool();
  // The number's literal text, a view into the text given to the reader.
  std::string_view ReadNumber();
  // Replaces `out` with the string's decoded text.
  void ReadString(std::string& out);

  // An array: BeginArray, then NextItem before each element, which is read
  // (or skipped) by the caller. NextItem answers false, having read the
  // closing bracket, when there is none left. Throws ErrJSONTooDeep past
  // kMaxJSONDepth.
  void BeginArray();
  [[nodiscard]] bool NextItem();
  // An object, likewise: NextMember reads the next key into `key` (and the
  // colon), leaving its value at the cursor, or answers false at the end.
  void BeginObject();
  [[nodiscard]] bool NextMember(std::string& key);

  // Passes over one value of any kind, checking its syntax and keeping
  // nothing: no memory grows with the size of what is skipped.
  void Skip();

  // Reads one value of any kind into a JsonValue, objects as maps. Arrays
  // and objects are first sized in one pass, then built with exactly sized
  // blocks; throws ErrJSONOverBudget, before building, when their memory
  // would pass what remains of the tree budget.
  void ReadValue(JsonValue& out);

  // Caps the memory (in bytes, allocator overhead included) that ReadValue
  // may spend on trees from now on, over all its calls. Unlimited by default.
  void SetTreeBudget(std::size_t bytes) { budget_ = bytes; }

  // The offset just past what has been read.
  std::size_t Offset() const { return pos_; }
  // After a failure: true when it came from running out of text (an
  // unfinished value), so more text might have completed it.
  bool HitEnd() const { return hit_end_; }

 private:
  [[noreturn]] void Fail();
  [[noreturn]] void FailEnd();
  void SkipSpace();
  void Expect(char c);
  void Literal(std::string_view word);
  std::string_view Number();
  int Hex4();
  template <class Sink>
  void StringBody(Sink& sink);
  void Open(char c);
  void Scan(bool sizing);
  void Charge(std::size_t bytes);
  void Build(JsonValue& out, std::size_t& next_count);

  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool just_opened_ = false;  // NextItem/NextMember come right after Begin*
  bool hit_end_ = false;
  std::size_t budget_ = static_cast<std::size_t>(-1);
  std::vector<std::uint32_t> counts_;  // ReadValue: sizes of its containers, in text order
  std::string scratch_;
};

// Reads one JSON value at the start of `text` (after optional white space)
// into `out` and returns the offset just past it; what follows is not looked
// at. Throws ErrJSONSyntax or ErrJSONTooDeep (wrapped).
std::size_t ParseJSON(std::string_view text, JsonValue& out);

// The one JSON value that `text` holds, with nothing but white space around
// it. Throws ErrJSONSyntax or ErrJSONTooDeep (wrapped).
JsonValue ParseJSONDocument(std::string_view text);

// True when `text` is empty or only JSON white space (space, tab, CR, LF).
bool IsJSONSpace(std::string_view text);

}  // namespace vn::base
