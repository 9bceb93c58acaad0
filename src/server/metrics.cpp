// GET /metrics: the operator's metrics page in the text exposition format
// 0.0.4.
#include <fmt/format.h>

#include <array>

#include "base/log.h"
#include "control/control.h"
#include "control/manager.h"
#include "obs/exposition.h"
#include "obs/registry.h"
#include "safe/safe.h"
#include "server/server.h"
#include "server/server_internal.h"

namespace vn::server {
namespace {

// The tenant-store manager keeps its own running totals; these families
// are written from them at every scrape instead of from the registry.
constexpr std::array<std::string_view, 3> kStoreFamilies = {
    "vigilnest_store_opens_total", "vigilnest_store_evictions_total", "vigilnest_store_open_duration_seconds"};

bool IsStoreFamily(std::string_view name) {
  for (std::string_view f : kStoreFamilies) {
    if (f == name) return true;
  }
  return false;
}

void AppendStoreFamilies(std::string& out, const control::ManagerCounters& c) {
  out += fmt::format("# HELP {0} Tenant stores opened.\n# TYPE {0} counter\n{0} {1}\n", kStoreFamilies[0],
                     c.StoreOpens);
  out += fmt::format("# HELP {0} Tenant stores closed by eviction.\n# TYPE {0} counter\n{0} {1}\n", kStoreFamilies[1],
                     c.StoreEvictions);
  // The manager keeps the total time and count of opens, not their
  // distribution: the histogram has its +Inf bucket only.
  out += fmt::format(
      "# HELP {0} Time to open a tenant store.\n# TYPE {0} histogram\n{0}_bucket{{le=\"+Inf\"}} {1}\n{0}_sum {2}\n"
      "{0}_count {1}\n",
      kStoreFamilies[2], c.StoreOpenAttempts, obs::FormatValue(c.StoreOpenSeconds));
}

}  // namespace

void ServerInternal::handleMetrics(http::ResponseWriter& w, http::Request&) {
  std::size_t tenants = 0;
  try {
    tenants = control_.Tenants().size();
  } catch (const base::Error& e) {
    base::Log("metrics: list tenants: {}", e.what());
    writeError(w, 500, "storage failure");
    return;
  }
  std::string out;
  obs::AppendSample(out, "vigilnest_tenants", "Registered tenants.", "gauge", "", "",
                    static_cast<std::int64_t>(tenants));
  obs::AppendSample(out, "vigilnest_open_stores", "Tenant stores currently cached open.", "gauge", "", "",
                    manager_.OpenCount());
  obs::AppendSample(out, "vigilnest_build_info", "Build metadata.", "gauge", "version", version_, 1);
  obs::AppendSample(out, "vigilnest_panics_recovered_total", "Panics recovered in background workers since start.",
                    "counter", "", "", safe::Recovered());
  // The in-process families: requests by route group and status class,
  // latency, version refusals, audit failures and the rest.
  AppendStoreFamilies(out, manager_.Counters());
  for (const obs::Family* f : obs::Default().Families()) {
    if (!IsStoreFamily(f->Name())) obs::AppendFamily(out, *f);
  }
  for (const auto& render : obs::Default().Renderers()) out += render();
  for (const auto& render : metrics_) out += render();
  w.Header().Set("Content-Type", "text/plain; version=0.0.4");
  w.WriteHeader(200);
  w.Write(out);
}

}  // namespace vn::server
