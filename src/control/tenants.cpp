/*
 * Control's tenant operations: creating a tenant with its owner membership, reading, listing,
 * renaming and deleting tenants, reading and setting plans and per-tenant switches, and inserting
 * rows under a per-tenant count cap. HomeOf goes through the TenantHomes memory, with a loader
 * that reads the tenants row. DeleteTenant declares a ForgetTenantHomes before opening its
 * transaction, so the memory is cleared once that transaction has ended, whether it committed or
 * not. insertUnderTenantCap locks the tenant row before counting, so two inserts racing for the
 * last place run one after the other and the second one counts the first one's row.
 */
#include <fmt/format.h>

#include "base/format.h"
#include "base/log.h"
#include "control/control.h"
#include "control/teams_internal.h"
#include "credential/tokens.h"
#include "dialect/database.h"
#include "dialect/dialect.h"

namespace vn::control {
namespace {

// Columns are read by name, so column order in the SELECT does not matter; a NULL data_plane_url
// becomes "", the same value CreateTenantAt was given for a tenant served here.
Tenant tenantFromRow(const dialect::Row& r) {
  return {r.Text("id"), r.Text("name"), r.OptText("data_plane_url").value_or(""), r.Int("created_at")};
}

}  // namespace

// SetTenantPlan wraps this sentinel, so its text ends the message, as in "set plan \"gold\":
// control: unknown plan".
const base::Error ErrUnknownPlan = base::Error::Sentinel("control: unknown plan");

// Keeps both numbers for callers as well as putting them in the sentence: owned 2, limit 2 reads
// "this account already owns 2 teams; the limit is 2, ...".
OwnedTenantCapError::OwnedTenantCapError(std::int64_t owned, std::int64_t limit)
    : base::Error(fmt::format("this account already owns {} teams; the limit is {}, and raising it is an operator act",
                              owned, limit)),
      owned_(owned),
      limit_(limit) {}

control::Tenant Control::CreateTenantAt(const std::string& name, const std::string& owner_account_id,
                                        const std::string& data_plane_url, std::int64_t now) {
  // randomHex(8) yields the 16 lowercase hex characters the tests check for.
  control::Tenant t{credential::randomHex(8), name, data_plane_url, now};
  // The tenant and its owner membership are written in one transaction. If the owner account does
  // not exist, the membership insert fails and no tenant row is left behind either.
  dialect::Tx tx = db_->Begin();
  tx.Exec("INSERT INTO tenants (id, name, created_at, data_plane_url) VALUES (?, ?, ?, ?)",
          {t.ID, name, now, data_plane_url.empty() ? dialect::Value() : dialect::Value(data_plane_url)});
  tx.Exec("INSERT INTO memberships (account_id, tenant_id, role, created_at) VALUES (?, ?, 'owner', ?)",
          {owner_account_id, t.ID, now});
  tx.Commit();
  return t;
}

// Returns nullopt only when no row matches; a failed query is thrown, never answered as a missing
// tenant.
std::optional<control::Tenant> Control::Tenant(const std::string& tenant_id) {
  std::optional<dialect::Row> r =
      db_->QueryOne("SELECT id, name, created_at, data_plane_url FROM tenants WHERE id = ?", {tenant_id});
  if (!r) return std::nullopt;
  return tenantFromRow(*r);
}

// False both for a tenant served here and for a missing one; read errors propagate.
bool Control::TenantSelfHosted(const std::string& tenant_id) {
  std::optional<control::Tenant> t = Tenant(tenant_id);
  return t && t->SelfHosted();
}

TenantHome Control::HomeOf(const std::string& tenant_id) {
  // What the loader returns is kept by TenantHomes for up to kFreshFor, except kMissing, which is
  // never kept.
  return homes_.Of(tenant_id, [&] {
    std::optional<control::Tenant> t = Tenant(tenant_id);
    if (!t) return TenantHome::kMissing;
    return t->SelfHosted() ? TenantHome::kOwnBox : TenantHome::kHere;
  });
}

// Oldest first by created_at.
std::vector<control::Tenant> Control::Tenants() {
  std::vector<control::Tenant> out;
  for (const dialect::Row& r :
       db_->Query("SELECT id, name, created_at, data_plane_url FROM tenants ORDER BY created_at")) {
    out.push_back(tenantFromRow(r));
  }
  return out;
}

bool Control::TenantExists(const std::string& tenant_id) {
  return db_->QueryOne("SELECT 1 FROM tenants WHERE id = ?", {tenant_id}).has_value();
}

// Nothing checks the affected row count, so renaming an unknown ID changes nothing and throws
// nothing.
void Control::RenameTenant(const std::string& tenant_id, const std::string& name) {
  db_->Exec("UPDATE tenants SET name = ? WHERE id = ?", {name, tenant_id});
}

// Works inside the caller's transaction, so all these deletes take effect together when the caller
// commits, or not at all.
void Control::eraseTenant(dialect::Tx& tx, const std::string& tenant_id) {
  // Children first; grants go with their memberships by cascade. A few
  // ledgers (owed departures, seat creators, relay and box activity) keep
  // naming the tenant on purpose.
  static constexpr const char* kTables[] = {
      "api_keys",        "invites",       "public_reports",     "status_slugs", "status_domains",
      "audit_log",       "pairings",      "relay_keys",         "box_pairings", "source_census",
      "fleet_reservations", "oauth_tokens", "oauth_codes",      "oauth_grants", "agent_versions",
      "box_versions",    "memberships",   "custom_roles",
  };
  for (const char* table : kTables) {
    // Only the fixed names in kTables are formatted into the SQL text; the ID is bound as a
    // parameter.
    tx.Exec(fmt::format("DELETE FROM {} WHERE tenant_id = ?", table), {tenant_id});
  }
  // The tenants row goes last, once no listed child row refers to it.
  tx.Exec("DELETE FROM tenants WHERE id = ?", {tenant_id});
}

void Control::DeleteTenant(const std::string& tenant_id) {
  // Declared before tx, so it is destroyed after tx. The forget therefore runs after the
  // transaction has ended, including when Commit throws.
  ForgetTenantHomes forget(homes_, {tenant_id});
  dialect::Tx tx = db_->Begin();
  eraseTenant(tx, tenant_id);
  tx.Commit();
}

const Plan& Control::TenantPlan(const std::string& tenant_id) {
  // Any base::Error from this read is logged and answered with the free plan. That covers a failed
  // query and also a missing tenant, for which QueryRow throws.
  try {
    return PlanFor(db_->QueryRow("SELECT plan FROM tenants WHERE id = ?", {tenant_id}).Text(0));
  } catch (const base::Error& e) {
    base::Log("TenantPlan({}) failed, defaulting to {}: {}", tenant_id, base::Quote(kPlanFree), e.what());
  }
  return PlanFor(kPlanFree);
}

const Plan& Control::StoredTenantPlan(const std::string& tenant_id) {
  // Unlike TenantPlan, only an absent row falls back to free; a failed query propagates.
  std::optional<dialect::Row> r = db_->QueryOne("SELECT plan FROM tenants WHERE id = ?", {tenant_id});
  return PlanFor(r ? r->Text(0) : std::string(kPlanFree));
}

void Control::SetTenantPlan(const std::string& tenant_id, const std::string& plan) {
  // The name is checked before the write. An unknown tenant ID updates no row and is not reported.
  if (!IsPlanName(plan)) throw base::Wrapf(ErrUnknownPlan, "set plan {}", base::Quote(plan));
  db_->Exec("UPDATE tenants SET plan = ? WHERE id = ?", {plan, tenant_id});
}

std::int64_t Control::OwnedTenants(const std::string& account_id) {
  // Counts owner memberships across all tenants.
  return db_->QueryRow("SELECT COUNT(*) FROM memberships WHERE account_id = ? AND role = ?", {account_id, "owner"})
      .Int(0);
}

void Control::insertUnderTenantCap(const std::string& tenant_id, const std::function<void(dialect::Tx&)>& check,
                                   const std::string& insert, const std::vector<dialect::Value>& args,
                                   const TenantCap& cap) {
  // Order: lock the tenant row, count against the cap, run the optional check, insert, commit. All
  // of it happens in one transaction.
  dialect::Tx tx = db_->Begin();
  try {
    // A second caller blocks here until the first one commits. Example: cap 3 with 2 rows present;
    // the winner inserts the third row, and the other then counts 3 and is refused.
    dialect_->LockRow(tx, "tenants", "id", tenant_id);
  } catch (const base::Error& e) {
    // A missing tenant is left to the insert's foreign key.
    if (!e.Is(dialect::ErrNoRows)) throw;
  }
  checkTenantCap(tx, cap);
  // Runs after the cap check, in the same transaction; it can throw to stop the insert.
  if (check) check(tx);
  tx.Exec(insert, args);
  tx.Commit();
}

void checkTenantCap(dialect::Executor& ex, const TenantCap& cap) {
  std::int64_t n = ex.QueryRow(cap.count, cap.args).Int(0);
  // The count is refused at n >= max: with max 3 and 3 existing rows, a QuotaError carrying
  // cap.limit is thrown.
  if (n >= cap.max) {
    throw QuotaError(cap.limit, fmt::format("a tenant may hold at most {} {} and {} exist", cap.max, cap.noun, n));
  }
}

void Control::setSwitch(const std::string& tenant_id, const char* column, bool enabled) {
  // `column` is formatted into the SQL text; callers pass only literal column names.
  dialect::ExecResult r =
      db_->Exec(fmt::format("UPDATE tenants SET {} = ? WHERE id = ?", column), {enabled ? 1 : 0, tenant_id});
  // No row matched, so the tenant does not exist.
  if (r.rows_affected == 0) throw ErrNotFound;
}

bool Control::readSwitch(const std::string& tenant_id, const char* column) {
  std::optional<dialect::Row> r;
  try {
    r = db_->QueryOne(fmt::format("SELECT {} FROM tenants WHERE id = ?", column), {tenant_id});
  } catch (const base::Error& e) {
    // Query errors are wrapped with the column name; a missing row is reported separately as
    // ErrNotFound.
    throw base::Wrapf(e, "read {}", column);
  }
  if (!r) throw ErrNotFound;
  // True only for a stored 1.
  return r->Int(0) == 1;
}

void Control::SetAIActions(const std::string& tenant_id, bool enabled) { setSwitch(tenant_id, "ai_actions", enabled); }
void Control::SetAIIncidentWrites(const std::string& tenant_id, bool enabled) {
  setSwitch(tenant_id, "ai_incident_writes", enabled);
}
bool Control::AIActions(const std::string& tenant_id) { return readSwitch(tenant_id, "ai_actions"); }
bool Control::AIIncidentWrites(const std::string& tenant_id) { return readSwitch(tenant_id, "ai_incident_writes"); }

}  // namespace vn::control
