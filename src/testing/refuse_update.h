// A storage failure on demand, on either engine. Tests use it to show that a
// failing statement leaves nothing half done and is not taken for absence.
//
// Triggers refuse one kind of write and let everything else through: the
// inserts, updates or deletes of a table, or only those of rows with one
// column set to a given value.
//
//   vn::testing::RefuseUpdate(store.DB(), IsPostgres(), "alerts", "state", "'acked'");
//   vn::testing::RefuseInsert(control.DB(), IsPostgres(), "status_domains");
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

namespace refuse_internal {

// One trigger, named "refuse_<table>", that makes every `event` ("INSERT",
// "UPDATE", "DELETE") on `table` fail for the rows meeting `when` (a
// condition on NEW; empty for every row).
inline void Refuse(dialect::Executor& db, bool postgres, const std::string& table, const std::string& event,
                   const std::string& when) {
  const std::string name = "refuse_" + table;
  if (postgres) {
    db.Exec("CREATE FUNCTION " + name + "() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$ "
            "LANGUAGE plpgsql");
    db.Exec("CREATE TRIGGER " + name + " BEFORE " + event + " ON " + table + " FOR EACH ROW" +
            (when.empty() ? "" : " WHEN (" + when + ")") + " EXECUTE FUNCTION " + name + "()");
  } else {
    db.Exec("CREATE TRIGGER " + name + " BEFORE " + event + " ON " + table + (when.empty() ? "" : " WHEN " + when) +
            " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
}

}  // namespace refuse_internal

// Every UPDATE of a row of `table` fails; with `column`, only one that sets
// it to `value`, an SQL literal ("'acked'", "3"). One refusal per table.
inline void RefuseUpdate(dialect::Executor& db, bool postgres, const std::string& table, const std::string& column = "",
                         const std::string& value = "") {
  refuse_internal::Refuse(db, postgres, table, "UPDATE", column.empty() ? "" : "NEW." + column + " = " + value);
}

// Every INSERT into `table` fails; with `column`, only one of a row whose
// `column` is `value`, an SQL literal. One refusal per table.
inline void RefuseInsert(dialect::Executor& db, bool postgres, const std::string& table, const std::string& column = "",
                         const std::string& value = "") {
  refuse_internal::Refuse(db, postgres, table, "INSERT", column.empty() ? "" : "NEW." + column + " = " + value);
}

// Every DELETE of a row of `table` fails. One refusal per table.
inline void RefuseDelete(dialect::Executor& db, bool postgres, const std::string& table) {
  refuse_internal::Refuse(db, postgres, table, "DELETE", "");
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
