/*
 * Builds the template description once, on first call. Its key is the word control followed by
 * each control migration's version and PostgreSQL text, and preparing it opens the control store
 * on the template database, which finds it migrated, then closes it.
 */
#include "testing/control_template.h"

#include <string>

#include "control/control.h"
#include "control/control_migrations.h"
#include "dialect/dialect.h"

namespace vn::testing {

const PostgresTemplate& MigratedControl() {
  static const PostgresTemplate kTemplate = [] {
    std::string key = "control";
    for (const migrate::Migration& m : control::controlMigrations()) {
      key += "\n" + std::to_string(m.version) + "\n" + m.postgres_sql;
    }
    return PostgresTemplate{key, [](const std::string& url) {
                              // PostgreSQL keeps the control schema under the
                              // database, whatever the data directory.
                              control::Control::OpenWith(dialect::FromURL(url).dialect, "")->Close();
                            }};
  }();
  return kTemplate;
}

}  // namespace vn::testing
