/*
 * Tests LogQuote's escapes case by case, the escaping that every written line gets, and
 * ThreadLogMute's nesting and per-thread reach, all through a capturing sink in place of standard
 * error.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vn::base {
namespace {

// The lines logged while in scope, without their timestamps.
class Captured {
 public:
  Captured() {
    // The timestamp "YYYY/MM/DD HH:MM:SS" is 19 characters and a space follows it, so dropping 20
    // leaves a line that starts with "vigilnest: " or with LogRaw's own text.
    SetLogSinkForTest([this](std::string_view line) { lines_.emplace_back(line.substr(20)); });
  }
  // An empty function sends lines back to standard error, so a later test without a Captured does
  // not write into this destroyed vector.
  ~Captured() { SetLogSinkForTest({}); }
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

TEST(LogQuote, EscapesWhatCouldForgeOrTurnALine) {
  struct Case {
    std::string name, in, want;
  };
  const std::vector<Case> cases = {
      {"plain", "web", R"("web")"},
      {"empty", "", R"("")"},
      {"letters beyond ASCII stay", "caf\u00e9 \u6771\u4eac", "\"caf\u00e9 \u6771\u4eac\""},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"a forged line", "x\nvigilnest: reset token=1", R"("x\nvigilnest: reset token=1")"},
      {"carriage return", "x\rvigilnest: y", R"("x\rvigilnest: y")"},
      {"NUL and escape", std::string("a\0b\x1b[2J", 7), R"("a\x00b\x1b[2J")"},
      {"DEL", "a\x7f", R"("a\x7f")"},
      {"C1 next line and CSI", "a\u0085b\u009b", R"("a\u0085b\u009b")"},
      {"line and paragraph separators", "a\u2028b\u2029", R"("a\u2028b\u2029")"},
      {"right-to-left override", "web\u202egnp.exe", R"("web\u202egnp.exe")"},
      {"isolates and marks", "\u2066a\u2069\u200f\u061c", R"("\u2066a\u2069\u200f\u061c")"},
      {"zero-width joiner and BOM", "a\u200db\ufeff", R"("a\u200db\ufeff")"},
      {"a byte that is not UTF-8", "a\xff", R"("a\xff")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LogQuote(c.in), c.want);
  }
}

TEST(Log, AValueThatReachesALineUnquotedCannotBreakIt) {
  Captured logs;
  // The argument goes in unquoted: the final pass writes the newline, U+202E and the stray 0xFF as
  // escapes, but leaves the printable double quotes as they are.
  Log("read rule: {}", "store: rule \"x\ny\u202e\" \xff failed");
  Log("letters stay, a tab does not: caf\u00e9\t!");
  LogRaw("vigilnest pair: a\rb");
  ASSERT_EQ(logs.Lines().size(), 3u);
  EXPECT_EQ(logs.Lines()[0], R"(vigilnest: read rule: store: rule "x\ny\u202e" \xff failed)");
  EXPECT_EQ(logs.Lines()[1], "vigilnest: letters stay, a tab does not: caf\u00e9\\t!");
  EXPECT_EQ(logs.Lines()[2], R"(vigilnest pair: a\rb)");
}

TEST(Log, AQuotedValueIsEscapedOnce) {
  Captured logs;
  // LogQuote's escapes are printable ASCII, which the final pass lets through, so their
  // backslashes are not doubled.
  Log("read rule {}: {}", LogQuote("web/a\nb\u202e"), "failed");
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_EQ(logs.Lines()[0], R"(vigilnest: read rule "web/a\nb\u202e": failed)");
}

TEST(Log, AMutedThreadWritesNothingUntilItsMuteEnds) {
  Captured logs;
  {
    ThreadLogMute outer;
    Log("before the mute");
    outer.Mute();
    Log("held back");
    {
      // A mute made while this thread is muted starts from true and restores true at its end, so
      // the next line is still held back.
      ThreadLogMute inner;
      Log("still held back");
    }
    Log("held back too");
    // The flag is per thread, so another thread's line is written even while this one is muted.
    std::thread other([] { Log("another thread"); });
    other.join();
  }
  {
    ThreadLogMute unmuted;
    Log("never muted");
  }
  Log("after");
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"vigilnest: before the mute", "vigilnest: another thread",
                                                    "vigilnest: never muted", "vigilnest: after"}));
}

}  // namespace
}  // namespace vn::base
