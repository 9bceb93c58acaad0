// GET /v1/projects/{id}/checks/{name}/history and .../status: a check's
// run counts over a range in buckets, and its latest state per source with
// the worst fresh status and its open alert.
#include <algorithm>
#include <cstdint>
#include <map>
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
#include "httpx/reply.h"
#include "httpx/validation.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/store_replies.h"
#include "store/alerts.h"
#include "store/check_history.h"
#include "store/checks.h"
#include "store/store.h"
#include "valid/record.h"

namespace vn::server {
namespace {

using base::JsonValue;

// `span` is the length of the window, and `grain` is the width of each bucket within it.
struct HistoryRange {
  std::string_view name;
  std::int64_t span;   // seconds
  std::int64_t grain;  // seconds
};

// Looked up by the `range` query value, which defaults to "24h"; the longer ranges use the long
// grain.
constexpr HistoryRange kHistoryRanges[] = {
    {"24h", 86400, store::kCheckGrainShort},
    {"7d", 7 * 86400, store::kCheckGrainShort},
    {"30d", 30 * 86400, store::kCheckGrainLong},
    {"90d", 90 * 86400, store::kCheckGrainLong},
};

// "unknown" 0, "up" 1, "degraded" 2, "down" 3; "error" and anything else
// has no rank.
int statusRank(std::string_view s) {
  if (s == "unknown") return 0;
  if (s == "up") return 1;
  if (s == "degraded") return 2;
  if (s == "down") return 3;
  return -1;
}

// The historySummary keys of `b` added to `out`.
void addSummary(JsonValue& out, const store::CheckBucket& b) {
  out.Add("runs", JsonValue::Int(b.Runs));
  out.Add("up", JsonValue::Int(b.Up));
  out.Add("degraded", JsonValue::Int(b.Degraded));
  out.Add("down", JsonValue::Int(b.Down));
  out.Add("errors", JsonValue::Int(b.Errors));
  out.Add("maintenance", JsonValue::Int(b.Maintenance));
  // Errors and maintenance runs are left out of the rate. Example: Runs 10, Errors 1, Maintenance
  // 1, Up 6, Degraded 1 gives 7/8 = 0.875; when the divisor is at most zero, the rate is null.
  const std::int64_t divisor = b.Runs - b.Errors - b.Maintenance;
  out.Add("success_rate",
          divisor > 0 ? JsonValue::Float(static_cast<double>(b.Up + b.Degraded) / static_cast<double>(divisor))
                      : JsonValue());
  // With no latency samples, both latency fields are null rather than zero.
  if (b.LatencyCount > 0) {
    out.Add("latency_avg_ms", JsonValue::Float(b.LatencySum / static_cast<double>(b.LatencyCount)));
    out.Add("latency_max_ms", JsonValue::Float(b.LatencyMax));
  } else {
    out.Add("latency_avg_ms", JsonValue());
    out.Add("latency_max_ms", JsonValue());
  }
}

// The cause goes only to the log; the caller gets a plain 500.
void writeReadFailure(http::ResponseWriter& w, std::string_view what, const base::Error& e) {
  base::Log("check {}: {}", what, e.what());
  httpx::WriteError(w, 500, "storage failure");
}

}  // namespace

void ServerInternal::handleCheckHistory(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  std::optional<store::CheckInfo> check = at->st->GetCheck(at->project, r.PathValue("name"));
  if (!check) return httpx::WriteError(w, 404, "unknown check");

  std::string range_name(r.Query("range").value_or(""));
  if (range_name.empty()) range_name = "24h";
  const HistoryRange* range = nullptr;
  for (const HistoryRange& h : kHistoryRanges) {
    if (h.name == range_name) range = &h;
  }
  if (range == nullptr) {
    return httpx::WriteInvalid(w, {valid::FieldError{"range", "oneof", "range takes 24h, 7d, 30d or 90d"}});
  }
  std::vector<std::string> sources = check->sources;
  // A source filter must be one the check lists; it then narrows both the buckets and the totals
  // to that source.
  if (std::string source(r.Query("source").value_or("")); !source.empty()) {
    if (std::find(sources.begin(), sources.end(), source) == sources.end()) {
      return httpx::WriteInvalid(w, {valid::FieldError{"source", "oneof", "source is not one this check runs from"}});
    }
    sources = {source};
  }
  const std::int64_t now = base::UnixSeconds(now_());
  // The window ends at the end of the current bucket. With grain 300 and now 1000, `to` is
  // 1000-100+300 = 1200, and `from` is 1200 minus the span.
  const std::int64_t to = now - (now % range->grain) + range->grain;
  const std::int64_t from = to - range->span;

  std::vector<store::CheckBucket> buckets;
  std::map<std::string, store::CheckBucket> totals;
  try {
    // Every source's rows when the check lists none.
    buckets = at->st->CheckBuckets(at->project, check->name, sources, range->grain, from, to);
    totals = at->st->CheckSourceTotals(at->project, check->name, sources, range->grain, from, to);
  } catch (const base::Error& e) {
    return writeReadFailure(w, "history", e);
  }

  // The summary is the sum of the per-source totals, not of the buckets.
  store::CheckBucket summary;
  JsonValue per_source = JsonValue::Array();
  for (const std::string& s : sources) {
    store::CheckBucket t;
    // A listed source with no rows gets zero counts.
    if (auto it = totals.find(s); it != totals.end()) t = it->second;
    store::AddCheckBucket(summary, t);
    JsonValue one = JsonValue::Object();
    one.Add("source", JsonValue::String(s));
    addSummary(one, t);
    per_source.Push(std::move(one));
  }
  JsonValue bucket_list = JsonValue::Array();
  for (const store::CheckBucket& b : buckets) {
    JsonValue one = JsonValue::Object();
    one.Add("start", JsonValue::Int(b.Start));
    addSummary(one, b);
    bucket_list.Push(std::move(one));
  }
  JsonValue summary_json = JsonValue::Object();
  addSummary(summary_json, summary);

  JsonValue out = JsonValue::Object();
  out.Add("check", JsonValue::String(check->name));
  out.Add("range", JsonValue::String(range->name));
  out.Add("grain_seconds", JsonValue::Int(range->grain));
  out.Add("from", JsonValue::Int(from));
  out.Add("to", JsonValue::Int(to));
  out.Add("summary", std::move(summary_json));
  out.Add("sources", std::move(per_source));
  out.Add("buckets", std::move(bucket_list));
  httpx::WriteJSON(w, 200, out);
}

void ServerInternal::handleCheckStatus(http::ResponseWriter& w, http::Request& r) {
  std::optional<Addressed> at = addressProject(w, r);
  if (!at) return;
  std::optional<store::CheckInfo> check = at->st->GetCheck(at->project, r.PathValue("name"));
  if (!check) return httpx::WriteError(w, 404, "unknown check");

  std::vector<store::CheckSourceState> states;
  std::optional<store::AlertSnapshot> alert;
  try {
    states = at->st->CheckStates(at->project, check->name);
    if (!check->AlertRule.empty()) alert = at->st->OpenRuleAlert(at->project, check->AlertRule);
  } catch (const base::Error& e) {
    return writeReadFailure(w, "status", e);
  }
  // Copied into a vector because attachCheckPauses works on lists.
  std::vector<store::CheckInfo> paused{*check};
  try {
    attachCheckPauses(httpx::TenantIDFromContext(r), *at->st, paused);
  } catch (const base::Error& e) {
    return writeReadFailure(w, "browser pause", e);
  }
  const std::int64_t now = base::UnixSeconds(now_());
  std::string regions = "unknown";
  JsonValue sources = JsonValue::Array();
  for (const std::string& s : check->sources) {
    const store::CheckSourceState* row = nullptr;
    // If a source has several rows, the last matching one is used.
    for (const store::CheckSourceState& st : states) {
      if (st.Source == s) row = &st;
    }
    // A source with no row is shown as "unknown", with zero fields and no stale flag.
    store::CheckSourceState shown = row ? *row : store::CheckSourceState{s, "unknown", 0, 0, 0, "", std::nullopt};
    // Example: interval 60 and now 1000 make a row stale when LastRun < 820; stale rows are still
    // shown but never raise regions_status.
    const bool stale = row != nullptr && row->LastRun < now - 3 * check->interval_seconds;
    if (row != nullptr && !stale && statusRank(row->Status) > statusRank(regions)) regions = row->Status;
    JsonValue one = store::CheckSourceStateJSON(shown);
    one.Add("stale", JsonValue::Bool(stale));
    sources.Push(std::move(one));
  }
  JsonValue out = JsonValue::Object();
  out.Add("check", JsonValue::String(check->name));
  out.Add("alert_rule", JsonValue::String(check->AlertRule));
  if (alert) {
    JsonValue a = JsonValue::Object();
    a.Add("id", JsonValue::String(alert->ID));
    a.Add("state", JsonValue::String(alert->State));
    a.Add("first_seen", JsonValue::Int(alert->FirstSeen));
    a.Add("last_seen", JsonValue::Int(alert->LastSeen));
    out.Add("alert", std::move(a));
  } else {
    out.Add("alert", JsonValue());
  }
  out.Add("regions_status", JsonValue::String(regions));
  out.Add("sources", std::move(sources));
  // Present only when a local-only or browser pause applies.
  if (paused[0].Paused) out.Add("paused", valid::ToJSON(*paused[0].Paused));
  httpx::WriteJSON(w, 200, out);
}

}  // namespace vn::server
