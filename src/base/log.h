// The daemon's log: one line per call on standard error, each beginning with
// the local date and time ("2026/12/14 08:30:00 "), then "vigilnest: ", then
// the message. Warnings and fatal refusals carry "WARNING" or "FATAL" at the
// start of their own text.
//
//   vn::base::Log("invalid {}: {}", name, message);
//   // 2026/12/14 08:30:00 vigilnest: invalid retain_days: retain_days must be >= 1
//   vn::base::Log("read rule {}/{}: {}", LogQuote(project), LogQuote(rule), e.what());
//   // 2026/12/14 08:30:00 vigilnest: read rule "web"/"errors\nvigilnest: x": ...
//
// A value chosen outside the daemon (a project, source, rule or other name,
// an e-mail address, a path) goes into a line through LogQuote, so it can
// neither start a forged line nor turn the rest of the line around. As a
// last guard, every line is written with its raw control, line-separator
// and invisible formatting characters escaped, so a value that reaches a
// line unquoted (inside an error's text, say) cannot break it either.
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

// `value` between double quotes with `"` and `\` backslash-escaped, and
// every control character (C0, DEL, C1), line or paragraph separator and
// invisible formatting character (base::IsFormatChar: bidi embeddings,
// overrides, isolates and marks, zero-width characters) written as an
// escape (\n, \xNN, \uNNNN); bytes that are not UTF-8 as \xNN. Other text is
// kept as it is.
std::string LogQuote(std::string_view value);

template <class... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Holds back the lines this thread writes, once Mute was called, until the
// object ends: for a request whose failures all follow from one cause that
// is logged once elsewhere (a database outage is logged when it starts and
// when it ends, not once per request that found it). Nests: at its end the
// thread writes or holds back as it did before. One thread, like the work
// it covers.
//
//   base::ThreadLogMute mute;
//   ...
//   mute.Mute();           // from here on this thread's lines are dropped
class ThreadLogMute {
 public:
  ThreadLogMute();
  ~ThreadLogMute();
  ThreadLogMute(const ThreadLogMute&) = delete;
  ThreadLogMute& operator=(const ThreadLogMute&) = delete;

  void Mute();

 private:
  bool previous_;
};

// Replaces where whole lines (timestamp included, no newline) go; an empty
// function restores standard error. For tests.
void SetLogSinkForTest(std::function<void(std::string_view)> sink);

}  // namespace vn::base
