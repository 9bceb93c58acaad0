// The project routes: create, list (a project-limited caller sees only its
// granted projects), rename and delete. The control plane's project grants
// follow renames and deletes, so that on every answer the grants and the
// store agree: a failed delete keeps the grants, a failed rename leaves
// both on the old name.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "authz/visibility.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "control/control.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/decode.h"
#include "httpx/params.h"
#include "httpx/reply.h"
#include "httpx/validation.h"
#include "server/server.h"
#include "server/nul_values.h"
#include "server/server_internal.h"
#include "server/store_replies.h"
#include "store/projects.h"
#include "store/quota_error.h"
#include "store/store.h"

namespace vn::server {
namespace {

// The store page a project-limited caller's page is filtered from.
constexpr int kGrantScanPage = 500;

struct ProjectNameBody {
  std::string name;

  static const valid::Fields<ProjectNameBody>& Describe() {
    static const valid::Fields<ProjectNameBody> f{{&ProjectNameBody::name, "name", "required,max=128"}};
    return f;
  }
};

struct ProjectJSON {
  std::string name;
  std::int64_t config_version = 0;
  std::int64_t sources = 0;
  std::int64_t rules = 0;
  std::int64_t open_alerts = 0;
  std::int64_t created_at = 0;

  static const valid::Fields<ProjectJSON>& Describe() {
    static const valid::Fields<ProjectJSON> f{
        {&ProjectJSON::name, "name"},           {&ProjectJSON::config_version, "config_version"},
        {&ProjectJSON::sources, "sources"},     {&ProjectJSON::rules, "rules"},
        {&ProjectJSON::open_alerts, "open_alerts"}, {&ProjectJSON::created_at, "created_at"},
    };
    return f;
  }
};

struct ProjectsAnswer {
  std::vector<ProjectJSON> projects;
  std::string next;

  static const valid::Fields<ProjectsAnswer>& Describe() {
    static const valid::Fields<ProjectsAnswer> f{{&ProjectsAnswer::projects, "projects"},
                                                 {&ProjectsAnswer::next, "next,omitempty"}};
    return f;
  }
};

struct CreatedProject {
  std::string name;
  std::int64_t version = 1;

  static const valid::Fields<CreatedProject>& Describe() {
    static const valid::Fields<CreatedProject> f{{&CreatedProject::name, "name"},
                                                 {&CreatedProject::version, "version"}};
    return f;
  }
};

struct RenamedProject {
  std::string name;

  static const valid::Fields<RenamedProject>& Describe() {
    static const valid::Fields<RenamedProject> f{{&RenamedProject::name, "name"}};
    return f;
  }
};

void writeDeleted(http::ResponseWriter& w) {
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"deleted", base::JsonValue::Bool(true)}}));
}

}  // namespace

void ServerInternal::forgetStatusPages(const std::string& tenant) {
  // A page's components name the project in their bindings.
  statusPagesChanged(tenant);
}

store::ProjectPage ServerInternal::grantedProjectPage(const http::Request& r, store::Store& st, int limit,
                                                      const std::string& after) {
  store::ProjectPage out;
  std::string position = after;
  while (true) {
    store::ProjectPage page = st.ListProjects(kGrantScanPage, position);
    for (store::ProjectInfo& p : page.Projects) {
      if (authz::callerSees(r, p.Name)) out.Projects.push_back(std::move(p));
    }
    if (page.Next.empty() || out.Projects.size() > static_cast<std::size_t>(limit)) break;
    position = page.Next;
  }
  if (out.Projects.size() > static_cast<std::size_t>(limit)) {
    out.Projects.resize(limit);
    out.Next = out.Projects.back().Name;
  }
  return out;
}

void ServerInternal::handleListProjects(http::ResponseWriter& w, http::Request& r) {
  auto [limit, bad_limit] = httpx::QueryInt(r, "limit", 200, 1, 500);
  if (bad_limit) return httpx::WriteInvalid(w, {*bad_limit});
  auto [after, bad_after] = httpx::QueryString(r, "after", 200);
  if (bad_after) return httpx::WriteInvalid(w, {*bad_after});
  store::Store& st = *httpx::StoreFromContext(r);
  store::ProjectPage page;
  try {
    page = httpx::ProjectAccessFromContext(r).Limited ? grantedProjectPage(r, st, limit, after)
                                                      : st.ListProjects(limit, after);
  } catch (const base::Error& e) {
    base::Log("list projects: {}", e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  ProjectsAnswer out;
  out.projects.reserve(page.Projects.size());
  for (const store::ProjectInfo& p : page.Projects) {
    out.projects.push_back({p.Name, p.Version, p.Sources, p.Rules, p.OpenAlerts, p.CreatedAt});
  }
  out.next = page.Next;
  httpx::WriteJSON(w, 200, out);
}

void ServerInternal::handleCreateProject(http::ResponseWriter& w, http::Request& r) {
  ProjectNameBody body;
  if (httpx::DecodeJSON(w, r, body)) return;
  if (internal::refuseNUL(w, "name", body.name)) return;
  try {
    httpx::StoreFromContext(r)->CreateProject(body.name, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    if (e.Is(store::ErrProjectExists)) return httpx::WriteError(w, 409, "a project with that name already exists");
    if (e.Is(store::ErrQuotaExceeded)) return httpx::WriteError(w, 429, "project quota exceeded");
    base::Log("create project: {}", e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "project.create", body.name);
  httpx::WriteJSON(w, 201, CreatedProject{body.name, 1});
}

void ServerInternal::handleDeleteProject(http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> project = httpx::PathParam(w, r, "id", httpx::kIDRule);
  if (!project) return;
  const std::string tenant = httpx::TenantIDFromContext(r);
  std::lock_guard<std::mutex> hold(projectMoveMu_);
  // The store goes first: were the grants dropped first, a failed store
  // delete would leave the project in place with its members locked out.
  bool deleted = false;
  try {
    deleted = httpx::StoreFromContext(r)->DeleteProject(*project);
  } catch (const base::Error& e) {
    base::Log("delete project {}: {}", base::LogQuote(*project), e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  // Grants on a project that does not exist are dropped too, so a retry
  // after a failure here, or a project that was never there, cleans up.
  try {
    control_.DeleteProjectGrants(tenant, *project);
  } catch (const base::Error& e) {
    // Left in place, these grants would open a later project of the same
    // name to the members who held them: the client must retry.
    base::Log("drop grants of deleted project {} (tenant {}): {}", base::LogQuote(*project), tenant, e.what());
    if (deleted) audit(tenant, httpx::AccountIDFromContext(r), "project.delete", *project);
    return httpx::WriteError(w, 500, "storage failure");
  }
  if (!deleted) return httpx::WriteError(w, 404, "unknown project");
  forgetStatusPages(tenant);
  audit(tenant, httpx::AccountIDFromContext(r), "project.delete", *project);
  writeDeleted(w);
}

void ServerInternal::handleRenameProject(http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> from = httpx::PathParam(w, r, "id", httpx::kIDRule);
  if (!from) return;
  ProjectNameBody body;
  if (httpx::DecodeJSON(w, r, body)) return;
  if (internal::refuseNUL(w, "name", body.name)) return;
  const std::string& to = body.name;
  const std::string tenant = httpx::TenantIDFromContext(r);
  store::Store& st = *httpx::StoreFromContext(r);
  const bool moves_grants = *from != to;
  std::lock_guard<std::mutex> hold(projectMoveMu_);
  if (moves_grants) {
    try {
      if (st.ProjectExists(to)) return httpx::WriteError(w, 409, "a project with that name already exists");
    } catch (const base::Error& e) {
      base::Log("rename project {}: {}", base::LogQuote(*from), e.what());
      return httpx::WriteError(w, 500, "storage failure");
    }
    try {
      control_.RenameProjectGrants(tenant, *from, to);
    } catch (const base::Error& e) {
      base::Log("rename project {}: move grants: {}", base::LogQuote(*from), e.what());
      return httpx::WriteError(w, 500, "storage failure");
    }
  }
  bool renamed = false;
  bool taken = false;   // the store found the new name in use
  bool failed = false;  // any other store failure (logged)
  try {
    renamed = st.RenameProject(*from, to);
  } catch (const base::Error& e) {
    taken = e.Is(store::ErrProjectExists);
    failed = !taken;
    if (failed) base::Log("rename project {}: {}", base::LogQuote(*from), e.what());
  }
  if (moves_grants && !renamed) {
    try {
      control_.RenameProjectGrants(tenant, to, *from);
    } catch (const base::Error& e) {
      // The grants now name a project that does not exist: the caller must
      // learn that the rename did not simply fail cleanly.
      base::Log("restore grants on {} after a failed rename: {}", base::LogQuote(*from), e.what());
      return httpx::WriteError(w, 500, "storage failure");
    }
  }
  if (taken) return httpx::WriteError(w, 409, "a project with that name already exists");
  if (failed) return httpx::WriteError(w, 500, "storage failure");
  if (!renamed) return httpx::WriteError(w, 404, "unknown project");
  forgetStatusPages(tenant);
  audit(tenant, httpx::AccountIDFromContext(r), "project.rename", *from + " -> " + to);
  httpx::WriteJSON(w, 200, RenamedProject{to});
}

}  // namespace vn::server
