/*
 * Turns comma-separated rule strings into RuleSet trees and judges Probe values against them.
 * SplitTokens cuts the text, ParseFrom walks the tokens with a shared index, recursing for the
 * part after "dive" and for a "keys ... endkeys" section, and WithElementCap derives each set's
 * decode-time element limit. At check time RunRules handles omitempty and absent optionals, then
 * stops at the first rule Passes rejects. DecodeState keeps the first type mismatch met while
 * decoding, tagged with the dotted field path.
 */
#include "valid/record.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "base/ascii.h"
#include "base/integer.h"
#include "base/log.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace vn::valid {

InvalidRuleError::InvalidRuleError(std::string_view rule, std::string_view rules)
    : base::Error(fmt::format("valid: bad rule {} in {}", rule, rules), nullptr) {}

// Appends straight to the caller's list, so one whole-record check may report several failures.
void StructLevel::ReportError(std::string_view field, std::string_view rule, std::string_view param) {
  out_.push_back(FieldError{std::string(field), std::string(rule), FieldMessage(field, rule, param)});
}

namespace {

// How a parameter is checked at parse time: kNone forbids "=", kNumber must parse whole as a
// number, kField must be non-empty, and kAny accepts anything, even no parameter.
enum class ParamKind { kNone, kNumber, kAny, kField };

struct KnownRule {
  std::string_view name;
  ParamKind param;
  RuleOp op;
};

constexpr KnownRule kKnownRules[] = {
    {"required", ParamKind::kNone, RuleOp::kRequired},
    {"omitempty", ParamKind::kNone, RuleOp::kRequired},  // a flag, never run
    {"min", ParamKind::kNumber, RuleOp::kMin},
    {"max", ParamKind::kNumber, RuleOp::kMax},
    {"len", ParamKind::kNumber, RuleOp::kLen},
    {"gt", ParamKind::kNumber, RuleOp::kGt},
    {"gte", ParamKind::kNumber, RuleOp::kGte},
    {"lt", ParamKind::kNumber, RuleOp::kLt},
    {"lte", ParamKind::kNumber, RuleOp::kLte},
    {"oneof", ParamKind::kAny, RuleOp::kOneOf},
    {"email", ParamKind::kNone, RuleOp::kEmail},
    {"hexadecimal", ParamKind::kNone, RuleOp::kHexadecimal},
    {"printascii", ParamKind::kNone, RuleOp::kPrintASCII},
    {"visible_text", ParamKind::kNone, RuleOp::kVisibleText},
    {"numeric", ParamKind::kNone, RuleOp::kNumeric},
    {"httpurl", ParamKind::kNone, RuleOp::kHTTPURL},
    {"dataplaneurl", ParamKind::kNone, RuleOp::kDataPlaneURL},
    {"listenaddr", ParamKind::kNone, RuleOp::kListenAddr},
    {"bytelen", ParamKind::kAny, RuleOp::kByteLen},
    {"valuesize", ParamKind::kAny, RuleOp::kValueSize},
    {"eqfield", ParamKind::kField, RuleOp::kEqField},
    {"nefield", ParamKind::kField, RuleOp::kNeField},
    {"gtfield", ParamKind::kField, RuleOp::kGtField},
    {"gtefield", ParamKind::kField, RuleOp::kGteField},
    {"ltfield", ParamKind::kField, RuleOp::kLtField},
    {"ltefield", ParamKind::kField, RuleOp::kLteField},
};

const KnownRule* FindRule(std::string_view name) {
  for (const KnownRule& k : kKnownRules) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

// Empty text gives no tokens; otherwise n commas give n+1 tokens with empty ones kept, so
// "required," yields "required" and "", and the empty token later fails the rule lookup.
std::vector<std::string_view> SplitTokens(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// How many elements of a list or map are worth keeping while decoding: with
// an upper bound among the rules, every count past the largest number any
// count rule names gives each rule the same outcome (the upper bounds fail,
// the lower ones pass). Rules that judge text fail a list whatever its size;
// valuesize and the *field rules depend on every element, so they keep all.
std::shared_ptr<RuleSet> WithElementCap(std::shared_ptr<RuleSet> rs) {
  bool bounded = false;
  std::int64_t largest = 0;
  for (const Rule& r : rs->rules) {
    if (r.op == RuleOp::kValueSize || (r.op >= RuleOp::kEqField && r.op <= RuleOp::kLteField)) return rs;
    bool counts = r.op >= RuleOp::kMin && r.op <= RuleOp::kLte;  // min max len gt gte lt lte
    if (!counts || !r.int_param) continue;
    largest = std::max(largest, r.inum);
    if (r.op == RuleOp::kMax || r.op == RuleOp::kLen || r.op == RuleOp::kLt || r.op == RuleOp::kLte) bounded = true;
  }
  // Example: "max=20,min=2" gives largest 20 and a cap of 21, so a 500-element list keeps 21 and
  // still fails max; "min=5" alone has no upper bound and sets no cap. A negative bound leaves
  // largest at 0, giving a cap of 1.
  if (bounded && largest < std::numeric_limits<std::int64_t>::max()) {
    rs->max_elements = static_cast<std::size_t>(largest) + 1;
  }
  return rs;
}

// Consumes tokens from i, which recursive calls advance in place. Everything after "dive" belongs
// to nested sets, so a set returns as soon as it meets one. Example: "max=20,dive,required,max=64"
// gives outer rules [max=20] and a dive set [required,max=64].
std::shared_ptr<RuleSet> ParseFrom(const std::vector<std::string_view>& tokens, std::size_t& i,
                                   std::string_view text, bool stop_at_endkeys) {
  auto rs = std::make_shared<RuleSet>();
  for (; i < tokens.size(); ++i) {
    std::string_view tok = tokens[i];
    if (stop_at_endkeys && tok == "endkeys") {
      ++i;
      return WithElementCap(std::move(rs));
    }
    if (tok == "dive") {
      ++i;
      std::shared_ptr<RuleSet> keys;
      // "keys" counts only directly after "dive"; anywhere else it is an unknown rule and throws.
      if (i < tokens.size() && tokens[i] == "keys") {
        ++i;
        keys = ParseFrom(tokens, i, text, true);
      }
      auto dive = ParseFrom(tokens, i, text, false);
      rs->keys = std::move(keys);
      rs->dive = std::move(dive);
      return WithElementCap(std::move(rs));
    }
    std::size_t eq = tok.find('=');
    Rule r;
    r.name = std::string(tok.substr(0, eq));
    if (eq != std::string_view::npos) r.param = std::string(tok.substr(eq + 1));
    const KnownRule* known = FindRule(r.name);
    if (known == nullptr) throw InvalidRuleError(tok, text);
    r.op = known->op;
    switch (known->param) {
      case ParamKind::kNone:
        if (eq != std::string_view::npos) throw InvalidRuleError(tok, text);
        break;
      case ParamKind::kNumber: {
        const char* b = r.param.data();
        const char* e = b + r.param.size();
        // The whole parameter must parse as a double; it is then tried as an int64 too, so
        // "max=20" compares exactly through inum while "max=2.5" leaves int_param false.
        auto res = std::from_chars(b, e, r.num);
        if (r.param.empty() || res.ec != std::errc() || res.ptr != e) throw InvalidRuleError(tok, text);
        const std::optional<std::int64_t> inum = base::ParseInteger<std::int64_t>(r.param);
        r.int_param = inum.has_value();
        r.inum = inum.value_or(0);
        break;
      }
      case ParamKind::kField:
        if (r.param.empty()) throw InvalidRuleError(tok, text);
        break;
      case ParamKind::kAny: break;
    }
    // Wherever it appears before "dive", omitempty only sets the flag, which RunRules tests before
    // any rule; it is never stored as a rule.
    if (r.name == "omitempty") {
      rs->omitempty = true;
      continue;
    }
    if (r.name == "valuesize") rs->needs_size = true;
    rs->rules.push_back(std::move(r));
  }
  if (stop_at_endkeys) throw InvalidRuleError("keys", text);
  return WithElementCap(std::move(rs));
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Digits only: an empty string, a sign or spaces are refused before ParseInteger, and a value it
// cannot produce also gives false.
bool ToUint(std::string_view s, std::uint64_t& out) {
  if (!AllDigits(s)) return false;
  std::optional<std::uint64_t> n = base::ParseInteger<std::uint64_t>(s);
  if (!n) return false;
  out = *n;
  return true;
}

// The quantity the size and number rules compare: characters, elements or
// the value. Exact for every 64-bit integer.
bool Measure(const Probe& p, long double& out) {
  switch (p.kind) {
    case Probe::Kind::kString: out = static_cast<long double>(base::RuneCount(p.text)); return true;
    case Probe::Kind::kList:
    case Probe::Kind::kMap: out = static_cast<long double>(p.len); return true;
    case Probe::Kind::kInt: out = static_cast<long double>(p.i); return true;
    case Probe::Kind::kUint: out = static_cast<long double>(p.u); return true;
    case Probe::Kind::kFloat: out = static_cast<long double>(p.f); return true;
    default: return false;
  }
}

bool SizedByCount(const Probe& p) {
  return p.kind == Probe::Kind::kString || p.kind == Probe::Kind::kList || p.kind == Probe::Kind::kMap;
}

// A count against a fractional parameter always fails, e.g. "max=2.5" on a string. Example: a
// 5-element list passes "len=5" through m == 5.
bool NumberRule(const Probe& p, const Rule& r) {
  long double m;
  if (!Measure(p, m)) return false;
  // Counts compare with whole numbers only.
  if (SizedByCount(p) && !r.int_param) return false;
  long double want = r.int_param ? static_cast<long double>(r.inum) : static_cast<long double>(r.num);
  switch (r.op) {
    case RuleOp::kMin:
    case RuleOp::kGte: return m >= want;
    case RuleOp::kMax:
    case RuleOp::kLte: return m <= want;
    case RuleOp::kLen: return m == want;
    case RuleOp::kGt: return m > want;
    default: return m < want;  // kLt
  }
}

bool IsNumberKind(Probe::Kind k) {
  return k == Probe::Kind::kInt || k == Probe::Kind::kUint || k == Probe::Kind::kFloat;
}

// Fails when there are no siblings (Var and dive elements pass none), the named field is missing,
// or either side is an absent optional. Kinds must match, though any two number kinds compare by
// value. Text is equal by bytes but ordered by rune count; lists and maps compare element counts;
// records and kept JSON fail every field rule, nefield included.
bool FieldRule(const Probe& p, const Rule& r, const Siblings* sib) {
  Probe other;
  if (sib == nullptr || !sib->Find(r.param, other) || other.nil || p.nil) return false;
  bool same_kind = p.kind == other.kind || (IsNumberKind(p.kind) && IsNumberKind(other.kind));
  if (!same_kind) return false;
  if (r.op == RuleOp::kEqField || r.op == RuleOp::kNeField) {
    bool eq;
    if (p.kind == Probe::Kind::kString) {
      eq = p.text == other.text;
    } else if (p.kind == Probe::Kind::kBool) {
      eq = p.i == other.i;
    } else {
      long double a, b;
      if (!Measure(p, a) || !Measure(other, b)) return false;
      eq = a == b;
    }
    return r.op == RuleOp::kEqField ? eq : !eq;
  }
  long double a, b;
  if (!Measure(p, a) || !Measure(other, b)) return false;
  switch (r.op) {
    case RuleOp::kGtField: return a > b;
    case RuleOp::kGteField: return a >= b;
    case RuleOp::kLtField: return a < b;
    default: return a <= b;  // kLteField
  }
}

// Integers are written in decimal into a 24-byte buffer, room for any 64-bit value with its sign;
// other kinds fail. Words split on single spaces and empty words are skipped, so an empty value
// never matches.
bool OneOf(const Probe& p, std::string_view words) {
  char buf[24];
  std::string_view value;
  switch (p.kind) {
    case Probe::Kind::kString: value = p.text; break;
    case Probe::Kind::kInt: value = std::string_view(buf, std::to_chars(buf, buf + sizeof buf, p.i).ptr - buf); break;
    case Probe::Kind::kUint: value = std::string_view(buf, std::to_chars(buf, buf + sizeof buf, p.u).ptr - buf); break;
    default: return false;
  }
  std::size_t start = 0;
  while (start <= words.size()) {
    std::size_t sp = words.find(' ', start);
    std::string_view w = words.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start);
    if (!w.empty() && w == value) return true;
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  return false;
}

// Empty text passes whatever the parameter; otherwise it must be "lo-hi" with both sides plain
// digits, and the length counts bytes. Example: a 10-byte string passes "bytelen=8-72".
bool ByteLen(std::string_view text, std::string_view param) {
  if (text.empty()) return true;
  std::size_t dash = param.find('-');
  std::uint64_t lo, hi;
  if (dash == std::string_view::npos || !ToUint(param.substr(0, dash), lo) || !ToUint(param.substr(dash + 1), hi)) {
    return false;
  }
  return text.size() >= lo && text.size() <= hi;
}

bool Passes(const Probe& p, const Rule& r, const Siblings* sib) {
  bool text = p.kind == Probe::Kind::kString;
  switch (r.op) {
    // A present optional is never empty (ProbeOf clears the flag), so required passes it whatever
    // it holds.
    case RuleOp::kRequired: return !p.empty;
    case RuleOp::kMin:
    case RuleOp::kMax:
    case RuleOp::kLen:
    case RuleOp::kGt:
    case RuleOp::kGte:
    case RuleOp::kLt:
    case RuleOp::kLte: return NumberRule(p, r);
    case RuleOp::kEqField:
    case RuleOp::kNeField:
    case RuleOp::kGtField:
    case RuleOp::kGteField:
    case RuleOp::kLtField:
    case RuleOp::kLteField: return FieldRule(p, r, sib);
    case RuleOp::kOneOf: return OneOf(p, r.param);
    case RuleOp::kNumeric: return IsNumberKind(p.kind) || (text && IsNumeric(p.text));
    case RuleOp::kValueSize: {
      std::uint64_t limit;
      if (!ToUint(r.param, limit)) return false;
      // Text is limited by its raw bytes; other values by the encoded size CheckValue filled in,
      // where -1 fails.
      if (text) return p.text.size() <= limit;
      return p.encoded_size >= 0 && static_cast<std::uint64_t>(p.encoded_size) <= limit;
    }
    // The rest judge text only.
    case RuleOp::kEmail: return text && IsEmail(p.text);
    case RuleOp::kHexadecimal: return text && IsHexadecimal(p.text);
    case RuleOp::kPrintASCII: return text && IsPrintASCII(p.text);
    case RuleOp::kVisibleText: return text && !base::HasHiddenCharacters(p.text);
    case RuleOp::kHTTPURL: return text && IsHTTPURL(p.text);
    case RuleOp::kDataPlaneURL: return text && IsDataPlaneURL(p.text);
    case RuleOp::kListenAddr: return text && IsListenAddr(p.text);
    case RuleOp::kByteLen: return text && ByteLen(p.text, r.param);
  }
  return false;
}

}  // namespace

// An empty string gives an empty RuleSet with no cap, which every value passes.
std::shared_ptr<const RuleSet> ParseRules(std::string_view text) {
  std::vector<std::string_view> tokens = SplitTokens(text);
  std::size_t i = 0;
  return ParseFrom(tokens, i, text, false);
}

namespace internal {

// A zero value under omitempty is skipped, and the caller then checks nothing below it. An absent
// optional without omitempty fails its first rule. Otherwise rules run in order and only the first
// failure is appended, so a field reports at most one.
Outcome RunRules(const Probe& p, const RuleSet& rs, std::string_view field, const Siblings* sib,
                 std::vector<FieldError>& out) {
  if (rs.omitempty && p.empty) return Outcome::kSkip;
  auto fail = [&](const Rule& r) {
    out.push_back(FieldError{std::string(field), r.name, FieldMessage(field, r.name, r.param)});
    return Outcome::kFail;
  };
  if (p.nil) {
    // An absent optional has nothing to check against: its first rule fails.
    if (rs.rules.empty()) return Outcome::kSkip;
    return fail(rs.rules.front());
  }
  for (const Rule& r : rs.rules) {
    if (!Passes(p, r, sib)) return fail(r);
  }
  return Outcome::kPass;
}

// Example: ("sources", 2) gives "sources[2]"; the reserve counts the two brackets.
std::string IndexName(std::string_view field, std::size_t i) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  std::string out;
  out.reserve(field.size() + 2 + static_cast<std::size_t>(res.ptr - buf));
  out.append(field).append("[").append(buf, res.ptr).append("]");
  return out;
}

std::string KeyName(std::string_view field, std::string_view key) {
  std::string out;
  out.reserve(field.size() + key.size() + 2);
  out.append(field).append("[").append(key).append("]");
  return out;
}

// Only the first mismatch is kept. ErrJSONType is wrapped with "want <type>", then with the path
// joined by dots, e.g. "field match.sources"; at the top level no field is named.
void DecodeState::Misfit(std::string_view want) {
  if (error_) return;
  base::Error err = base::Wrapf(base::ErrJSONType, "want {}", want);
  if (!path.empty()) err = base::Wrapf(err, "field {}", fmt::join(path, "."));
  error_ = std::move(err);
}

// Skipping the value keeps the reader in step, so decoding goes on and a later syntax error still
// throws before the mismatch does.
void DecodeState::Mismatch(base::JsonReader& r, std::string_view want) {
  Misfit(want);
  r.Skip();
}

void DecodeState::ThrowIfMismatched() const {
  if (error_) throw *error_;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) { return base::EqualFoldASCII(a, b); }

std::int64_t EncodedSize(const base::JsonValue& v) { return static_cast<std::int64_t>(base::EncodedJSONSize(v)); }

// Only InvalidRuleError is caught: it is logged and becomes nullptr, which Var reports as rule
// "invalid".
std::shared_ptr<const RuleSet> VarRules(std::string_view rules) {
  try {
    return ParseRules(rules);
  } catch (const InvalidRuleError& e) {
    base::Log("unrecognized validator error: {}", e.what());
    return nullptr;
  }
}

}  // namespace internal
}  // namespace vn::valid
