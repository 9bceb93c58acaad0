/*
 * Declares the daemon's metric families in one registry and maps each request outcome onto their
 * label values. RouteGroup folds a route pattern into a small fixed set of groups, and StatusClass
 * turns a status code into a class string. The record functions turn one outcome into counter
 * increments, using only fixed label strings. AppendSample writes one exposition sample for values
 * kept outside the registry.
 */
#include "obs/server_metrics.h"

#include <fmt/format.h>


#include "base/format.h"

namespace vn::obs {
namespace {

// substr clamps to the string's end, so a prefix longer than `s` compares unequal instead of
// throwing.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  // The size check comes first because `s.size() - p.size()` would wrap around when `p` is longer.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The braces fill ServerMetrics positionally, so this list must follow the struct's field order;
// swapping two entries of the same kind would still compile but attach the wrong family. Families
// are found by name, so each further call returns handles to the same families.
ServerMetrics Declare(Registry& r) {
  return ServerMetrics{
      r.NewCounter("vigilnest_http_requests_total", "HTTP requests served, by route group and status class."),
      r.NewGauge("vigilnest_http_in_flight", "HTTP requests being served."),
      r.NewHistogram("vigilnest_http_request_duration_seconds", "HTTP request latency by route group."),
      r.NewCounter("vigilnest_http_refused_total",
                   "Connections and requests the HTTP front refused or dropped for load, by reason."),
      r.NewGauge("vigilnest_longpoll_parked", "Long polls parked without a store lease."),
      r.NewCounter("vigilnest_ingest_events_total", "Ingested events by result and reason."),
      r.NewCounter("vigilnest_ingest_bytes_total", "Bytes of accepted ingested events."),
      r.NewCounter("vigilnest_auth_logins_total", "Login attempts by result."),
      r.NewCounter("vigilnest_auth_signups_total", "Accounts signed up."),
      r.NewCounter("vigilnest_auth_verifications_total", "E-mail addresses verified."),
      r.NewCounter("vigilnest_auth_password_resets_total", "Passwords reset."),
      r.NewCounter("vigilnest_client_unsupported_total", "Requests from clients below the supported release."),
      r.NewCounter("vigilnest_client_refusals_total", "Requests refused for an outdated client."),
      r.NewCounter("vigilnest_store_opens_total", "Tenant stores opened."),
      r.NewCounter("vigilnest_store_evictions_total", "Tenant stores closed by eviction."),
      r.NewHistogram("vigilnest_store_open_duration_seconds", "Time to open a tenant store."),
      r.NewGauge("vigilnest_tick_lag_seconds", "How late the last run of each background tick started."),
      r.NewGauge("vigilnest_tick_last_completion_timestamp_seconds", "When each background tick last finished."),
      r.NewCounter("vigilnest_tick_overruns_total", "Background tick runs that overran their interval."),
      r.NewHistogram("vigilnest_tick_duration_seconds", "Background tick run time."),
      r.NewCounter("vigilnest_delivery_attempts_total", "Outbound delivery attempts by channel and result."),
      r.NewCounter("vigilnest_action_executions_total", "Runbook action executions by result."),
      r.NewHistogram("vigilnest_action_duration_seconds", "Runbook action run time."),
  };
}

}  // namespace

ServerMetrics DeclareServerMetrics(Registry& r) { return Declare(r); }

std::string_view RouteGroup(std::string_view pattern) {
  // A pattern is "METHOD path"; with no blank the whole string is the path, so "/healthz" is
  // "ops", and "" or "GET " leaves an empty path, giving "none".
  std::size_t blank = pattern.find(' ');
  std::string_view path = blank == std::string_view::npos ? pattern : pattern.substr(blank + 1);
  if (path.empty()) return "none";
  // The first match wins, and prefix tests also take longer paths, such as "/v1/ingest/batch".
  if (StartsWith(path, "/v1/ingest")) return "ingest";
  // The suffix test catches per-project tail routes like "/v1/projects/{id}/logtail", which would
  // otherwise fall to "control".
  if (StartsWith(path, "/v1/pull") || EndsWith(path, "/logtail")) return "pull";
  if (StartsWith(path, "/v1/fleet") || StartsWith(path, "/v1/agent") || StartsWith(path, "/v1/servers")) {
    return "fleet";
  }
  if (StartsWith(path, "/v1/relay") || StartsWith(path, "/v1/pair")) return "relay";
  if (StartsWith(path, "/v1/signup") || StartsWith(path, "/v1/login") || StartsWith(path, "/v1/logout") ||
      StartsWith(path, "/v1/account") || path == "/v1/me") {
    return "auth";
  }
  if (StartsWith(path, "/public/")) return "public";
  if (path == "/healthz" || path == "/metrics") return "ops";
  return "control";
}

std::string StatusClass(int code) {
  // Inside 100..599, integer division gives the leading digit, e.g. 429 / 100 = 4, giving "4xx";
  // the class label thus takes at most six values.
  if (code < 100 || code >= 600) return "other";
  return fmt::format("{}xx", code / 100);
}

// Only 202 counts as accepted; any other status below 500 except 429 and 401 counts as invalid
// (e.g. 400), and 500 and above count as error.
void recordIngest(const ServerMetrics& m, int status, std::int64_t size) {
  if (status == 202) {
    // The accepted series carries an empty reason, so every series of this family has the same two
    // label names.
    m.ingest_events.Inc({"result", "accepted", "reason", ""});
    // The positive check comes before the cast, so a zero or negative size adds nothing rather
    // than wrapping into a huge unsigned value.
    if (size > 0) m.ingest_bytes.Add({}, static_cast<std::uint64_t>(size));
  } else if (status == 429) {
    m.ingest_events.Inc({"result", "rate_limited", "reason", "limit_or_quota"});
  } else if (status == 401) {
    m.ingest_events.Inc({"result", "rejected", "reason", "auth"});
  } else if (status < 500) {
    m.ingest_events.Inc({"result", "rejected", "reason", "invalid"});
  } else {
    m.ingest_events.Inc({"result", "rejected", "reason", "error"});
  }
}

void recordAuth(const ServerMetrics& m, std::string_view pattern, int status) {
  if (pattern == "POST /v1/login") {
    // 200 is ok, 403 unverified, 429 throttled, and every other status, e.g. 401, is invalid.
    std::string_view result = status == 200 ? "ok" : status == 403 ? "unverified" : status == 429 ? "throttled" : "invalid";
    m.auth_logins.Inc({"result", result});
  } else if (pattern == "POST /v1/signup" && status == 201) {
    m.auth_signups.Inc();
  } else if (pattern == "POST /v1/signup/verify" && status == 201) {
    // Verifying a sign-up both completes the account and verifies its address, so both counters
    // advance.
    m.auth_signups.Inc();
    m.auth_verifications.Inc();
  } else if (pattern == "POST /v1/account/email/verify" && status == 200) {
    m.auth_verifications.Inc();
  } else if (pattern == "POST /v1/account/password/reset" && status == 200) {
    m.auth_password_resets.Inc();
  }
}

void AppendSample(std::string& out, std::string_view name, std::string_view help, std::string_view type,
                  std::string_view label_name, std::string_view label_value, std::int64_t value) {
  // Only the label value is quoted; name and help are written as given.
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  if (label_name.empty()) {
    out += fmt::format("{} {}\n", name, value);
  } else {
    // "{{" and "}}" are fmt escapes for literal braces around the label pair.
    out += fmt::format("{}{{{}={}}} {}\n", name, label_name, base::Quote(label_value), value);
  }
}

}  // namespace vn::obs
