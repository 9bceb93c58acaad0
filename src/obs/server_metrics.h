// The server's metric families, the label values of the request families,
// the recorders the request layer calls after each request, and the text
// form of one sample. Nothing here knows HTTP, so the stores can count
// without linking the server.
//
//   vn::obs::ServerMetrics m = vn::obs::DeclareServerMetrics(vn::obs::Default());
//   m.http_requests.Inc({"group", std::string(vn::obs::RouteGroup(pattern)), "class", "2xx"});
//   vn::obs::recordAuth(m, "POST /v1/login", 403);   // result="unverified"
//   vn::obs::AppendSample(out, "vigilnest_tenants", "Registered tenants.", "gauge", {}, 3);
//
// Thread-safety: ServerMetrics holds handles into the registry and is safe
// from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "obs/registry.h"

namespace vn::obs {

// Handles to every family the daemon declares at start-up.
struct ServerMetrics {
  Counter http_requests;         // group, class
  Gauge http_in_flight;          //
  Histogram http_duration;       // group
  Counter http_refused;          // reason: connections or requests the front refused or dropped for load
  Gauge longpoll_parked;         //
  Counter ingest_events;         // result, reason
  Counter ingest_bytes;          //
  Counter auth_logins;           // result
  Counter auth_signups;          //
  Counter auth_verifications;    //
  Counter auth_password_resets;  //
  Counter client_unsupported;    // client
  Counter client_refusals;       // client
  Counter store_opens;           //
  Counter store_evictions;       //
  Histogram store_open_duration;  //
  Gauge tick_lag;                 // tick
  Gauge tick_last_completion;     // tick
  Counter tick_overruns;          // tick
  Histogram tick_duration;        // tick
  Counter delivery_attempts;      // channel, result
  Counter action_executions;      // result
  Histogram action_duration;      //
};

// Declares the families in `r` (idempotent) and returns handles to them,
// valid as long as `r`. Build once, at start-up: each call looks every
// family up by name.
ServerMetrics DeclareServerMetrics(Registry& r);

// The route group of a pattern ("POST /v1/ingest" is "ingest"; "" is
// "none"; unmatched paths fall to "control").
std::string_view RouteGroup(std::string_view pattern);

// "2xx", "4xx", ...; "other" below 100 and from 600 on.
std::string StatusClass(int code);

// Counts one ingested event by the status it was answered (a single event's
// reply, or its entry in a batch's results); an accepted one (202) adds
// `size`, its bytes, when positive.
void recordIngest(const ServerMetrics& m, int status, std::int64_t size);

// Counts logins, sign-ups, verifications and password resets by pattern and
// status; other patterns count nothing.
void recordAuth(const ServerMetrics& m, std::string_view pattern, int status);

// Appends one sample in the text exposition format 0.0.4: "# HELP name
// help", "# TYPE name type", and "name value" or name{label="value"} value,
// each ending in a line feed. The label value is quoted with backslash
// escapes; no label when `label_name` is empty.
void AppendSample(std::string& out, std::string_view name, std::string_view help, std::string_view type,
                  std::string_view label_name, std::string_view label_value, std::int64_t value);

}  // namespace vn::obs
