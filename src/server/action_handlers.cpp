// The runbook action routes of a project: define, read, change and delete
// actions, read their execution log, send one as a test, and run one by
// hand against an alert. A test or run sends through the daemon's one
// executor, under the request's own context, and writes a finished row.
// Errors stored and answered never hold the action URL's path, query or
// credentials, and callers who may not change actions see its URL in the
// audit form (no user information, query or fragment) only.
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "action/executor.h"
#include "authz/decision.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "control/audit_details.h"
#include "control/control.h"
#include "control/permissions.h"
#include "control/plans.h"
#include "control/project_access.h"
#include "credential/sealing.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/decode.h"
#include "httpx/params.h"
#include "httpx/reply.h"
#include "httpx/validation.h"
#include "server/integration_internal.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/store_replies.h"
#include "store/actions.h"
#include "store/alerts.h"
#include "store/rules.h"
#include "store/store.h"
#include "valid/record.h"

namespace vn::server {
namespace {

// Body of a create or update. The optional members tell an omitted field from a given one. On
// update, toAction keeps the stored headers, body and enabled flag when those fields are omitted,
// while an omitted timeout or event list falls back to its default.
struct ActionRequest {
  std::string name;
  std::string method;
  std::string url;
  // At most 32 entries, and names and values must be printable ASCII, so a CR or LF cannot reach
  // the outgoing request. A given empty object clears the stored headers.
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Zero, which is also the value when the field is omitted, is stored as 10 by toAction; accepted
  // range is 0 to 60.
  std::int64_t timeout_seconds = 0;
  std::optional<bool> enabled;
  // At most two entries, each alert.opened or alert.escalated; toAction joins them into the stored
  // comma-separated filter.
  std::vector<std::string> events;

  static const valid::Fields<ActionRequest>& Describe() {
    static const valid::Fields<ActionRequest> fields{
        {&ActionRequest::name, "name", "required,max=128"},
        {&ActionRequest::method, "method", "required,oneof=GET POST PUT PATCH DELETE"},
        {&ActionRequest::url, "url", "required,max=2048,httpurl"},
        {&ActionRequest::headers, "headers",
         "omitempty,max=32,dive,keys,required,max=128,printascii,endkeys,max=4096,printascii"},
        {&ActionRequest::body, "body", "omitempty,max=8192"},
        {&ActionRequest::timeout_seconds, "timeout_seconds", "min=0,max=60"},
        {&ActionRequest::enabled, "enabled"},
        {&ActionRequest::events, "events", "omitempty,max=2,dive,oneof=alert.opened alert.escalated"},
    };
    return fields;
  }
};

// Body of a manual run. handleRunAction answers 404 unless the alert belongs to the addressed
// project.
struct RunActionRequest {
  std::string alert_id;
  static const valid::Fields<RunActionRequest>& Describe() {
    static const valid::Fields<RunActionRequest> fields{{&RunActionRequest::alert_id, "alert_id", "required,max=64"}};
    return fields;
  }
};

// Reply form of an action. It carries header names and whether a body exists, never header values
// or the body itself. The omitempty tags drop header_keys and has_body when they are empty or
// false.
struct ActionView {
  std::string id;
  std::string project;
  std::string name;
  std::string method;
  std::string url;
  std::vector<std::string> header_keys;
  bool has_body = false;
  std::int64_t timeout_seconds = 0;
  std::string event_filter;
  bool enabled = false;
  std::int64_t created_at = 0;
  // True when the action's ID is in the project's ActionPointerReviews set.
  bool pointer_review = false;

  static const valid::Fields<ActionView>& Describe() {
    static const valid::Fields<ActionView> fields{
        {&ActionView::id, "id"},
        {&ActionView::project, "project"},
        {&ActionView::name, "name"},
        {&ActionView::method, "method"},
        {&ActionView::url, "url"},
        {&ActionView::header_keys, "header_keys,omitempty"},
        {&ActionView::has_body, "has_body,omitempty"},
        {&ActionView::timeout_seconds, "timeout_seconds"},
        {&ActionView::event_filter, "event_filter"},
        {&ActionView::enabled, "enabled"},
        {&ActionView::created_at, "created_at"},
        {&ActionView::pointer_review, "pointer_review"},
    };
    return fields;
  }
};

struct ActionList {
  std::vector<ActionView> actions;
  static const valid::Fields<ActionList>& Describe() {
    static const valid::Fields<ActionList> fields{{&ActionList::actions, "actions"}};
    return fields;
  }
};

// One row of an action's execution log. The omitempty fields, such as status_code, error and
// run_by, vanish from the reply when zero or empty.
struct ExecutionView {
  std::string id;
  std::string action_id;
  std::string alert_id;
  std::string event;
  std::string status;
  std::int64_t status_code = 0;
  std::string response_prefix;
  std::string error;
  std::int64_t attempts = 0;
  std::int64_t duration_ms = 0;
  std::int64_t executed_at = 0;
  std::int64_t created_at = 0;
  std::string trigger;
  std::string run_by;

  static const valid::Fields<ExecutionView>& Describe() {
    static const valid::Fields<ExecutionView> fields{
        {&ExecutionView::id, "id"},
        {&ExecutionView::action_id, "action_id"},
        {&ExecutionView::alert_id, "alert_id"},
        {&ExecutionView::event, "event"},
        {&ExecutionView::status, "status"},
        {&ExecutionView::status_code, "status_code,omitempty"},
        {&ExecutionView::response_prefix, "response_prefix,omitempty"},
        {&ExecutionView::error, "error,omitempty"},
        {&ExecutionView::attempts, "attempts"},
        {&ExecutionView::duration_ms, "duration_ms,omitempty"},
        {&ExecutionView::executed_at, "executed_at,omitempty"},
        {&ExecutionView::created_at, "created_at"},
        {&ExecutionView::trigger, "trigger"},
        {&ExecutionView::run_by, "run_by,omitempty"},
    };
    return fields;
  }
};

struct ExecutionList {
  std::vector<ExecutionView> executions;
  static const valid::Fields<ExecutionList>& Describe() {
    static const valid::Fields<ExecutionList> fields{{&ExecutionList::executions, "executions"}};
    return fields;
  }
};

// Reply of a test or manual run. fireAction's handlers set ok exactly when the redacted error is
// empty. status_code stays 0 when no response arrived, as when the connection was refused.
struct FireResult {
  bool ok = false;
  std::int64_t status_code = 0;
  std::string error;
  static const valid::Fields<FireResult>& Describe() {
    static const valid::Fields<FireResult> fields{
        {&FireResult::ok, "ok"},
        {&FireResult::status_code, "status_code"},
        {&FireResult::error, "error,omitempty"},
    };
    return fields;
  }
};

// Appended to "headers" or "body" to make the required_on_redirect message. Clients and tests see
// the exact text, so changing it changes the API reply.
constexpr std::string_view kRedirectMessage =
    " must be re-supplied when the url or method changes; the stored value is sealed and is not sent to a new "
    "destination";

// Whether the caller may change the project's actions, and so see their
// URLs whole: a token in an action URL's query is a credential.
bool seesActionURLs(const http::Request& r, const std::string& project) {
  static const control::Permission kWrite("actions:write");
  const control::ProjectAccess access = httpx::ProjectAccessFromContext(r);
  // Unrestricted access is judged by the caller's own permissions.
  if (!access.Limited) return httpx::PermsFromContext(r).Has(kWrite);
  // Project-limited access is judged by the permissions its tenant roles grant on this one project
  // only.
  return authz::GrantPerms(httpx::TenantRolesFromContext(r), access, {project}).first.Has(kWrite);
}

// Callers without write permission get control::auditURL of the URL. Positional aggregate
// initialisation means the member order of ActionView must be kept in step here.
ActionView actionView(const store::Action& a, const std::set<std::string>& reviews, bool full_url) {
  return ActionView{a.ID,          a.Project,        a.Name,        a.Method,
                    full_url ? a.URL : control::auditURL(a.URL),    a.HeaderKeys,
                    a.HasBody,     a.TimeoutSeconds, a.EventFilter, a.Enabled,
                    a.CreatedAt,   reviews.contains(a.ID)};
}

// Positional: a member added to ExecutionView or reordered there must be matched in this list.
ExecutionView executionView(const store::ActionExecution& x) {
  return ExecutionView{x.ID,         x.ActionID,   x.AlertID,    x.Event,     x.Status,
                       x.StatusCode, x.ResponsePrefix, x.Error,  x.Attempts,  x.DurationMS,
                       x.ExecutedAt, x.CreatedAt,  x.Trigger,    x.RunBy};
}

std::string destination(std::string_view method, std::string_view url) {
  return std::string(method.empty() ? "GET" : method) + " " + std::string(url);
}

// The action to store from the request and, on update, the existing one.
store::Action toAction(const std::string& project, const store::Action* existing, const ActionRequest& req) {
  store::Action a;
  a.Project = project;
  a.Name = req.name;
  a.Method = req.method;
  a.URL = req.url;
  // A given map, even an empty one, replaces the headers. An omitted one keeps the stored headers
  // on update and leaves none on create.
  if (req.headers) {
    a.Headers = *req.headers;
  } else if (existing != nullptr) {
    a.Headers = existing->Headers;
  }
  if (req.body) {
    a.Body = *req.body;
  } else if (existing != nullptr) {
    a.Body = existing->Body;
  }
  // An omitted flag enables a new action and keeps an existing action's state.
  a.Enabled = req.enabled ? *req.enabled : (existing == nullptr || existing->Enabled);
  // Unlike headers and body, an omitted timeout is not carried over: an update that leaves it out
  // resets a stored 30 to 10.
  a.TimeoutSeconds = req.timeout_seconds == 0 ? 10 : req.timeout_seconds;
  std::string filter;
  // Joined in request order without removing duplicates: ["alert.escalated","alert.opened"]
  // becomes "alert.escalated,alert.opened". An empty list is stored as "alert.opened".
  for (const std::string& e : req.events) filter += (filter.empty() ? "" : ",") + e;
  a.EventFilter = filter.empty() ? "alert.opened" : filter;
  return a;
}

// Refuses with a 400 field error when credential::HasReservedSecretPrefix reports the given body
// as starting with a reserved prefix. An omitted body always passes.
bool refuseReservedBody(http::ResponseWriter& w, const ActionRequest& req) {
  if (!req.body || !credential::HasReservedSecretPrefix(*req.body)) return false;
  httpx::WriteInvalid(w, {{"body", "reserved_prefix", "body must not begin with the reserved \"enc:v1:\" prefix"}});
  return true;
}

// 409 reply naming every rule that still refers to the action, beside the error text.
void writeReferenced(http::ResponseWriter& w, const store::ReferencedError& ref) {
  base::JsonValue rules = base::JsonValue::Array();
  for (const std::string& name : ref.Rules()) rules.Push(base::JsonValue::String(name));
  httpx::WriteJSON(w, 409, base::JsonValue::Object({{"error", base::JsonValue::String(ref.what())}, {"rules", rules}}));
}

}  // namespace

// Asks the tenant plan's Closed policy whether a create or a change of destination is allowed. A
// refusal is written through writeCapRefusal (429 in the tests) and true is returned so the caller
// stops.
bool ServerInternal::refuseActionWrite(http::ResponseWriter& w, const http::Request& r, bool creating,
                                       bool repointing) {
  std::optional<control::QuotaError> refusal =
      control_.TenantPlan(httpx::TenantIDFromContext(r)).Closed.ActionWrite(creating, repointing);
  if (refusal) writeCapRefusal(w, *refusal);
  return refusal.has_value();
}

// Three outcomes: the action, nullopt after a logged 500 on a storage error, or nullopt after a
// 404 when the project has no such ID. Callers only need to return on nullopt.
std::optional<store::Action> ServerInternal::readAction(http::ResponseWriter& w, store::Store& st,
                                                        const std::string& project, const std::string& id) {
  std::optional<store::Action> a;
  try {
    a = st.GetAction(project, id);
  } catch (const base::Error& e) {
    base::Log("read action {}/{}: {}", base::LogQuote(project), base::LogQuote(id), e.what());
    httpx::WriteError(w, 500, "storage failure");
    return std::nullopt;
  }
  if (!a) httpx::WriteError(w, 404, "unknown action");
  return a;
}

// Order matters: the plan check runs before the body is decoded, so a closed plan answers 429 even
// to a body that is not JSON.
void ServerInternal::handleCreateAction(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  if (refuseActionWrite(w, r, /*creating=*/true, /*repointing=*/false)) return;
  ActionRequest body;
  if (httpx::DecodeJSON(w, r, body)) return;
  if (refuseReservedBody(w, body)) return;
  std::string id;
  try {
    // The per-project cap and the per-project name uniqueness are both enforced inside the store
    // call. The same name in another project is accepted.
    id = at->st->CreateAction(toAction(at->project, nullptr, body), store::kMaxActionsPerProject,
                              base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    if (e.Is(store::ErrActionCapReached)) return httpx::WriteError(w, 403, "action limit reached");
    if (e.Is(store::ErrActionExists)) return httpx::WriteError(w, 409, "an action with that name already exists");
    return writeStorageErr(w, e);
  }
  stampCreator(r, *at->st, "action", at->project, id);
  // The audit detail names the action by project and name, not by its new ID.
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "action.create", at->project + "/" + body.name);
  httpx::WriteJSON(w, 201, base::JsonValue::Object({{"id", base::JsonValue::String(id)}}));
}

// Any storage failure answers 500 with no partial list. The URL visibility is decided once for the
// whole list.
void ServerInternal::handleListActions(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  ActionList out;
  try {
    const std::vector<store::Action> actions = at->st->ListActions(at->project);
    const std::set<std::string> reviews = at->st->ActionPointerReviews(at->project);
    const bool full = seesActionURLs(r, at->project);
    for (const store::Action& a : actions) out.actions.push_back(actionView(a, reviews, full));
  } catch (const base::Error& e) {
    base::Log("list actions of {}: {}", base::LogQuote(at->project), e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  httpx::WriteJSON(w, 200, out);
}

void ServerInternal::handleGetAction(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  // An ID that fails the hex rule is answered 400 by PathParam before the store is read.
  std::optional<std::string> id = httpx::PathParam(w, r, "aid", httpx::kHexIDRule);
  if (!id) return;
  std::optional<store::Action> a = readAction(w, *at->st, at->project, *id);
  if (!a) return;
  std::set<std::string> reviews;
  try {
    reviews = at->st->ActionPointerReviews(at->project);
  } catch (const base::Error& e) {
    base::Log("read action reviews of {}: {}", base::LogQuote(at->project), e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  httpx::WriteJSON(w, 200, actionView(*a, reviews, seesActionURLs(r, at->project)));
}

// The stored action is read before the body is decoded, so an unknown ID answers 404 whatever the
// body holds.
void ServerInternal::handleUpdateAction(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  std::optional<std::string> id = httpx::PathParam(w, r, "aid", httpx::kHexIDRule);
  if (!id) return;
  std::optional<store::Action> existing = readAction(w, *at->st, at->project, *id);
  if (!existing) return;
  ActionRequest body;
  if (httpx::DecodeJSON(w, r, body)) return;
  if (refuseReservedBody(w, body)) return;
  // Sealed values stay with the destination they were given for.
  if (destination(body.method, body.url) != destination(existing->Method, existing->URL)) {
    std::vector<valid::FieldError> carried;
    if (!body.headers && !existing->Headers.empty()) {
      carried.push_back({"headers", "required_on_redirect", "headers" + std::string(kRedirectMessage)});
    }
    if (!body.body && !existing->Body.empty()) {
      carried.push_back({"body", "required_on_redirect", "body" + std::string(kRedirectMessage)});
    }
    if (!carried.empty()) return httpx::WriteInvalid(w, carried);
  }
  // Any given headers or body counts as repointing, even when identical to the stored values. So
  // under a closed plan only the name, flag, timeout and events may change.
  const bool points_elsewhere =
      body.method != existing->Method || body.url != existing->URL || body.headers || body.body;
  if (points_elsewhere && refuseActionWrite(w, r, /*creating=*/false, /*repointing=*/true)) return;
  // existing is known to hold a value here, so &*existing is the stored action that toAction falls
  // back on.
  const store::Action updated = toAction(at->project, &*existing, body);
  bool found = false;
  try {
    // False when the row is gone by the time of the update, which answers 404 as for an unknown
    // ID.
    found = at->st->UpdateAction(at->project, *id, updated);
  } catch (const base::Error& e) {
    // Renaming an action that rules still name is refused with the list of those rules.
    if (const auto* ref = e.As<store::ReferencedError>()) return writeReferenced(w, *ref);
    if (e.Is(store::ErrActionExists)) return httpx::WriteError(w, 409, "an action with that name already exists");
    return writeStorageErr(w, e);
  }
  if (!found) return httpx::WriteError(w, 404, "unknown action");
  // stampPointer is called when the method or URL changed or the action was re-enabled. Any other
  // update calls reviewedPointer.
  if (updated.Method != existing->Method || updated.URL != existing->URL || (updated.Enabled && !existing->Enabled)) {
    stampPointer(r, *at->st, "action", at->project, *id);
  } else {
    reviewedPointer(r, *at->st, "action", at->project, *id);
  }
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "action.update", at->project + "/" + *id);
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"updated", base::JsonValue::Bool(true)}}));
}

// No read comes first: the store's delete reports absence as false and rule references as
// ReferencedError.
void ServerInternal::handleDeleteAction(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  std::optional<std::string> id = httpx::PathParam(w, r, "aid", httpx::kHexIDRule);
  if (!id) return;
  bool deleted = false;
  try {
    deleted = at->st->DeleteAction(at->project, *id);
  } catch (const base::Error& e) {
    if (const auto* ref = e.As<store::ReferencedError>()) return writeReferenced(w, *ref);
    return writeStorageErr(w, e);
  }
  if (!deleted) return httpx::WriteError(w, 404, "unknown action");
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "action.delete", at->project + "/" + *id);
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"deleted", base::JsonValue::Bool(true)}}));
}

// Like readAction, but a disabled action answers 409 and yields nullopt.
std::optional<store::Action> ServerInternal::fireableAction(http::ResponseWriter& w, store::Store& st,
                                                            const std::string& project, const std::string& id) {
  std::optional<store::Action> a = readAction(w, st, project, id);
  if (a && !a->Enabled) {
    httpx::WriteError(w, 409, "action is disabled");
    return std::nullopt;
  }
  return a;
}

// Copies the stored action into a DueActionExecution and runs it synchronously under the request's
// context. Duration is measured on steady_clock, so wall-clock jumps do not skew it.
ServerInternal::Fired ServerInternal::fireAction(const http::Request& r, const store::Action& a) {
  store::DueActionExecution due;
  due.ActionID = a.ID;
  due.Project = a.Project;
  due.Method = a.Method;
  due.URL = a.URL;
  due.Headers = a.Headers;
  due.Body = a.Body;
  due.TimeoutSeconds = a.TimeoutSeconds;
  const auto start = std::chrono::steady_clock::now();
  action::Result res = actionExecutor_->ExecuteAction(r.Context(), due);
  Fired fired;
  fired.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  fired.status = res.status;
  fired.prefix = std::move(res.prefix);
  // The answer goes to the caller and the row to every reader of the log:
  // neither may hold the URL's path, query or credentials.
  fired.error = action::redactError(res.error.get(), a.URL);
  return fired;
}

// The executor check comes before the ID and action checks, so with no executor even a disabled
// action answers 503.
void ServerInternal::handleTestAction(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  if (actionExecutor_ == nullptr) return httpx::WriteError(w, 503, "action executor not configured");
  std::optional<std::string> id = httpx::PathParam(w, r, "aid", httpx::kHexIDRule);
  if (!id) return;
  std::optional<store::Action> a = fireableAction(w, *at->st, at->project, *id);
  if (!a) return;
  Fired fired = fireAction(r, *a);
  try {
    // A failure to log the execution is only logged: the call already went out, so its result is
    // still answered.
    at->st->InsertManualExecution(a->ID, fired.status, fired.prefix, fired.error, fired.duration_ms,
                                  base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    base::Log("insert manual execution for {}/{}: {}", at->project, a->ID, e.what());
  }
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "action.fire", at->project + "/" + a->ID);
  httpx::WriteJSON(w, 200, FireResult{fired.error.empty(), fired.status, fired.error});
}

// Addresses the project through projectStore rather than addressProject, and decodes the body
// before resolving the store.
void ServerInternal::handleRunAction(http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> project = httpx::PathParam(w, r, "id", httpx::kIDRule);
  if (!project) return;
  std::optional<std::string> id = httpx::PathParam(w, r, "aid", httpx::kHexIDRule);
  if (!id) return;
  RunActionRequest body;
  if (httpx::DecodeJSON(w, r, body)) return;
  store::Store* st = projectStore(w, r, *project);
  if (st == nullptr) return;
  if (actionExecutor_ == nullptr) return httpx::WriteError(w, 503, "action executor not configured");
  std::optional<store::Action> a = fireableAction(w, *st, *project, *id);
  if (!a) return;
  std::optional<store::AlertSnapshot> alert;
  // A failed alert read is logged and then handled as an unknown alert.
  try {
    alert = st->Alert(body.alert_id);
  } catch (const base::Error& e) {
    base::Log("read alert {} for action run: {}", base::LogQuote(body.alert_id), e.what());
  }
  // An alert of another project answers the same 404 as a missing one. The alert's state is not
  // checked, so a resolved alert still runs.
  if (!alert || alert->Project != *project) return httpx::WriteError(w, 404, "unknown alert");
  Fired fired = fireAction(r, *a);
  const std::string account = httpx::AccountIDFromContext(r);
  try {
    // Unlike a test, the row records the alert and the account that ran it.
    st->InsertAlertRunExecution(a->ID, alert->ID, account, fired.status, fired.prefix, fired.error, fired.duration_ms,
                                base::UnixSeconds(now_()));
  } catch (const base::Error& e) {
    base::Log("insert manual run for {}/{}: {}", *project, a->ID, e.what());
  }
  audit(httpx::TenantIDFromContext(r), account, "action.run", *project + "/" + a->ID + " alert=" + alert->ID);
  httpx::WriteJSON(w, 200, FireResult{fired.error.empty(), fired.status, fired.error});
}

void ServerInternal::handleListActionExecutions(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  std::optional<std::string> id = httpx::PathParam(w, r, "aid", httpx::kHexIDRule);
  if (!id) return;
  // Confirms the action belongs to this project, so an action ID addressed under another project
  // answers 404.
  if (!readAction(w, *at->st, at->project, *id)) return;
  // Defaults to 100; anything outside 1 to 500, or not a number, is answered 400.
  auto [limit, bad] = httpx::QueryInt(r, "limit", 100, 1, 500);
  if (bad) return httpx::WriteInvalid(w, {*bad});
  ExecutionList out;
  try {
    for (const store::ActionExecution& x : at->st->ListActionExecutions(at->project, *id, limit)) {
      out.executions.push_back(executionView(x));
    }
  } catch (const base::Error& e) {
    base::Log("list executions of action {}/{}: {}", base::LogQuote(at->project), base::LogQuote(*id), e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  httpx::WriteJSON(w, 200, out);
}

}  // namespace vn::server
