// The daemon's log: one line per call on standard error, each beginning with
// the local date and time ("2026/12/14 08:30:00 "), then "vigilnest: ", then
// the message. Warnings and fatal refusals carry "WARNING" or "FATAL" at the
// start of their own text.
//
//   vn::base::Log("invalid {}: {}", name, message);
//   // 2026/12/14 08:30:00 vigilnest: invalid retain_days: retain_days must be >= 1
//
// Thread-safety: safe from any thread; each line is written whole.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace vn::base {

// Writes "<date time> vigilnest: <line>\n".
void LogLine(std::string_view line);

// Writes "<date time> <line>\n" with no program prefix (for lines that name
// another program, such as "vigilnest pair: ...").
void LogRaw(std::string_view line);

template <class... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Replaces where whole lines (timestamp included, no newline) go; an empty
// function restores standard error. For tests.
void SetLogSinkForTest(std::function<void(std::string_view)> sink);

}  // namespace vn::base
