// The project limit of a member: an admin limits a member to a list of
// projects, each with a role, or lifts the limit so the member sees every
// project with their tenant role.
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "control/control.h"
#include "control/roles.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/decode.h"
#include "httpx/params.h"
#include "httpx/reply.h"
#include "server/auth_internal.h"
#include "server/member_json.h"
#include "server/server.h"
#include "server/server_internal.h"

namespace vn::server {
namespace {

constexpr std::string_view kMembershipOnBox = "membership is managed on the data plane";
constexpr std::string_view kNotMember = "not a member of this tenant";
constexpr std::string_view kOwnerUnlimited = "an owner cannot be limited to projects";

struct SetMemberProjectsRequest {
  std::optional<std::vector<ProjectGrantBody>> projects;  // absent or null: every project

  static const valid::Fields<SetMemberProjectsRequest>& Describe() {
    static const valid::Fields<SetMemberProjectsRequest> f{
        {&SetMemberProjectsRequest::projects, "projects", "omitempty,max=500"}};
    return f;
  }
};

}  // namespace

void ServerInternal::handleSetMemberProjects(http::ResponseWriter& w, http::Request& r) {
  std::optional<MemberPath> path = memberPath(w, r);
  if (!path) return;
  const std::string& tid = path->tenant_id;
  const std::string& aid = path->account_id;
  const control::Membership& caller = path->caller;
  if (!requireHostedTenant(w, tid, kMembershipOnBox)) return;
  SetMemberProjectsRequest body;
  if (httpx::DecodeJSON(w, r, body)) return;
  std::optional<control::Membership> target =
      outrankedMember(w, r, *path, "cannot change the projects of a member with a higher role");
  if (!target) return;
  // Lifting included: an owner has no limit to lift.
  if (target->Role == control::kRoleOwner) return httpx::WriteError(w, 409, kOwnerUnlimited);
  auto [grants, checked] = checkGrants(w, r, tid, caller.Role, grantsOf(body.projects));
  if (!checked) return;

  try {
    control_.SetProjectGrants(aid, tid, grants, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    if (e.Is(control::ErrOwnerLimited)) return httpx::WriteError(w, 409, kOwnerUnlimited);
    if (e.Is(control::ErrNotFound)) return httpx::WriteError(w, 404, kNotMember);
    return internal::refuseStorageFailure(w, "set member projects", e);
  }
  audit(tid, caller.AccountID, "member.projects", aid + ": " + describeGrants(grants));
  writeMember(w, r, tid, aid);
}

}  // namespace vn::server
