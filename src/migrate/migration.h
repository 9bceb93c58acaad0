// A numbered schema change, carrying one SQL text per database engine.
//
//   const vn::migrate::Migration kAddOrigin{
//       22,
//       "ALTER TABLE api_keys ADD COLUMN origin TEXT NOT NULL DEFAULT ''",
//       "ALTER TABLE api_keys ADD COLUMN origin TEXT NOT NULL DEFAULT ''"};
//
// A database (the control database, or one tenant store) is brought to its
// current schema by applying, in ascending version order, every migration of
// its list that the database's ledger does not record yet. Each migration runs
// in a transaction together with the insertion of its ledger row, so it is
// applied entirely or not at all (the runner may put several pending ones in
// one transaction, but never leaves one half applied).
//
// The ledger records, beside each applied version, the lowercase hexadecimal
// SHA-256 of the exact bytes of the text that ran (nothing is normalised:
// whitespace, case and comments all count). A later start-up whose compiled-in
// text for that version hashes differently refuses to go on. So once a
// migration has left a developer's machine its text never changes and its
// version is never reused: a correction is a new migration with a higher
// version.
//
// Thread-safety: a plain value; immutable once built, so a list of them may be
// read from any number of threads.
#pragma once

#include <cstdint>
#include <string>

namespace vn::migrate {

struct Migration {
  // Position in the schema history: positive, unique within one list. Gaps
  // are allowed; the order of a list does not matter, versions do.
  std::int64_t version = 0;

  // The text run on SQLite. It may hold several statements separated by
  // semicolons; they run as one script inside the migration's transaction.
  // A text that is only a comment is a valid no-op; an empty text is not.
  std::string sql;

  // The text run on PostgreSQL, under the same rules, in the schema that the
  // connection's search path names. It need not do the same steps as `sql`
  // (a PostgreSQL history may start later with one baseline), only reach the
  // same schema.
  std::string postgres_sql;
};

}  // namespace vn::migrate
