// The parameters of the log reads, the tenant-wide project selection, and
// the JSON forms of lines and retention.
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "authz/visibility.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "httpx/context.h"
#include "httpx/reply.h"
#include "httpx/validation.h"
#include "server/log_handlers_internal.h"
#include "server/server.h"
#include "server/store_replies.h"
#include "store/store.h"
#include "valid/record.h"

namespace vn::server::internal {
namespace {

// The widest range a search covers: 366 days.
constexpr std::int64_t kMaxSearchRange = 31622400;
// How far past now a search's end may reach: one day.
constexpr std::int64_t kUntilSlack = 86400;

// A repeated query parameter's name, with the byte limit that each of its values must keep.
struct RepeatedParam {
  std::string_view name;
  std::size_t max_bytes;
};

// Reads one repeated parameter; false after reporting (the list is dropped).
bool readList(const http::Request& r, const RepeatedParam& p, const ReportFn& report, std::vector<std::string>& out) {
  std::vector<std::string> values = r.QueryValues(p.name);
  // More than 64 values are refused as a whole, before any value is checked. Exactly 64 pass.
  if (values.size() > 64) {
    report({std::string(p.name), "max", std::string(p.name) + " takes at most 64 values"});
    return false;
  }
  for (const std::string& v : values) {
    // The first empty or oversized value stops the check. At most one problem is reported per
    // parameter, and `out` keeps what it held.
    if (v.empty() || v.size() > p.max_bytes) {
      report({std::string(p.name), "bytelen",
              std::string(p.name) + " values must be 1-" + std::to_string(p.max_bytes) + " bytes"});
      return false;
    }
  }
  out = std::move(values);
  return true;
}

}  // namespace

// Only the first slash splits the text. In "a/b/c" the project is "a" and the rest, "b/c", is
// decoded as the name; "shop/" or "/api" returns nullopt for its empty part.
std::optional<store::SearchSource> parseSourceRef(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) {
    std::optional<std::string> name = base::PercentDecode(text, false);
    if (!name || name->empty()) return std::nullopt;
    // A bare name carries an empty project; the tail's parser looks for exactly that case.
    return store::SearchSource{"", std::move(*name)};
  }
  std::optional<std::string> project = base::PercentDecode(text.substr(0, slash), false);
  std::optional<std::string> name = base::PercentDecode(text.substr(slash + 1), false);
  if (!project || !name || project->empty() || name->empty()) return std::nullopt;
  return store::SearchSource{std::move(*project), std::move(*name)};
}

// Each list is read on its own and reports its own problem, so env, host and source problems can
// be collected together. The filter is returned even after a report, so callers must check their
// list before using it.
store::SearchFilter readSearchFilter(const http::Request& r, const ReportFn& report) {
  store::SearchFilter f;
  readList(r, {"env", 128}, report, f.Envs);
  readList(r, {"host", 128}, report, f.Hosts);
  readList(r, {"run", 128}, report, f.Runs);
  std::vector<std::string> sources;
  if (readList(r, {"source", 1200}, report, sources)) {
    for (const std::string& s : sources) {
      std::optional<store::SearchSource> ref = parseSourceRef(s);
      if (!ref) {
        report({"source", "format", "source is project/name with each part URL-encoded, or a bare name"});
        // One bad reference drops those already taken, so Sources holds either every value or
        // none.
        f.Sources.clear();
        break;
      }
      f.Sources.push_back(std::move(*ref));
    }
  }
  std::vector<std::string> levels;
  if (readList(r, {"level", 16}, report, levels)) {
    for (const std::string& l : levels) {
      // LevelBand turns each level text into the number kept in Levels; text it does not know
      // gives nullopt.
      std::optional<std::int64_t> band = logquery::LevelBand(l);
      if (!band) {
        report({"level", "oneof", "level takes debug, info, warn, error, critical or a number"});
        f.Levels.clear();
        break;
      }
      f.Levels.push_back(*band);
    }
  }
  return f;
}

// Answers 422 with the parser's message and the offset it reported for the failure.
void writeQueryError(http::ResponseWriter& w, const logquery::Error& err) {
  httpx::WriteJSON(w, 422,
                   base::JsonValue::Object({{"error", base::JsonValue::String(err.Message)},
                                            {"offset", base::JsonValue::Int(err.Offset)}}));
}

std::optional<logquery::Query> parseQueryParam(http::ResponseWriter& w, const http::Request& r) {
  // An absent q is parsed as empty text; whether that is accepted is left to logquery::Parse. On
  // failure the reply is written here, and the caller only returns.
  logquery::ParseResult p = logquery::Parse(r.Query("q").value_or(""));
  if (!p.ok()) {
    writeQueryError(w, *p.error);
    return std::nullopt;
  }
  return std::move(*p.query);
}

// Field problems are collected and answered in one reply. The range width and q are checked only
// after every field passed, so a bad q is never reported beside field problems.
std::optional<store::LogSearch> logSearchQuery(http::ResponseWriter& w, const http::Request& r, std::int64_t now) {
  std::vector<valid::FieldError> problems;
  auto report = [&problems](valid::FieldError e) { problems.push_back(std::move(e)); };
  store::LogSearch s;

  bool since_ok = false;
  if (r.Query("since").value_or("").empty()) {
    report({"since", "required", "since is required (unix seconds)"});
  } else {
    // since_ok records that s.Since holds a parsed value, so the until check never compares
    // against a default.
    auto [since, bad] = httpx::QueryInt64(r, "since", 0, 0);
    if (bad) {
      report(*bad);
    } else {
      s.Since = since;
      since_ok = true;
    }
  }
  {
    // Clamped so a search never reaches far into the future: the end
    // bounds the range, and the range bounds the work.
    auto [until, bad] = httpx::QueryInt64(r, "until", now + 1, 0);
    if (bad) {
      report(*bad);
    } else {
      // With now=1000000, an absent until gives 1000001, which the clamp keeps. An until of
      // 1100000 is cut to 1086400.
      s.Until = std::min(until, now + kUntilSlack);
      // The check uses the clamped end. A since two days ahead fails even with an until three days
      // ahead, because until became now plus one day.
      if (since_ok && s.Since >= s.Until) report({"until", "gtfield", "until must be after since"});
    }
  }
  // s.Limit takes the returned value even when it was reported; s is never returned in that case.
  auto [limit, bad_limit] = httpx::QueryInt(r, "limit", 100, 1, 500);
  if (bad_limit) report(*bad_limit);
  s.Limit = limit;
  const std::string order = r.Query("order").value_or("");
  // An empty order and "desc" both leave s.Desc as LogSearch starts it; only "asc" changes it.
  if (order == "asc") {
    s.Desc = false;
  } else if (!order.empty() && order != "desc") {
    report({"order", "oneof", "order must be desc or asc"});
  }
  auto [before, bad_before] = httpx::QueryInt64(r, "before", 0, 0);
  if (bad_before) report(*bad_before);
  auto [after, bad_after] = httpx::QueryInt64(r, "after", 0, 0);
  if (bad_after) report(*bad_after);
  // A cursor of 0 counts as not given. The pairing rules run only when both cursors parsed, so a
  // bad value is not reported twice.
  if (!bad_before && !bad_after) {
    if (before > 0 && after > 0) {
      report({"before", "excluded_with", "give before or after, not both"});
    } else if (before > 0 && !s.Desc) {
      report({"before", "excluded_with", "before pages order=desc; use after with order=asc"});
    } else if (after > 0 && s.Desc) {
      report({"after", "excluded_with", "after pages order=asc; use before with order=desc"});
    }
  }
  // Once the checks pass, at most one cursor is nonzero, so max picks it. For example, after=500
  // with no before gives Cursor 500, and none given gives 0.
  s.Cursor = std::max(before, after);
  // readSearchFilter returns a whole new filter. Template and Query are set after it, because
  // assigned earlier they would be overwritten.
  s.Filter = readSearchFilter(r, report);
  auto [tmpl, bad_tmpl] = httpx::QueryString(r, "template", 128);
  if (bad_tmpl) report(*bad_tmpl);
  s.Filter.Template = tmpl;
  const std::string count = r.Query("count").value_or("");
  // SkipTotal makes handleLogSearch answer a null total.
  if (count == "false") {
    s.SkipTotal = true;
  } else if (!count.empty() && count != "true") {
    report({"count", "oneof", "count takes true or false"});
  }
  if (!problems.empty()) {
    httpx::WriteInvalid(w, problems);
    return std::nullopt;
  }
  // This runs after clamping. A width of exactly 31622400 seconds passes; 31622401 is refused.
  if (s.Until - s.Since > kMaxSearchRange) {
    httpx::WriteError(w, 422, "the time range is wider than 366 days; narrow it");
    return std::nullopt;
  }
  std::optional<logquery::Query> q = parseQueryParam(w, r);
  if (!q) return std::nullopt;
  s.Filter.Query = std::move(*q);
  return s;
}

// Duplicates are skipped before the cap counts, so 64 distinct names passes even with repeats,
// while a 65th distinct name is refused. Each name is validated as it comes, and the first failure
// is answered.
std::optional<std::vector<std::string>> namedProjects(http::ResponseWriter& w, const http::Request& r,
                                                      std::string_view param, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& name : names) {
    if (seen.contains(name)) continue;
    if (std::optional<valid::FieldError> bad = valid::Var(param, name, "required,max=200")) {
      httpx::WriteInvalid(w, {*bad});
      return std::nullopt;
    }
    if (out.size() == kMaxReadProjects) {
      httpx::WriteInvalid(w, {{std::string(param), "max", std::string(param) + " names at most 64 projects"}});
      return std::nullopt;
    }
    seen.insert(name);
    out.push_back(name);
  }
  // Every name goes through projectStore before any read, and that function answers on failure.
  // One name it rejects fails the whole request.
  for (const std::string& name : out) {
    if (projectStore(w, r, name) == nullptr) return std::nullopt;
  }
  return out;
}

// Pages through ListProjects 200 names at a time and keeps the names callerSees admits, up to
// kMaxReadProjects. A storage error discards the partial list and answers 500.
std::optional<std::vector<std::string>> allProjects(http::ResponseWriter& w, const http::Request& r, bool* capped) {
  store::Store* st = httpx::StoreFromContext(r);
  std::vector<std::string> out;
  if (capped != nullptr) *capped = false;
  std::string after;
  try {
    for (;;) {
      store::ProjectPage page = st->ListProjects(200, after);
      for (const store::ProjectInfo& p : page.Projects) {
        if (!authz::callerSees(r, p.Name)) continue;
        // One more than kept tells that the cap cut the list.
        if (out.size() == kMaxReadProjects) {
          if (capped != nullptr) *capped = true;
          return out;
        }
        out.push_back(p.Name);
      }
      // An empty Next ends paging; otherwise it is the start of the next page.
      if (page.Next.empty()) return out;
      after = page.Next;
    }
  } catch (const base::Error& e) {
    base::Log("list projects for a tenant-wide read: {}", e.what());
    httpx::WriteError(w, 500, "storage failure");
    return std::nullopt;
  }
}

// Any project parameter switches to the named list. That path never sets capped: too many names is
// an error there instead.
std::optional<std::vector<std::string>> tenantProjects(http::ResponseWriter& w, const http::Request& r,
                                                       bool* capped) {
  std::vector<std::string> named = r.QueryValues("project");
  if (capped != nullptr) *capped = false;
  if (!named.empty()) return namedProjects(w, r, "project", named);
  return allProjects(w, r, capped);
}

base::JsonValue logLineJSON(const store::LogLine& l) {
  base::JsonValue keys = base::JsonValue::Map();
  // Keys become a JSON map of strings, and tags an array of strings.
  for (const auto& [k, v] : l.Keys) keys.Set(k, base::JsonValue::String(v));
  std::vector<base::JsonValue> tags;
  for (const std::string& t : l.Tags) tags.push_back(base::JsonValue::String(t));
  return base::JsonValue::Object({
      {"id", base::JsonValue::Int(l.ID)},
      {"message", base::JsonValue::String(l.Message)},
      {"level", base::JsonValue::Int(l.Level)},
      {"source", base::JsonValue::String(l.Source)},
      {"template_sha256", base::JsonValue::String(l.TemplateSHA256)},
      {"created_at", base::JsonValue::Int(l.CreatedAt)},
      {"keys", std::move(keys)},
      {"tags", base::JsonValue::Array(std::move(tags))},
      {"secret_warning", base::JsonValue::Bool(l.SecretWarning)},
      {"env", base::JsonValue::String(l.Env)},
      {"host", base::JsonValue::String(l.Host)},
      {"run", base::JsonValue::String(l.Run)},
      {"trace_id", base::JsonValue::String(l.TraceID)},
  });
}

// Copies the plain members in order and inserts "project" right after the first, which logLineJSON
// makes "id". Every line therefore reads id, project, message and so on.
base::JsonValue mergedLogLineJSON(const store::ProjectLogLine& l) {
  base::JsonValue plain = logLineJSON(l.Line);
  base::JsonValue out = base::JsonValue::Object();
  bool first = true;
  for (const auto& m : plain.Members()) {
    out.Add(m.Key(), m.Value());
    if (first) out.Add("project", base::JsonValue::String(l.Project));
    first = false;
  }
  return out;
}

base::JsonValue mergedLogLinesJSON(const std::vector<store::ProjectLogLine>& lines) {
  std::vector<base::JsonValue> out;
  out.reserve(lines.size());
  for (const store::ProjectLogLine& l : lines) out.push_back(mergedLogLineJSON(l));
  return base::JsonValue::Array(std::move(out));
}

// Combines one project's stored status with the server-wide limits in `limits`.
base::JsonValue retentionJSON(const store::LogRetention& r, const Retention& limits) {
  return base::JsonValue::Object({
      {"sources_total", base::JsonValue::Int(r.SourcesTotal)},
      {"sources_retaining", base::JsonValue::Int(r.SourcesRetaining)},
      {"over_quota", base::JsonValue::Bool(r.OverQuota)},
      {"retain_days", base::JsonValue::Int(limits.retainDays)},
      {"max_lines_per_source", base::JsonValue::Int(limits.maxLinesPerSource)},
  });
}

}  // namespace vn::server::internal
