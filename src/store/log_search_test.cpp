#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "store/log_internal.h"
#include "store/log_test_fixture.h"
#include "testing/errors.h"
#include "testing/eventually.h"

namespace vn::store {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

class LogSearchTest : public LogStoreTest {};

struct QueryCase {
  std::string q;
  std::vector<std::string> want;  // messages, any order
};

TEST_P(LogSearchTest, QueriesMatchAsWritten) {
  Add({.message = "TIMEOUT 50%_x", .env = "prod"});
  Add({.message = "timeout 50ab"});
  Add({.project = "q", .source = "web", .level = 400, .message = "\xC3\x84RGER beim Start", .host = "h1"});
  Add({.level = 300, .message = "path C:\\tmp", .keys_json = R"({"user":"bob","ms":"250"})"});
  Add({.message = "esc \\x %% a_b"});
  Add({.message = "x_%%%%%%y"});
  Add({.message = std::string(3000, 'a') + "b"});
  const std::vector<QueryCase> cases = {
      {"\"50%_\"", {"TIMEOUT 50%_x"}},
      {"Timeout", {"TIMEOUT 50%_x", "timeout 50ab"}},
      {"-env:prod",
       {"timeout 50ab", "\xC3\x84RGER beim Start", "path C:\\tmp", "esc \\x %% a_b", std::string(3000, 'a') + "b",
        "x_%%%%%%y"}},
      // Written with a non-ASCII capital and searched in lower case, and
      // the other way round: both sides are folded alike on each engine.
      {"\xC3\xA4rger", {"\xC3\x84RGER beim Start"}},
      {"\xC3\x84RGER", {"\xC3\x84RGER beim Start"}},
      {"C:\\tmp", {}},  // C: is a name: a key term on attribute C
      {"\"C:\\tmp\"", {"path C:\\tmp"}},
      {"level:error", {"\xC3\x84RGER beim Start"}},
      {"level:>=warn", {"\xC3\x84RGER beim Start", "path C:\\tmp"}},
      {"project:q", {"\xC3\x84RGER beim Start"}},
      {"-project:q source:api",
       {"TIMEOUT 50%_x", "timeout 50ab", "path C:\\tmp", "esc \\x %% a_b", std::string(3000, 'a') + "b",
        "x_%%%%%%y"}},
      {"host:h1", {"\xC3\x84RGER beim Start"}},
      {"user:bob", {"path C:\\tmp"}},
      {"ms:>=250 user:bob", {"path C:\\tmp"}},
      {"-user:bob",
       {"TIMEOUT 50%_x", "timeout 50ab", "\xC3\x84RGER beim Start", "esc \\x %% a_b", std::string(3000, 'a') + "b",
        "x_%%%%%%y"}},
      {"%", {"TIMEOUT 50%_x", "esc \\x %% a_b", "x_%%%%%%y"}},
      {"_", {"TIMEOUT 50%_x", "esc \\x %% a_b", "x_%%%%%%y"}},
      // Wildcards and escapes of a LIKE pattern are only themselves.
      {"%%", {"esc \\x %% a_b", "x_%%%%%%y"}},
      // Words PostgreSQL searches with LIKE (their start repeats less than
      // their end): still literal.
      {"_%%", {"x_%%%%%%y"}},
      {"_%%%%%%", {"x_%%%%%%y"}},
      {"\\%%%%%%", {}},
      {"y%%%%%%", {}},
      {"a_b", {"esc \\x %% a_b"}},
      {"\\x", {"esc \\x %% a_b"}},
      {"\\", {"path C:\\tmp", "esc \\x %% a_b"}},
      {"50%a", {}},
      {"a%b", {}},
      {"50_a", {}},
      {"\\%", {}},
      // A long word against a long line, found and not.
      {std::string(1000, 'a') + "b", {std::string(3000, 'a') + "b"}},
      {"b" + std::string(1000, 'a'), {}},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.q);
    LogSearchResult r = s_->SearchLogs(ctx_, Search(c.q));
    EXPECT_THAT(Messages(r), UnorderedElementsAreArray(c.want));
    EXPECT_EQ(r.Total, static_cast<std::int64_t>(c.want.size()));
  }
}

TEST(LogSearchTerms, EachWordIsSearchedTheWayItsRepetitionCostsLeast) {
  struct Case {
    std::string word;
    bool like;
  };
  const std::vector<Case> cases = {
      {"needle", false},
      {std::string(1000, 'a') + "b", false},
      {"b" + std::string(1000, 'a'), true},
      {std::string(500, 'a') + "b" + std::string(500, 'a'), false},
      {"_%%", false},
      {"_%%%%%%", true},
      {"%%%%%%", false},
      {"xyxyxyxyxyxyz", false},
      {"zxyxyxyxyxyxy", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word.substr(0, 12));
    EXPECT_EQ(internal::likeIsCheaper(c.word), c.like);
  }
}

// PostgreSQL refuses NUL and invalid UTF-8 as text arguments; no stored
// line can hold them, so such a term matches nothing and its negation
// everything, on both engines alike.
TEST_P(LogSearchTest, TextNoLineCanHoldMatchesNothing) {
  Add({.message = "plain"});
  for (const std::string& q : {std::string("a\xff"), std::string("x\0y", 3), std::string("env:\xc3")}) {
    SCOPED_TRACE(q);
    EXPECT_TRUE(s_->SearchLogs(ctx_, Search(q)).Lines.empty());
    EXPECT_EQ(s_->SearchLogs(ctx_, Search("-" + q)).Lines.size(), 1u);
  }
  LogSearch s = Search("");
  s.Filter.Envs = {"\xff"};
  EXPECT_TRUE(s_->SearchLogs(ctx_, s).Lines.empty());
}

TEST_P(LogSearchTest, FiltersNarrowByTheirLists) {
  Add({.level = 300, .message = "a", .env = "prod"});
  Add({.level = 400, .message = "b", .env = "dev"});
  Add({.project = "q", .source = "api", .level = 500, .message = "c"});
  LogSearch s = Search("");
  s.Filter.Levels = {300, 400};
  EXPECT_THAT(Messages(s_->SearchLogs(ctx_, s)), UnorderedElementsAreArray({"a", "b"}));
  s = Search("");
  s.Filter.Envs = {"dev"};
  EXPECT_THAT(Messages(s_->SearchLogs(ctx_, s)), ElementsAre("b"));
  s = Search("");
  s.Filter.Sources = {{"q", "api"}};
  EXPECT_THAT(Messages(s_->SearchLogs(ctx_, s)), ElementsAre("c"));
  s = Search("");
  s.Filter.Sources = {{"", "api"}};
  EXPECT_EQ(s_->SearchLogs(ctx_, s).Lines.size(), 3u);
  s = Search("");
  s.Until = kLogNow;  // the end is exclusive
  EXPECT_TRUE(s_->SearchLogs(ctx_, s).Lines.empty());
}

TEST_P(LogSearchTest, PagingWithTheCursorReturnsEveryLineOnce) {
  for (int i = 0; i < 23; ++i) Add({.message = "m" + std::to_string(i)});
  for (bool desc : {true, false}) {
    SCOPED_TRACE(desc);
    LogSearch s = Search("m");
    s.Desc = desc;
    s.Limit = 5;
    std::vector<std::int64_t> ids;
    for (int page = 0; page < 10; ++page) {
      LogSearchResult r = s_->SearchLogs(ctx_, s);
      EXPECT_EQ(r.Total, 23);
      for (const ProjectLogLine& l : r.Lines) ids.push_back(l.Line.ID);
      if (r.Next == 0) break;
      s.Cursor = r.Next;
    }
    ASSERT_EQ(ids.size(), 23u);
    EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()).size(), 23u);
    EXPECT_TRUE(desc ? std::is_sorted(ids.rbegin(), ids.rend()) : std::is_sorted(ids.begin(), ids.end()));
  }
  // A page that ends exactly at the last match has no next page.
  LogSearch s = Search("");
  s.Limit = 23;
  EXPECT_EQ(s_->SearchLogs(ctx_, s).Next, 0);
}

TEST_P(LogSearchTest, TheTotalIsCappedAndFlagged) {
  AddMany(120000, "bulk");
  LogSearchResult r = s_->SearchLogs(ctx_, Search("bulk"));
  EXPECT_EQ(r.Total, 100000);
  EXPECT_TRUE(r.TotalCapped);
  EXPECT_EQ(r.Lines.size(), 100u);
  LogSearch s = Search("bulk");
  s.SkipTotal = true;
  r = s_->SearchLogs(ctx_, s);
  EXPECT_EQ(r.Total, 0);
  EXPECT_FALSE(r.TotalCapped);
}

// A wide search reads every project's lines in id order, from the table
// itself when it covers every project and through the (project, id) index
// when not; both answer the same lines, pages and totals.
TEST_P(LogSearchTest, AWideSearchAnswersAlikeOverEveryProjectOrSome) {
  const std::int64_t first = Add({.message = "an OLD needle"});
  Add({.project = "q", .message = "needle of q"});
  AddMany(25000, "hay");
  const std::int64_t last = Add({.message = "a new Needle"});
  for (bool desc : {true, false}) {
    SCOPED_TRACE(desc);
    LogSearch s = Search("needle");
    s.Desc = desc;
    s.Limit = 2;
    LogSearchResult every = s_->SearchLogs(ctx_, s);
    ASSERT_EQ(every.Lines.size(), 2u);
    EXPECT_EQ(every.Total, 3);
    EXPECT_EQ(every.Lines[0].Line.ID, desc ? last : first);
    EXPECT_NE(every.Next, 0);
    s.Cursor = every.Next;
    LogSearchResult rest = s_->SearchLogs(ctx_, s);
    ASSERT_EQ(rest.Lines.size(), 1u);
    EXPECT_EQ(rest.Lines[0].Line.ID, desc ? first : last);
    EXPECT_EQ(rest.Total, 3) << "the total counts the whole range";
    EXPECT_EQ(rest.Next, 0);

    s = Search("needle");
    s.Projects = {"p"};
    s.Desc = desc;
    LogSearchResult some = s_->SearchLogs(ctx_, s);
    ASSERT_EQ(some.Lines.size(), 2u);
    EXPECT_EQ(some.Total, 2);
    EXPECT_EQ(some.Lines[0].Line.ID, desc ? last : first);
    EXPECT_EQ(some.Lines[1].Line.ID, desc ? first : last);
  }
  // Nothing matches: the first page is the whole answer, total 0.
  LogSearchResult none = s_->SearchLogs(ctx_, Search("zebra"));
  EXPECT_TRUE(none.Lines.empty());
  EXPECT_EQ(none.Total, 0);
}

TEST_P(LogSearchTest, AKeyScanStopsAtItsBudget) {
  AddMany(500, "old", R"({"k":"v"})");
  AddMany(50000, "new", R"({"k":"w"})");
  LogSearchResult r = s_->SearchLogs(ctx_, Search("k:v"));
  EXPECT_TRUE(r.Lines.empty());
  EXPECT_TRUE(r.Partial);
  EXPECT_EQ(r.Next, 0);
  // Oldest first the matches come first.
  LogSearch s = Search("k:v");
  s.Desc = false;
  s.Limit = 10;
  r = s_->SearchLogs(ctx_, s);
  EXPECT_EQ(r.Lines.size(), 10u);
  EXPECT_GT(r.Next, 0);
  EXPECT_EQ(r.Total, 500);
  EXPECT_TRUE(r.Partial);
}

// A statement that never ends by itself: only the context can stop it.
constexpr const char* kEndless =
    "WITH RECURSIVE c(x) AS (SELECT CAST(1 AS BIGINT) UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) FROM c";

TEST_P(LogSearchTest, TheDeadlineStopsARunningStatement) {
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  EXPECT_THROW_IS(internal::runBounded(s_->DB(), s_->Dialect(), ctx,
                                       [](dialect::Executor& q) { return q.Query(kEndless); }),
                  base::ErrDeadlineExceeded);
  // The connection serves the next statement.
  EXPECT_EQ(s_->DB().QueryRow("SELECT 1").Int(0), 1);
}

TEST_P(LogSearchTest, ACancelledRequestStopsARunningStatement) {
  // The deadline is far: only the cancellation can end the statement in
  // time to answer ErrCanceled.
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(2));
  // Every reader but the one the endless statement takes is held here; a
  // prober then queues for a reader behind the statement, and once it
  // waits, the statement is running, and the request is cancelled.
  std::vector<dialect::ReadTx> held;
  for (int i = 1; i < s_->DB().ReaderLimit(); ++i) held.push_back(s_->DB().BeginRead());
  std::thread prober([&] {
    while (!ctx.Done()) s_->DB().BeginRead().QueryRow("SELECT 1");
  });
  std::thread canceller([&] {
    while (s_->DB().ReaderWaitingForTest() == 0) std::this_thread::yield();
    ctx.Cancel();
  });
  EXPECT_THROW_IS(internal::runBounded(s_->DB(), s_->Dialect(), ctx,
                                       [](dialect::Executor& q) { return q.Query(kEndless); }),
                  base::ErrCanceled);
  canceller.join();
  prober.join();
  if (IsPostgres()) {
    // The server stopped it too, rather than running on to its deadline.
    EXPECT_TRUE(vn::testing::Eventually([&] {
      return s_->DB()
                 .QueryRow("SELECT COUNT(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
                           "'WITH RECURSIVE c(x)%' AND datname = current_database() AND pid <> pg_backend_pid()")
                 .Int(0) == 0;
    }));
  }
}

// A search holds its reader while a write commits on the store's own
// connection: the write does not wait for the search, and the search reads
// one snapshot throughout.
TEST_P(LogSearchTest, AWriteCommitsWhileASearchHoldsItsReader) {
  Add({.message = "before"});
  std::atomic<bool> committed{false};
  std::thread writer;
  auto counts = internal::runBounded(s_->DB(), s_->Dialect(), ctx_, [&](dialect::Executor& q) {
    std::int64_t first = q.QueryRow("SELECT COUNT(*) FROM logs").Int(0);
    writer = std::thread([&] {
      Add({.message = "during"});
      committed.store(true);
    });
    bool wrote = vn::testing::Eventually([&] { return committed.load(); });
    std::int64_t second = q.QueryRow("SELECT COUNT(*) FROM logs").Int(0);
    return std::make_tuple(first, second, wrote);
  });
  writer.join();
  EXPECT_TRUE(std::get<2>(counts)) << "the write waited for the search";
  EXPECT_EQ(std::get<0>(counts), 1);
  EXPECT_EQ(std::get<1>(counts), 1) << "the search left its snapshot";
  EXPECT_EQ(s_->SearchLogs(ctx_, Search("")).Total, 2);
}

// The other way round: a search runs while a write transaction holds the
// store's own connection (an ingest group being committed), and sees only
// what was committed.
TEST_P(LogSearchTest, ASearchRunsBesideAnOpenWriteTransaction) {
  Add({.message = "before"});
  std::optional<dialect::Tx> tx(s_->DB().Begin());
  tx->Exec(
      "INSERT INTO logs (project, source, level, message, created_at, env, host) VALUES ('p', 'api', 200, 'during', ?, "
      "'', '')",
      {kLogNow});
  std::atomic<std::int64_t> total{-1};
  std::thread search([&] { total.store(s_->SearchLogs(ctx_, Search("")).Total); });
  bool searched = vn::testing::Eventually([&] { return total.load() >= 0; });
  EXPECT_TRUE(searched) << "the search waited for the write transaction";
  if (!searched) tx.reset();  // frees the search, so the test fails instead of hanging
  search.join();
  EXPECT_EQ(total.load(), 1);
  if (tx) tx->Commit();
}

TEST_P(LogSearchTest, TailsReadAfterTheCursorOrTheNewest) {
  std::int64_t a = Add({.message = "one"});
  Add({.source = "web", .message = "two"});
  Add({.project = "q", .message = "three", .tmpl = "t1"});
  std::int64_t d = Add({.level = 400, .message = "four", .tmpl = "t1"});
  LogFilter none;
  auto msgs = [](const auto& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if constexpr (requires { l.Line; }) {
        out.push_back(l.Line.Message);
      } else {
        out.push_back(l.Message);
      }
    }
    return out;
  };
  EXPECT_THAT(msgs(s_->LogTailAfter(ctx_, "p", 0, 50, none)), ElementsAre("one", "two", "four"));
  EXPECT_THAT(msgs(s_->LogTailAfter(ctx_, "p", a, 1, none)), ElementsAre("two"));
  EXPECT_THAT(msgs(s_->LogTailHead(ctx_, "p", 2, none)), ElementsAre("two", "four"));
  EXPECT_TRUE(s_->LogTailAfter(ctx_, "p", d, 50, none).empty());
  LogFilter f;
  f.Source = "api";
  f.MinLevel = 300;
  EXPECT_THAT(msgs(s_->LogTailHead(ctx_, "p", 50, f)), ElementsAre("four"));
  LogFilter t;
  t.Template = "t1";
  EXPECT_THAT(msgs(s_->LogTailMergedHead(ctx_, {"p", "q"}, 50, t)), ElementsAre("three", "four"));
  EXPECT_THAT(msgs(s_->LogTailMergedAfter(ctx_, {"q", "p"}, a, 50, none)), ElementsAre("two", "three", "four"));
  EXPECT_TRUE(s_->LogTailMergedHead(ctx_, {}, 50, none).empty());
  LogFilter q;
  q.Search.Query = *logquery::Parse("-source:web o").query;
  EXPECT_THAT(msgs(s_->LogTailAfter(ctx_, "p", 0, 50, q)), ElementsAre("one", "four"));
}

TEST_P(LogSearchTest, TheWakeSignalClosesAfterAStoredLine) {
  std::shared_ptr<base::Signal> wake = s_->LogWakeChannel();
  s_->CreateSource("p", "api", true, kLogNow);
  std::optional<SourceIdentity> src = SourceIdentity{"p", "api", true};
  s_->Ingest(*src, "a line", 200, {}, {}, kLogNow);
  EXPECT_EQ(base::WaitFor(base::Context::Background(), *wake), base::WaitResult::kSignaled);
}

VN_INSTANTIATE_ENGINES(LogSearchTest);

}  // namespace
}  // namespace vn::store
