// GET /v1/tenants/{tid}/audit: the tenant's audit log, newest first, paged
// by the ID of the last entry a client received. Members limited to some
// projects read it through AuditFilter, and their pages are refilled from
// older entries until full, so a page of mostly hidden entries does not end
// the listing early.
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "control/control.h"
#include "control/manager.h"
#include "control/project_access.h"
#include "dialect/read_scope.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/params.h"
#include "httpx/reply.h"
#include "httpx/validation.h"
#include "server/audit_filter.h"
#include "server/auth_internal.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "store/projects.h"
#include "store/store.h"
#include "valid/record.h"

namespace vn::server {
namespace {

constexpr int kDefaultAuditPage = 50;
constexpr int kMaxAuditPage = 200;
// The page size of the reads that gather project names.
constexpr int kNameScanPage = 200;

struct AuditEntryView {
  std::string id;
  std::string actor;
  std::string action;
  std::string detail;
  std::int64_t created_at = 0;

  static const valid::Fields<AuditEntryView>& Describe() {
    static const valid::Fields<AuditEntryView> f{
        {&AuditEntryView::id, "id"},
        {&AuditEntryView::actor, "actor"},
        {&AuditEntryView::action, "action"},
        {&AuditEntryView::detail, "detail,omitempty"},
        {&AuditEntryView::created_at, "created_at"},
    };
    return f;
  }
};

struct AuditAnswer {
  std::vector<AuditEntryView> entries;
  std::vector<std::string> actions;

  static const valid::Fields<AuditAnswer>& Describe() {
    static const valid::Fields<AuditAnswer> f{
        {&AuditAnswer::entries, "entries"},
        {&AuditAnswer::actions, "actions"},
    };
    return f;
  }
};

}  // namespace

std::set<std::string> ServerInternal::auditProjectNames(const std::string& tenant_id, store::Store* st) {
  std::set<std::string> names;
  for (std::string_view action : auditNameActions) {
    std::string before;
    for (;;) {
      std::vector<control::AuditEntry> page = control_.ListAudit(tenant_id, before, std::string(action), kNameScanPage);
      for (const control::AuditEntry& e : page) {
        std::string_view rest = e.Detail;
        for (std::size_t arrow = rest.find(kAuditRenameArrow); arrow != std::string_view::npos;
             arrow = rest.find(kAuditRenameArrow)) {
          names.emplace(rest.substr(0, arrow));
          rest.remove_prefix(arrow + kAuditRenameArrow.size());
        }
        names.emplace(rest);
      }
      if (page.size() < static_cast<std::size_t>(kNameScanPage)) break;
      before = page.back().ID;
    }
  }
  if (st != nullptr) {
    std::string after;
    do {
      store::ProjectPage page = st->ListProjects(kNameScanPage, after);
      for (store::ProjectInfo& p : page.Projects) names.insert(std::move(p.Name));
      after = page.Next;
    } while (!after.empty());
  }
  return names;
}

std::vector<control::AuditEntry> ServerInternal::auditForLimited(const std::string& tenant_id,
                                                                 const control::ProjectAccess& access,
                                                                 const std::string& action,
                                                                 std::vector<control::AuditEntry> page, int limit) {
  // A tenant whose data lives on its own box has no store here: the names
  // in the log are all there is to go by.
  std::optional<control::Tenant> tenant = control_.Tenant(tenant_id);
  control::Lease lease;
  if (!tenant || !tenant->SelfHosted()) lease = manager_.Acquire(tenant_id);
  AuditFilter filter;
  filter.access = access;
  filter.st = lease ? &lease.Store() : nullptr;
  for (const std::string& name : auditProjectNames(tenant_id, filter.st)) {
    if (!name.empty() && !access.Sees(name)) filter.hidden.push_back(name);
  }
  std::vector<control::AuditEntry> out;
  for (;;) {
    for (const control::AuditEntry& e : page) {
      if (!filter.shows(e)) continue;
      out.push_back(e);
      if (out.size() == static_cast<std::size_t>(limit)) return out;
    }
    // A short page is the end of the log.
    if (page.size() < static_cast<std::size_t>(limit)) return out;
    page = control_.ListAudit(tenant_id, page.back().ID, action, limit);
  }
}

void ServerInternal::handleListAudit(http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> tid = httpx::PathParam(w, r, "tid", httpx::kHexIDRule);
  if (!tid) return;
  if (!requireMembership(w, r, *tid)) return;
  auto [limit, bad_limit] = httpx::QueryInt(r, "limit", kDefaultAuditPage, 1, kMaxAuditPage);
  if (bad_limit) return httpx::WriteInvalid(w, {*bad_limit});
  const std::string before = r.Query("before").value_or("");
  if (std::optional<valid::FieldError> bad = valid::Var("before", before, "omitempty,hexadecimal,max=64")) {
    return httpx::WriteInvalid(w, {*bad});
  }
  auto [action, bad_action] = httpx::QueryString(r, "action", 128);
  if (bad_action) return httpx::WriteInvalid(w, {*bad_action});

  const control::ProjectAccess access = httpx::ProjectAccessFromContext(r);
  std::vector<control::AuditEntry> page;
  std::vector<std::string> actions;
  try {
    // The page, its refills and the action list from one snapshot of the
    // log, on a reader of the control database.
    dialect::ReadScope snapshot(control_.DB());
    page = control_.ListAudit(*tid, before, action, limit);
    if (access.Limited) page = auditForLimited(*tid, access, action, std::move(page), limit);
    actions = control_.DistinctAuditActions(*tid);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "list the audit log", e);
  }
  AuditAnswer out;
  out.entries.reserve(page.size());
  for (control::AuditEntry& e : page) {
    out.entries.push_back({std::move(e.ID), std::move(e.Actor), std::move(e.Action), std::move(e.Detail), e.CreatedAt});
  }
  out.actions = std::move(actions);
  httpx::WriteJSON(w, 200, out);
}

}  // namespace vn::server
