#include "store/store.h"

#include <fmt/format.h>

#include <cassert>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "dialect/notifier.h"
#include "migrate/runner.h"
#include "store/ingest_internal.h"
#include "store/ingest_writer.h"
#include "store/store_internal.h"
#include "store/tenant_migrations.h"

namespace vn::store {

const base::Error ErrUnknownProject = base::Error::Sentinel("store: unknown project");
const base::Error ErrInvalidTenantID = base::Error::Sentinel("store: invalid tenant id");

namespace {

// Exactly 16 characters, each 0-9 or a-f. The dialect already refuses IDs
// that would escape the tenants root; this keeps any other odd name (upper
// case, odd length) from ever becoming a store.
bool validTenantID(std::string_view id) {
  if (id.size() != 16) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void closeAfterFailure(dialect::TenantScope& scope) {
  try {
    scope.Close();
  } catch (const base::Error& e) {
    // The open failure is the error worth reporting; this one only goes to
    // the log.
    base::Log("tenant {}: close after failed open: {}", scope.TenantID(), e.what());
  }
}

}  // namespace

Store::Store(std::unique_ptr<dialect::TenantScope> scope)
    : scope_(std::move(scope)),
      db_(&scope_->DB()),
      dialect_(&scope_->Dialect()),
      tenant_id_(scope_->TenantID()),
      alert_notifier_(&scope_->Notifier("alerts")),
      log_notifier_(&scope_->Notifier("logs")),
      ingest_writer_(std::make_unique<internal::IngestWriter>()),
      check_run_writer_(std::make_unique<internal::IngestWriter>()) {}

Store::~Store() = default;

StoreInternal::StoreInternal(std::unique_ptr<dialect::TenantScope> scope) : Store(std::move(scope)) {}

std::unique_ptr<Store> Store::OpenScope(std::unique_ptr<dialect::TenantScope> scope, const base::ClockFn& clock) {
  assert(scope != nullptr);
  if (!validTenantID(scope->TenantID())) {
    std::string id = scope->TenantID();
    closeAfterFailure(*scope);
    throw base::WithDetail(ErrInvalidTenantID, base::Quote(id));
  }
  std::unique_ptr<Store> store(new StoreInternal(std::move(scope)));
  try {
    store->internals().migrate(base::UnixSeconds(clock()));
  } catch (...) {
    closeAfterFailure(*store->scope_);
    throw;
  }
  // Bringing the schema up to date reads (and, for a new store, writes) a
  // page of every table and index and prepares statements that never run
  // again; none of that is what the store's requests will read.
  store->db_->ReleaseMemory();
  return store;
}

namespace {

// Bringing a new SQLite store to the current schema is some fifty small
// transactions, and waiting for the disk after each one dominated a new
// tenant's first request. In WAL mode, synchronous=NORMAL keeps the database
// consistent through a power cut and may only lose the last commits; a lost
// migration step goes with its ledger row (and the backfill with its marker),
// so the next open simply runs it again. The connection's own setting is
// restored afterwards, for every later write.
class RelaxedSqliteSync {
 public:
  RelaxedSqliteSync(dialect::Database& db, const dialect::Dialect& d) : db_(db) {
    if (d.Name() != "sqlite") return;
    level_ = db_.QueryRow("PRAGMA synchronous").Int(0);
    db_.Exec("PRAGMA synchronous = NORMAL");
    relaxed_ = true;
  }
  ~RelaxedSqliteSync() {
    if (!relaxed_) return;
    try {
      db_.Exec(fmt::format("PRAGMA synchronous = {}", level_));
    } catch (const base::Error& e) {
      // The store is closed when opening failed; otherwise the next
      // connection starts from the engine's default, which is as strict.
      base::Log("store: restore synchronous setting: {}", e.what());
    }
  }
  RelaxedSqliteSync(const RelaxedSqliteSync&) = delete;
  RelaxedSqliteSync& operator=(const RelaxedSqliteSync&) = delete;

 private:
  dialect::Database& db_;
  // A plain pair rather than an optional: GCC 12 takes the optional's value
  // in the destructor for uninitialised once migrate() is inlined.
  std::int64_t level_ = 0;
  bool relaxed_ = false;  // the setting was changed and is to be restored
};

}  // namespace

void StoreInternal::migrate(std::int64_t now) {
  RelaxedSqliteSync relaxed(*db_, *dialect_);
  migrate::Run(*db_, *dialect_, allStoreMigrations());
  const ColumnSet present = upgradedTableColumns();
  upgradeAlertsIdentityColumns(present);
  upgradeWebhookEndpointsIntegrationColumns(present);
  upgradePageAccountsColumn(present);
  reviveRelayRows();
  backfillFromConfigs(now);
}

void Store::Close() { scope_->Close(); }

std::int64_t StoreInternal::nextSeq(dialect::Tx& tx) {
  return tx.QueryRow("UPDATE seq SET value = value + 1 WHERE id = 1 RETURNING value").Int(0);
}

void StoreInternal::wake() noexcept {
  try {
    alert_notifier_->Notify();
  } catch (...) {
    // Waiters re-read on their own deadline; a lost wake-up only delays them.
    base::Log("store: wake notify failed: {}", base::FromCurrentException().what());
  }
}

std::shared_ptr<base::Signal> Store::WakeChannel() { return alert_notifier_->Wait(); }

std::map<std::string, std::int64_t> Store::ConfigVersions() {
  std::map<std::string, std::int64_t> out;
  for (const dialect::Row& r : db_->Query("SELECT name, version FROM projects")) out[r.Text(0)] = r.Int(1);
  return out;
}

std::optional<RelayCredentials> Store::RelayCredential() {
  std::optional<dialect::Row> row = db_->QueryOne("SELECT url, secret FROM relay_config WHERE id = 1");
  if (!row) return std::nullopt;
  RelayCredentials out;
  out.URL = row->Text(0);
  out.Secret = internals().openBound("relay_config", "1", "secret", row->Text(1));
  return out;
}

void Store::BackupTo(const std::string& dest) {
  try {
    dialect_->Snapshot(*db_, dest);
  } catch (const base::Error& e) {
    throw base::Wrap(e, "store: backup");
  }
}

}  // namespace vn::store
