// The team-wide lists: GET /v1/sources, GET /v1/oncall/schedules and GET
// /v1/integrations answer in one request what the per-project routes answer
// one project at a time, each row marked with its project. The projects
// are the query's `project` values or those the caller sees, at most 64;
// on these grant-read routes a limited caller's access is already narrowed
// to the grants whose role may read the area. A storage error anywhere
// answers 500 with no partial list.
//
// A list reads many projects' rows: it reads them, and the projects it
// covers, in one snapshot on one of the store's reader connections, so it
// neither waits for nor holds up the writes on the store's own connection.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "dialect/read_scope.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/reply.h"
#include "server/auth_internal.h"
#include "server/integration_views.h"
#include "server/log_handlers_internal.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/source_rows.h"
#include "server/store_replies.h"
#include "store/oncall.h"
#include "store/store.h"
#include "valid/record.h"

namespace vn::server {
namespace {

// `row` with "project" in front of its own keys.
base::JsonValue withProject(const std::string& project, const base::JsonValue& row) {
  base::JsonValue out = base::JsonValue::Object();
  out.Reserve(row.Members().size() + 1);
  out.Add("project", base::JsonValue::String(project));
  for (const auto& m : row.Members()) out.Add(m.Key(), m.Value());
  return out;
}

}  // namespace

void ServerInternal::handleTeamSources(http::ResponseWriter& w, http::Request& r) {
  store::Store* st = httpx::StoreFromContext(r);
  std::optional<dialect::ReadScope> snapshot;
  if (!openReadSnapshot(w, *st, snapshot, "list the team's sources")) return;
  std::optional<std::vector<std::string>> projects = internal::tenantProjects(w, r);
  if (!projects) return;
  base::JsonValue list = base::JsonValue::Array();
  try {
    for (const std::string& project : *projects) {
      for (const SourceRow& row : sourceRows(*st, project)) list.Push(withProject(project, valid::ToJSON(row)));
    }
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "list the team's sources", e);
  }
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"sources", std::move(list)}}));
}

void ServerInternal::handleTeamOnCallSchedules(http::ResponseWriter& w, http::Request& r) {
  store::Store* st = httpx::StoreFromContext(r);
  std::optional<dialect::ReadScope> snapshot;
  if (!openReadSnapshot(w, *st, snapshot, "list the team's on-call schedules")) return;
  std::optional<std::vector<std::string>> projects = internal::tenantProjects(w, r);
  if (!projects) return;
  // One instant for every row, so the answer is one picture of the rota.
  const std::int64_t now = base::UnixSeconds(now_());
  base::JsonValue list = base::JsonValue::Array();
  try {
    for (const std::string& project : *projects) {
      for (const store::OnCallScheduleInfo& s : st->ListOnCallSchedules(project)) {
        // A schedule deleted between the list and this read has nobody on
        // call any more.
        const store::OnCallStatus who = st->ResolveOnCall(project, s.ID, now).value_or(store::OnCallStatus{});
        base::JsonValue row = withProject(project, store::OnCallScheduleInfoJSON(s));
        row.Add("on_call_now", valid::ToJSON(who));
        list.Push(std::move(row));
      }
    }
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "list the team's on-call schedules", e);
  }
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"schedules", std::move(list)}}));
}

void ServerInternal::handleTeamIntegrations(http::ResponseWriter& w, http::Request& r) {
  store::Store* st = httpx::StoreFromContext(r);
  std::optional<dialect::ReadScope> snapshot;
  if (!openReadSnapshot(w, *st, snapshot, "list the team's integrations")) return;
  std::optional<std::vector<std::string>> projects = internal::tenantProjects(w, r);
  if (!projects) return;
  std::vector<IntegrationView> out;
  try {
    for (const std::string& project : *projects) {
      // Endpoint URLs often carry tokens in their path, query or user part, and a
      // list across projects goes to more eyes than a project's own: every
      // row's URL is in the redacted form, whatever the caller may write.
      std::vector<IntegrationView> views =
          integrationViews(*st, project, st->ListIntegrations(project), /*full_urls=*/false);
      for (IntegrationView& v : views) out.push_back(std::move(v));
    }
    // "apns" rows carry the tenant's device count with the push registry.
    withDeviceCounts(httpx::TenantIDFromContext(r), out);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "list the team's integrations", e);
  }
  httpx::WriteJSON(w, 200, IntegrationList{std::move(out)});
}

}  // namespace vn::server
