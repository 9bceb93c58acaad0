// Records described once, then decoded from JSON, encoded to JSON and
// validated by the same description.
//
// A request or reply record lists its fields in a static table: the member,
// its JSON name, and the rules it must pass.
//
//   struct CreateRuleBody {
//     std::string name;
//     std::string severity;
//     std::vector<std::string> sources;
//     std::optional<std::int64_t> renotify_minutes;
//     Match match;                                  // a described record too
//
//     static const vn::valid::Fields<CreateRuleBody>& Describe() {
//       static const vn::valid::Fields<CreateRuleBody> fields{
//           {&CreateRuleBody::name, "name", "required,max=200"},
//           {&CreateRuleBody::severity, "severity", "omitempty,oneof=info warning critical"},
//           {&CreateRuleBody::sources, "sources", "max=20,dive,required,max=64"},
//           {&CreateRuleBody::renotify_minutes, "renotify_minutes,omitempty", "omitempty,gte=1,lte=1440"},
//           {&CreateRuleBody::match, "match"},
//       };
//       return fields;
//     }
//   };
//
//   CreateRuleBody body;
//   vn::valid::Decode(text, body);                       // throws base::ErrJSONType
//   std::vector<vn::valid::FieldError> bad = vn::valid::Struct(body);
//   vn::base::JsonValue out = vn::valid::ToJSON(body);   // fields in declaration order
//
// Handlers do not call these directly: httpx::DecodeJSON reads, decodes and
// validates a request body in one call, and httpx::WriteJSON encodes.
//
// JSON names. The second column is the member's JSON key; ",omitempty" after
// it leaves the member out of encoded replies when it holds its zero value;
// "-" keeps the member out of JSON altogether (it is still validated, under
// the name "-"). A record encodes its fields in declaration order, a map its
// keys in ascending order.
//
// Decoding reads the text straight into the record: body keys match names
// exactly first and then without regard to ASCII letter case; keys that
// match nothing are stepped over without being built, and when a key
// repeats the last one wins. A JSON null leaves a field as it was (and
// empties a list, map or optional). A value of the wrong type is reported
// (ErrJSONType) only once the whole value has been read, so a syntax error
// anywhere wins over it. Lists grow as their elements decode, and a list or
// map whose rules put an upper bound on its size (max, len, lte or lt, with
// no valuesize or *field rule beside them) keeps at most one element more
// than any of its count rules names: the rest are decoded, so their types are
// still checked, and dropped, since the field fails its rules either way.
// That bound is what keeps a hostile body's memory in proportion to its
// size, so every list and map read from a client should carry one.
//
// Member types: std::string, bool, integers, floating point, base::JsonValue
// (kept as sent, objects as maps), std::vector<std::uint8_t> (a byte string,
// written as standard base64), other described records, and std::optional,
// std::vector and std::map<std::string, X> of these. An optional is the way
// to tell "absent or null" from a zero value, and encodes as null when
// empty; a vector or map always encodes as a list or object (use an optional
// one for null).
//
// Rules, comma-separated and checked in order; the first failing rule is the
// field's one failure:
//   required       not the zero value ("", 0, false, an empty list or map, a
//                  record whose every field is zero); an optional only needs
//                  to be present
//   omitempty      skip the remaining rules when the value is the zero value
//   min max len    text: characters; list and map: elements; number: value
//   gt gte lt lte  the same measures, strict or not
//   oneof=a b c    text (or a number's decimal form) equal to one of the words
//   email hexadecimal printascii numeric     text forms
//   visible_text   UTF-8 text without control or invisible formatting
//                  characters (base::HasHiddenCharacters): names and titles
//                  shown to other people
//   httpurl dataplaneurl listenaddr           URL and address forms
//   bytelen=8-72   text length in bytes within both bounds
//   valuesize=n    text of at most n bytes; other values: at most n bytes of
//                  encoded JSON
//   eqfield nefield gtfield gtefield ltfield ltefield=other
//                  compare with the field whose JSON name is `other`
//   dive           the rules after it apply to each element of a list or map;
//                  "dive,keys,<rules>,endkeys,<rules>" checks map keys too
// An optional that is absent passes when "omitempty" comes first and
// otherwise fails its first rule. A nested record's fields are checked where
// it stands (depth first); records inside lists only with "dive". A failure
// names the field by its JSON name, a list element as name[2] and a map
// element as name[key].
//
// Whole-record checks come on top with RegisterStructValidation.
//
// A rule table with an unknown rule or a malformed parameter throws
// InvalidRuleError the first time Describe() runs, so every record's first
// table test catches it.
//
// Thread-safety: a Fields table is immutable once built; Decode, ToJSON,
// Struct and Var may run on any number of threads. RegisterStructValidation
// is for start-up, before requests are served (it is safe to call then from
// any thread, and lookups stay safe while it runs).
#pragma once

#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "valid/rules.h"

namespace vn::valid {

template <class T>
class Fields;

// A record type with a rule table: `static const Fields<T>& Describe()`.
template <class T>
concept Described = requires {
  { T::Describe() } -> std::convertible_to<const Fields<T>&>;
};

// --- Errors ------------------------------------------------------------------

// A body value that does not fit its field is base::ErrJSONType, wrapped
// with the field's name.

// A rule table that does not parse: "valid: bad rule <rule> in <rules>".
class InvalidRuleError : public base::Error {
 public:
  InvalidRuleError(std::string_view rule, std::string_view rules);
  VN_ERROR_CLONE(InvalidRuleError)
};

// --- Rules -------------------------------------------------------------------

// The rules the engine knows; resolved once when a rule string is parsed.
// kMin to kLte (the size and number comparisons) and kEqField to kLteField
// stay together: the decoder tests for them by range.
enum class RuleOp : std::uint8_t {
  kRequired, kMin, kMax, kLen, kGt, kGte, kLt, kLte, kOneOf, kEmail, kHexadecimal, kPrintASCII, kVisibleText,
  kNumeric, kHTTPURL, kDataPlaneURL, kListenAddr, kByteLen, kValueSize, kEqField, kNeField, kGtField, kGteField,
  kLtField, kLteField,
};

struct Rule {
  std::string name;
  std::string param;
  RuleOp op = RuleOp::kRequired;
  // The parameter as a number, for the rules that compare with one.
  double num = 0;
  std::int64_t inum = 0;
  bool int_param = false;
};

// One field's rules, parsed once.
struct RuleSet {
  std::vector<Rule> rules;              // before "dive", in order
  std::shared_ptr<const RuleSet> keys;  // "keys ... endkeys" after "dive"
  std::shared_ptr<const RuleSet> dive;  // after "dive" (and its keys)
  bool omitempty = false;
  bool needs_size = false;  // a valuesize rule wants the encoded length
  // For a list or map: past this many elements the rules above fail
  // whatever the elements are, so decoding keeps no more (see Decode).
  std::size_t max_elements = static_cast<std::size_t>(-1);
};

// Parses "required,max=200". Throws InvalidRuleError.
std::shared_ptr<const RuleSet> ParseRules(std::string_view text);

// What a rule sees of a value.
struct Probe {
  enum class Kind : std::uint8_t { kString, kInt, kUint, kFloat, kBool, kList, kMap, kRecord, kJSON };
  Kind kind = Kind::kRecord;
  bool empty = false;  // the zero value (an absent optional too)
  bool nil = false;    // an absent optional
  std::string_view text;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  std::size_t len = 0;              // list and map elements
  std::int64_t encoded_size = -1;  // valuesize: encoded JSON bytes; -1 unknown or unencodable
};

// The other fields of the record being checked, for the *field rules.
class Siblings {
 public:
  virtual ~Siblings() = default;
  // Fills `out` with the probe of the field named `name`; false when none.
  virtual bool Find(std::string_view name, Probe& out) const = 0;
};

// Reports a whole-record failure from a RegisterStructValidation check.
class StructLevel {
 public:
  explicit StructLevel(std::vector<FieldError>& out) : out_(out) {}
  // Adds the failure of rule `rule` (with parameter `param`) on the field
  // named `field`; the message comes from the message table.
  void ReportError(std::string_view field, std::string_view rule, std::string_view param = {});

 private:
  std::vector<FieldError>& out_;
};

namespace internal {

enum class Outcome { kPass, kSkip, kFail };

// Runs `rs.rules` on `p`; on the first failure appends it to `out`.
// kSkip: omitempty on a zero value (nothing below is checked either).
Outcome RunRules(const Probe& p, const RuleSet& rs, std::string_view field, const Siblings* sib,
                 std::vector<FieldError>& out);

std::string IndexName(std::string_view field, std::size_t i);
std::string KeyName(std::string_view field, std::string_view key);
bool EqualFoldASCII(std::string_view a, std::string_view b);
// The encoded length of `v` in the reply form.
std::int64_t EncodedSize(const base::JsonValue& v);

// One decode's bookkeeping: the field being read, and the first value that
// did not fit its field.
class DecodeState {
 public:
  // Records a mismatch (wanted `want`) at the current field, unless one is
  // recorded already; the value is still at the reader's cursor and is
  // skipped.
  void Mismatch(base::JsonReader& r, std::string_view want);
  // As Mismatch, for a value already read.
  void Misfit(std::string_view want);
  // Throws the recorded mismatch, if any.
  void ThrowIfMismatched() const;

  std::vector<std::string_view> path;  // JSON names, outermost first

 private:
  std::optional<base::Error> error_;
};

template <class V>
struct IsBytes : std::is_same<V, std::vector<std::uint8_t>> {};

template <class V>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};
template <class V>
struct IsVector : std::false_type {};
template <class U, class A>
struct IsVector<std::vector<U, A>> : std::true_type {};
template <class V>
struct IsStringMap : std::false_type {};
template <class U, class C, class A>
struct IsStringMap<std::map<std::string, U, C, A>> : std::true_type {};
template <class>
inline constexpr bool kUnsupported = false;

// The type-erased operations on one member of T.
template <class T>
struct FieldOps {
  virtual ~FieldOps() = default;
  virtual void Read(base::JsonReader& r, T& t, const RuleSet& rs, DecodeState& st) const = 0;
  virtual base::JsonValue Encode(const T& t) const = 0;
  virtual bool IsZero(const T& t) const = 0;
  virtual Probe ProbeOf(const T& t) const = 0;
  virtual void Check(const T& t, const RuleSet& rs, std::string_view name, const Siblings* sib,
                     std::vector<FieldError>& out) const = 0;
};

template <class T, class M>
struct MemberOps;

template <class T>
using StructCheck = std::function<void(const T&, StructLevel&)>;

// Per-type whole-record checks: published as an immutable list, replaced
// whole on registration, so a lookup is one atomic load.
template <class T>
struct StructChecks {
  static std::atomic<const std::vector<StructCheck<T>>*>& Current() {
    static std::atomic<const std::vector<StructCheck<T>>*> current{nullptr};
    return current;
  }
  static void Add(StructCheck<T> check) {
    static std::mutex mu;
    // Every published list stays alive: a check may be running on it.
    static std::vector<std::unique_ptr<std::vector<StructCheck<T>>>> kept;
    std::lock_guard<std::mutex> lock(mu);
    auto next = std::make_unique<std::vector<StructCheck<T>>>();
    if (const auto* cur = Current().load(std::memory_order_acquire)) *next = *cur;
    next->push_back(std::move(check));
    Current().store(next.get(), std::memory_order_release);
    kept.push_back(std::move(next));
  }
};

}  // namespace internal

// --- The field table ---------------------------------------------------------

template <class T>
class Fields {
 public:
  // One row: the member, its JSON name (with ",omitempty" for replies) and
  // its rules.
  class Entry {
   public:
    template <class M>
    Entry(M T::*member, std::string_view json, std::string_view rules = {});

    // The JSON key (without options).
    const std::string& Name() const { return name_; }
    const RuleSet& Rules() const { return *rules_; }
    const internal::FieldOps<T>& Ops() const { return *ops_; }
    bool OmitEmpty() const { return omit_empty_; }
    bool InJSON() const { return name_ != "-"; }

   private:
    std::string name_;
    bool omit_empty_ = false;
    std::shared_ptr<const RuleSet> rules_;
    std::shared_ptr<const internal::FieldOps<T>> ops_;
  };

  Fields(std::initializer_list<Entry> entries) : entries_(entries) {}
  Fields(const Fields&) = delete;
  Fields& operator=(const Fields&) = delete;

  const std::vector<Entry>& Entries() const { return entries_; }

  // The entry a body key fills: the exact name first, else the first name
  // equal without regard to ASCII case; nullptr when none.
  const Entry* Match(std::string_view key) const {
    for (const Entry& e : entries_) {
      if (e.InJSON() && e.Name() == key) return &e;
    }
    for (const Entry& e : entries_) {
      if (e.InJSON() && internal::EqualFoldASCII(e.Name(), key)) return &e;
    }
    return nullptr;
  }

 private:
  std::vector<Entry> entries_;
};

// --- Operations on any supported value ----------------------------------------

// Reads one JSON value from `r` into `v` (see the header comment for the
// rules). Throws what the reader throws (base::ErrJSONSyntax,
// base::ErrJSONTooDeep, base::ErrJSONOverBudget) or, once the value is read,
// base::ErrJSONType wrapped with the first failing field's name.
template <class V>
void Decode(base::JsonReader& r, V& v);

// Decode of the one value `text` holds, with nothing but white space after
// it (base::ErrJSONSyntax otherwise).
template <class V>
void Decode(std::string_view text, V& v);

// The JSON form of `v`. Throws base::ErrJSONUnsupportedValue for NaN or an
// infinity.
template <class V>
base::JsonValue ToJSON(const V& v);

// True for the zero value of `v`'s type.
template <class V>
bool IsZero(const V& v);

// The failures of `v` against its record's rules and whole-record checks,
// in declaration order, depth first; empty when it passes.
template <class T>
  requires Described<T>
std::vector<FieldError> Struct(const T& v);

// As Struct; a null pointer gives the single failure {"", "invalid",
// "invalid request"}.
template <class T>
  requires Described<T>
std::vector<FieldError> Struct(const T* v);

// As Struct, but a field of a nested record is named by its whole path from
// `v`, the keys joined by "." ("steps[1].status", "vitals.cls"), for
// records whose parts a client must be able to tell apart.
template <class T>
  requires Described<T>
std::vector<FieldError> StructPaths(const T& v);

// Checks one value against `rules` under the name `field`; the failure, or
// nullopt. A rule string that does not parse gives rule "invalid" and the
// message "<field> is invalid" (and a log line: it is a programming error).
template <class V>
std::optional<FieldError> Var(std::string_view field, const V& value, std::string_view rules);

// Adds a whole-record check for T, run after T's field rules wherever a T is
// checked. Call during start-up.
template <class T>
void RegisterStructValidation(internal::StructCheck<T> check) {
  internal::StructChecks<T>::Add(std::move(check));
}

// --- Implementation ------------------------------------------------------------

namespace internal {

template <class V>
Probe ProbeOf(const V& v) {
  Probe p;
  if constexpr (IsOptional<V>::value) {
    if (!v) {
      p = ProbeOf(typename V::value_type{});
      p.nil = true;
      p.empty = true;
      return p;
    }
    p = ProbeOf(*v);
    p.empty = false;  // present counts as a value, whatever it holds
  } else if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::string_view>) {
    p.kind = Probe::Kind::kString;
    p.text = v;
    p.empty = v.empty();
  } else if constexpr (std::is_same_v<V, bool>) {
    p.kind = Probe::Kind::kBool;
    p.i = v ? 1 : 0;
    p.empty = !v;
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    p.kind = Probe::Kind::kInt;
    p.i = v;
    p.empty = v == 0;
  } else if constexpr (std::is_integral_v<V>) {
    p.kind = Probe::Kind::kUint;
    p.u = v;
    p.empty = v == 0;
  } else if constexpr (std::is_floating_point_v<V>) {
    p.kind = Probe::Kind::kFloat;
    p.f = static_cast<double>(v);
    p.empty = v == 0;
  } else if constexpr (IsVector<V>::value) {
    p.kind = Probe::Kind::kList;
    p.len = v.size();
    p.empty = v.empty();
  } else if constexpr (IsStringMap<V>::value) {
    p.kind = Probe::Kind::kMap;
    p.len = v.size();
    p.empty = v.empty();
  } else if constexpr (std::is_same_v<V, base::JsonValue>) {
    // A string kept as sent is measured as the text it holds.
    if (v.kind() == base::JsonValue::Kind::kString) p.kind = Probe::Kind::kString, p.text = v.Text();
    else p.kind = Probe::Kind::kJSON;
    p.empty = v.IsNull() || (p.kind == Probe::Kind::kString && p.text.empty());
  } else if constexpr (Described<V>) {
    p.kind = Probe::Kind::kRecord;
    p.empty = IsZero(v);
  } else {
    static_assert(kUnsupported<V>, "unsupported member type");
  }
  return p;
}

template <class V>
void CheckValue(const V& v, const RuleSet& rs, std::string_view field, const Siblings* sib,
                std::vector<FieldError>& out);

template <class T>
void CheckRecord(const T& v, std::vector<FieldError>& out);

// Whether the check running on this thread names nested fields by their
// whole path (StructPaths) rather than by their own key (Struct).
inline bool& FullPaths() {
  thread_local bool full = false;
  return full;
}

// Sets FullPaths for one check and restores it after, so a check run from
// inside another (a whole-record check) keeps its own naming.
class PathNaming {
 public:
  explicit PathNaming(bool full) : was_(FullPaths()) { FullPaths() = full; }
  ~PathNaming() { FullPaths() = was_; }
  PathNaming(const PathNaming&) = delete;
  PathNaming& operator=(const PathNaming&) = delete;

 private:
  bool was_;
};

// What lies below a value that passed its own rules.
template <class V>
void Descend(const V& v, const RuleSet& rs, std::string_view field, std::vector<FieldError>& out) {
  if constexpr (IsOptional<V>::value) {
    if (v) Descend(*v, rs, field, out);
  } else if constexpr (Described<V>) {
    const std::size_t from = out.size();
    CheckRecord(v, out);
    if (FullPaths()) {
      for (std::size_t i = from; i < out.size(); ++i) out[i].field = std::string(field) + "." + out[i].field;
    }
  } else if constexpr (IsVector<V>::value) {
    if (!rs.dive) return;
    for (std::size_t i = 0; i < v.size(); ++i) {
      std::string name = IndexName(field, i);
      CheckValue(v[i], *rs.dive, name, nullptr, out);
    }
  } else if constexpr (IsStringMap<V>::value) {
    if (!rs.dive) return;
    for (const auto& [key, elem] : v) {
      std::string name = KeyName(field, key);
      if (rs.keys) CheckValue(key, *rs.keys, name, nullptr, out);
      CheckValue(elem, *rs.dive, name, nullptr, out);
    }
  }
}

// The length of v's reply form; a kept value is measured where it stands.
template <class V>
std::int64_t EncodedSizeOf(const V& v) {
  if constexpr (std::is_same_v<V, base::JsonValue>) {
    return EncodedSize(v);
  } else {
    return EncodedSize(ToJSON(v));
  }
}

template <class V>
void CheckValue(const V& v, const RuleSet& rs, std::string_view field, const Siblings* sib,
                std::vector<FieldError>& out) {
  Probe p = ProbeOf(v);
  if (rs.needs_size && p.kind != Probe::Kind::kString && !p.nil) {
    try {
      if constexpr (IsOptional<V>::value) {
        p.encoded_size = EncodedSizeOf(*v);
      } else {
        p.encoded_size = EncodedSizeOf(v);
      }
    } catch (const base::Error&) {
      p.encoded_size = -1;  // not encodable: the rule fails
    }
  }
  if (RunRules(p, rs, field, sib, out) != Outcome::kPass) return;
  Descend(v, rs, field, out);
}

template <class T>
class RecordSiblings final : public Siblings {
 public:
  RecordSiblings(const Fields<T>& fields, const T& v) : fields_(fields), v_(v) {}
  bool Find(std::string_view name, Probe& out) const override {
    for (const auto& e : fields_.Entries()) {
      if (e.Name() == name) {
        out = e.Ops().ProbeOf(v_);
        return true;
      }
    }
    return false;
  }

 private:
  const Fields<T>& fields_;
  const T& v_;
};

template <class T>
void CheckRecord(const T& v, std::vector<FieldError>& out) {
  const Fields<T>& fields = T::Describe();
  RecordSiblings<T> sib(fields, v);
  for (const auto& e : fields.Entries()) e.Ops().Check(v, e.Rules(), e.Name(), &sib, out);
  if (const auto* checks = StructChecks<T>::Current().load(std::memory_order_acquire)) {
    StructLevel level(out);
    for (const auto& check : *checks) check(v, level);
  }
}

template <class V>
void Read(base::JsonReader& r, V& v, const RuleSet* rs, DecodeState& st);

template <class T>
void ReadRecord(base::JsonReader& r, T& v, DecodeState& st) {
  const Fields<T>& fields = T::Describe();
  std::string key;
  r.BeginObject();
  while (r.NextMember(key)) {
    const auto* e = fields.Match(key);
    if (e == nullptr) {
      r.Skip();
      continue;
    }
    st.path.push_back(e->Name());
    e->Ops().Read(r, v, e->Rules(), st);
    st.path.pop_back();
  }
}

template <class T, class M>
struct MemberOps final : FieldOps<T> {
  explicit MemberOps(M T::*m) : member(m) {}
  void Read(base::JsonReader& r, T& t, const RuleSet& rs, DecodeState& st) const override {
    internal::Read(r, t.*member, &rs, st);
  }
  base::JsonValue Encode(const T& t) const override { return valid::ToJSON(t.*member); }
  bool IsZero(const T& t) const override { return valid::IsZero(t.*member); }
  Probe ProbeOf(const T& t) const override { return internal::ProbeOf(t.*member); }
  void Check(const T& t, const RuleSet& rs, std::string_view name, const Siblings* sib,
             std::vector<FieldError>& out) const override {
    CheckValue(t.*member, rs, name, sib, out);
  }
  M T::*member;
};

// A number literal into an integer or floating-point member.
template <class V>
void ReadNumber(std::string_view s, V& v, DecodeState& st) {
  V out{};
  auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
    st.Misfit(std::is_integral_v<V> ? "integer" : "number in range");
    return;
  }
  v = out;
}

template <class V>
void Read(base::JsonReader& r, V& v, const RuleSet* rs, DecodeState& st) {
  using Next = base::JsonReader::Next;
  if constexpr (IsOptional<V>::value) {
    if (r.Peek() == Next::kNull) {
      r.ReadNull();
      v.reset();
      return;
    }
    if (!v) v.emplace();
    Read(r, *v, rs, st);
  } else if constexpr (std::is_same_v<V, base::JsonValue>) {
    r.ReadValue(v);
  } else {
    Next next = r.Peek();
    if (next == Next::kNull) {
      r.ReadNull();
      if constexpr (IsVector<V>::value || IsStringMap<V>::value) v.clear();
      return;
    }
    std::size_t cap = rs != nullptr ? rs->max_elements : static_cast<std::size_t>(-1);
    const RuleSet* each = rs != nullptr ? rs->dive.get() : nullptr;
    if constexpr (std::is_same_v<V, std::string>) {
      if (next != Next::kString) return st.Mismatch(r, "string");
      r.ReadString(v);
    } else if constexpr (std::is_same_v<V, bool>) {
      if (next != Next::kBool) return st.Mismatch(r, "boolean");
      v = r.ReadBool();
    } else if constexpr (std::is_arithmetic_v<V>) {
      if (next != Next::kNumber) return st.Mismatch(r, "number");
      ReadNumber(r.ReadNumber(), v, st);
    } else if constexpr (IsBytes<V>::value) {
      if (next != Next::kString) return st.Mismatch(r, "base64 string");
      std::string text;
      r.ReadString(text);
      std::optional<std::string> raw = base::Base64Decode(text);
      if (!raw) return st.Misfit("base64 string");
      v.assign(raw->begin(), raw->end());
    } else if constexpr (IsVector<V>::value) {
      if (next != Next::kArray) return st.Mismatch(r, "array");
      v.clear();
      r.BeginArray();
      while (r.NextItem()) {
        if (v.size() < cap) {
          Read(r, v.emplace_back(), each, st);
        } else {
          typename V::value_type dropped{};
          Read(r, dropped, each, st);
        }
      }
    } else if constexpr (IsStringMap<V>::value) {
      if (next != Next::kObject) return st.Mismatch(r, "object");
      std::string key;
      r.BeginObject();
      while (r.NextMember(key)) {
        typename V::mapped_type elem{};
        Read(r, elem, each, st);
        if (v.size() < cap || v.contains(key)) v.insert_or_assign(key, std::move(elem));
      }
    } else if constexpr (Described<V>) {
      if (next != Next::kObject) return st.Mismatch(r, "object");
      ReadRecord(r, v, st);
    } else {
      static_assert(kUnsupported<V>, "unsupported member type");
    }
  }
}

}  // namespace internal

template <class T>
template <class M>
Fields<T>::Entry::Entry(M T::*member, std::string_view json, std::string_view rules)
    : rules_(ParseRules(rules)), ops_(std::make_shared<internal::MemberOps<T, M>>(member)) {
  std::size_t comma = json.find(',');
  name_ = std::string(json.substr(0, comma));
  if (comma != std::string_view::npos) omit_empty_ = json.substr(comma + 1) == "omitempty";
}

template <class V>
void Decode(base::JsonReader& r, V& v) {
  internal::DecodeState st;
  internal::Read(r, v, nullptr, st);
  st.ThrowIfMismatched();
}

template <class V>
void Decode(std::string_view text, V& v) {
  base::JsonReader r(text);
  Decode(r, v);
  if (r.Peek() != base::JsonReader::Next::kEnd) throw base::Wrapf(base::ErrJSONSyntax, "at offset {}", r.Offset());
}

template <class V>
base::JsonValue ToJSON(const V& v) {
  using base::JsonValue;
  if constexpr (internal::IsOptional<V>::value) {
    return v ? ToJSON(*v) : JsonValue();
  } else if constexpr (std::is_same_v<V, JsonValue>) {
    return v;
  } else if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::string_view>) {
    return JsonValue::String(v);
  } else if constexpr (std::is_same_v<V, bool>) {
    return JsonValue::Bool(v);
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    return JsonValue::Int(v);
  } else if constexpr (std::is_integral_v<V>) {
    return JsonValue::Uint(v);
  } else if constexpr (std::is_floating_point_v<V>) {
    return JsonValue::Float(static_cast<double>(v));
  } else if constexpr (internal::IsBytes<V>::value) {
    return JsonValue::String(
        base::Base64Encode(std::string_view(reinterpret_cast<const char*>(v.data()), v.size())));
  } else if constexpr (internal::IsVector<V>::value) {
    JsonValue items = JsonValue::Array();
    items.Reserve(v.size());
    for (const auto& e : v) items.Push(ToJSON(e));
    return items;
  } else if constexpr (internal::IsStringMap<V>::value) {
    // std::map holds its keys in ascending byte order already.
    JsonValue members = JsonValue::Map();
    members.Reserve(v.size());
    for (const auto& [key, e] : v) members.Add(key, ToJSON(e));
    return members;
  } else if constexpr (Described<V>) {
    const auto& entries = V::Describe().Entries();
    JsonValue fields = JsonValue::Object();
    fields.Reserve(entries.size());
    for (const auto& e : entries) {
      if (!e.InJSON() || (e.OmitEmpty() && e.Ops().IsZero(v))) continue;
      fields.Add(e.Name(), e.Ops().Encode(v));
    }
    return fields;
  } else {
    static_assert(internal::kUnsupported<V>, "unsupported member type");
  }
}

template <class V>
bool IsZero(const V& v) {
  if constexpr (internal::IsOptional<V>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<V, base::JsonValue>) {
    return v.IsNull();
  } else if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::string_view> ||
                       internal::IsVector<V>::value ||
                       internal::IsStringMap<V>::value) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<V>) {
    return v == V{};
  } else if constexpr (Described<V>) {
    for (const auto& e : V::Describe().Entries()) {
      if (!e.Ops().IsZero(v)) return false;
    }
    return true;
  } else {
    static_assert(internal::kUnsupported<V>, "unsupported member type");
  }
}

template <class T>
  requires Described<T>
std::vector<FieldError> Struct(const T& v) {
  internal::PathNaming naming(false);
  std::vector<FieldError> out;
  internal::CheckRecord(v, out);
  return out;
}

template <class T>
  requires Described<T>
std::vector<FieldError> StructPaths(const T& v) {
  internal::PathNaming naming(true);
  std::vector<FieldError> out;
  internal::CheckRecord(v, out);
  return out;
}

template <class T>
  requires Described<T>
std::vector<FieldError> Struct(const T* v) {
  if (v == nullptr) return {FieldError{"", "invalid", "invalid request"}};
  return Struct(*v);
}

namespace internal {
// Parses `rules` for Var; nullptr (and a log line) when they do not parse.
std::shared_ptr<const RuleSet> VarRules(std::string_view rules);
}  // namespace internal

template <class V>
std::optional<FieldError> Var(std::string_view field, const V& value, std::string_view rules) {
  auto rs = internal::VarRules(rules);
  if (!rs) return FieldError{std::string(field), "invalid", std::string(field) + " is invalid"};
  std::vector<FieldError> out;
  internal::CheckValue(value, *rs, field, nullptr, out);
  if (out.empty()) return std::nullopt;
  return std::move(out.front());
}

}  // namespace vn::valid
