// Log reads on SQLite over 1,000,000 stored lines of one tenant (1% holding
// the word "needle", spread over 30 days): the first page of a 1% term, a
// term that matches nothing scanned to the end (lines/s and MB/s of message
// text), facets, a 30-day histogram, how far past its deadline a search
// that cannot finish answers, and the wake-up latency of a tail from
// ingest's commit to its re-read. Prints one line per figure.
//
//   build/bench/log_search_bench [lines]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/signal.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "logquery/query.h"
#include "store/logs.h"
#include "store/store.h"
#include "testing/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int64_t kNow = 1'700'000'000;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

vn::store::LogSearch search(const std::string& q) {
  vn::store::LogSearch s;
  s.Projects = {"p"};
  s.Since = kNow - 30 * 86400;
  s.Until = kNow + 1;
  s.Limit = 100;
  s.Filter.Query = *vn::logquery::Parse(q).query;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t n = argc > 1 ? std::atoll(argv[1]) : 1'000'000;
  vn::testing::TempDir dir;
  std::shared_ptr<const vn::dialect::Dialect> d = vn::dialect::NewSqliteDialect();
  std::unique_ptr<vn::store::Store> st = vn::store::Store::OpenScope(d->OpenTenant(dir.Str(), "00000000000be4c4"));
  st->CreateProject("p", kNow);
  st->CreateSource("p", "api", true, kNow);
  Clock::time_point t0 = Clock::now();
  st->DB().Exec(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?) "
      "INSERT INTO logs (project, source, level, message, keys_json, created_at, env, host, run, trace_id) "
      "SELECT 'p', 'api', 100 * (1 + x % 5), 'GET /api/v1/items/' || x || ' answered 200 in ' || (x % 997) || "
      "'ms for user u' || (x % 100) || CASE WHEN x % 100 = 0 THEN ' needle' ELSE '' END, "
      "'{\"user\":\"u' || (x % 100) || '\"}', ? - (x * 2592000 / ?), "
      "CASE x % 3 WHEN 0 THEN 'prod' WHEN 1 THEN 'dev' ELSE 'qa' END, 'h' || (x % 20), '', '' FROM c",
      {n, kNow, n});
  const std::int64_t bytes = st->DB().QueryRow("SELECT SUM(LENGTH(message)) FROM logs").Int(0);
  std::printf("stored %lld lines (%.1f MB of message text) in %.0f ms\n", static_cast<long long>(n),
              static_cast<double>(bytes) / 1e6, ms(Clock::now() - t0));
  const vn::base::Context bg = vn::base::Context::Background();

  auto timed = [&](const char* what, auto&& fn) {
    fn();  // warm the page cache
    Clock::time_point a = Clock::now();
    fn();
    double took = ms(Clock::now() - a);
    std::printf("%-58s %9.1f ms\n", what, took);
    return took;
  };
  vn::store::LogSearch one = search("needle");
  one.SkipTotal = true;
  timed("search 1% term, first page of 100, count=false", [&] { st->SearchLogs(bg, one); });
  one.SkipTotal = false;
  timed("search 1% term, first page of 100, with total", [&] { st->SearchLogs(bg, one); });
  vn::store::LogSearch none = search("zebra");
  none.SkipTotal = true;
  double scan = timed("search term matching nothing, whole range", [&] { st->SearchLogs(bg, none); });
  std::printf("  scan rate: %.0f lines/s, %.0f MB/s of message text (one core)\n", n / (scan / 1000.0),
              static_cast<double>(bytes) / 1e6 / (scan / 1000.0));
  vn::store::LogSearch keyed = search("user:u7 needle");
  timed("search with a key term (scan budget 50,000)", [&] { st->SearchLogs(bg, keyed); });

  vn::store::FacetRequest fr;
  fr.Search = search("");
  fr.AllProjects = {"p"};
  fr.Fields = {"env", "host", "level"};
  timed("facets env, host, level over every line", [&] { st->LogFacets(bg, fr); });
  timed("histogram over 30 days (step 21600)", [&] { st->LogHistogram(bg, 21600, true, search("")); });

  // A search that cannot finish in time: how long after its deadline the
  // statement gives the connection back.
  for (int deadline_ms : {50, 200}) {
    auto ctx = vn::base::Context::WithTimeout(bg, std::chrono::milliseconds(deadline_ms));
    Clock::time_point a = Clock::now();
    try {
      vn::store::LogSearch heavy = search("zebra");
      st->SearchLogs(ctx, heavy);
    } catch (const vn::base::Error&) {
    }
    std::printf("search past a %d ms deadline ends after %9.1f ms\n", deadline_ms, ms(Clock::now() - a));
  }

  // Tail wake-up: a reader waits on the logs signal and re-reads after it;
  // the time runs from Ingest's return (after the commit) to the re-read.
  std::vector<double> lat;
  const vn::store::SourceIdentity src{"p", "api", true};
  std::int64_t after = st->DB().QueryRow("SELECT MAX(id) FROM logs").Int(0);
  for (int i = 0; i < 200; ++i) {
    std::shared_ptr<vn::base::Signal> wake = st->LogWakeChannel();
    Clock::time_point done;
    std::thread reader([&] {
      vn::base::WaitFor(bg, *wake);
      std::vector<vn::store::LogLine> got = st->LogTailAfter(bg, "p", after, 50, {});
      done = Clock::now();
      if (!got.empty()) after = got.back().ID;
    });
    st->Ingest(src, "tail line " + std::to_string(i), 200, {}, {}, kNow);
    Clock::time_point committed = Clock::now();
    reader.join();
    lat.push_back(ms(done - committed));
  }
  std::sort(lat.begin(), lat.end());
  std::printf("tail wake-up after commit: p50 %.2f ms, p99 %.2f ms\n", lat[lat.size() / 2],
              lat[lat.size() * 99 / 100]);
  st->Close();
  return 0;
}
