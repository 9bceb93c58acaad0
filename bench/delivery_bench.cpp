// Deliveries per second from the delivery drain to a loopback receiver, on
// SQLite, across many tenants: each tenant has one project with one signed
// webhook endpoint, and a backlog of pending "alert.bumped" deliveries
// (payloads of about 400 bytes). The drain dispatcher of the daemon (8
// workers, passes of at most 100 rows) is ticked every 5 ms until every
// row is delivered; every send is a fresh connection (the guard checks the
// address of each one), signed, answered 204 by the receiver and settled
// in a transaction of its own.
//
//   build/bench/delivery_bench [tenants=100] [rows per tenant=100] [workers=8]
//
// Prints the total, the wall time and deliveries/s. The receiver runs in the
// same process (one thread per connection), so the figure is a floor: on a
// busy machine it measures the machine as much as the drain.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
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

}  // namespace

int main(int argc, char** argv) {
  const int tenants = argc > 1 ? std::atoi(argv[1]) : 100;
  const int rows = argc > 2 ? std::atoi(argv[2]) : 100;
  const std::size_t workers = argc > 3 ? static_cast<std::size_t>(std::atoi(argv[3])) : 8;

  std::string tmpl = (std::filesystem::temp_directory_path() / "vn-delivery-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::string dir = tmpl;

  vn::testing::StubServer receiver;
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
    const std::string endpoint =
        st->CreateWebhookEndpoint("web", receiver.URL() + "/hook/" + id, "whsec_bench", "", kNow);
    vn::dialect::Tx tx = st->DB().Begin();
    for (int i = 0; i < rows; ++i) {
      tx.Exec(
          "INSERT INTO deliveries (id, endpoint_id, alert_id, event, payload, attempts, next_attempt_at, status, "
          "created_at) VALUES (?, ?, ?, 'alert.bumped', ?, 0, ?, 'pending', ?)",
          {fmt::format("{:016x}{:016x}", t, i), endpoint, fmt::format("{:032x}", i), Payload(i), kNow, kNow});
    }
    tx.Commit();
    ids.push_back(id);
    stores.emplace(id, std::move(st));
  }

  vn::webhook::SlowLedger ledger;
  vn::webhook::Config config;
  config.Ledger = &ledger;
  std::atomic<std::int64_t> attempted{0};
  vn::drain::SchedulerOptions options;
  options.label = "webhook drain";
  options.workers = workers;
  vn::drain::Scheduler scheduler(
      options, [&] { return ids; },
      [&](const vn::base::Context& ctx, const std::string& tenant, const vn::drain::YieldFn& yield) {
        vn::webhook::Config pass = config;
        pass.Yield = yield;
        attempted += vn::webhook::DrainOnce(ctx, tenant, *stores.at(tenant), *sender, kNow, pass);
      });

  const std::int64_t total = std::int64_t{tenants} * rows;
  const auto start = std::chrono::steady_clock::now();
  while (static_cast<std::int64_t>(receiver.RequestCount()) < total) {
    scheduler.Tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  while (scheduler.Running() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  scheduler.Stop(std::chrono::steady_clock::now());

  std::int64_t delivered = 0;
  for (auto& [id, st] : stores) {
    delivered += st->DB().QueryRow("SELECT COUNT(*) FROM deliveries WHERE status = 'delivered'").Int(0);
    st->Close();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  fmt::print("tenants {}  rows/tenant {}  workers {}\n", tenants, rows, workers);
  fmt::print("sent {}  delivered {}  attempted {}  in {:.2f} s: {:.0f} deliveries/s\n", receiver.RequestCount(),
             delivered, attempted.load(), seconds, static_cast<double>(total) / seconds);
  return delivered == total ? 0 : 1;
}
