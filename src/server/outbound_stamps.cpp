// Who made and who pointed an object that sends a tenant's data out
// (notification endpoints, runbook actions), and the departure check that
// switches such objects off when the account behind them is no longer a
// member. Every step here is bookkeeping after a change that is already
// stored: a failure is logged and never changes the answer.
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "control/audit_details.h"
#include "control/control.h"
#include "control/identity.h"
#include "http/request.h"
#include "httpx/context.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "store/endpoints.h"
#include "store/store.h"

namespace vn::server {

void ServerInternal::stampCreator(const http::Request& r, store::Store& st, std::string_view kind,
                                  const std::string& project, const std::string& key) {
  const std::string account = httpx::AccountIDFromContext(r);
  if (account.empty()) return;
  try {
    if (kind == "source") {
      st.StampSourceCreator(project, key, account);
    } else if (kind == "endpoint") {
      st.StampEndpointCreator(project, key, account);
    } else if (kind == "action") {
      st.StampActionCreator(project, key, account);
    } else {
      throw base::Errorf("unknown kind {}", kind);
    }
  } catch (const base::Error& e) {
    base::Log("record creator of {} {}/{} in tenant {}: {}", kind, base::LogQuote(project), base::LogQuote(key),
              st.TenantID(), e.what());
    return;
  }
  if (kind != "source") disableIfDeparted(st, st.TenantID(), account, kind, project, key);
}

void ServerInternal::stampPointer(const http::Request& r, store::Store& st, std::string_view kind,
                                  const std::string& project, const std::string& key) {
  const std::string account = httpx::AccountIDFromContext(r);
  try {
    if (kind == "endpoint") {
      st.StampEndpointPointer(project, key, account);
    } else if (kind == "action") {
      st.StampActionPointer(project, key, account);
    } else {
      throw base::Errorf("unknown kind {}", kind);
    }
  } catch (const base::Error& e) {
    base::Log("record pointer of {} {}/{} in tenant {}: {}", kind, base::LogQuote(project), base::LogQuote(key),
              st.TenantID(), e.what());
    return;
  }
  if (!account.empty()) disableIfDeparted(st, st.TenantID(), account, kind, project, key);
}

void ServerInternal::reviewedPointer(const http::Request& r, store::Store& st, std::string_view kind,
                                     const std::string& project, const std::string& key) {
  if (!httpx::PermsFromContext(r).Has(control::Permission("members:write"))) return;
  try {
    if (kind == "action") {
      st.ClearActionPointerReview(project, key);
    } else {
      st.ClearEndpointPointerReview(project, key);
    }
  } catch (const base::Error& e) {
    base::Log("clear pointer review of {} {}/{}: {}", kind, base::LogQuote(project), base::LogQuote(key), e.what());
  }
}

void ServerInternal::disableIfDeparted(store::Store& st, const std::string& tenant_id, const std::string& account_id,
                                       std::string_view kind, const std::string& project, const std::string& key) {
  std::optional<control::Membership> member;
  try {
    member = control_.Membership(account_id, tenant_id);
  } catch (const base::Error& e) {
    // An unreadable membership is not a departure: switching a member's
    // endpoints off on a read failure would be a change nobody asked for.
    base::Log("check membership of {} in tenant {} after stamping {} {}/{}: {}", account_id, tenant_id, kind,
              base::LogQuote(project), base::LogQuote(key), e.what());
    return;
  }
  if (member) return;
  std::vector<store::CreatedObject> disabled;
  try {
    disabled = st.DisableOutboundCreatedBy(account_id);
  } catch (const base::Error& e) {
    // What was switched off before the failure is audited all the same.
    if (const auto* partial = e.As<store::OutboundDisableError>()) disabled = partial->Done();
    base::Log("disable {} {}/{} of removed member {}: {}", kind, base::LogQuote(project), base::LogQuote(key),
              account_id, e.what());
  }
  for (const store::CreatedObject& obj : disabled) {
    audit(tenant_id, account_id, obj.Kind + ".disable.cascade", control::createdObjectDetail(obj));
  }
}

}  // namespace vn::server
