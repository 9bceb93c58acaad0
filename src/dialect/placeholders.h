// Placeholders: the `?` list of an SQL statement whose argument count is
// known only at run time (an `IN (...)` over a list, a multi-row VALUES).
//
//   db.Query("SELECT id FROM alerts WHERE id IN (" + dialect::Placeholders(ids.size()) + ")", args);
//   // 3 ids: "... IN (?, ?, ?)"
//
// The text holds no value: the values still travel as bound arguments, and
// the connection rewrites the `?` for its engine as for any statement.
//
// Thread-safety: a pure function.
#pragma once

#include <cstddef>
#include <string>

namespace vn::dialect {

// "?, ?, ..., ?" with `n` marks ("" for none). The caller keeps `n` within
// what the engine binds in one statement (SQLite's 32,766, PostgreSQL's
// 65,535).
std::string Placeholders(std::size_t n);

}  // namespace vn::dialect
