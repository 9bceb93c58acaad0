#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <set>

#include "base/log.h"
#include "control/control.h"
#include "control/manager.h"
#include "control/neighbours_internal.h"
#include "control/oauth_internal.h"
#include "control/teams_internal.h"

namespace vn::control {
namespace {

constexpr int kDeleteAccountAttempts = 3;

// One of the account's memberships with the head counts of its tenant.
struct MembershipRow {
  std::string TenantID;
  control::Role Role;
  std::int64_t MemberCount = 0;  // every member of the tenant
  std::int64_t OwnerCount = 0;   // its members with role "owner"
};

// The account joined a tenant that the attempt had not locked.
class LockSetStaleError : public base::Error {
 public:
  explicit LockSetStaleError(const std::string& tenant_id)
      : base::Error(fmt::format("{}: tenant {}", errDeleteAccountLockSetStale.Message(), tenant_id),
                    errDeleteAccountLockSetStale.Clone()) {}
  VN_ERROR_CLONE(LockSetStaleError)
};

std::vector<std::string> accountTenantIDs(dialect::Executor& ex, const std::string& account_id) {
  std::vector<std::string> out;
  for (const dialect::Row& r : ex.Query("SELECT tenant_id FROM memberships WHERE account_id = ?", {account_id})) {
    out.push_back(r.Text(0));
  }
  return out;
}

std::vector<MembershipRow> accountMemberships(dialect::Executor& ex, const std::string& account_id) {
  std::vector<MembershipRow> out;
  for (const dialect::Row& r : ex.Query(
           "SELECT m.tenant_id, m.role, "
           "(SELECT COUNT(*) FROM memberships a WHERE a.tenant_id = m.tenant_id), "
           "(SELECT COUNT(*) FROM memberships o WHERE o.tenant_id = m.tenant_id AND o.role = ?) "
           "FROM memberships m WHERE m.account_id = ?",
           {kRoleOwner.str(), account_id})) {
    out.push_back({r.Text(0), Role(r.Text(1)), r.Int(2), r.Int(3)});
  }
  // One order for the dry run and the deletion, whatever the engine.
  std::sort(out.begin(), out.end(),
            [](const MembershipRow& a, const MembershipRow& b) { return a.TenantID < b.TenantID; });
  return out;
}

// Which tenants go with the account and which stay. Throws ErrLastOwner at
// the first shared tenant the account is the only owner of.
AccountDeletion classify(const std::vector<MembershipRow>& rows) {
  AccountDeletion out;
  for (const MembershipRow& m : rows) {
    if (m.MemberCount == 1) {
      out.Erased.push_back(m.TenantID);
    } else if (m.Role == kRoleOwner && m.OwnerCount < 2) {
      throw ErrLastOwner;
    } else {
      out.Retained.push_back(m.TenantID);
    }
  }
  return out;
}

// The account's rows in tables keyed by tenant that its memberships do not
// take with them.
void sweepAccountTenantRows(dialect::Tx& tx, const std::string& account_id) {
  tx.Exec("DELETE FROM api_keys WHERE account_id = ?", {account_id});
  tx.Exec("DELETE FROM pairings WHERE account_id = ?", {account_id});
  tx.Exec("DELETE FROM pairings WHERE consumed_at IS NULL AND token_sha256 IN "
          "(SELECT token_sha256 FROM pairing_creators WHERE created_by = ?)",
          {account_id});
  tx.Exec("DELETE FROM box_pairings WHERE account_id = ?", {account_id});
  tx.Exec("DELETE FROM email_changes WHERE account_id = ?", {account_id});
  deleteAccountOAuthRows(tx, account_id);
}

}  // namespace

const base::Error errDeleteAccountLockSetStale =
    base::Error::Sentinel("control: the account joined a tenant after its lock set was read");
const base::Error errDeleteAccountNotConverged = base::Error::Sentinel("control: DeleteAccount did not converge");

DeleteAccountNotConvergedError::DeleteAccountNotConvergedError(std::string account_id, int attempts,
                                                               const base::Error& last)
    : base::Error(fmt::format("{}: {} after {} attempts: {}", errDeleteAccountNotConverged.Message(), account_id,
                              attempts, last.Message()),
                  errDeleteAccountNotConverged.Clone(), last.Clone()),
      account_id_(std::move(account_id)),
      attempts_(attempts) {}

AccountDeletion Control::PlanAccountDeletion(const std::string& account_id) {
  return classify(accountMemberships(*db_, account_id));
}

AccountDeletion Control::DeleteAccount(const std::string& account_id, std::int64_t now) {
  // Kept as a clone so the last failure keeps its own type in the chain.
  std::shared_ptr<const base::Error> last;
  for (int attempt = 0; attempt < kDeleteAccountAttempts; ++attempt) {
    try {
      return deleteAccountAttempt(account_id, attempt, now);
    } catch (const base::Error& e) {
      if (!e.Is(errDeleteAccountLockSetStale)) throw;
      last = e.Clone();
    }
  }
  throw DeleteAccountNotConvergedError(account_id, kDeleteAccountAttempts, *last);
}

AccountDeletion Control::deleteAccountAttempt(const std::string& account_id, int attempt, std::int64_t now) {
  // Read outside the transaction and locked in ascending order, so that
  // deletions sharing tenants never wait on each other in a cycle.
  std::vector<std::string> lock_set = accountTenantIDs(*db_, account_id);
  std::sort(lock_set.begin(), lock_set.end());
  if (delete_account_hook_) delete_account_hook_(attempt);

  ForgetTenantHomes forget(homes_);
  dialect::Tx tx = db_->Begin();
  std::set<std::string> locked;
  for (const std::string& tenant_id : lock_set) {
    // A tenant erased meanwhile has no row to lock; the re-read below no
    // longer finds the account in it.
    lockTenantRow(*dialect_, tx, tenant_id);
    locked.insert(tenant_id);
  }
  // The account's row after the tenants' rows: the order in which a
  // membership insert takes them. It orders two deletions of one account,
  // and makes the transaction's first statement a write on SQLite.
  try {
    dialect_->LockRow(tx, "accounts", "id", account_id);
  } catch (const base::Error& e) {
    if (!e.Is(dialect::ErrNoRows)) throw;
  }

  std::vector<MembershipRow> rows = accountMemberships(tx, account_id);
  for (const MembershipRow& m : rows) {
    if (!locked.contains(m.TenantID)) throw LockSetStaleError(m.TenantID);
  }
  AccountDeletion out = classify(rows);
  for (const std::string& tenant_id : out.Erased) {
    forget.Add(tenant_id);
    eraseTenant(tx, tenant_id);
  }
  for (const MembershipRow& m : rows) {
    if (m.MemberCount == 1) continue;
    tx.Exec("DELETE FROM memberships WHERE account_id = ? AND tenant_id = ?", {account_id, m.TenantID});
    if (m.Role == kRoleOwner) {
      flagLiveRelayKeysOnCustodyEnd(tx, m.TenantID, account_id, "account.delete.relay-key-live", now);
    }
  }
  sweepAccountTenantRows(tx, account_id);
  revokeAllInvitesCreatedBy(tx, account_id, now);
  tx.Exec("DELETE FROM sessions WHERE account_id = ?", {account_id});
  tx.Exec("DELETE FROM device_tokens WHERE account_id = ?", {account_id});
  tx.Exec("DELETE FROM client_versions WHERE account_id = ?", {account_id});
  tx.Exec("DELETE FROM password_resets WHERE account_id = ?", {account_id});
  tx.Exec("DELETE FROM accounts WHERE id = ?", {account_id});
  tx.Commit();
  return out;
}

AccountDeletion DeleteAccountAndDropStores(Control& control, Manager& manager, const std::string& account_id,
                                           std::int64_t now) {
  AccountDeletion deletion = control.DeleteAccount(account_id, now);
  for (const std::string& tenant_id : deletion.Erased) {
    try {
      manager.Drop(tenant_id);
    } catch (const base::Error& e) {
      // The deletion stands; the manager keeps retrying the erase itself.
      base::Log("delete account {}: drop store of erased tenant {}: {}", account_id, tenant_id, e.what());
    }
  }
  return deletion;
}

}  // namespace vn::control
