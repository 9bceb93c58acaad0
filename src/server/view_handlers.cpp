// GET and POST /v1/views, PUT and DELETE /v1/views/{id}: saved log views,
// private to their creator or shared with the tenant. A project-limited
// member neither sees nor saves a view that names a project outside their
// grants.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "authz/visibility.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "control/permissions.h"
#include "control/project_access.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/decode.h"
#include "httpx/reply.h"
#include "httpx/validation.h"
#include "logquery/query.h"
#include "server/log_handlers_internal.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/store_replies.h"
#include "store/logs.h"
#include "store/store.h"
#include "valid/record.h"

namespace vn::server {
namespace {

// The longest relative range a view may keep: 30 days.
constexpr std::int64_t kMaxViewRange = 2592000;

// Body of view creation and update, with the field rules Describe lists. filters and columns are
// optional, so the create reply can tell a key left out from one sent empty.
struct ViewRequest {
  std::string name;
  std::string q;
  // At most six keys, each one of project, source, env, host, run or level, holding at most 64
  // values of 1 to 1200 characters.
  std::optional<std::map<std::string, std::vector<std::string>>> filters;
  // Only its length is ruled here; check() parses it with rangeSeconds.
  std::string range;
  // At most 20 column names of 1 to 32 characters.
  std::optional<std::vector<std::string>> columns;
  bool shared = false;

  static const valid::Fields<ViewRequest>& Describe() {
    static const valid::Fields<ViewRequest> f{
        {&ViewRequest::name, "name", "required,max=100"},
        {&ViewRequest::q, "q", "bytelen=0-1024"},
        {&ViewRequest::filters, "filters",
         "omitempty,max=6,dive,keys,oneof=project source env host run level,endkeys,max=64,dive,min=1,max=1200"},
        {&ViewRequest::range, "range", "max=8"},
        {&ViewRequest::columns, "columns", "omitempty,max=20,dive,min=1,max=32"},
        {&ViewRequest::shared, "shared"},
    };
    return f;
  }
};

// The span of a relative range in seconds; nullopt when it is not a number
// of 1 to 4 digits without a leading zero followed by m, h or d.
std::optional<std::int64_t> rangeSeconds(std::string_view range) {
  // Two to five characters: one to four digits plus a unit.
  if (range.size() < 2 || range.size() > 5) return std::nullopt;
  std::string_view digits = range.substr(0, range.size() - 1);
  // A leading zero is refused, so both "0m" and "05h" fail.
  if (digits.front() == '0') return std::nullopt;
  std::int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // At most four digits, so n stays at or below 9999 and the multiplications below cannot
    // overflow.
    n = n * 10 + (c - '0');
  }
  // For example "7d" gives 7 × 86400 = 604800; "9999d" parses too, and only check() refuses it.
  switch (range.back()) {
    case 'm': return n * 60;
    case 'h': return n * 3600;
    case 'd': return n * 86400;
    default: return std::nullopt;
  }
}

// False after answering 400 for the range or 422 for the query.
bool check(http::ResponseWriter& w, const ViewRequest& v) {
  // An empty range passes without parsing.
  if (!v.range.empty()) {
    std::optional<std::int64_t> span = rangeSeconds(v.range);
    // "30d" is exactly 2592000 and accepted; "31d" or "721h" (2595600) is refused.
    if (!span || *span > kMaxViewRange) {
      httpx::WriteInvalid(w,
                          {{"range", "format",
                            "range is a relative span such as \"15m\", \"1h\", \"24h\" or \"7d\", at most 30 days"}});
      return false;
    }
  }
  // The query is parsed even when empty; a parse error is answered by the shared log-query writer.
  logquery::ParseResult p = logquery::Parse(v.q);
  if (!p.ok()) {
    internal::writeQueryError(w, *p.error);
    return false;
  }
  return true;
}

// "" when the caller sees every project the view names, else the key that
// names a hidden one.
std::string unseenViewProject(const http::Request& r, const std::map<std::string, std::vector<std::string>>& filters,
                              std::string_view q) {
  // Binds the caller's project visibility to the shared check in internal.
  return internal::unseenViewProject([&r](std::string_view p) { return authz::callerSees(r, p); }, filters, q);
}

bool limited(const http::Request& r) { return httpx::ProjectAccessFromContext(r).Limited; }

// False after answering 422 for a body naming a hidden project.
bool projectsSeen(http::ResponseWriter& w, const http::Request& r, const ViewRequest& v) {
  // A caller without project limits sees every project, so nothing is checked.
  if (!limited(r)) return true;
  // Absent filters count as none, but q is still checked.
  const std::string key = unseenViewProject(r, v.filters.value_or(std::map<std::string, std::vector<std::string>>{}), v.q);
  if (key.empty()) return true;
  // The key is "filters" or "q", naming the part of the body that holds the hidden project.
  httpx::WriteInvalidStatus(w, 422, {{key, "project", key + " names a project you have no access to"}});
  return false;
}

// Sharing needs team_settings:write; the same permission lets a non-creator change a shared view.
bool maySharing(const http::Request& r) {
  return httpx::PermsFromContext(r).Has(control::Permission("team_settings:write"));
}

bool mayChange(const http::Request& r, const store::View& v) {
  // A view's creator may always change it, shared or not.
  if (v.CreatedBy == httpx::AccountIDFromContext(r)) return true;
  return v.Shared && maySharing(r);
}

// The flags let the create reply give a default JsonValue for a key the body omitted; every other
// reply passes neither, so filters and columns appear as a map and an array even when empty.
base::JsonValue viewJSON(const store::View& v, bool filters_present = true, bool columns_present = true) {
  base::JsonValue filters = base::JsonValue::Map();
  for (const auto& [k, values] : v.Filters) {
    std::vector<base::JsonValue> items;
    for (const std::string& s : values) items.push_back(base::JsonValue::String(s));
    filters.Set(k, base::JsonValue::Array(std::move(items)));
  }
  std::vector<base::JsonValue> columns;
  for (const std::string& c : v.Columns) columns.push_back(base::JsonValue::String(c));
  return base::JsonValue::Object({
      {"id", base::JsonValue::String(v.ID)},
      {"name", base::JsonValue::String(v.Name)},
      {"q", base::JsonValue::String(v.Q)},
      {"filters", filters_present ? std::move(filters) : base::JsonValue()},
      {"range", base::JsonValue::String(v.Range)},
      {"columns", columns_present ? base::JsonValue::Array(std::move(columns)) : base::JsonValue()},
      {"created_by", base::JsonValue::String(v.CreatedBy)},
      {"shared", base::JsonValue::Bool(v.Shared)},
      {"created_at", base::JsonValue::Int(v.CreatedAt)},
      {"updated_at", base::JsonValue::Int(v.UpdatedAt)},
  });
}

// Absent optional keys become empty filters and columns; ID and CreatedBy are left for the caller
// to set.
store::View fromRequest(const ViewRequest& body) {
  store::View v;
  v.Name = body.name;
  v.Q = body.q;
  v.Filters = body.filters.value_or(std::map<std::string, std::vector<std::string>>{});
  v.Range = body.range;
  v.Columns = body.columns.value_or(std::vector<std::string>{});
  v.Shared = body.shared;
  return v;
}

// The view of the path's id when the caller may change it; nullopt after
// answering 404 (missing or hidden), 403 or 500.
std::optional<store::View> loadViewForChange(http::ResponseWriter& w, const http::Request& r) {
  store::View v;
  try {
    v = httpx::StoreFromContext(r)->GetView(r.PathValue("id"));
  } catch (const base::Error& e) {
    if (e.Is(store::ErrViewNotFound)) {
      httpx::WriteError(w, 404, "unknown view");
      return std::nullopt;
    }
    base::Log("load view: {}", e.what());
    httpx::WriteError(w, 500, "storage failure");
    return std::nullopt;
  }
  // Another member's private view, or one naming a project a limited caller can't see, gets the
  // same 404 as a missing view, so its existence isn't revealed.
  const bool hidden = (!v.Shared && v.CreatedBy != httpx::AccountIDFromContext(r)) ||
                      (limited(r) && !unseenViewProject(r, v.Filters, v.Q).empty());
  if (hidden) {
    httpx::WriteError(w, 404, "unknown view");
    return std::nullopt;
  }
  // Visible but not changeable: a shared view by another creator, for a caller lacking
  // team_settings:write.
  if (!mayChange(r, v)) {
    httpx::WriteError(w, 403, "only its creator, or an owner or admin for a shared view, may change it");
    return std::nullopt;
  }
  return v;
}

}  // namespace

namespace internal {

// Answers "filters" if any project filter value is unseen, which is checked first, else "q" if a
// parsed project: field term is unseen, else an empty string. A query that fails to parse yields
// empty, so its terms are never checked here.
std::string unseenViewProject(const std::function<bool(std::string_view)>& sees,
                              const std::map<std::string, std::vector<std::string>>& filters, std::string_view q) {
  if (auto it = filters.find("project"); it != filters.end()) {
    for (const std::string& p : it->second) {
      if (!sees(p)) return "filters";
    }
  }
  logquery::ParseResult parsed = logquery::Parse(q);
  if (!parsed.ok()) return "";
  for (const logquery::Term& t : parsed.query->Terms) {
    if (t.Kind == logquery::Kind::kField && t.Field == "project" && !sees(t.Value)) return "q";
  }
  return "";
}

}  // namespace internal

void ServerInternal::handleListViews(http::ResponseWriter& w, http::Request& r) {
  std::vector<store::View> views;
  try {
    views = httpx::StoreFromContext(r)->ListViews(httpx::AccountIDFromContext(r));
  } catch (const base::Error& e) {
    base::Log("list views: {}", e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  std::vector<base::JsonValue> out;
  for (const store::View& v : views) {
    // A limited caller's listing silently drops views naming hidden projects instead of refusing
    // the whole list.
    if (limited(r) && !unseenViewProject(r, v.Filters, v.Q).empty()) continue;
    out.push_back(viewJSON(v));
  }
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"views", base::JsonValue::Array(std::move(out))}}));
}

void ServerInternal::handleCreateView(http::ResponseWriter& w, http::Request& r) {
  ViewRequest body;
  // Order: decode, range and query, project visibility, sharing permission, then the store; each
  // refusal writes its own reply.
  if (httpx::DecodeJSON(w, r, body)) return;
  if (!check(w, body)) return;
  if (!projectsSeen(w, r, body)) return;
  if (body.shared && !maySharing(r)) return httpx::WriteError(w, 403, "owner or admin role required to share a view");
  store::View v = fromRequest(body);
  v.CreatedBy = httpx::AccountIDFromContext(r);
  try {
    // The store's result replaces v, so the reply carries the new ID and timestamps.
    v = httpx::StoreFromContext(r)->CreateView(base::UnixSeconds(now_()), std::move(v));
  } catch (const base::Error& e) {
    // A refusal writeCapRefusal recognises is answered by it; any other error is a 500.
    if (writeCapRefusal(w, e)) return;
    base::Log("create view: {}", e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "view.create", v.ID);
  // Keys the body omitted are reflected as such in this reply only.
  httpx::WriteJSON(w, 201, viewJSON(v, body.filters.has_value(), body.columns.has_value()));
}

void ServerInternal::handleUpdateView(http::ResponseWriter& w, http::Request& r) {
  ViewRequest body;
  if (httpx::DecodeJSON(w, r, body)) return;
  // The body is checked before the stored view is loaded, so a malformed body gets its error even
  // for an unknown id.
  if (!check(w, body)) return;
  std::optional<store::View> stored = loadViewForChange(w, r);
  if (!stored) return;
  // The stored view's projects were checked by loadViewForChange; this checks the new body's.
  if (!projectsSeen(w, r, body)) return;
  // Only a change of shared needs the permission; keeping a view's sharing as it was does not.
  if (body.shared != stored->Shared && !maySharing(r)) {
    return httpx::WriteError(w, 403, "owner or admin role required to share or unshare a view");
  }
  // Every key of the body replaces the stored value; one left out clears it.
  store::View v = fromRequest(body);
  // The path's view keeps its ID; every other field comes from the body.
  v.ID = stored->ID;
  try {
    v = httpx::StoreFromContext(r)->UpdateView(base::UnixSeconds(now_()), v);
  } catch (const base::Error& e) {
    if (writeCapRefusal(w, e)) return;
    base::Log("update view: {}", e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "view.update", v.ID);
  httpx::WriteJSON(w, 200, viewJSON(v));
}

void ServerInternal::handleDeleteView(http::ResponseWriter& w, http::Request& r) {
  std::optional<store::View> stored = loadViewForChange(w, r);
  if (!stored) return;
  try {
    httpx::StoreFromContext(r)->DeleteView(stored->ID);
  } catch (const base::Error& e) {
    // Deleted meanwhile: the caller's wish holds either way.
    if (!e.Is(store::ErrViewNotFound)) {
      base::Log("delete view: {}", e.what());
      return httpx::WriteError(w, 500, "storage failure");
    }
  }
  // The audit entry is written even when another request deleted the view first.
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "view.delete", stored->ID);
  w.WriteHeader(204);
}

}  // namespace vn::server
