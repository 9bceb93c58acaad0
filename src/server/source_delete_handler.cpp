// Deleting a source: refused, with the names of what still uses it, while
// rules or checks of the project name it.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/params.h"
#include "httpx/reply.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/store_replies.h"
#include "store/rules.h"
#include "store/store.h"

namespace vn::server {
namespace {

base::JsonValue names(const std::vector<std::string>& list) {
  std::vector<base::JsonValue> out;
  out.reserve(list.size());
  for (const std::string& n : list) out.push_back(base::JsonValue::String(n));
  return base::JsonValue::Array(std::move(out));
}

// 409 with the error's text, `rules` (null when only checks refer) and,
// when checks refer, `checks`.
void writeReferenced(http::ResponseWriter& w, const store::ReferencedError& ref) {
  base::JsonValue out = base::JsonValue::Object();
  out.Add("error", base::JsonValue::String(ref.what()));
  out.Add("rules", ref.Rules().empty() ? base::JsonValue() : names(ref.Rules()));
  if (!ref.Checks().empty()) out.Add("checks", names(ref.Checks()));
  httpx::WriteJSON(w, 409, out);
}

}  // namespace

void ServerInternal::handleDeleteSource(http::ResponseWriter& w, http::Request& r) {
  std::optional<std::string> project = httpx::PathParam(w, r, "id", httpx::kIDRule);
  if (!project) return;
  store::Store* st = projectStore(w, r, *project);
  if (st == nullptr) return;
  const std::string name(r.PathValue("name"));
  bool deleted = false;
  try {
    deleted = st->DeleteSource(*project, name);
  } catch (const base::Error& e) {
    if (const auto* ref = e.As<store::ReferencedError>()) return writeReferenced(w, *ref);
    return writeStorageErr(w, e);
  }
  if (!deleted) return httpx::WriteError(w, 404, "unknown source");
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "source.delete", *project + "/" + name);
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"deleted", base::JsonValue::Bool(true)}}));
}

}  // namespace vn::server
