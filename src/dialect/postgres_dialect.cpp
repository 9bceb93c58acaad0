// The PostgreSQL dialect: one database, the control tables in the schema
// "control" and each tenant in a schema of its own named after a hash of its
// ID.
#include <boost/url.hpp>
#include <map>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/log.h"
#include "dialect/conn_internal.h"
#include "dialect/dialect_internal.h"
#include "dialect/driver_error.h"
#include "dialect/postgres_internal.h"

namespace vn::dialect {
namespace internal {

const base::Error ErrInvalidPostgresOpenConfig =
    base::Error::Sentinel("dialect: invalid PostgreSQL connection configuration");
const base::Error ErrTenantSchemaStillPresent = base::Error::Sentinel("dialect: tenant schema still present after erase");

namespace {

namespace urls = boost::urls;

// Schema names are cut to PostgreSQL's identifier limit.
constexpr std::size_t kMaxIdentifier = 63;
constexpr std::string_view kTenantSchemaPrefix = "vn_";
constexpr std::string_view kTenantDatabaseName = "vigilnest";
constexpr std::string_view kControlDatabaseName = "control";
// Pinging the server and ensuring the schema, together.
constexpr auto kOpenBudget = std::chrono::seconds(10);

constexpr const char* kSchemaExistsSQL =
    "SELECT EXISTS(SELECT 1 FROM information_schema.schemata WHERE schema_name = ?)";

// A tenant ID must name one schema on its own: no path-like pieces, so the
// same IDs are refused on both engines.
void checkTenantID(std::string_view tenant_id) {
  if (tenant_id.empty() || tenant_id == "." || tenant_id == ".." ||
      tenant_id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    throw OutsideRootError(tenant_id);
  }
}

// Creates the schema of the search path. A role that may not create schemas
// can still use one made for it, so a failed create is forgiven when the
// schema exists.
void ensureSchema(Database& db, const std::string& schema) {
  try {
    db.Exec("CREATE SCHEMA IF NOT EXISTS " + QuoteIdentifier(schema));
  } catch (const base::Error&) {
    bool exists = false;
    try {
      exists = db.QueryRow(kSchemaExistsSQL, {schema}).Bool(0);
    } catch (const base::Error& e) {
      // The create error says more than this one.
      base::Log("dialect: look for schema {}: {}", schema, e.what());
    }
    if (!exists) throw;
  }
}

class postgresDialect final : public Dialect {
 public:
  explicit postgresDialect(std::string url) : url_(std::move(url)) {}

  std::string DSN(std::string_view data_dir, std::string_view name) const override {
    std::string_view search_path =
        name == kTenantDatabaseName && data_dir.starts_with(kTenantSchemaPrefix) ? data_dir : name;
    urls::url u(*urls::parse_uri_reference(url_));
    // Keys sorted, each key's values in their order; an earlier search_path
    // is replaced; pieces that do not decode are dropped.
    std::map<std::string, std::vector<std::string>> query;
    for (QueryPiece& p : SplitQuery(u.encoded_query())) {
      if (p.valid) query[std::move(p.key)].push_back(std::move(p.value));
    }
    query["search_path"] = {std::string(search_path)};
    std::string encoded;
    for (const auto& [key, values] : query) {
      for (const std::string& value : values) {
        if (!encoded.empty()) encoded.push_back('&');
        encoded += QueryEscape(key) + "=" + QueryEscape(value);
      }
    }
    u.set_encoded_query(encoded);
    return std::string(u.buffer());
  }

  void DropTenant(std::string_view, std::string_view tenant_id) const override {
    checkTenantID(tenant_id);
    const std::string schema = TenantDir("", tenant_id);
    // A handle of its own on the control schema: the tenant's schema is
    // going away, and no tenant handle is needed to drop it.
    std::unique_ptr<Database> db = Open(DSN("", kControlDatabaseName));
    db->Exec("DROP SCHEMA IF EXISTS " + QuoteIdentifier(schema) + " CASCADE");
    if (db->QueryRow(kSchemaExistsSQL, {schema}).Bool(0)) throw ErrTenantSchemaStillPresent;
    db->Close();
  }

  // Asked of the catalog itself: the information_schema view took 10 to 30
  // ms per question, and a new tenant's migrations ask it several times.
  bool HasColumn(Executor& db, std::string_view table, std::string_view column) const override {
    return db
        .QueryRow("SELECT EXISTS(SELECT 1 FROM pg_catalog.pg_attribute a "
                  "JOIN pg_catalog.pg_class c ON c.oid = a.attrelid "
                  "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
                  "WHERE n.nspname = current_schema() AND c.relname = ? AND a.attname = ? "
                  "AND c.relkind IN ('r', 'p', 'v', 'm', 'f') AND a.attnum > 0 AND NOT a.attisdropped)",
                  {table, column})
        .Bool(0);
  }

  bool IsUniqueViolation(const base::Error* err) const override {
    for (const base::Error* e = err; e != nullptr; e = e->Cause()) {
      const auto* d = dynamic_cast<const DriverError*>(e);
      if (d != nullptr && d->engine() == DriverError::Engine::kPostgres && d->SqlState() == "23505") return true;
    }
    return false;
  }

  void LockRow(Tx& tx, std::string_view table, std::string_view key_column, const Value& key) const override {
    // QueryRow throws ErrNoRows for a missing row.
    (void)tx.QueryRow("SELECT 1 FROM " + QuoteIdentifier(table) + " WHERE " + QuoteIdentifier(key_column) +
                          " = ? FOR UPDATE",
                      std::span<const Value>(&key, 1));
  }

  std::string_view Name() const override { return "postgres"; }

  std::unique_ptr<Database> Open(std::string_view dsn) const override {
    try {
      std::optional<PgSettings> settings = ParsePgSettings(dsn);
      if (!settings.has_value()) throw ErrInvalidPostgresOpenConfig;
      auto db = std::make_unique<Database>(NewPgConnector(*settings));
      try {
        StatementBounds within(WaitBounds{Clock::now() + kOpenBudget, -1});
        db->Exec("SELECT 1");
        if (!settings->search_path.empty()) ensureSchema(*db, settings->search_path);
      } catch (const base::Error&) {
        try {
          db->Close();
        } catch (const base::Error& close_error) {
          // The open error is the one worth reporting.
          base::Log("dialect: close database after failed open: {}", close_error.what());
        }
        throw;
      }
      return db;
    } catch (const base::Error& e) {
      throw base::Wrapf(e, "dialect: postgres open database URL {}", RedactURL(url_));
    }
  }

  std::unique_ptr<TenantScope> OpenTenant(std::string_view, std::string_view tenant_id) const override {
    checkTenantID(tenant_id);
    std::string schema = TenantDir("", tenant_id);
    std::string dsn = DSN(schema, kTenantDatabaseName);
    std::unique_ptr<Database> db = Open(dsn);
    // Open read the same text already.
    PgSettings settings = *ParsePgSettings(dsn);
    return newPGScope(shared_from_this(), std::move(db), std::move(settings), std::move(schema),
                      std::string(tenant_id));
  }

  std::string Rebind(std::string_view query) const override { return rebind(query); }

  void Snapshot(Database&, std::string_view) const override { throw ErrBackupNotOwnedByDaemon; }
  void SnapshotFile(std::string_view, std::string_view, const base::Context&) const override {
    throw ErrBackupNotOwnedByDaemon;
  }

  bool SupportsReturning() const override { return true; }

  std::string TenantDir(std::string_view, std::string_view tenant_id) const override {
    std::string schema = std::string(kTenantSchemaPrefix) + base::Sha256Hex(tenant_id);
    schema.resize(kMaxIdentifier);
    return schema;
  }

  bool TransactionalDDL() const override { return true; }

 private:
  const std::string url_;  // scheme "postgres"; parses as a URL
};

}  // namespace

std::shared_ptr<const Dialect> postgresFromURL(std::string url) {
  // search_path is a run-time parameter, not a client library setting, and
  // DSN replaces it anyway; the library is asked about everything else.
  if (!ParsePgSettings(url).has_value()) throw ErrInvalidPostgresConfig;
  return std::make_shared<postgresDialect>(std::move(url));
}

}  // namespace internal
}  // namespace vn::dialect
