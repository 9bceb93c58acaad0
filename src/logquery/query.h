// The log query language: one line of text that filters stored log lines.
// Parse turns it into a Query, a list of Terms that must all hold; text,
// field and level terms become SQL conditions in the store, key terms are
// tested on fetched lines by MatchKeys.
//
//   vn::logquery::ParseResult p = vn::logquery::Parse("error -env:prod duration_ms:>=250");
//   if (!p.ok()) Answer422(p.error->Message, p.error->Offset);
//   bool keep = p.query->MatchKeys(line_keys);
//
// Thread-safety: everything here is immutable or a plain value; Parse,
// LevelBand and MatchKeys may be called from any number of threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vn::logquery {

enum class Kind {
  kText = 0,   // a word or phrase found inside the message, letters case-insensitive
  kField = 1,  // a stored column equal to Value (case-sensitive)
  kLevel = 2,  // the level against Num (a band of 100 for equality)
  kKey = 3,    // an attribute of the line, tested in memory by MatchKeys
};

enum class Op {
  kEq = 0,  // written ':'
  kGt = 1,  // '>'
  kGe = 2,  // '>='
  kLt = 3,  // '<'
  kLe = 4,  // '<='
};

// One condition of a query. Fields a kind does not use stay empty or zero.
struct Term {
  logquery::Kind Kind = logquery::Kind::kText;
  bool Negate = false;  // written with a leading '-': must NOT hold
  std::string Field;    // field terms: the stored column (source, env, host, run, trace_id, project)
  std::string Key;      // key terms: the attribute name as typed
  logquery::Op Op = logquery::Op::kEq;
  std::string Value;  // text terms, field terms and equality key terms
  double Num = 0;     // level terms: the level; comparison key terms: the bound
  bool operator==(const Term&) const = default;
};

struct Query {
  std::vector<Term> Terms;  // all must hold; order does not matter

  // True when at least one term is a key term.
  bool HasKeyTerms() const;
  // Whether every key term holds for a line with attributes `keys`; terms
  // of other kinds are ignored. Never fails: unreadable values do not match.
  bool MatchKeys(const std::map<std::string, std::string>& keys) const;
};

// Why a query does not parse. Its text form is "offset %d: %s".
struct Error {
  std::int64_t Offset = 0;  // byte offset into the query, from 0
  std::string Message;
  std::string Text() const;
  bool operator==(const Error&) const = default;
};

// Exactly one of the two is set.
struct ParseResult {
  std::optional<Query> query;
  std::optional<Error> error;
  bool ok() const { return query.has_value(); }
};

// The longest query accepted, in bytes, and the most terms in one.
inline constexpr std::size_t kMaxQueryBytes = 1024;
inline constexpr std::size_t kMaxTerms = 32;

// Parses `text`. Pure; never throws except std::bad_alloc. A failure holds
// the offset and message of the first problem and no terms.
ParseResult Parse(std::string_view text);

// The level a name (debug, info, warn, warning, error, critical, fatal; any
// case) or a base-10 integer stands for; nullopt for anything else or a
// negative number.
std::optional<std::int64_t> LevelBand(std::string_view text);

}  // namespace vn::logquery
