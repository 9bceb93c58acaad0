// GET /v1/projects/{id}/logtail and GET /v1/logtail: the newest lines of
// one project or of several merged in id order, or the lines after the
// client's cursor, waiting up to a minute for ingest to store one.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/signal.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/params.h"
#include "httpx/reply.h"
#include "httpx/validation.h"
#include "server/log_handlers_internal.h"
#include "server/park.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/store_replies.h"
#include "store/logs.h"
#include "store/store.h"

namespace vn::server {
namespace {

// The time limit of each tail read.
constexpr auto kLogTailDeadline = std::chrono::seconds(10);
// The longest a tail waits for a line.
constexpr int kMaxTailWait = 60;
// The longest `projects` list of the merged tail, in characters.
constexpr std::size_t kMaxProjectsParam = 12864;

struct LogTailQuery {
  store::LogFilter filter;
  std::int64_t after = 0;
  bool has_after = false;
  int limit = 50;
  int wait = 0;  // seconds
};

std::optional<LogTailQuery> parseLogTailQuery(http::ResponseWriter& w, const http::Request& r) {
  LogTailQuery q;
  auto one = [&w](const std::optional<valid::FieldError>& bad) {
    if (bad) httpx::WriteInvalid(w, {*bad});
    return !bad;
  };
  auto [limit, bad_limit] = httpx::QueryInt(r, "limit", 50, 1, 200);
  if (!one(bad_limit)) return std::nullopt;
  auto [tmpl, bad_tmpl] = httpx::QueryString(r, "template", 128);
  if (!one(bad_tmpl)) return std::nullopt;
  auto [source, bad_source] = httpx::QueryString(r, "source", 128);
  if (!one(bad_source)) return std::nullopt;
  auto [min_level, bad_level] = httpx::QueryInt64(r, "min_level", 0, 0);
  if (!bad_level && min_level > 2147483647) {
    bad_level = valid::FieldError{"min_level", "lte", "min_level must be <= 2147483647"};
  }
  if (!one(bad_level)) return std::nullopt;
  auto [wait, bad_wait] = httpx::QueryInt(r, "wait", 0, 0, kMaxTailWait);
  if (!one(bad_wait)) return std::nullopt;
  q.has_after = !r.Query("after").value_or("").empty();
  auto [after, bad_after] = httpx::QueryInt64(r, "after", 0, 0);
  if (!one(bad_after)) return std::nullopt;

  std::vector<valid::FieldError> problems;
  store::SearchFilter search =
      internal::readSearchFilter(r, [&problems](valid::FieldError e) { problems.push_back(std::move(e)); });
  if (!problems.empty()) {
    httpx::WriteInvalid(w, problems);
    return std::nullopt;
  }
  // One bare name filters by name within the tail's projects; references
  // with a project filter the pairs.
  std::string by_name;
  if (search.Sources.size() == 1 && search.Sources.front().Project.empty() &&
      r.QueryValues("source").size() == 1) {
    search.Sources.clear();
    by_name = source;
  }
  std::optional<logquery::Query> parsed = internal::parseQueryParam(w, r);
  if (!parsed) return std::nullopt;
  if (parsed->HasKeyTerms()) {
    httpx::WriteError(w, 422,
                      "key terms such as name:value are not supported on the live tail; search them with GET /v1/logs");
    return std::nullopt;
  }
  search.Query = std::move(*parsed);
  q.filter = store::LogFilter{tmpl, by_name, min_level, std::move(search)};
  q.after = after;
  q.limit = limit;
  q.wait = wait;
  return q;
}

// Answers a failed read: nothing for a client that is gone, 503 when the
// read ran out of time, else 500.
void writeLogTailReadError(http::ResponseWriter& w, const http::Request& r, const base::Error& e) {
  if (r.Context().Done()) return;
  if (e.Is(base::ErrDeadlineExceeded)) {
    return httpx::WriteError(w, 503, "the search took too long; narrow the time range or add filters");
  }
  base::Log("log tail: {}", e.what());
  httpx::WriteError(w, 500, "storage failure");
}

// One read of `read` under the tail deadline; false after answering.
template <class Lines>
bool readTail(http::ResponseWriter& w, http::Request& r, const std::function<Lines(const base::Context&)>& read,
              Lines& out) {
  const base::Context ctx = base::Context::WithTimeout(r.Context(), kLogTailDeadline);
  try {
    out = read(ctx);
    return true;
  } catch (const base::Error& e) {
    if (std::optional<base::Error> done = ctx.Err()) {
      writeLogTailReadError(w, r, *done);
    } else {
      writeLogTailReadError(w, r, e);
    }
    return false;
  }
}

template <class Lines>
using TailRead = std::function<Lines(store::Store&, const base::Context&)>;
template <class Lines>
using TailAnswer = std::function<void(http::ResponseWriter&, http::Request&, store::Store&, Lines)>;

// Reads again and, with nothing new, parks until a line is stored or
// `deadline` passes, holding no thread meanwhile; a wake-up that brings
// nothing the filter takes parks again until the same deadline.
template <class Lines>
void awaitTail(Server& srv, http::ResponseWriter& w, http::Request& r, store::Store* st,
               std::chrono::steady_clock::time_point deadline, TailRead<Lines> read, TailAnswer<Lines> answer) {
  // The signal is taken before the read, so a line committed between the
  // read and the park still wakes the request.
  std::shared_ptr<base::Signal> wake;
  try {
    wake = st->LogWakeChannel();
  } catch (const base::Error& e) {
    return writeLogTailReadError(w, r, e);
  }
  Lines lines;
  if (!readTail<Lines>(w, r, [&](const base::Context& ctx) { return read(*st, ctx); }, lines)) return;
  if (!lines.empty()) return answer(w, r, *st, std::move(lines));
  srv.park(w, r, st, std::move(wake), deadline,
           [&srv, deadline, read = std::move(read), answer = std::move(answer)](
               http::ResponseWriter& w, http::Request& r, const Parked& parked) {
             if (parked.outcome != ParkOutcome::kWoken) return answer(w, r, *parked.store, Lines{});
             awaitTail<Lines>(srv, w, r, parked.store, deadline, read, answer);
           });
}

// Reads once and, with nothing to answer, waits up to `wait` seconds for a
// stored line; `answer` gets the store to continue with and the lines
// (none after the wait ran out). Both are run after this returns when the
// request waits, so they capture by value.
template <class Lines>
void followTail(Server& srv, http::ResponseWriter& w, http::Request& r, store::Store* st, int wait, bool no_wait,
                TailRead<Lines> read, TailAnswer<Lines> answer) {
  if (wait == 0 || no_wait) {
    Lines lines;
    if (!readTail<Lines>(w, r, [&](const base::Context& ctx) { return read(*st, ctx); }, lines)) return;
    return answer(w, r, *st, std::move(lines));
  }
  // One deadline for the whole wait, over every wake-up; lines already
  // stored are answered by the first read, without a park.
  awaitTail<Lines>(srv, w, r, st, std::chrono::steady_clock::now() + std::chrono::seconds(wait), std::move(read),
                   std::move(answer));
}

}  // namespace

void ServerInternal::handleLogTail(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  std::optional<LogTailQuery> q = parseLogTailQuery(w, r);
  if (!q) return;
  const std::string project = at->project;
  followTail<std::vector<store::LogLine>>(
      *this, w, r, at->st, q->wait, false,
      [project, q = *q](store::Store& s, const base::Context& ctx) {
        return q.has_after ? s.LogTailAfter(ctx, project, q.after, q.limit, q.filter)
                           : s.LogTailHead(ctx, project, q.limit, q.filter);
      },
      [this, project, q = *q](http::ResponseWriter& w, http::Request&, store::Store& st,
                              std::vector<store::LogLine> lines) {
        std::vector<std::string> messages;
        store::LogRetention retention;
        try {
          messages = st.LogTail(project, q.filter.Template, q.limit);
          retention = st.RetentionStatus(project, q.filter.Source);
        } catch (const base::Error& e) {
          base::Log("log tail {}: {}", base::LogQuote(project), e.what());
          return httpx::WriteError(w, 500, "storage failure");
        }
        std::vector<base::JsonValue> out;
        for (const store::LogLine& l : lines) out.push_back(internal::logLineJSON(l));
        std::vector<base::JsonValue> msgs;
        for (const std::string& m : messages) msgs.push_back(base::JsonValue::String(m));
        const std::int64_t cursor = lines.empty() ? q.after : lines.back().ID;
        httpx::WriteJSON(w, 200,
                         base::JsonValue::Object({{"cursor", base::JsonValue::Int(cursor)},
                                                  {"lines", base::JsonValue::Array(std::move(out))},
                                                  {"messages", base::JsonValue::Array(std::move(msgs))},
                                                  {"retention", internal::retentionJSON(retention, retention_)}}));
      });
}

void ServerInternal::handleTenantLogTail(http::ResponseWriter& w, http::Request& r) {
  const std::string param = r.Query("projects").value_or("");
  if (param.size() > kMaxProjectsParam) {
    return httpx::WriteInvalid(w, {{"projects", "max", "projects must be at most 12864 characters"}});
  }
  std::optional<std::vector<std::string>> projects;
  if (param.empty()) {
    projects = internal::allProjects(w, r);
  } else {
    std::vector<std::string> names;
    std::string_view rest = param;
    for (;;) {
      auto comma = rest.find(',');
      names.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    projects = internal::namedProjects(w, r, "projects", names);
  }
  if (!projects) return;
  std::optional<LogTailQuery> q = parseLogTailQuery(w, r);
  if (!q) return;
  followTail<std::vector<store::ProjectLogLine>>(
      *this, w, r, httpx::StoreFromContext(r), q->wait, projects->empty(),
      [projects = *projects, q = *q](store::Store& s, const base::Context& ctx) {
        return q.has_after ? s.LogTailMergedAfter(ctx, projects, q.after, q.limit, q.filter)
                           : s.LogTailMergedHead(ctx, projects, q.limit, q.filter);
      },
      [this, projects = *projects, q = *q](http::ResponseWriter& w, http::Request&, store::Store& st,
                                           std::vector<store::ProjectLogLine> lines) {
        std::map<std::string, store::LogRetention> retention;
        try {
          retention = st.RetentionStatuses(projects, q.filter.Source);
        } catch (const base::Error& e) {
          base::Log("merged log tail: retention: {}", e.what());
          return httpx::WriteError(w, 500, "storage failure");
        }
        base::JsonValue ret = base::JsonValue::Map();
        for (const auto& [project, rv] : retention) ret.Set(project, internal::retentionJSON(rv, retention_));
        const std::int64_t cursor = lines.empty() ? q.after : lines.back().Line.ID;
        httpx::WriteJSON(w, 200,
                         base::JsonValue::Object({{"cursor", base::JsonValue::Int(cursor)},
                                                  {"lines", internal::mergedLogLinesJSON(lines)},
                                                  {"retention", std::move(ret)}}));
      });
}

}  // namespace vn::server
