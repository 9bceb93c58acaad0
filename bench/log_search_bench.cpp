// Log reads on SQLite over 1,000,000 stored lines of one tenant (1% holding
// the word "needle", spread over 30 days): the first page of a 1% term, a
// term that matches nothing scanned to the end (lines/s and MB/s of message
// text), facets, a 30-day histogram, how far past its deadline a search
// that cannot finish answers, and the wake-up latency of a tail from
// ingest's commit to its re-read; then the adversarial term ("a" x 1000
// then "b") over long lines of "a". With VIGILNEST_TEST_PG_URL set
// (scripts/with-postgres), the adversarial terms again on PostgreSQL, where
// the statement runs in the server (wall time), beside the LIKE pattern
// searches used before. Prints one line per figure.
//
//   build/bench/log_search_bench [lines] [long lines]
//   scripts/with-postgres build/bench/log_search_bench [lines] [long lines]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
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

double threadCPUms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

vn::store::LogSearch search(const std::string& q) {
  vn::store::LogSearch s;
  s.Projects = {"p"};
  s.Since = kNow - 30 * 86400;
  s.Until = kNow + 1;
  s.Limit = 100;
  s.Filter.Query = *vn::logquery::Parse(q).query;
  return s;
}

// A tenant store of its own with project "p" and source "api", filled with
// `n` lines whose message is the SQL expression `message` of x (1 to n),
// spread over the 30 days before kNow. Answers the store and the bytes of
// message text it holds.
std::pair<std::unique_ptr<vn::store::Store>, std::int64_t> seeded(const vn::dialect::Dialect& d, const std::string& dir,
                                                                  const std::string& tenant, std::int64_t n,
                                                                  const std::string& message) {
  std::unique_ptr<vn::store::Store> st = vn::store::Store::OpenScope(d.OpenTenant(dir, tenant));
  st->CreateProject("p", kNow);
  st->CreateSource("p", "api", true, kNow);
  st->DB().Exec(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?) "
      "INSERT INTO logs (project, source, level, message, keys_json, created_at, env, host, run, trace_id) "
      "SELECT 'p', 'api', 200, " + message + ", '{}', ? - (x * 2592000 / ?), '', '', '', '' FROM c",
      {n, kNow, n});
  const std::int64_t bytes = st->DB().QueryRow("SELECT SUM(LENGTH(message)) FROM logs").Int(0);
  return {std::move(st), bytes};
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

  // Wall time, and the CPU time of this thread (where SQLite runs the
  // statement), which a machine busy with other work does not inflate: the
  // per-core rates below are taken from it.
  double cpu = 0;
  auto timed = [&](const char* what, auto&& fn) {
    fn();  // warm the page cache
    Clock::time_point a = Clock::now();
    const double cpu_a = threadCPUms();
    fn();
    double took = ms(Clock::now() - a);
    cpu = threadCPUms() - cpu_a;
    std::printf("%-58s %9.1f ms (CPU %.1f ms)\n", what, took, cpu);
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
  std::printf("  scan rate per core: %.0f lines/s, %.0f MB/s of message text\n", n / (cpu / 1000.0),
              static_cast<double>(bytes) / 1e6 / (cpu / 1000.0));
  scan = cpu;
  // Where the time of that scan goes: the same rows visited with no text
  // condition, then with the message read but not searched, then the
  // search's own condition; each step's extra cost is its stage's.
  // As the search reads a tenant whose every project it covers: the table
  // in id order.
  const std::string range = " FROM logs NOT INDEXED WHERE project IN ('p') AND +created_at >= ? AND +created_at < ?";
  const std::vector<vn::dialect::Value> span{kNow - 30 * 86400, kNow + 1};
  timed("  stage: visit the rows (no text condition)", [&] { st->DB().QueryRow("SELECT COUNT(*)" + range, span); });
  double visit = cpu;
  timed("  stage: ... and read each message (an empty word)", [&] {
    st->DB().QueryRow("SELECT COUNT(*)" + range + " AND vn_contains(message, '') = 1", span);
  });
  double read = cpu;
  std::vector<vn::dialect::Value> with_word = span;
  with_word.emplace_back(std::string("zebra"));
  timed("  stage: ... and match it (vn_contains)",
        [&] { st->DB().QueryRow("SELECT COUNT(*)" + range + " AND vn_contains(message, ?) = 1", with_word); });
  double match = cpu;
  std::printf("  time shares: rows %.0f%%, message read %.0f%%, matching %.0f%%, search layer %.0f%%\n",
              100 * visit / scan, 100 * (read - visit) / scan, 100 * (match - read) / scan,
              100 * (scan - match) / scan);
  none.SkipTotal = false;
  timed("search term matching nothing, with total", [&] { st->SearchLogs(bg, none); });
  std::printf("  scan rate with total, per core: %.0f MB/s of message text\n",
              static_cast<double>(bytes) / 1e6 / (cpu / 1000.0));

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

  // The adversarial term: "a" x 1000 then "b", over lines of "a" only, in a
  // tenant of its own (600 lines of 65,000 bytes unless told otherwise).
  const std::int64_t long_lines = argc > 2 ? std::atoll(argv[2]) : 600;
  auto adv_seeded = seeded(*d, dir.Str(), "00000000000be4c5", long_lines, "replace(hex(zeroblob(32500)), '0', 'a')");
  vn::store::Store* adv = adv_seeded.first.get();
  const std::int64_t adv_bytes = adv_seeded.second;
  vn::store::LogSearch hostile = search(std::string(1000, 'a') + "b");
  timed("search 'a' x 1000 + 'b' over lines of 'a', with total", [&] { adv->SearchLogs(bg, hostile); });
  std::printf("  %lld lines, %.1f MB: %.0f MB/s of message text per core\n", static_cast<long long>(long_lines),
              static_cast<double>(adv_bytes) / 1e6, static_cast<double>(adv_bytes) / 1e6 / (cpu / 1000.0));
  vn::store::LogSearch word = search("zebra");
  timed("search 'zebra' over the same lines, with total", [&] { adv->SearchLogs(bg, word); });
  std::printf("  %.0f MB/s of message text per core\n", static_cast<double>(adv_bytes) / 1e6 / (cpu / 1000.0));
  adv->Close();

  // The one-word scan again over lines of about 100 bytes, the length of
  // the lines it was first measured on (1,000,000 lines, 103 MB).
  auto wide_seeded = seeded(*d, dir.Str(), "00000000000be4c6", n,
                                  "'GET /api/v1/items/' || x || ' answered 200 in ' || (x % 997) || 'ms for user u' || "
                                  "(x % 100) || ' via edge-' || (x % 7) || ' (build 2026.12.' || (x % 31) || "
                                  "', region eu-west-1)'");
  vn::store::Store* wide = wide_seeded.first.get();
  const std::int64_t wide_bytes = wide_seeded.second;
  timed("search term matching nothing, lines of ~100 bytes, total", [&] { wide->SearchLogs(bg, word); });
  std::printf("  %.1f MB: %.0f lines/s, %.0f MB/s of message text per core\n", static_cast<double>(wide_bytes) / 1e6,
              n / (cpu / 1000.0), static_cast<double>(wide_bytes) / 1e6 / (cpu / 1000.0));
  timed("search 'a' x 1000 + 'b' over the same lines, total", [&] { wide->SearchLogs(bg, hostile); });
  std::printf("  %.0f MB/s of message text per core\n", static_cast<double>(wide_bytes) / 1e6 / (cpu / 1000.0));
  wide->Close();

  // PostgreSQL: the same long lines of "a", the terms that cost LIKE most
  // and the one that costs strpos most (a word that repeats its own end).
  const char* pg_url = std::getenv("VIGILNEST_TEST_PG_URL");
  if (pg_url == nullptr || *pg_url == '\0') return 0;
  std::shared_ptr<const vn::dialect::Dialect> pg = vn::dialect::FromURL(pg_url).dialect;
  const std::string pg_tenant = "00000000000be4c7";
  {
    auto pg_seeded = seeded(*pg, "", pg_tenant, long_lines, "repeat('a', 65000)");
    vn::store::Store* on_pg = pg_seeded.first.get();
    const double mb = static_cast<double>(pg_seeded.second) / 1e6;
    auto wall = [&](const char* what, auto&& fn) {
      fn();
      Clock::time_point a = Clock::now();
      fn();
      const double took = ms(Clock::now() - a);
      std::printf("postgres: %-50s %9.1f ms (%.0f MB/s)\n", what, took, mb / (took / 1000.0));
    };
    for (const auto& [name, term] : std::vector<std::pair<const char*, std::string>>{
             {"search 'a' x 1000 + 'b', with total", std::string(1000, 'a') + "b"},
             {"search 'b' + 'a' x 1000, with total", "b" + std::string(1000, 'a')},
             {"search 'a' x 500 + 'b' + 'a' x 500, with total", std::string(500, 'a') + "b" + std::string(500, 'a')},
             {"search 'zebra', with total", "zebra"}}) {
      vn::store::LogSearch s = search(term);
      wall(name, [&] { on_pg->SearchLogs(bg, s); });
    }
    // What the search ran before: a LIKE pattern, which backtracks.
    for (const auto& [name, pattern] : std::vector<std::pair<const char*, std::string>>{
             {"LIKE '%' + 'a' x 1000 + 'b' + '%' (before)", "%" + std::string(1000, 'a') + "b%"},
             {"LIKE '%zebra%' (before)", "%zebra%"}}) {
      wall(name, [&] {
        on_pg->DB().QueryRow("SELECT COUNT(*) FROM logs WHERE LOWER(message) LIKE ? ESCAPE '\\'", {pattern});
      });
    }
    on_pg->Close();
  }
  pg->DropTenant("", pg_tenant);
  return 0;
}
