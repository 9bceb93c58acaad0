// vigilnest-testhooks: the daemon with two hooks that only the end-to-end
// tests of its shutdown use. It runs the same daemon library as the real
// executable (src/cmd/vigilnest), which passes no hooks; this binary is
// built beside the tests and never installed, so nothing here is reachable
// in production.
//
// - GET /test/park: a long poll that parks (without a tenant) until the
//   server drains, the client goes away or an hour passes, then answers
//   {"outcome": <n>} (2: drained).
// - With VIGILNEST_TEST_DRAIN_PASS set, a drain labelled "test drain" on
//   the daemon's own scheduler and loop (every --tick-interval). Its pass
//   over a tenant logs "test drain: pass started (tenant <id>)", works until
//   its yield test asks it to stop ("yield") or, ignoring that, until its
//   context is cancelled ("ignore"), then reads the tenant's store once more
//   and logs "test drain: pass finished (tenant <id>)" or the read's failure.
// - With VIGILNEST_TEST_TRACKER_CA set, issue-tracker calls trust the CA
//   certificate in that file (the tests' stand-in trackers speak TLS).
// - With VIGILNEST_TEST_HOSTED_APNS set to an APNs base URL (a loopback
//   HTTP/2 stand-in), the daemon runs in the hosted role with the push
//   channel (the p8 key read from the file VIGILNEST_TEST_APNS_P8, key ID
//   "TESTKEY", team "TESTTEAM", topic "app.test"), the push registry, and
//   the routes that take relayed events from paired boxes.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/log.h"
#include "daemon/run.h"
#include "push/hosted_relay.h"
#include "push/push.h"
#include "http/mux.h"
#include "httpx/reply.h"
#include "server/park.h"
#include "server/server.h"
#include "store/store.h"

namespace {

using namespace std::chrono_literals;

vn::daemon::Options testHooks() {
  vn::daemon::Options options;
  options.routes.push_back([](vn::http::Mux& mux, const vn::daemon::Runtime& rt) {
    vn::server::Server* api = &rt.server;
    mux.Handle("GET /test/park", [api](vn::http::ResponseWriter& w, vn::http::Request& r) {
      vn::server::Parked p = api->parkReleased(w, r, nullptr, nullptr, std::chrono::steady_clock::now() + 1h);
      if (!p.ok) return;
      vn::httpx::WriteJSON(
          w, 200, vn::base::JsonValue::Object({{"outcome", vn::base::JsonValue::Int(static_cast<int>(p.outcome))}}));
    });
  });

  if (const char* ca = std::getenv("VIGILNEST_TEST_TRACKER_CA"); ca != nullptr) options.tracker_ca_file = ca;

  if (const char* apns = std::getenv("VIGILNEST_TEST_HOSTED_APNS"); apns != nullptr && *apns != '\0') {
    const char* p8 = std::getenv("VIGILNEST_TEST_APNS_P8");
    const std::string base(apns);
    std::string key;
    if (p8 != nullptr) {
      std::ifstream in(p8);
      key.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    options.push = [base, key](vn::control::Control& control) {
      static vn::push::ControlRecipients recipients(control);  // lives as long as the process
      vn::push::Options o;
      o.apns = true;
      o.apns_config = {.P8Key = key, .KeyID = "TESTKEY", .TeamID = "TESTTEAM", .Topic = "app.test", .Sandbox = false};
      o.recipients = &recipients;
      o.apns_base = base;
      return std::make_unique<vn::push::Pusher>(std::move(o));
    };
    options.push_registry = true;
    options.routes.push_back([](vn::http::Mux& mux, const vn::daemon::Runtime& rt) {
      if (rt.pusher != nullptr) vn::push::HandleRelay(mux, rt.control, *rt.pusher, rt.clock);
    });
  }

  const char* mode = std::getenv("VIGILNEST_TEST_DRAIN_PASS");
  if (mode == nullptr || *mode == '\0') return options;
  const bool ignore_yield = std::string(mode) == "ignore";
  options.drains.push_back(
      {"test drain", [ignore_yield](const vn::base::Context& ctx, const std::string& tenant_id, vn::store::Store& store,
                                    vn::base::TimePoint, const vn::drain::YieldFn& yield) {
         vn::base::Log("test drain: pass started (tenant {})", tenant_id);
         while (!ctx.Done() && (ignore_yield || !yield())) std::this_thread::sleep_for(5ms);
         if (ctx.Done()) vn::base::Log("test drain: pass cancelled (tenant {})", tenant_id);
         try {
           vn::store::UsageCounts usage = store.Usage();
           (void)usage;
           vn::base::Log("test drain: pass finished (tenant {})", tenant_id);
         } catch (const vn::base::Error& e) {
           vn::base::Log("test drain: pass failed (tenant {}): {}", tenant_id, e.what());
         }
       }});
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    const char* hosted = std::getenv("VIGILNEST_TEST_HOSTED_APNS");
    const bool is_hosted = hosted != nullptr && *hosted != '\0';
    vn::daemon::Run({.version = "api-1.1.0",
                     .role = std::string(is_hosted ? vn::daemon::kRoleHosted : vn::daemon::kRoleSelfHost),
                     .args = args},
                    testHooks());
    return 0;
  } catch (const vn::base::Error& e) {
    if (e.Is(vn::base::ErrHelp)) return 0;
    if (e.Is(vn::daemon::ErrFlags)) return 2;
    vn::base::Log("{}", e.what());
    return 1;
  }
}
