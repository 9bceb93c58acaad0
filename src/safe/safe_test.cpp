/*
 * Checks how Do treats a function that returns, throws, or throws through a nested Do. The
 * recovery count is process-wide and grows across tests. Each test therefore reads it first and
 * compares against that value plus the expected number. LogCapture collects the log lines,
 * including the prefix the log adds to each one.
 */
#include "safe/safe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "testing/log_capture.h"

namespace vn::safe {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(RecoveredPanicError, Text) {
  RecoveredPanicError e("escalation");
  EXPECT_EQ(e.Message(), "safe: recovered panic in escalation");
  EXPECT_EQ(e.Label(), "escalation");
}

TEST(Do, ANormalReturnIsNotAPanic) {
  vn::testing::LogCapture logs;
  std::int64_t before = Recovered();
  bool ran = false;
  Do("prune", [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(Recovered(), before);
  EXPECT_THAT(logs.Lines(), IsEmpty());
}

// Whatever escapes is recovered once, counted once and logged with the label,
// its text and its type.
TEST(Do, RecoversEveryKindOfException) {
  struct Case {
    const char* name;
    std::function<void()> fn;
    std::string line;
  };
  // The cases cover a standard exception, the program's own error type, and an int. The int has no
  // text, so the fixed text is logged along with the demangled type "int".
  const std::vector<Case> cases = {
      {"standard", [] { throw std::out_of_range("index 7"); },
       "vigilnest: panic recovered in t1: index 7 (std::out_of_range)"},
      {"our error", [] { throw base::Error("storage gone"); },
       "vigilnest: panic recovered in t1: storage gone (vn::base::Error)"},
      {"not a std::exception", [] { throw 42; },
       "vigilnest: panic recovered in t1: exception of a type not derived from std::exception (int)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case keeps each case's expected single line apart from the lines of the
    // others.
    vn::testing::LogCapture logs;
    std::int64_t before = Recovered();
    try {
      Do("t1", c.fn);
      // This line is reached only if Do returns without throwing.
      ADD_FAILURE() << "Do returned";
    } catch (const RecoveredPanicError& e) {
      EXPECT_EQ(e.Label(), "t1");
    }
    EXPECT_EQ(Recovered(), before + 1);
    EXPECT_THAT(logs.Lines(), ElementsAre(c.line));
  }
}

TEST(Do, ANestedRecoveryIsCountedOnce) {
  vn::testing::LogCapture logs;
  std::int64_t before = Recovered();
  try {
    // The inner Do recovers and throws RecoveredPanicError, and the outer Do lets it pass
    // unchanged. That is why the label is "inner", with one log line and one count.
    Do("outer", [] { Do("inner", [] { throw std::logic_error("bug"); }); });
    ADD_FAILURE() << "Do returned";
  } catch (const RecoveredPanicError& e) {
    EXPECT_EQ(e.Label(), "inner");
  }
  EXPECT_EQ(Recovered(), before + 1);
  EXPECT_THAT(logs.Lines(), ElementsAre("vigilnest: panic recovered in inner: bug (std::logic_error)"));
}

}  // namespace
}  // namespace vn::safe
