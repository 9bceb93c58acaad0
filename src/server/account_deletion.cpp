// Deleting one's own account with its address and password: throttled and
// proven like a login, then the departure passes around the control plane's
// deletion, the stores of the tenants the account was alone in dropped, and
// the deletion reported into the audit log of every tenant it left.
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "control/account_lifecycle.h"
#include "control/control.h"
#include "control/identity.h"
#include "control/manager.h"
#include "departures/departures.h"
#include "http/request.h"
#include "httpx/decode.h"
#include "httpx/reply.h"
#include "server/account_internal.h"
#include "server/auth_internal.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "store/store.h"

namespace vn::server {
namespace {

constexpr const char* kLastOwner = "account is the last owner of a tenant";

// Each reference as written by the store ("project/name"), joined by ",".
std::string joinRefs(const std::vector<std::string>& refs) {
  std::string out;
  for (const std::string& ref : refs) {
    if (!out.empty()) out += ",";
    out += ref;
  }
  return out;
}

}  // namespace

void ServerInternal::handleDeleteAccount(http::ResponseWriter& w, http::Request& r) {
  internal::Credentials body;
  if (httpx::DecodeJSONOnly(w, r, body)) return;
  if (!internal::credentialsEmailOK(w, body.email)) return;
  std::optional<ratelimit::CredentialClient> client = limits_.admitCredentialAttempt(w, r, clientIP_, true);
  if (!client) return;
  const std::string email_key = limits_.EmailKey(body.email);
  ratelimit::Wait charged = limits_.deleteAccountLimit.RetryAfter(email_key + "|" + client->guess);
  if (!charged.allowed) return httpx::WriteThrottled(w, charged.wait);
  std::optional<ratelimit::Settle> settle = limits_.takeGuess(w, limits_.loginLimit, *client, body.email);
  if (!settle) return;

  // One deletion per address at a time: the password is proven only once
  // the one before has finished, so two requests never both delete.
  {
    std::unique_lock lock(deletionsMu_);
    deletionsDone_.wait(lock, [&] { return !deletions_.contains(email_key); });
    deletions_.insert(email_key);
  }
  struct Slot {
    Server& server;
    const std::string& key;
    ~Slot() {
      {
        std::lock_guard lock(server.deletionsMu_);
        server.deletions_.erase(key);
      }
      server.deletionsDone_.notify_all();
    }
  } slot{*this, email_key};

  std::optional<control::Account> account;
  try {
    account = internal::authenticate(control_, body.email, body.password);
  } catch (const base::Error& e) {
    // The guess was never judged: its tokens go back, as for a success.
    (*settle)(true);
    return internal::refuseStorageFailure(w, "authenticate", e);
  }
  (*settle)(account.has_value());
  if (!account) return httpx::WriteError(w, 401, internal::kBadLogin);
  try {
    if (accountSuspended(account->ID)) return internal::refuseSuspended(w);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "load suspended accounts", e);
  }
  deleteProvenAccount(w, account->ID);
}

void ServerInternal::deleteProvenAccount(http::ResponseWriter& w, const std::string& account_id) {
  std::map<std::string, departures::MemberRemovalReport> reports;
  control::AccountDeletion deletion;
  try {
    reports = departures_.FirstPass(account_id);
    deletion = control_.DeleteAccount(account_id, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    if (e.Is(control::ErrLastOwner)) return httpx::WriteError(w, 409, kLastOwner);
    return internal::refuseStorageFailure(w, "delete account", e);
  }

  bool drop_failed = false;
  for (const std::string& tenant_id : deletion.Erased) {
    try {
      manager_.Drop(tenant_id);
    } catch (const base::Error& e) {
      // The manager retries the erase itself; the account is gone anyway.
      base::Log("drop erased tenant {} after account delete (retry queued): {}", tenant_id, e.what());
      drop_failed = true;
    }
    // The tenant is gone whatever the drop did: its buckets must not carry
    // over to anything that later reuses the key.
    limits_.ingestLimit.Forget(tenant_id);
    limits_.dataLimit.Forget(tenant_id);
  }
  for (const std::string& tenant_id : deletion.Retained) {
    std::optional<departures::MemberRemovalReport> report;
    if (auto it = reports.find(tenant_id); it != reports.end()) report = std::move(it->second);
    reportAccountDeletionToTenant(tenant_id, account_id, std::move(report));
  }
  if (drop_failed) return httpx::WriteError(w, 500, "storage failure");
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"deleted", base::JsonValue::Bool(true)}}));
}

void ServerInternal::reportAccountDeletionToTenant(const std::string& tenant_id, const std::string& account_id,
                                                   std::optional<departures::MemberRemovalReport> report) {
  // A tenant whose data lives on its own box has no store here to report to.
  std::optional<control::Tenant> tenant;
  try {
    tenant = control_.Tenant(tenant_id);
  } catch (const base::Error& e) {
    // Unknown is taken as local: skipping would drop the pass without a
    // debt, while the pass itself owes one when it cannot run, and the
    // manager still refuses a store that lives on its own box.
    base::Log("read tenant {} after account delete: {}", tenant_id, e.what());
  }
  if (tenant && tenant->SelfHosted()) return;
  departures_.SecondPass(tenant_id, account_id, std::move(report));

  std::vector<std::string> schedules;
  std::vector<std::string> escalations;
  {
    control::Lease lease;
    try {
      lease = manager_.Acquire(tenant_id);
    } catch (const base::Error& e) {
      base::Log("acquire tenant {} after account delete: {}", tenant_id, e.what());
      return;
    }
    store::Store& st = lease.Store();
    try {
      st.DeleteOnCallOverridesForAccount(account_id);
    } catch (const base::Error& e) {
      base::Log("delete on-call overrides for deleted account (tenant {}): {}", tenant_id, e.what());
    }
    try {
      schedules = st.OnCallSchedulesReferencingAccount(account_id);
    } catch (const base::Error& e) {
      base::Log("schedule refs for deleted account (tenant {}): {}", tenant_id, e.what());
    }
    try {
      escalations = st.EscalationAccountRefs(account_id);
      // The store answers them in no set order; the entry should not vary.
      std::sort(escalations.begin(), escalations.end());
    } catch (const base::Error& e) {
      base::Log("escalation refs for deleted account (tenant {}): {}", tenant_id, e.what());
    }
  }
  audit(tenant_id, account_id, "account.delete", "");
  if (!schedules.empty() || !escalations.empty()) {
    audit(tenant_id, account_id, "account.delete.dangling_refs",
          "schedules=" + joinRefs(schedules) + " escalations=" + joinRefs(escalations));
  }
}

}  // namespace vn::server
