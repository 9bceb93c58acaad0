/*
 * Stores a JSON document as 16-byte nodes, each holding a kind tag plus either inline text, a
 * pointer and length for heap text, or a pointer to one block with a size/capacity header followed
 * by the elements or members. Texts of up to 14 bytes stay inside the node; longer texts, and any
 * array or object with items, own exactly one heap allocation, and an empty container holds a null
 * block pointer. Copying is deep and goes through Push and Add, while moving copies the bytes and
 * turns the source into null, so no move can throw. Push and Add grow the block by doubling, Find
 * and Set search from the last member, and equality compares kind and content in the order held.
 */
#include "base/json.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace vn::base {

const Error ErrJSONSyntax = Error::Sentinel("json: syntax error");
const Error ErrJSONTooDeep = Error::Sentinel("json: nesting too deep");
const Error ErrJSONUnsupportedValue = Error::Sentinel("json: unsupported value");
const Error ErrJSONType = Error::Sentinel("json: value of the wrong type");
const Error ErrJSONOverBudget = Error::Sentinel("json: document over its memory budget");

// The elements (JsonValue) or members (Member) follow the header.
struct JsonValue::Block {
  // Number of constructed items after the header; Destroy, size() and the spans read only these,
  // so slots past it are raw memory.
  std::uint32_t size;
  // Slots allocated after the header; Push and Add grow once size reaches it.
  std::uint32_t cap;
};

namespace {

static_assert(sizeof(JsonValue::Member) == 32);
// Items start 8 bytes into the block, right after the two 32-bit fields, which is aligned enough
// only because a node needs at most 8-byte alignment.
static_assert(alignof(JsonValue) <= 8);

JsonValue* Elems(void* block) { return reinterpret_cast<JsonValue*>(static_cast<char*>(block) + 8); }
JsonValue::Member* Mems(void* block) {
  return reinterpret_cast<JsonValue::Member*>(static_cast<char*>(block) + 8);
}

}  // namespace

// --- Storage -------------------------------------------------------------------

void* JsonValue::Ptr() const {
  // The pointer is copied out of raw_'s first bytes rather than read through a cast, so the byte
  // array is never treated as a pointer object.
  void* p;
  std::memcpy(&p, raw_, sizeof p);
  return p;
}

void JsonValue::SetPtr(void* p) { std::memcpy(raw_, &p, sizeof p); }

void JsonValue::SetText(Kind k, std::string_view s) {
  // Up to 14 bytes go in raw_[0..13] with the length in raw_[14]; "hello", for example, stores 5
  // there and allocates nothing.
  if (s.size() <= kInline) {
    std::memcpy(raw_, s.data(), s.size());
    raw_[kInline] = static_cast<unsigned char>(s.size());
    tag_ = static_cast<std::uint8_t>(k);
    return;
  }
  // A heap text keeps its length as a 32-bit value in raw_[8..11], so anything longer cannot be
  // recorded.
  if (s.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("json: text too long");
  // Exactly the text's bytes are allocated, with no terminator; Text() relies on the stored
  // length.
  void* p = ::operator new(s.size());
  std::memcpy(p, s.data(), s.size());
  SetPtr(p);
  auto n = static_cast<std::uint32_t>(s.size());
  std::memcpy(raw_ + 8, &n, sizeof n);
  // kHeapBit is what tells Text and Destroy to read a pointer instead of inline bytes.
  tag_ = static_cast<std::uint8_t>(static_cast<std::uint8_t>(k) | kHeapBit);
}

// Frees what the node owns: the heap text, or every constructed item followed by the block.
// Clearing tag_ makes the node null, so a second call does nothing.
void JsonValue::Destroy() noexcept {
  switch (kind()) {
    case Kind::kString:
    case Kind::kNumber:
      if ((tag_ & kHeapBit) != 0) ::operator delete(Ptr());
      break;
    case Kind::kArray:
      if (Block* b = GetBlock()) {
        JsonValue* e = Elems(b);
        for (std::uint32_t i = 0; i < b->size; ++i) e[i].~JsonValue();
        ::operator delete(b);
      }
      break;
    case Kind::kObject:
      if (Block* b = GetBlock()) {
        Member* m = Mems(b);
        for (std::uint32_t i = 0; i < b->size; ++i) m[i].~Member();
        ::operator delete(b);
      }
      break;
    default: break;
  }
  tag_ = 0;
}

// Allocates a block of exactly `cap` slots, moves the current items into it and frees the old
// block; callers pass a cap no smaller than the current size.
void JsonValue::Grow(std::size_t cap) {
  bool object = kind() == Kind::kObject;
  std::size_t elem = object ? sizeof(Member) : sizeof(JsonValue);
  if (cap > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("json: too many elements");
  void* fresh = ::operator new(sizeof(Block) + cap * elem);
  // The new size starts at 0 and is set only after all items have moved.
  Block* nb = ::new (fresh) Block{0, static_cast<std::uint32_t>(cap)};
  // A container that has never held an item has no old block to move from.
  if (Block* old = GetBlock()) {
    // Moving a node only copies its bytes and nulls the source, so neither
    // loop can throw.
    if (object) {
      for (std::uint32_t i = 0; i < old->size; ++i) {
        ::new (&Mems(nb)[i]) Member(std::move(Mems(old)[i]));
        Mems(old)[i].~Member();
      }
    } else {
      for (std::uint32_t i = 0; i < old->size; ++i) {
        ::new (&Elems(nb)[i]) JsonValue(std::move(Elems(old)[i]));
        Elems(old)[i].~JsonValue();
      }
    }
    nb->size = old->size;
    ::operator delete(old);
  }
  SetPtr(nb);
}

// Runs on a null node (both callers start from one). Texts are copied byte for byte, containers
// item by item, and null or bool nodes by their raw bytes.
void JsonValue::CopyFrom(const JsonValue& other) {
  switch (other.kind()) {
    case Kind::kString:
    case Kind::kNumber: SetText(other.kind(), other.Text()); return;
    case Kind::kArray:
    case Kind::kObject: {
      // Keeps the kind and the map flag, so a copied map still writes in key order.
      tag_ = static_cast<std::uint8_t>(other.tag_ & (kKindMask | kMapBit));
      // A null block pointer means that, if Reserve throws, Destroy sees an empty container and
      // frees nothing.
      SetPtr(nullptr);
      std::size_t n = other.size();
      if (n == 0) return;
      Reserve(n);
      // Each element is counted in as soon as it exists, so a throw midway
      // leaves a value that destroys cleanly.
      if (other.kind() == Kind::kArray) {
        for (const JsonValue& e : other.Items()) Push(e);
      } else {
        // Add keeps repeated keys, so the copy holds the same members in the same order.
        for (const Member& m : other.Members()) Add(m.Key(), m.Value());
      }
      return;
    }
    default:
      std::memcpy(raw_, other.raw_, sizeof raw_);
      tag_ = other.tag_;
      return;
  }
}

// If a copy throws partway, Destroy frees whatever was already built before the exception goes on.
JsonValue::JsonValue(const JsonValue& other) : raw_{}, tag_(0) {
  try {
    CopyFrom(other);
  } catch (...) {
    Destroy();
    throw;
  }
}

// After the move, the source's tag says null, so its destructor frees nothing even though its
// bytes still name the block.
JsonValue::JsonValue(JsonValue&& other) noexcept : tag_(other.tag_) {
  std::memcpy(raw_, other.raw_, sizeof raw_);
  other.tag_ = 0;
}

JsonValue& JsonValue::operator=(const JsonValue& other) {
  // Building the copy first means a throw leaves *this unchanged; the move that follows cannot
  // throw.
  if (this != &other) *this = JsonValue(other);
  return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this == &other) return *this;
  // `other` may live inside this value: take it out before letting go.
  JsonValue taken(std::move(other));
  // Safe only now, because `other`'s contents are held in `taken` and no longer inside this value.
  Destroy();
  std::memcpy(raw_, taken.raw_, sizeof raw_);
  tag_ = taken.tag_;
  // Clears `taken` so its destructor does not free what this value now owns.
  taken.tag_ = 0;
  return *this;
}

JsonValue::~JsonValue() { Destroy(); }

// --- Construction ----------------------------------------------------------------

JsonValue JsonValue::Bool(bool b) {
  JsonValue v(Kind::kBool);
  v.raw_[0] = b ? 1 : 0;
  return v;
}

JsonValue JsonValue::String(std::string_view s) {
  JsonValue v;
  v.SetText(Kind::kString, s);
  return v;
}

JsonValue JsonValue::NumberLiteral(std::string_view literal) {
  JsonValue v;
  v.SetText(Kind::kNumber, literal);
  return v;
}

JsonValue JsonValue::Int(std::int64_t n) {
  char buf[24];
  // 24 bytes hold the 20 digits of the largest 64-bit value plus a sign.
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  return NumberLiteral(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

JsonValue JsonValue::Uint(std::uint64_t n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  return NumberLiteral(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

JsonValue JsonValue::Float(double f) {
  std::string s;
  AppendJSONFloat(s, f);
  return NumberLiteral(s);
}

JsonValue JsonValue::Array() { return JsonValue(Kind::kArray); }

// Reserving first gives one exactly sized block, with no regrowth during the pushes.
JsonValue JsonValue::Array(std::vector<JsonValue> items) {
  JsonValue v(Kind::kArray);
  v.Reserve(items.size());
  for (JsonValue& e : items) v.Push(std::move(e));
  return v;
}

JsonValue JsonValue::Object() { return JsonValue(Kind::kObject); }

JsonValue JsonValue::Object(std::initializer_list<std::pair<std::string_view, JsonValue>> members) {
  JsonValue v(Kind::kObject);
  v.Reserve(members.size());
  // initializer_list elements are const, so each value is copied into the object, not moved.
  for (const auto& [key, value] : members) v.Add(key, value);
  return v;
}

JsonValue JsonValue::Map() {
  JsonValue v(Kind::kObject);
  // Only the flag differs from a record; it changes how the object is written, not how it is
  // stored or compared.
  v.tag_ |= kMapBit;
  return v;
}

JsonValue JsonValue::Map(std::initializer_list<std::pair<std::string_view, JsonValue>> members) {
  JsonValue v = Object(members);
  v.tag_ |= kMapBit;
  return v;
}

// --- Access ------------------------------------------------------------------------

bool JsonValue::BoolValue() const { return kind() == Kind::kBool && raw_[0] != 0; }

// A bool, null or container answers an empty view.
std::string_view JsonValue::Text() const {
  if (kind() != Kind::kString && kind() != Kind::kNumber) return {};
  if ((tag_ & kHeapBit) != 0) {
    std::uint32_t n;
    std::memcpy(&n, raw_ + 8, sizeof n);
    return std::string_view(static_cast<const char*>(Ptr()), n);
  }
  return std::string_view(reinterpret_cast<const char*>(raw_), raw_[kInline]);
}

// An array or object with no block has never held an item, so its size is 0.
std::size_t JsonValue::size() const {
  if (kind() != Kind::kArray && kind() != Kind::kObject) return 0;
  const Block* b = GetBlock();
  return b == nullptr ? 0 : b->size;
}

// The span points into the block, so any Push, Add or Reserve that regrows it leaves earlier spans
// dangling.
std::span<const JsonValue> JsonValue::Items() const {
  if (kind() != Kind::kArray || GetBlock() == nullptr) return {};
  return {Elems(GetBlock()), GetBlock()->size};
}

std::span<JsonValue> JsonValue::MutableItems() {
  if (kind() != Kind::kArray || GetBlock() == nullptr) return {};
  return {Elems(GetBlock()), GetBlock()->size};
}

std::span<const JsonValue::Member> JsonValue::Members() const {
  if (kind() != Kind::kObject || GetBlock() == nullptr) return {};
  return {Mems(GetBlock()), GetBlock()->size};
}

std::span<JsonValue::Member> JsonValue::MutableMembers() {
  if (kind() != Kind::kObject || GetBlock() == nullptr) return {};
  return {Mems(GetBlock()), GetBlock()->size};
}

const JsonValue* JsonValue::Find(std::string_view key) const {
  std::span<const Member> members = Members();
  // Searching from the end makes the last of a repeated key win; the search is linear in the
  // member count.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->Key() == key) return &it->Value();
  }
  return nullptr;
}

// --- Change ------------------------------------------------------------------------

void JsonValue::Reserve(std::size_t n) {
  if (kind() != Kind::kArray && kind() != Kind::kObject) return;
  const Block* b = GetBlock();
  // Grows only past the current capacity and never shrinks, so Reserve(0) on an empty container
  // allocates nothing.
  if (n > (b == nullptr ? 0 : b->cap)) Grow(n);
}

void JsonValue::Push(JsonValue item) {
  assert(kind() == Kind::kArray);
  if (kind() != Kind::kArray) return;
  Block* b = GetBlock();
  if (b == nullptr || b->size == b->cap) {
    // Capacity goes 4, 8, 16 and so on; widening to size_t before doubling lets Grow throw
    // length_error rather than wrap past the 32-bit limit.
    Grow(b == nullptr ? 4 : std::size_t{b->cap} * 2);
    b = GetBlock();
  }
  ::new (&Elems(b)[b->size]) JsonValue(std::move(item));
  ++b->size;
}

void JsonValue::Add(std::string_view key, JsonValue value) {
  assert(kind() == Kind::kObject);
  if (kind() != Kind::kObject) return;
  Block* b = GetBlock();
  if (b == nullptr || b->size == b->cap) {
    // `key` may point into a member of this object: copy it out first.
    Member m(key, std::move(value));
    Grow(b == nullptr ? 4 : std::size_t{b->cap} * 2);
    b = GetBlock();
    ::new (&Mems(b)[b->size]) Member(std::move(m));
  } else {
    ::new (&Mems(b)[b->size]) Member(key, std::move(value));
  }
  ++b->size;
}

void JsonValue::Set(std::string_view key, JsonValue value) {
  assert(kind() == Kind::kObject);
  std::span<Member> members = MutableMembers();
  // Searches from the end like Find, so Set changes the same member Find would return and keeps
  // its position.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->Key() == key) {
      it->Value() = std::move(value);
      return;
    }
  }
  Add(key, std::move(value));
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JsonValue::Kind::kNull: return true;
    case JsonValue::Kind::kBool: return a.BoolValue() == b.BoolValue();
    case JsonValue::Kind::kNumber:
    case JsonValue::Kind::kString: return a.Text() == b.Text();
    case JsonValue::Kind::kArray: {
      auto x = a.Items(), y = b.Items();
      // The four-iterator form also compares lengths; arrays match only element by element in
      // order.
      return std::equal(x.begin(), x.end(), y.begin(), y.end());
    }
    case JsonValue::Kind::kObject: {
      auto x = a.Members(), y = b.Members();
      // Members compare by key text and value in the order held; the map flag is not part of
      // kind(), so it is ignored.
      return std::equal(x.begin(), x.end(), y.begin(), y.end());
    }
  }
  return false;
}

}  // namespace vn::base
