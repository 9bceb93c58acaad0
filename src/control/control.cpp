#include "control/control.h"

#include "base/log.h"
#include "base/unicode.h"
#include "control/control_migrations.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "migrate/runner.h"

namespace vn::control {

Control::Control(std::shared_ptr<const dialect::Dialect> dialect, std::unique_ptr<dialect::Database> db)
    : dialect_(std::move(dialect)), db_(std::move(db)) {}

Control::~Control() = default;

std::unique_ptr<Control> Control::OpenWith(std::shared_ptr<const dialect::Dialect> dialect,
                                           const std::string& data_dir) {
  if (!dialect) dialect = dialect::NewSqliteDialect();
  std::unique_ptr<dialect::Database> db = dialect->Open(dialect->DSN(data_dir, "control"));
  std::unique_ptr<Control> control(new Control(dialect, std::move(db)));
  try {
    migrate::Run(*control->db_, *control->dialect_, controlMigrations());
    control->convergeAfterMigrations();
  } catch (...) {
    try {
      control->db_->Close();
    } catch (const base::Error& e) {
      // The migration error is the one worth reporting; this one only goes
      // to the log.
      base::Log("control: close after failed open: {}", e.what());
    }
    throw;
  }
  return control;
}

void Control::Close() { db_->Close(); }

void Control::ensureColumn(std::string_view table, std::string_view column, std::string_view alter) {
  bool has = false;
  try {
    has = dialect_->HasColumn(*db_, table, column);
  } catch (const base::Error& e) {
    throw base::Wrapf(e, "control: check {}.{} column", table, column);
  }
  if (has) return;
  try {
    db_->Exec(alter);
  } catch (const base::Error& e) {
    // Another daemon may have added it between the probe and the ALTER.
    if (dialect_->HasColumn(*db_, table, column)) return;
    throw base::Wrapf(e, "control: add {}.{} column", table, column);
  }
}

// Additive repairs for databases written by older builds; each is harmless
// when there is nothing to do, so it runs at every open.
void Control::convergeAfterMigrations() {
  ensureColumn("invites", "created_by", "ALTER TABLE invites ADD COLUMN created_by TEXT NOT NULL DEFAULT ''");
  ensureColumn("invites", "revoked_at", "ALTER TABLE invites ADD COLUMN revoked_at INTEGER");
  ensureColumn("invites", "projects", "ALTER TABLE invites ADD COLUMN projects TEXT");
  db_->Exec("CREATE INDEX IF NOT EXISTS invites_by_creator ON invites (tenant_id, created_by)");
  db_->Exec("CREATE INDEX IF NOT EXISTS invites_by_creator_account ON invites (created_by)");
  ensureColumn("tenants", "plan", "ALTER TABLE tenants ADD COLUMN plan TEXT NOT NULL DEFAULT 'free'");

  // repairUnstampedPairings: a tenant paired with a box (or with a legacy
  // "pair.create" audit entry) must carry box_paired_at.
  std::optional<dialect::Row> needed = db_->QueryOne(
      "SELECT 1 FROM tenants t WHERE t.box_paired_at IS NULL AND t.id IN ("
      "SELECT tenant_id FROM box_pairings UNION SELECT tenant_id FROM audit_log WHERE action = 'pair.create')");
  if (!needed) return;
  db_->Exec(
      "UPDATE tenants SET box_paired_at = ("
      "SELECT MIN(first_at) FROM ("
      "SELECT tenant_id, created_at AS first_at FROM box_pairings "
      "UNION ALL SELECT tenant_id, created_at AS first_at FROM audit_log WHERE action = 'pair.create'"
      ") AS pair_times WHERE pair_times.tenant_id = tenants.id) "
      "WHERE box_paired_at IS NULL AND id IN ("
      "SELECT tenant_id FROM box_pairings UNION SELECT tenant_id FROM audit_log WHERE action = 'pair.create')");
}

bool isUniqueConstraint(const base::Error* err) {
  return err != nullptr && std::string_view(err->what()).find("UNIQUE constraint failed") != std::string_view::npos;
}

std::string normalizeEmail(std::string_view email) { return base::LowerCase(base::TrimSpace(email)); }

}  // namespace vn::control
