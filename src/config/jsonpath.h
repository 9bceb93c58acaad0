// JSONPath queries (RFC 9535): the syntax and well-typedness check that an
// assertion or extraction's `property` must pass before a check is stored.
// The daemon never evaluates a query (the agent does), so this parser
// builds no tree: it reads the whole query and reports the first fault.
//
//   std::optional<JsonPathError> bad = CheckJSONPath("$.store.book[?@.price < 10].title");
//   // nullopt: the query is valid
//   bad = CheckJSONPath("$[?@.a]]");   // bad->Text(): "unexpected ']' after the query at byte 7"
//
// What is checked beyond the grammar: integers within the exact range of a
// double (±(2^53-1)), no "-0" index, valid UTF-8 and escapes (surrogate
// pairs complete), function names among the five of the RFC with their
// argument and result types, comparisons only of literals, singular queries
// and value-typed functions. Nesting of parentheses, filters and function
// arguments stops at kMaxJSONPathDepth, so a hostile query costs bounded
// stack.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vn::config {

// The deepest nesting of filters, parentheses and function calls accepted.
inline constexpr int kMaxJSONPathDepth = 64;

// Why and where a query was refused.
struct JsonPathError {
  std::size_t offset = 0;  // byte offset into the query where reading stopped
  std::string reason;      // e.g. "expected ']'"

  // "<reason> at byte <offset>".
  std::string Text() const;
  bool operator==(const JsonPathError&) const = default;
};

// nullopt when `query` is a well-formed, well-typed JSONPath query; else the
// first fault found. Never throws for any input.
std::optional<JsonPathError> CheckJSONPath(std::string_view query);

}  // namespace vn::config
