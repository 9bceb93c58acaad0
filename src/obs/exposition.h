// The text exposition format 0.0.4 of a metric family, as /metrics serves
// it.
//
//   std::string out;
//   vn::obs::AppendFamily(out, family);
//   // # HELP vigilnest_http_requests_total HTTP requests served, ...
//   // # TYPE vigilnest_http_requests_total counter
//   // vigilnest_http_requests_total{group="ops",class="2xx"} 12
//
// Thread-safety: reads the family's atomics while others update them; each
// value is read once, so a histogram's buckets, sum and count may be from
// slightly different moments.
#pragma once

#include <string>
#include <string_view>

namespace vn::obs {

class Family;

// Appends "# HELP", "# TYPE" and one sample per series (for a histogram:
// name_bucket per bound and le="+Inf", name_sum, name_count), each line
// ending in a line feed. A family without series gets its two comment lines
// only.
void AppendFamily(std::string& out, const Family& f);

// A label value or help text as the format writes it: backslash, double
// quote (label values only) and line feed escaped with a backslash.
std::string EscapeLabelValue(std::string_view v);

// A sample value: integers in decimal, other values in the shortest form
// that reads back, "+Inf", "-Inf", "NaN".
std::string FormatValue(double v);

}  // namespace vn::obs
