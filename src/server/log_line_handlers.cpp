// GET /v1/logs/{id}: one line with the lines its source wrote around it;
// DELETE /v1/logs/{id} and DELETE /v1/projects/{id}/sources/{name}/logs:
// the deletion of one line or of a source's lines in a time range.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/params.h"
#include "httpx/reply.h"
#include "httpx/validation.h"
#include "server/log_handlers_internal.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/store_replies.h"
#include "store/store.h"

namespace vn::server {
namespace {

// The path's line id; nullopt for anything but a decimal above 0, which is
// answered as an unknown line, not as a bad request.
std::optional<std::int64_t> lineID(const http::Request& r) {
  std::optional<std::int64_t> v = httpx::ParseDecimal(r.PathValue("id"));
  if (!v || *v < 1) return std::nullopt;
  return v;
}

// One bound of a deleted range, read from the first value of `name`.
std::optional<std::int64_t> rangeBound(const http::Request& r, const std::string& name,
                                       std::vector<valid::FieldError>& problems) {
  // An absent parameter and an empty one such as "?since=" are both reported as required here, so
  // the defaults passed to QueryInt64 below never become a bound.
  if (r.Query(name).value_or("").empty()) {
    problems.push_back({name, "required", name + " is required"});
    return std::nullopt;
  }
  auto [v, bad] = httpx::QueryInt64(r, name, 0, 0);
  if (bad) {
    // The problem joins the caller's list instead of being answered at once, so a bad since and a
    // bad until come back together in one reply.
    problems.push_back(*bad);
    return std::nullopt;
  }
  return v;
}

}  // namespace

// Returns one line and up to `before` older and `after` newer lines of the same source. Each bad
// count is answered on its own, so a request with both counts wrong reports only before.
void ServerInternal::handleLogLine(http::ResponseWriter& w, http::Request& r) {
  // The id is checked before the counts, so a malformed id answers 404 even when before or after
  // is also malformed.
  std::optional<std::int64_t> id = lineID(r);
  if (!id) return httpx::WriteError(w, 404, "unknown log line");
  auto [before, bad_before] = httpx::QueryInt(r, "before", 20, 0, 100);
  if (bad_before) return httpx::WriteInvalid(w, {*bad_before});
  auto [after, bad_after] = httpx::QueryInt(r, "after", 20, 0, 100);
  if (bad_after) return httpx::WriteInvalid(w, {*bad_after});
  store::Store* st = httpx::StoreFromContext(r);
  std::optional<store::ProjectLogLine> line;
  std::pair<std::vector<store::ProjectLogLine>, std::vector<store::ProjectLogLine>> around;
  try {
    // The context is looked up with the project and source taken from the stored line, so the
    // caller gives only the id. Without a line, nothing more is read and `around` stays empty.
    line = st->LogLineByID(*id);
    if (line) around = st->LogLineContext(line->Project, line->Line.Source, *id, before, after);
  } catch (const base::Error& e) {
    base::Log("log line {}: {}", *id, e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  // A missing line is decided after the try, so it answers 404 while a failed read answers 500.
  // Both reads share that one storage-failure reply.
  if (!line) return httpx::WriteError(w, 404, "unknown log line");
  // Every line in the reply, the context lines included, carries its project through
  // mergedLogLineJSON.
  httpx::WriteJSON(w, 200,
                   base::JsonValue::Object({{"line", internal::mergedLogLineJSON(*line)},
                                            {"before", internal::mergedLogLinesJSON(around.first)},
                                            {"after", internal::mergedLogLinesJSON(around.second)}}));
}

void ServerInternal::handleDeleteLogLine(http::ResponseWriter& w, http::Request& r) {
  std::optional<std::int64_t> id = lineID(r);
  if (!id) return httpx::WriteError(w, 404, "unknown log line");
  std::optional<std::string> project;
  try {
    // DeleteLogLine yields the project of the removed line, or nullopt when no line has the id.
    // That project is what the audit record names.
    project = httpx::StoreFromContext(r)->DeleteLogLine(*id);
  } catch (const base::Error& e) {
    base::Log("delete log line {}: {}", *id, e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  if (!project) return httpx::WriteError(w, 404, "unknown log line");
  // The audit target is the project and the id, for example "shop 42". It is written only after a
  // deletion that matched a line.
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "log.delete",
        *project + " " + std::to_string(*id));
  w.WriteHeader(204);
}

// Deletes the lines of one source in a time range and reports how many went. The query is
// validated first, then the project, then the source.
void ServerInternal::handleDeleteSourceLogs(http::ResponseWriter& w, http::Request& r) {
  // PathParam writes the error itself when the id fails kIDRule, so the handler only returns.
  std::optional<std::string> project = httpx::PathParam(w, r, "id", httpx::kIDRule);
  if (!project) return;
  std::vector<valid::FieldError> problems;
  std::optional<std::int64_t> since = rangeBound(r, "since", problems);
  std::optional<std::int64_t> until = rangeBound(r, "until", problems);
  // The order check runs only when both bounds parsed. Equal bounds such as since=until=100 are
  // refused, as is since=200 with until=100.
  if (since && until && *since >= *until) problems.push_back({"until", "gtfield", "until must be after since"});
  if (!problems.empty()) return httpx::WriteInvalid(w, problems);
  // projectStore answers on its own when it returns null. It runs only after the range is valid,
  // so range problems are reported before the project is looked up.
  store::Store* st = projectStore(w, r, *project);
  if (st == nullptr) return;
  const std::string source(r.PathValue("name"));
  bool exists = false;
  try {
    exists = st->LogSourceExists(*project, source);
  } catch (const base::Error& e) {
    // A failed look-up answers as a missing source; the log keeps why.
    base::Log("delete source logs: look up {}/{}: {}", base::LogQuote(*project), base::LogQuote(source), e.what());
  }
  // An unknown source answers 404 rather than a deletion of zero lines.
  if (!exists) return httpx::WriteError(w, 404, "unknown source");
  std::int64_t deleted = 0;
  try {
    // Both optionals hold values here: rangeBound returns nullopt only after adding a problem, and
    // any problem already returned the request.
    deleted = st->DeleteSourceLogs(*project, source, *since, *until);
  } catch (const base::Error& e) {
    base::Log("delete source logs {}/{}: {}", base::LogQuote(*project), base::LogQuote(source), e.what());
    return httpx::WriteError(w, 500, "storage failure");
  }
  // For example, "shop/api 100-200 lines=7" records a range and the number of lines the store
  // reported deleted.
  audit(httpx::TenantIDFromContext(r), httpx::AccountIDFromContext(r), "log.delete_range",
        *project + "/" + source + " " + std::to_string(*since) + "-" + std::to_string(*until) +
            " lines=" + std::to_string(deleted));
  // The count can be 0 when the source exists but has no lines in the range.
  httpx::WriteJSON(w, 200, base::JsonValue::Object({{"deleted", base::JsonValue::Int(deleted)}}));
}

}  // namespace vn::server
