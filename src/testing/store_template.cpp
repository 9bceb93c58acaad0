/*
 * Builds the template for one tenant's migrated store: a key from the tenant ID and every store
 * migration's version and PostgreSQL text, and a setup step that opens that tenant's store on the
 * template database and closes it.
 */
#include "testing/store_template.h"

#include <string>

#include "dialect/dialect.h"
#include "store/store.h"
#include "store/tenant_migrations.h"

namespace vn::testing {

PostgresTemplate MigratedStore(const std::string& tenant_id) {
  std::string key = "store\n" + tenant_id;
  for (const migrate::Migration& m : store::allStoreMigrations()) {
    key += "\n" + std::to_string(m.version) + "\n" + m.postgres_sql;
  }
  return PostgresTemplate{std::move(key), [tenant_id](const std::string& url) {
                            // PostgreSQL keeps every tenant under the
                            // database, whatever the tenants root.
                            store::Store::OpenScope(dialect::FromURL(url).dialect->OpenTenant("", tenant_id))->Close();
                          }};
}

}  // namespace vn::testing
