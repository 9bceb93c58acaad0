// A storage failure on demand, on either engine. Tests use it to show that a
// failing statement leaves nothing half done and is not taken for absence.
//
// Triggers refuse one kind of write and let everything else through: every
// update of a table setting one column to a given value, or every delete
// from a table.
//
//   vn::testing::RefuseUpdate(store.DB(), IsPostgres(), "alerts", "state", "'acked'");
//   vn::testing::RefuseDelete(control.DB(), IsPostgres(), "departures_owed");
//
// No trigger can refuse a read, so a table can also be hidden: every
// statement that names it, read or write, fails until it is restored.
//
//   vn::testing::HideTable(control.DB(), "memberships");
//   ... the call under test fails ...
//   vn::testing::RestoreTable(control.DB(), "memberships");
//
// Thread-safety: as the executor it writes through.
#pragma once

#include <string>

#include "dialect/database.h"

namespace vn::testing {

// `value` is an SQL literal ("'acked'", "3"). One refusal per table.
inline void RefuseUpdate(dialect::Executor& db, bool postgres, const std::string& table, const std::string& column,
                         const std::string& value) {
  if (postgres) {
    db.Exec("CREATE FUNCTION refuse_" + table + "() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$ "
            "LANGUAGE plpgsql");
    db.Exec("CREATE TRIGGER refuse_" + table + " BEFORE UPDATE ON " + table + " FOR EACH ROW WHEN (NEW." + column +
            " = " + value + ") EXECUTE FUNCTION refuse_" + table + "()");
  } else {
    db.Exec("CREATE TRIGGER refuse_" + table + " BEFORE UPDATE ON " + table + " WHEN NEW." + column + " = " + value +
            " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
}

// Every DELETE of a row of `table` fails. One refusal per table, and not
// beside a RefuseUpdate of the same table.
inline void RefuseDelete(dialect::Executor& db, bool postgres, const std::string& table) {
  if (postgres) {
    db.Exec("CREATE FUNCTION refuse_" + table + "() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$ "
            "LANGUAGE plpgsql");
    db.Exec("CREATE TRIGGER refuse_" + table + " BEFORE DELETE ON " + table + " FOR EACH ROW EXECUTE FUNCTION refuse_" +
            table + "()");
  } else {
    db.Exec("CREATE TRIGGER refuse_" + table + " BEFORE DELETE ON " + table +
            " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
}

// The statements that hide `table` and bring it back, for a test that runs
// its SQL through a helper of its own.
inline std::string HideTableSQL(const std::string& table) {
  return "ALTER TABLE " + table + " RENAME TO " + table + "_hidden";
}
inline std::string RestoreTableSQL(const std::string& table) {
  return "ALTER TABLE " + table + "_hidden RENAME TO " + table;
}

// Every statement that names `table` fails, a read as much as a write,
// until RestoreTable(db, table): the table is renamed away.
inline void HideTable(dialect::Executor& db, const std::string& table) { db.Exec(HideTableSQL(table)); }
inline void RestoreTable(dialect::Executor& db, const std::string& table) { db.Exec(RestoreTableSQL(table)); }

}  // namespace vn::testing
