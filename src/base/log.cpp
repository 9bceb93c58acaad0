#include "base/log.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <unistd.h>

#include "base/format.h"
#include "base/thread_annotations.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace vn::base {
namespace {

std::mutex sink_mu;
std::function<void(std::string_view)> sink VN_GUARDED_BY(sink_mu);

// Set while a ThreadLogMute of this thread is muted.
thread_local bool muted = false;

std::string Timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return buf;
}

// What a log line may show as it is: no control character, no line or
// paragraph separator, nothing invisible that could reorder the text.
bool shownInLog(char32_t cp) { return !IsControl(cp) && !IsFormatChar(cp) && cp != 0x2028 && cp != 0x2029; }

// Quote's escape of the code point (or stray byte) `unit`, without quotes.
void appendEscaped(std::string& out, std::string_view unit) {
  const std::string q = Quote(unit, shownInLog);
  out.append(q, 1, q.size() - 2);
}

// `line` with every code point a log line may not show written as an
// escape; a byte that is not UTF-8 as \xNN too, since a stray 0x9B is a
// control sequence to a terminal that reads eight-bit controls. Printable
// ASCII, nearly every line, is passed through untouched.
std::string escapeHidden(std::string line) {
  auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x7F; };
  if (std::all_of(line.begin(), line.end(), plain)) return line;
  std::string out;
  out.reserve(line.size() + 8);
  std::string_view rest = line;
  while (!rest.empty()) {
    if (plain(static_cast<unsigned char>(rest.front()))) {
      out.push_back(rest.front());
      rest.remove_prefix(1);
      continue;
    }
    const std::size_t n = ValidUTF8Prefix(rest);
    if (n == 0) {
      appendEscaped(out, rest.substr(0, 1));
      rest.remove_prefix(1);
      continue;
    }
    const std::string_view unit = rest.substr(0, n);
    if (shownInLog((*DecodeUTF8(unit))[0])) {
      out.append(unit);
    } else {
      appendEscaped(out, unit);
    }
    rest.remove_prefix(n);
  }
  return out;
}

void Emit(std::string line) {
  if (muted) return;
  line = escapeHidden(std::move(line));
  std::lock_guard lock(sink_mu);
  if (sink) {
    sink(line);
    return;
  }
  line.push_back('\n');
  // One write per line so concurrent lines never interleave.
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void LogLine(std::string_view line) {
  std::string out = Timestamp();
  out.append(" vigilnest: ").append(line);
  Emit(std::move(out));
}

void LogRaw(std::string_view line) {
  std::string out = Timestamp();
  out.append(" ").append(line);
  Emit(std::move(out));
}

std::string LogQuote(std::string_view value) { return Quote(value, shownInLog); }

ThreadLogMute::ThreadLogMute() : previous_(muted) {}

ThreadLogMute::~ThreadLogMute() { muted = previous_; }

void ThreadLogMute::Mute() { muted = true; }

void SetLogSinkForTest(std::function<void(std::string_view)> fn) {
  std::lock_guard lock(sink_mu);
  sink = std::move(fn);
}

}  // namespace vn::base
