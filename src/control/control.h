// Control: the one handle on the control database (accounts, tenants,
// memberships, credentials, plans, roles, the audit log and the global
// registries). Every control-plane operation is a method of it, each feature
// in its own .cpp.
//
//   std::unique_ptr<Control> control = Control::OpenWith(dialect, data_dir);
//   control->Audit(tenant_id, account_id, "invite.create", "", now);
//   control->Close();
//
// Thread-safety: shared by every request and background task. It keeps no
// cache and no lock of its own: the database handle serialises statements
// and transactions (one connection), and ordered writes lock a row inside
// their transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "control/plans.h"
#include "control/quota_error.h"
#include "dialect/value.h"

namespace vn::dialect {
class Database;
class Dialect;
class Tx;
}  // namespace vn::dialect

namespace vn::control {

// One audit log entry as members read it.
struct AuditEntry {
  std::string id;
  std::string actor;   // an account ID, or a word such as "operator"
  std::string action;  // dotted, e.g. "invite.create"
  std::string detail;  // empty when there is nothing to add
  std::int64_t created_at = 0;  // Unix seconds
  bool operator==(const AuditEntry&) const = default;
};

// A departed member whose objects in the tenant store still wait to be
// handed over.
struct OwedDeparture {
  std::string tenant_id;
  std::string account_id;
  std::int64_t owed_since = 0;  // Unix seconds of the first failed clean-up
  bool operator==(const OwedDeparture&) const = default;
};

// A tenant (a team) as every read answers it.
struct Tenant {
  std::string ID;
  std::string Name;
  std::string DataPlaneURL;  // empty unless the tenant's data lives on its own box
  std::int64_t CreatedAt = 0;  // Unix seconds
  // The tenant's data lives on its own box: no tenant store here.
  bool SelfHosted() const { return !DataPlaneURL.empty(); }
  bool operator==(const Tenant&) const = default;
};

// One per-tenant cap: at most `max` rows counted by `count` (with `args`).
struct tenantCap {
  std::string limit;  // the QuotaError limit name, e.g. "max_pending_invites"
  std::int64_t max = 0;
  std::string noun;   // plural, for the refusal sentence
  std::string count;  // SQL answering one integer
  std::vector<dialect::Value> args;
};

// An account already owns as many tenants as it may.
class OwnedTenantCapError : public base::Error {
 public:
  OwnedTenantCapError(std::int64_t owned, std::int64_t limit);
  std::int64_t Owned() const { return owned_; }
  std::int64_t Limit() const { return limit_; }
  VN_ERROR_CLONE(OwnedTenantCapError)

 private:
  std::int64_t owned_;
  std::int64_t limit_;
};

class Control {
 public:
  // Opens the control database (SQLite: control.db in `data_dir`;
  // PostgreSQL: the schema "control"), migrates it and runs the additive
  // repairs. A null dialect means SQLite. Throws the open error unchanged, or
  // the migration or repair error (the handle is closed first).
  static std::unique_ptr<Control> OpenWith(std::shared_ptr<const dialect::Dialect> dialect,
                                           const std::string& data_dir);

  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Closes the database handle; later operations throw. Throws the engine's
  // close error.
  void Close();

  dialect::Database& DB() const { return *db_; }
  const dialect::Dialect& Dialect() const { return *dialect_; }
  const std::shared_ptr<const dialect::Dialect>& DialectPtr() const { return dialect_; }

  // --- Tenants -------------------------------------------------------------

  // Creates the tenant (plan "free") and its owner membership in one
  // transaction. An empty `data_plane_url` stores NULL. Checks no cap.
  // Throws the insert's error (nothing is kept).
  control::Tenant CreateTenantAt(const std::string& name, const std::string& owner_account_id,
                                 const std::string& data_plane_url, std::int64_t now);
  control::Tenant CreateTenant(const std::string& name, const std::string& owner_account_id, std::int64_t now) {
    return CreateTenantAt(name, owner_account_id, "", now);
  }

  // The tenant, or nullopt when it is missing or cannot be read.
  std::optional<control::Tenant> Tenant(const std::string& tenant_id);

  // True when the tenant exists and its data lives on its own box.
  bool TenantSelfHosted(const std::string& tenant_id);

  // Every tenant, oldest first. Throws read errors.
  std::vector<control::Tenant> Tenants();

  // Throws read errors other than "no such tenant".
  bool TenantExists(const std::string& tenant_id);

  // A missing tenant is not an error.
  void RenameTenant(const std::string& tenant_id, const std::string& name);

  // Deletes the tenant's control-plane rows and the tenant in one
  // transaction. Owed departures and a few registries outlive it on purpose.
  void DeleteTenant(const std::string& tenant_id);

  // The tenant's plan; the free plan (with a log line) when it cannot be
  // read. Never throws.
  const Plan& TenantPlan(const std::string& tenant_id);

  // Throws "control: unknown plan \"x\"" for a name outside the plan table.
  void SetTenantPlan(const std::string& tenant_id, const std::string& plan);

  // How many tenants the account owns.
  std::int64_t OwnedTenants(const std::string& account_id);

  // Inserts under a per-tenant cap: locks the tenant row, counts, runs
  // `check` (may be empty) and the insert, commits. Throws QuotaError at the
  // cap, else the first failure (nothing is written).
  void insertUnderTenantCap(const std::string& tenant_id, const std::function<void(dialect::Tx&)>& check,
                            const std::string& insert, const std::vector<dialect::Value>& args, const tenantCap& cap);

  // Assistant switches; ErrNotFound for a missing tenant.
  void SetAIActions(const std::string& tenant_id, bool enabled);
  void SetAIIncidentWrites(const std::string& tenant_id, bool enabled);
  bool AIActions(const std::string& tenant_id);
  bool AIIncidentWrites(const std::string& tenant_id);

  // --- Audit log -----------------------------------------------------------

  // Records one entry with a fresh ID and created_at `now`.
  void Audit(const std::string& tenant_id, const std::string& actor, const std::string& action,
             const std::string& detail, std::int64_t now);

  // One page of the tenant's entries, newest first (created_at, then ID,
  // both descending), strictly after `cursor` (the ID of the previous page's
  // last entry; empty for the first page). A cursor naming no entry of the
  // tenant gives an empty page. `action`, when non-empty, must match exactly.
  std::vector<AuditEntry> ListAudit(const std::string& tenant_id, const std::string& cursor,
                                    const std::string& action, int limit);

  // Each action the tenant's log holds, once, in byte order.
  std::vector<std::string> DistinctAuditActions(const std::string& tenant_id);

  // Records that a member's clean-up is owed, keeping the first owed_since.
  void OweDeparture(const std::string& tenant_id, const std::string& account_id, std::int64_t now);

  // Every debt, oldest first.
  std::vector<OwedDeparture> OwedDepartures();

  // Forgets a debt; forgetting an absent one is no error.
  void SettleDeparture(const std::string& tenant_id, const std::string& account_id);

 private:
  Control(std::shared_ptr<const dialect::Dialect> dialect, std::unique_ptr<dialect::Database> db);

  void convergeAfterMigrations();
  // Deletes every control-plane row of the tenant, then the tenant row.
  static void eraseTenant(dialect::Tx& tx, const std::string& tenant_id);
  void setSwitch(const std::string& tenant_id, const char* column, bool enabled);
  bool readSwitch(const std::string& tenant_id, const char* column);
  void ensureColumn(std::string_view table, std::string_view column, std::string_view alter);

  std::shared_ptr<const dialect::Dialect> dialect_;
  std::unique_ptr<dialect::Database> db_;
};

// Lowercase hex SHA-256 of `token`: the only form in which credentials are
// stored and looked up.
std::string hashToken(std::string_view token);

// `n` random bytes as 2n lowercase hex characters.
std::string randomHex(std::size_t n);

// True when `err` is SQLite's unique-constraint failure. It does not know
// PostgreSQL's conflicts: callers that must detect a duplicate on both
// engines also ask the dialect's IsUniqueViolation.
bool isUniqueConstraint(const base::Error* err);

// `email` without surrounding white space, in lower case: the form every
// address is stored and compared in.
std::string normalizeEmail(std::string_view email);

}  // namespace vn::control
