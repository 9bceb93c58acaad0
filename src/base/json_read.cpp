// The reader: JSON text to values, piece by piece or whole.
#include <algorithm>
#include <array>
#include <bitset>

#include "base/json_reader.h"
#include "base/utf8.h"

namespace vn::base {
namespace {

// Only the four whitespace characters JSON allows; form feed and vertical tab are not spaces here.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Where decoded string bytes go: into a string, or only counted.
struct AppendSink {
  // Used when the decoded string is wanted, as in ReadString.
  std::string& out;
  void Append(std::string_view s) { out.append(s); }
  void Push(char c) { out.push_back(c); }
  void Rune(char32_t cp) { AppendRune(out, cp); }
};

// Used by Scan and Skip, which need a string's decoded length but not its bytes.
struct CountSink {
  std::size_t n = 0;
  void Append(std::string_view s) { n += s.size(); }
  void Push(char) { ++n; }
  // The byte counts of UTF-8 encoding: U+00E9 counts 2 and U+1F600 counts 4.
  void Rune(char32_t cp) { n += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }
};

// What the allocator takes for a request of `n` bytes: a 16-byte aligned
// chunk with an 8-byte header, 32 bytes at least.
std::size_t Chunk(std::size_t n) { return std::max<std::size_t>(32, (n + 8 + 15) & ~std::size_t{15}); }

// Texts longer than this leave the node for a heap block (base/json.h).
constexpr std::size_t kInlineText = 14;

}  // namespace

// --- Tokens -------------------------------------------------------------------

void JsonReader::Fail() {
  // hit_end_ records whether the failure position is at or past the end of the text; the offset
  // goes into the wrapped error.
  hit_end_ = pos_ >= s_.size();
  throw Wrapf(ErrJSONSyntax, "at offset {}", pos_);
}

void JsonReader::FailEnd() {
  // Moving to the end makes the error report the text's length as its offset and sets hit_end_.
  pos_ = s_.size();
  Fail();
}

void JsonReader::SkipSpace() {
  while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
}

void JsonReader::Expect(char c) {
  if (pos_ >= s_.size()) FailEnd();
  if (s_[pos_] != c) Fail();
  ++pos_;
}

void JsonReader::Literal(std::string_view word) {
  // substr stops at the end of the text, so near the end `have` may be shorter than `word`.
  std::string_view have = s_.substr(pos_, word.size());
  if (have == word) {
    pos_ += word.size();
    return;
  }
  // "tru" at the very end may be the start of "true".
  if (have.size() < word.size() && word.starts_with(have)) FailEnd();
  // Any other mismatch, such as "nul!" for "null", fails at the start of the word.
  Fail();
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
std::string_view JsonReader::Number() {
  // Returns a view into the text itself. "-0.5e+3" is read whole; for "01" only "0" is taken and
  // the '1' is left for the caller to reject.
  std::size_t start = pos_;
  auto digits = [&] {
    std::size_t from = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ - from;
  };
  if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
  // A leading zero is a whole integer part; no digits may follow it.
  if (pos_ < s_.size() && s_[pos_] == '0') {
    ++pos_;
  } else if (digits() == 0) {
    Fail();
  }
  if (pos_ < s_.size() && s_[pos_] == '.') {
    ++pos_;
    // A '.' needs at least one digit, so "1." fails.
    if (digits() == 0) Fail();
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    // An 'e' needs at least one digit after its optional sign, so "1e" and "1e+" fail.
    if (digits() == 0) Fail();
  }
  return s_.substr(start, pos_ - start);
}

// Reads exactly four hex digits of either case; "00e9" gives 233.
int JsonReader::Hex4() {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= s_.size()) FailEnd();
    int d = HexDigit(s_[pos_]);
    if (d < 0) Fail();
    v = v * 16 + d;
    ++pos_;
  }
  return v;
}

// The string literal at pos_ (on its opening quote), decoded into `sink`.
template <class Sink>
void JsonReader::StringBody(Sink& sink) {
  ++pos_;  // '"'
  while (true) {
    // Copy the run of plain bytes in one go; most strings are one run.
    std::size_t run = pos_;
    while (run < s_.size()) {
      auto c = static_cast<unsigned char>(s_[run]);
      // Stops at the bytes that need handling: the closing quote, an escape, a control byte or a
      // non-ASCII byte.
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    sink.Append(s_.substr(pos_, run - pos_));
    pos_ = run;
    // A string that runs to the end of the text fails as truncated.
    if (pos_ >= s_.size()) FailEnd();
    auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      return;
    }
    // JSON requires control bytes inside a string to be escaped, so a raw one is a syntax error.
    if (c < 0x20) Fail();
    if (c >= 0x80) {
      // Each byte that does not start a valid sequence reads as U+FFFD.
      std::size_t n = ValidUTF8Prefix(s_.substr(pos_, 4));
      // A zero result replaces only this one byte, so the byte after it is tried again on its own.
      if (n == 0) {
        sink.Append(kReplacementChar);
        ++pos_;
      } else {
        sink.Append(s_.substr(pos_, n));
        pos_ += n;
      }
      continue;
    }
    // Backslash escape.
    ++pos_;
    if (pos_ >= s_.size()) FailEnd();
    char e = s_[pos_++];
    switch (e) {
      case '"': sink.Push('"'); break;
      case '\\': sink.Push('\\'); break;
      case '/': sink.Push('/'); break;
      case 'b': sink.Push('\b'); break;
      case 'f': sink.Push('\f'); break;
      case 'n': sink.Push('\n'); break;
      case 'r': sink.Push('\r'); break;
      case 't': sink.Push('\t'); break;
      case 'u': {
        int cp = Hex4();
        if (cp >= 0xD800 && cp < 0xDC00) {
          // A high surrogate counts only when a low one follows.
          if (pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
            std::size_t save = pos_;
            pos_ += 2;
            int lo = Hex4();
            if (lo >= 0xDC00 && lo < 0xE000) {
              sink.Rune(static_cast<char32_t>(0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00)));
              break;
            }
            // Not a low surrogate: back up so the second escape is decoded on its own on the next
            // pass.
            pos_ = save;
          }
          sink.Append(kReplacementChar);
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          // A low surrogate with no high one before it has no meaning alone and reads as U+FFFD.
          sink.Append(kReplacementChar);
        } else {
          sink.Rune(static_cast<char32_t>(cp));
        }
        break;
      }
      // Stepping back makes the error offset point at the unknown escape letter.
      default: --pos_; Fail();
    }
  }
}

// Looks only at the first non-space character; nothing is validated until one of the Read calls
// consumes the value.
JsonReader::Next JsonReader::Peek() {
  SkipSpace();
  if (pos_ >= s_.size()) return Next::kEnd;
  switch (s_[pos_]) {
    case 'n': return Next::kNull;
    case 't':
    case 'f': return Next::kBool;
    case '"': return Next::kString;
    case '[': return Next::kArray;
    case '{': return Next::kObject;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return Next::kNumber;
    default: return Next::kOther;
  }
}

void JsonReader::ReadNull() {
  SkipSpace();
  Literal("null");
}

bool JsonReader::ReadBool() {
  SkipSpace();
  // Any character other than 't' is tried as "false", which also fails on anything that is not a
  // boolean.
  if (pos_ < s_.size() && s_[pos_] == 't') {
    Literal("true");
    return true;
  }
  Literal("false");
  return false;
}

std::string_view JsonReader::ReadNumber() {
  SkipSpace();
  return Number();
}

void JsonReader::ReadString(std::string& out) {
  SkipSpace();
  if (pos_ >= s_.size()) FailEnd();
  if (s_[pos_] != '"') Fail();
  // Cleared first, so a reused buffer holds only this string.
  out.clear();
  AppendSink sink{out};
  StringBody(sink);
}

// --- Arrays and objects ---------------------------------------------------------

void JsonReader::Open(char c) {
  SkipSpace();
  if (pos_ >= s_.size()) FailEnd();
  if (s_[pos_] != c) Fail();
  // The depth is checked before the bracket is consumed, so the error offset points at the bracket
  // that would nest too deep.
  if (depth_ >= kMaxJSONDepth) throw Wrapf(ErrJSONTooDeep, "at offset {}", pos_);
  ++pos_;
  ++depth_;
  // The next NextItem or NextMember call will accept a closing bracket but not a comma.
  just_opened_ = true;
}

void JsonReader::BeginArray() { Open('['); }
void JsonReader::BeginObject() { Open('{'); }

// True means an element follows, which the caller must read before calling again. "[1,]" returns
// true after the comma, and the element read then fails on the ']'.
bool JsonReader::NextItem() {
  SkipSpace();
  if (just_opened_) {
    just_opened_ = false;
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      --depth_;
      return false;
    }
    return true;
  }
  if (pos_ >= s_.size()) FailEnd();
  if (s_[pos_] == ',') {
    ++pos_;
    return true;
  }
  if (s_[pos_] != ']') Fail();
  ++pos_;
  --depth_;
  return false;
}

// On true, `key` holds the member's decoded name and the reader stands after the colon, ready for
// the value.
bool JsonReader::NextMember(std::string& key) {
  SkipSpace();
  if (pos_ >= s_.size()) FailEnd();
  if (just_opened_) {
    just_opened_ = false;
    if (s_[pos_] == '}') {
      ++pos_;
      --depth_;
      return false;
    }
  } else if (s_[pos_] == ',') {
    ++pos_;
  } else if (s_[pos_] == '}') {
    ++pos_;
    --depth_;
    return false;
  } else {
    Fail();
  }
  ReadString(key);
  SkipSpace();
  Expect(':');
  return true;
}

// --- Skipping and sizing ----------------------------------------------------------

// One value, checked and passed over. With `sizing`, also records each
// container's element count in counts_ (text order) and charges the tree
// ReadValue will build from them to the budget.
void JsonReader::Scan(bool sizing) {
  // The containers open inside this value; the reader's depth bounds them.
  std::array<std::uint32_t, kMaxJSONDepth> count_at;  // written before read
  std::bitset<kMaxJSONDepth> is_object;
  int top = 0;
  auto charge_text = [&](std::size_t n) {
    if (sizing && n > kInlineText) Charge(Chunk(n));
  };
  auto member_key = [&] {
    SkipSpace();
    if (pos_ >= s_.size()) FailEnd();
    if (s_[pos_] != '"') Fail();
    CountSink key;
    StringBody(key);
    charge_text(key.n);
    SkipSpace();
    Expect(':');
  };
  auto count_one = [&] {
    // Adds one item to the innermost open container, called whenever a value or member begins
    // inside it.
    if (sizing) ++counts_[count_at[top - 1]];
  };
  bool want_value = true;
  while (true) {
    if (want_value) {
      SkipSpace();
      if (pos_ >= s_.size()) FailEnd();
      char c = s_[pos_];
      if (c == '[' || c == '{') {
        // The limit counts containers opened before this scan (depth_) plus those open within it
        // (top).
        if (depth_ + top >= kMaxJSONDepth) throw Wrapf(ErrJSONTooDeep, "at offset {}", pos_);
        ++pos_;
        bool object = c == '{';
        if (sizing) {
          // The count itself, with room for the vector's growth.
          Charge(2 * sizeof(std::uint32_t));
          count_at[top] = static_cast<std::uint32_t>(counts_.size());
          counts_.push_back(0);
        }
        is_object[top] = object;
        ++top;
        SkipSpace();
        // An empty container closes at once and is charged nothing more, since an empty node
        // allocates no block.
        if (pos_ < s_.size() && s_[pos_] == (object ? '}' : ']')) {
          ++pos_;
          --top;
          want_value = false;
          continue;
        }
        count_one();
        if (object) member_key();
        continue;
      }
      if (c == '"') {
        CountSink text;
        StringBody(text);
        charge_text(text.n);
      } else if (c == 't') {
        Literal("true");
      } else if (c == 'f') {
        Literal("false");
      } else if (c == 'n') {
        Literal("null");
      } else {
        // Anything that starts no other value goes to Number, which fails on a character that is
        // neither a digit nor '-'.
        charge_text(Number().size());
      }
      want_value = false;
      continue;
    }
    // With no container open, the value is complete and pos_ stands just past it.
    if (top == 0) return;
    SkipSpace();
    if (pos_ >= s_.size()) FailEnd();
    bool object = is_object[top - 1];
    if (s_[pos_] == ',') {
      ++pos_;
      count_one();
      if (object) member_key();
      want_value = true;
      continue;
    }
    if (s_[pos_] != (object ? '}' : ']')) Fail();
    ++pos_;
    if (sizing) {
      std::size_t n = counts_[count_at[top - 1]];
      // The block is charged as the allocator would round it: an array of 3 costs Chunk(8 + 48) =
      // 64 bytes, an object of 3 costs Chunk(8 + 96) = 112.
      Charge(Chunk(8 + n * (object ? sizeof(JsonValue::Member) : sizeof(JsonValue))));
    }
    --top;
  }
}

// Containers, and input that begins no value, go to Scan, which either passes the container or
// fails at the bad position.
void JsonReader::Skip() {
  // Scalars, most of what is skipped, without Scan's bookkeeping.
  switch (Peek()) {
    case Next::kString: {
      CountSink text;
      StringBody(text);
      return;
    }
    case Next::kNumber: Number(); return;
    case Next::kNull: Literal("null"); return;
    case Next::kBool: ReadBool(); return;
    default: Scan(false); return;
  }
}

void JsonReader::Charge(std::size_t bytes) {
  // Checking before subtracting keeps the remaining budget from wrapping below zero; it is only
  // ever lowered here.
  if (bytes > budget_) throw Wrapf(ErrJSONOverBudget, "at offset {}", pos_);
  budget_ -= bytes;
}

// --- Trees --------------------------------------------------------------------

void JsonReader::ReadValue(JsonValue& out) {
  // Containers take two passes: Scan checks the whole value and charges the budget, then the
  // reader rewinds and Build fills nodes. A syntax or budget failure therefore throws before `out`
  // is touched.
  switch (Peek()) {
    case Next::kArray:
    case Next::kObject: {
      std::size_t start = pos_;
      counts_.clear();
      Scan(true);
      pos_ = start;
      std::size_t next_count = 0;
      Build(out, next_count);
      return;
    }
    case Next::kString:
      ReadString(scratch_);
      // The decoded length decides the charge, matching the heap text String will allocate.
      if (scratch_.size() > kInlineText) Charge(Chunk(scratch_.size()));
      out = JsonValue::String(scratch_);
      return;
    case Next::kNumber: {
      std::string_view literal = ReadNumber();
      if (literal.size() > kInlineText) Charge(Chunk(literal.size()));
      out = JsonValue::NumberLiteral(literal);
      return;
    }
    case Next::kNull: ReadNull(); out = JsonValue(); return;
    case Next::kBool: out = JsonValue::Bool(ReadBool()); return;
    // FailEnd always throws, as does Fail, so neither case falls through.
    case Next::kEnd: FailEnd();
    case Next::kOther: Fail();
  }
}

// Builds the value that Scan sized; its costs are already charged.
void JsonReader::Build(JsonValue& out, std::size_t& next_count) {
  // Recurses in text order and takes one entry of counts_ per container through next_count, in the
  // same order Scan recorded them.
  switch (Peek()) {
    case Next::kArray: {
      BeginArray();
      out = JsonValue::Array();
      // Guards against reading past the recorded counts if the text does not match what Scan saw.
      if (next_count >= counts_.size()) Fail();
      out.Reserve(counts_[next_count++]);
      while (NextItem()) {
        // Built in place: the block is exactly sized, so it never moves.
        out.Push(JsonValue());
        // back() is the element just pushed; it is filled in place, so nothing is copied
        // afterwards.
        Build(out.MutableItems().back(), next_count);
      }
      return;
    }
    case Next::kObject: {
      BeginObject();
      out = JsonValue::Map();
      if (next_count >= counts_.size()) Fail();
      out.Reserve(counts_[next_count++]);
      while (NextMember(scratch_)) {
        // Add copies the key into the member, so scratch_ can be reused by the nested Build calls.
        out.Add(scratch_, JsonValue());
        Build(out.MutableMembers().back().Value(), next_count);
      }
      return;
    }
    // No charge here: Scan already charged every text inside the container.
    case Next::kString: ReadString(scratch_); out = JsonValue::String(scratch_); return;
    case Next::kNumber: out = JsonValue::NumberLiteral(ReadNumber()); return;
    case Next::kNull: ReadNull(); out = JsonValue(); return;
    case Next::kBool: out = JsonValue::Bool(ReadBool()); return;
    case Next::kEnd: FailEnd();
    case Next::kOther: Fail();
  }
}

// --- Whole documents -----------------------------------------------------------------

std::size_t ParseJSON(std::string_view text, JsonValue& out) {
  // Returns where the reader stopped, just past the value; any text after it is left to the
  // caller.
  JsonReader r(text);
  r.ReadValue(out);
  return r.Offset();
}

JsonValue ParseJSONDocument(std::string_view text) {
  JsonReader r(text);
  JsonValue out;
  r.ReadValue(out);
  // Peek skips trailing whitespace, so only spaces may follow the value; anything else is a syntax
  // error at its offset.
  if (r.Peek() != JsonReader::Next::kEnd) throw Wrapf(ErrJSONSyntax, "at offset {}", r.Offset());
  return out;
}

// Empty text counts as all space.
bool IsJSONSpace(std::string_view text) { return std::all_of(text.begin(), text.end(), IsSpace); }

}  // namespace vn::base
