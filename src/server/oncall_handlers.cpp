// The on-call routes of a project: create, list, read, edit and delete its
// schedules, tell who is on call now, and take, list and drop overrides.
// Schedules are checked here (the model's own rules, then that every
// participant may be paged); the store enforces names, caps and rule
// references.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "authz/decision.h"
#include "authz/visibility.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "config/oncall.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/decode.h"
#include "httpx/reply.h"
#include "server/auth_internal.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/store_replies.h"
#include "store/oncall.h"
#include "store/rules.h"
#include "store/store.h"

namespace vn::server {
namespace {

// The longest override: 365 days, inclusive.
constexpr std::int64_t kMaxOverrideDays = 365;
// 365 * 86400 = 31,536,000 seconds. The span check compares EndsAt - StartsAt against it, so a
// span of exactly 365 days passes and one second more is refused.
constexpr std::int64_t kMaxOverrideSeconds = kMaxOverrideDays * 86400;

// The body of an override creation.
struct OverrideRequest {
  std::string AccountID;
  std::int64_t StartsAt = 0;
  std::int64_t EndsAt = 0;

  // The rules DecodeJSON applies to the body: account_id is required, starts_at must be above
  // zero, and ends_at is checked against starts_at by the "gtfield" rule.
  static const valid::Fields<OverrideRequest>& Describe() {
    // The function-local static is built once, on first use (its initialization is thread-safe in
    // C++11 and later), and then shared by every decode.
    static const valid::Fields<OverrideRequest> fields{
        {&OverrideRequest::AccountID, "account_id", "required"},
        {&OverrideRequest::StartsAt, "starts_at", "gt=0"},
        {&OverrideRequest::EndsAt, "ends_at", "gtfield=starts_at"},
    };
    return fields;
  }
};

// Body of both successful deletes, schedule and override: {"deleted":true}.
base::JsonValue deletedJSON() { return base::JsonValue::Object({{"deleted", base::JsonValue::Bool(true)}}); }

void writeUnknownSchedule(http::ResponseWriter& w) { httpx::WriteError(w, 404, "unknown schedule"); }

// 409 with the refusal's text and the rules that name the schedule.
void writeScheduleReferenced(http::ResponseWriter& w, const store::ReferencedError& ref) {
  // Rule names keep the order ReferencedError gives them. With no names the reply still carries
  // "rules":[].
  base::JsonValue rules = base::JsonValue::Array();
  for (const std::string& name : ref.Rules()) rules.Push(base::JsonValue::String(name));
  httpx::WriteJSON(w, 409, base::JsonValue::Object({{"error", base::JsonValue::String(ref.what())},
                                                   {"rules", std::move(rules)}}));
}

// The schedule as stored after a committed write; false after the 500.
bool writeStoredSchedule(http::ResponseWriter& w, store::Store& st, const std::string& project,
                         const std::string& id, int status) {
  std::optional<store::OnCallScheduleInfo> info;
  try {
    // Reading back, rather than echoing the request, makes the reply show the schedule in its
    // stored form.
    info = st.GetOnCallSchedule(project, id);
  } catch (const base::Error& e) {
    internal::refuseStorageFailure(w, "read back on-call schedule", e);
    return false;
  }
  // The id came from a write that just committed, so a missing row here is answered as a storage
  // failure (500), not as an unknown schedule (404).
  if (!info) {
    internal::refuseStorageFailure(w, "read back on-call schedule",
                                   base::Errorf("schedule {}/{} is gone after its write", project, id));
    return false;
  }
  httpx::WriteJSON(w, status, store::OnCallScheduleInfoJSON(*info));
  return true;
}

// Whether the caller may act only on overrides of their own account here.
bool restrictedToSelf(const http::Request& r, const std::string& project) {
  // authz::SelfOnly decides from the matched route pattern and the caller's permissions in this
  // project.
  return authz::SelfOnly(r.Pattern(), authz::projectPerms(r, project));
}

}  // namespace

// Every refusal is written here, and the caller sees only nullopt. A true return from
// DecodeJSONOnly means it already answered. Then all of Validate's problems are written at once,
// and only a valid schedule has its participants checked by checkParticipants.
std::optional<config::OnCallSchedule> ServerInternal::decodeSchedule(http::ResponseWriter& w, const http::Request& r) {
  config::OnCallSchedule schedule;
  if (httpx::DecodeJSONOnly(w, r, schedule)) return std::nullopt;
  std::vector<std::string> problems = schedule.Validate();
  if (!problems.empty()) {
    httpx::WriteProblems(w, problems);
    return std::nullopt;
  }
  if (!checkParticipants(w, r, schedule.Participants())) return std::nullopt;
  return schedule;
}

// Checked in order: a duplicate name gets 409, then writeCapRefusal answers a cap refusal and
// returns true, and anything else is a 500.
void ServerInternal::writeScheduleErr(http::ResponseWriter& w, const base::Error& err) {
  if (err.Is(store::ErrScheduleExists)) return httpx::WriteError(w, 409, "a schedule with that name already exists");
  if (writeCapRefusal(w, err)) return;
  internal::refuseStorageFailure(w, "write on-call schedule", err);
}

// Order: address the project, decode and validate, create with the current time, audit, then read
// back with 201. The audit names the schedule by project and name; update and delete name it by
// id.
void ServerInternal::handleCreateOnCallSchedule(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  std::optional<config::OnCallSchedule> schedule = decodeSchedule(w, r);
  if (!schedule) return;
  std::string id;
  try {
    id = at->st->CreateOnCallSchedule(at->project, *schedule, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    return writeScheduleErr(w, e);
  }
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "oncall.schedule.create",
        at->project + "/" + schedule->name);
  // The audit entry is written before the read-back, so it stands even when the read-back fails
  // and the client sees 500.
  writeStoredSchedule(w, *at->st, at->project, id, 201);
}

void ServerInternal::handleListOnCallSchedules(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  std::vector<store::OnCallScheduleInfo> schedules;
  try {
    schedules = at->st->ListOnCallSchedules(at->project);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "list on-call schedules", e);
  }
  base::JsonValue list = base::JsonValue::Array();
  list.Reserve(schedules.size());
  for (const store::OnCallScheduleInfo& s : schedules) list.Push(store::OnCallScheduleInfoJSON(s));
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"schedules", std::move(list)}}));
}

void ServerInternal::handleGetOnCallSchedule(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  std::optional<store::OnCallScheduleInfo> info;
  try {
    info = at->st->GetOnCallSchedule(at->project, r.PathValue("sid"));
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "read on-call schedule", e);
  }
  // nullopt means no schedule with this sid in the project, answered 404.
  if (!info) return writeUnknownSchedule(w);
  httpx::WriteJSON(w, 200, store::OnCallScheduleInfoJSON(*info));
}

// Same decode as create. An unknown id comes back as false and gets 404, and only a successful
// update is audited and read back with 200.
void ServerInternal::handleUpdateOnCallSchedule(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  std::optional<config::OnCallSchedule> schedule = decodeSchedule(w, r);
  if (!schedule) return;
  const std::string id(r.PathValue("sid"));
  bool found = false;
  try {
    found = at->st->UpdateOnCallSchedule(at->project, id, *schedule, base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    // ReferencedError is tested first so a schedule still named by rules gets 409 with those
    // rules, not one of writeScheduleErr's answers.
    if (const auto* ref = e.As<store::ReferencedError>()) return writeScheduleReferenced(w, *ref);
    return writeScheduleErr(w, e);
  }
  if (!found) return writeUnknownSchedule(w);
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "oncall.schedule.update",
        at->project + "/" + id);
  writeStoredSchedule(w, *at->st, at->project, id, 200);
}

void ServerInternal::handleDeleteOnCallSchedule(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  const std::string id(r.PathValue("sid"));
  bool found = false;
  try {
    found = at->st->DeleteOnCallSchedule(at->project, id);
  } catch (const base::Error& e) {
    // As with update, a schedule that rules still name is answered 409 with their names and stays
    // stored.
    if (const auto* ref = e.As<store::ReferencedError>()) return writeScheduleReferenced(w, *ref);
    return internal::refuseStorageFailure(w, "delete on-call schedule", e);
  }
  if (!found) return writeUnknownSchedule(w);
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "oncall.schedule.delete",
        at->project + "/" + id);
  httpx::WriteJSON(w, 200, deletedJSON());
}

// ResolveOnCall gives nullopt for an unknown schedule. Otherwise "on_call" is always present, and
// "account_id", "via" and possibly "email" are added only when someone is on call. For example,
// nobody on call gives {"on_call":false}.
void ServerInternal::handleOnCallCurrent(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  std::optional<store::OnCallStatus> who;
  try {
    who = at->st->ResolveOnCall(at->project, r.PathValue("sid"), base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "resolve on-call", e);
  }
  if (!who) return writeUnknownSchedule(w);
  base::JsonValue out = base::JsonValue::Object({{"on_call", base::JsonValue::Bool(who->OnCall)}});
  if (who->OnCall) {
    out.Add("account_id", base::JsonValue::String(who->AccountID));
    out.Add("via", base::JsonValue::String(who->Via));
    try {
      // The account's e-mail comes from the tenant's member map. An account missing from that map
      // simply gets no "email" field.
      std::map<std::string, std::string> members = tenantMembers(httpx::TenantIDFromContext(r));
      if (auto it = members.find(who->AccountID); it != members.end()) {
        out.Add("email", base::JsonValue::String(it->second));
      }
    } catch (const base::Error& e) {
      // The e-mail only decorates the answer; who is on call still stands.
      base::Log("on-call current: read members for the e-mail: {}", e.what());
    }
  }
  httpx::WriteJSON(w, 200, out);
}

// Checks run before any store call: decode with the field rules, the 365-day span, the self-only
// restriction, then whether the account may be paged. The store then answers nullopt for an
// unknown schedule.
void ServerInternal::handleCreateOnCallOverride(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  OverrideRequest body;
  if (httpx::DecodeJSON(w, r, body)) return;
  // Example: starts_at 1000 and ends_at 31,537,001 give a span of 31,536,001 seconds, one over the
  // limit, so the answer is 422.
  if (body.EndsAt - body.StartsAt > kMaxOverrideSeconds) {
    return httpx::WriteError(w, 422, fmt::format("override cannot span more than {} days", kMaxOverrideDays));
  }
  const std::string caller = httpx::AccountIDFromContext(r);
  // A caller held to their own account may name only themselves. Other callers may name any
  // account that passes checkParticipants.
  if (restrictedToSelf(r, at->project) && body.AccountID != caller) {
    return httpx::WriteError(w, 403, "a responder may only take an override for themselves");
  }
  // The same participant check a schedule gets, applied to the single account being put on call.
  if (!checkParticipants(w, r, {body.AccountID})) return;
  const std::string sid(r.PathValue("sid"));
  std::optional<std::string> id;
  try {
    // The caller is passed to the store beside the covered account, so the override records who
    // took it as well as whom it covers.
    id = at->st->CreateOnCallOverride(at->project, sid, body.AccountID, body.StartsAt, body.EndsAt, caller,
                                      base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    if (writeCapRefusal(w, e)) return;
    return internal::refuseStorageFailure(w, "create on-call override", e);
  }
  if (!id) return writeUnknownSchedule(w);
  // The audit actor is the caller, and the detail names the account the override covers.
  audit(httpx::TenantIDFromContext(r), caller, "oncall.override.create",
        at->project + "/" + sid + ": " + body.AccountID);
  httpx::WriteJSON(w, 201, base::JsonValue::Object({{"id", base::JsonValue::String(*id)}}));
}

void ServerInternal::handleListOnCallOverrides(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  std::optional<std::vector<store::OnCallOverride>> overrides;
  try {
    overrides = at->st->ListOnCallOverrides(at->project, r.PathValue("sid"), base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "list on-call overrides", e);
  }
  // nullopt means an unknown schedule. An empty vector is a known schedule with nothing to list,
  // answered 200 with "overrides":[].
  if (!overrides) return writeUnknownSchedule(w);
  base::JsonValue list = base::JsonValue::Array();
  list.Reserve(overrides->size());
  for (const store::OnCallOverride& o : *overrides) list.Push(valid::ToJSON(o));
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"overrides", std::move(list)}}));
}

void ServerInternal::handleDeleteOnCallOverride(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  const std::string sid(r.PathValue("sid"));
  const std::string oid(r.PathValue("oid"));
  const std::string caller = httpx::AccountIDFromContext(r);
  // For a caller held to their own overrides, the owner is read in a separate store call before
  // the delete. The delete that follows is the only step that answers 404.
  if (restrictedToSelf(r, at->project)) {
    std::optional<std::string> owner;
    try {
      owner = at->st->OnCallOverrideAccount(at->project, sid, oid);
    } catch (const base::Error& e) {
      return internal::refuseStorageFailure(w, "read on-call override", e);
    }
    // An override that is not there is answered by the delete below.
    if (owner && *owner != caller) {
      return httpx::WriteError(w, 403, "a responder may only remove their own override");
    }
  }
  bool deleted = false;
  try {
    deleted = at->st->DeleteOnCallOverride(at->project, sid, oid);
  } catch (const base::Error& e) {
    return internal::refuseStorageFailure(w, "delete on-call override", e);
  }
  // The 404 here says "unknown override", unlike the other routes, which answer "unknown
  // schedule".
  if (!deleted) return httpx::WriteError(w, 404, "unknown override");
  audit(httpx::TenantIDFromContext(r), caller, "oncall.override.delete", at->project + "/" + sid + "/" + oid);
  httpx::WriteJSON(w, 200, deletedJSON());
}

}  // namespace vn::server
