// A storage failure on demand: a trigger that makes every update of a table
// setting one column to a given value fail, or every delete from a table
// fail, on either engine. Tests use it to show that a failing write leaves
// nothing half done.
//
//   vn::testing::RefuseUpdate(store.DB(), IsPostgres(), "alerts", "state", "'acked'");
//   vn::testing::RefuseDelete(control.DB(), IsPostgres(), "departures_owed");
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

}  // namespace vn::testing
