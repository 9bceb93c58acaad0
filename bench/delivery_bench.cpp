// Deliveries per second from the delivery drain to a loopback receiver, on
// SQLite: each tenant has one project with `endpoints` signed webhook
// endpoints and a backlog of pending "alert.bumped" deliveries (payloads of
// about 400 bytes, due one second apart so that each endpoint's due order is
// fixed), spread over its endpoints in turn. The drain dispatcher of the
// daemon (8 workers) runs the daemon's delivery passes (batches of 100, at
// most 8 endpoints of a pass at once, each endpoint's rows in due order over
// a kept-alive connection, settled in batches) and is ticked at the
// daemon's interval of 5 s unless told otherwise, until every row is
// delivered. The receiver answers 204 and keeps connections alive.
//
//   build/bench/delivery_bench [tenants=100] [rows per tenant=100] [endpoints per tenant=1]
//                              [workers=8] [tick ms=5000]
//
//   delivery_bench 100 100      the spread case: many tenants, a short backlog each
//   delivery_bench 1 20000      one tenant's backlog to one endpoint: the rate one tenant keeps up with
//   delivery_bench 8 5000       eight tenants, as the ingest benchmark's eight-tenant runs
//   delivery_bench 1 20000 8    one tenant, eight endpoints sent to at once
//
// Prints the total, the wall time, deliveries/s, the machine's idle share
// during the run (from /proc/stat: the rate means little on a busy
// machine), the process's CPU time per delivery, and checks that every row was delivered once and that each
// endpoint received its rows in due order. The receiver runs in the same
// process (one thread per connection), so the figure is a floor.
#include <sys/resource.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "dialect/database.h"
#include "dialect/dialect.h"
#include "drain/scheduler.h"
#include "store/store.h"
#include "testing/stub_server.h"
#include "webhook/sender.h"
#include "webhook/slow_ledger.h"
#include "webhook/worker.h"

namespace {

constexpr std::int64_t kNow = 1'700'000'000;

std::string Payload(int i) {
  return fmt::format(
      R"j({{"event":"alert.bumped","alert_id":"{:032x}","project":"web","rule":"errors","template_sha256":"{:064x}",)j"
      R"j("state":"firing","level":500,"count":{},"escalation_level":0,"message":"upstream timed out after 30s on )j"
      R"j(GET /api/v1/orders (attempt {})","at":{},"identity":"errors/upstream","identifiers":{{"host":"web-{}"}},)j"
      R"j("kind":"event"}})j",
      i, i, i, i % 3, kNow, i % 7);
}

// The "count" of a payload written by Payload.
int CountOf(const std::string& body) {
  const std::size_t at = body.find("\"count\":");
  return at == std::string::npos ? -1 : std::atoi(body.c_str() + at + 8);
}

// Busy and total jiffies of the whole machine so far.
struct CpuTimes {
  std::uint64_t idle = 0;
  std::uint64_t total = 0;
};

CpuTimes ReadCpu() {
  std::ifstream stat("/proc/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream in(line);
  std::string cpu;
  in >> cpu;
  CpuTimes t;
  std::uint64_t v = 0;
  for (int i = 0; in >> v; ++i) {
    t.total += v;
    if (i == 3 || i == 4) t.idle += v;  // idle, iowait
  }
  return t;
}

// CPU seconds this process (drain and receiver alike) has used so far.
double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  const int tenants = argc > 1 ? std::atoi(argv[1]) : 100;
  const int rows = argc > 2 ? std::atoi(argv[2]) : 100;
  const int endpoints = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  const std::size_t workers = argc > 4 ? static_cast<std::size_t>(std::atoi(argv[4])) : 8;
  const auto tick = std::chrono::milliseconds(argc > 5 ? std::atoi(argv[5]) : 5000);

  std::string tmpl = (std::filesystem::temp_directory_path() / "vn-delivery-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::string dir = tmpl;

  vn::testing::StubServer receiver;
  receiver.SetKeepAlive(true);
  receiver.SetHandler([](const vn::testing::StubRequest&) { return vn::testing::StubResponse{.status = 204}; });
  vn::webhook::SenderOptions sender_options;
  sender_options.version = "bench";
  std::unique_ptr<vn::webhook::Sender> sender =
      vn::webhook::Sender::NewLoopbackForTests(std::chrono::seconds(10), std::move(sender_options));

  auto dialect = vn::dialect::NewSqliteDialect();
  std::map<std::string, std::unique_ptr<vn::store::Store>> stores;
  std::vector<std::string> ids;
  for (int t = 0; t < tenants; ++t) {
    std::string id = fmt::format("{:016x}", 0xbe4c0000 + t);
    auto st = vn::store::Store::OpenScope(dialect->OpenTenant(dir, id));
    st->CreateProject("web", kNow);
    std::vector<std::string> endpoint_ids;
    for (int e = 0; e < endpoints; ++e) {
      endpoint_ids.push_back(st->CreateWebhookEndpoint(
          "web", fmt::format("{}/hook/{}/{}", receiver.URL(), id, e), "whsec_bench", "", kNow));
    }
    vn::dialect::Tx tx = st->DB().Begin();
    for (int i = 0; i < rows; ++i) {
      tx.Exec(
          "INSERT INTO deliveries (id, endpoint_id, alert_id, event, payload, attempts, next_attempt_at, status, "
          "created_at) VALUES (?, ?, ?, 'alert.bumped', ?, 0, ?, 'pending', ?)",
          {fmt::format("{:016x}{:016x}", t, i), endpoint_ids[i % endpoints], fmt::format("{:032x}", i), Payload(i),
           kNow - rows + i, kNow});
    }
    tx.Commit();
    ids.push_back(id);
    stores.emplace(id, std::move(st));
  }

  vn::webhook::SlowLedger ledger;
  vn::webhook::Config config;
  config.Ledger = &ledger;
  std::atomic<std::int64_t> attempted{0};
  std::atomic<std::int64_t> passes{0};
  vn::drain::SchedulerOptions options;
  options.label = "webhook drain";
  options.workers = workers;
  vn::drain::Scheduler scheduler(
      options, [&] { return ids; },
      [&](const vn::base::Context& ctx, const std::string& tenant, const vn::drain::YieldFn& yield) {
        vn::webhook::Config pass = config;
        pass.Yield = yield;
        attempted += vn::webhook::DrainOnce(ctx, tenant, *stores.at(tenant), *sender, kNow, pass);
        ++passes;
      });

  const std::int64_t total = std::int64_t{tenants} * rows;
  const CpuTimes cpu_before = ReadCpu();
  const double process_cpu_before = ProcessCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  auto next_tick = start;
  while (static_cast<std::int64_t>(receiver.RequestCount()) < total) {
    if (std::chrono::steady_clock::now() >= next_tick) {
      scheduler.Tick();
      next_tick += tick;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  while (scheduler.Running() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const CpuTimes cpu_after = ReadCpu();
  const double process_cpu = ProcessCpuSeconds() - process_cpu_before;
  scheduler.Stop(std::chrono::steady_clock::now());

  std::int64_t delivered = 0;
  for (auto& [id, st] : stores) {
    delivered += st->DB().QueryRow("SELECT COUNT(*) FROM deliveries WHERE status = 'delivered'").Int(0);
    st->Close();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  // Each endpoint's rows arrive in due order: their counts ascend.
  std::map<std::string, int> last_count;
  std::int64_t out_of_order = 0;
  for (const vn::testing::StubRequest& r : receiver.Requests()) {
    const int count = CountOf(r.body);
    auto [it, added] = last_count.emplace(r.target, count);
    if (!added) {
      if (count <= it->second) ++out_of_order;
      it->second = count;
    }
  }

  const double busy = cpu_after.total == cpu_before.total
                          ? 0
                          : 1.0 - static_cast<double>(cpu_after.idle - cpu_before.idle) /
                                      static_cast<double>(cpu_after.total - cpu_before.total);
  fmt::print("tenants {}  rows/tenant {}  endpoints/tenant {}  workers {}  tick {} ms\n", tenants, rows, endpoints,
             workers, tick.count());
  fmt::print("sent {}  delivered {}  attempted {}  passes {}  connections {}  out of order {}\n",
             receiver.RequestCount(), delivered, attempted.load(), passes.load(), receiver.ConnectionCount(),
             out_of_order);
  fmt::print("{:.2f} s: {:.0f} deliveries/s  (machine idle {:.0f}% during the run)\n", seconds,
             static_cast<double>(total) / seconds, 100 * (1 - busy));
  // CPU per delivery (sender, settling and the in-process receiver
  // together) depends far less on other work on the machine than the rate.
  fmt::print("process CPU {:.2f} s: {:.0f} us per delivery\n", process_cpu,
             1e6 * process_cpu / static_cast<double>(total));
  return delivered == total && out_of_order == 0 && static_cast<std::int64_t>(receiver.RequestCount()) == total
             ? 0
             : 1;
}
