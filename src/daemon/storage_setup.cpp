#include "daemon/storage_setup.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "dialect/dialect.h"
#include "control/control.h"
#include "control/daemon_liveness.h"
#include "control/due_records.h"
#include "control/manager.h"
#include "control/secret_key.h"
#include "store/sealing.h"
#include "store/store.h"

namespace vn::daemon {
namespace {

constexpr std::size_t kMinSecretKeyBytes = 16;
constexpr std::size_t kGoodSecretKeyBytes = 32;
// Each open tenant store holds its own connection, a reader for long reads
// from its first search on, and a listening one from its first long poll
// on; the ceiling leaves room for all three.
constexpr std::int64_t kConnectionsPerTenant = 3;

void refuseKeylessOverSealedData(control::Control& control, control::Manager& manager) {
  bool sealed_relay_secrets = false;
  try {
    sealed_relay_secrets = control.HasSealedRelaySecrets();
  } catch (const base::Error& e) {
    throw base::Wrap(e, "keyless boot probe: relay keys");
  }
  if (sealed_relay_secrets) {
    // Started keyless, every box relaying with such a key would be refused
    // as unknown until the key came back.
    base::Log(
        "FATAL: the control database holds relay secrets sealed under a master key, but no --secret-key "
        "(VIGILNEST_SECRET_KEY) is set; no paired box could relay. Restart with the key this data was sealed under.");
    throw errSealedWithoutKey;
  }
  bool sealed_server_secrets = false;
  try {
    sealed_server_secrets = control.HasSealedServerSecrets();
  } catch (const base::Error& e) {
    throw base::Wrap(e, "keyless boot probe: server secrets");
  }
  if (sealed_server_secrets) {
    // Started keyless, no private status page pass could be issued or read.
    base::Log(
        "FATAL: the control database holds server secrets sealed under a master key, but no --secret-key "
        "(VIGILNEST_SECRET_KEY) is set; private status pages could not admit anyone. Restart with the key this data "
        "was sealed under.");
    throw errSealedWithoutKey;
  }
  std::vector<control::Tenant> tenants;
  try {
    tenants = control.Tenants();
  } catch (const base::Error& e) {
    throw base::Wrap(e, "keyless boot probe: list tenants");
  }
  for (const control::Tenant& t : tenants) {
    if (t.SelfHosted()) continue;
    try {
      manager.Sweep(t.ID, [](store::Store&) {});
    } catch (const base::Error& e) {
      if (!store::IsSealedWithoutKey(e)) continue;  // other failures do not decide the key question
      base::Log(
          "FATAL: tenant {} holds secrets sealed under a master key, but no --secret-key (VIGILNEST_SECRET_KEY) is "
          "set; every sealed tenant would refuse to open. Restart with the key this data was sealed under.",
          t.ID);
      throw errSealedWithoutKey;
    }
  }
}

}  // namespace

std::unique_ptr<control::Manager> newTenantManager(const Settings& s, control::Control& control) {
  auto quota = [&control](const std::string& tenant_id) { return control.TenantPlan(tenant_id).Quota(); };
  auto self_hosted = [&control](const std::string& tenant_id) { return control.TenantSelfHosted(tenant_id); };
  std::unique_ptr<control::Manager> manager =
      control::NewManager(s.storage.dialect, s.effective_data_dir + "/tenants", std::chrono::minutes(10), s.clock,
                          quota, self_hosted);
  manager->SetTenantExists([&control](const std::string& tenant_id) { return control.TenantExists(tenant_id); });
  // One daemon owns a SQLite data directory, so what it recorded when it
  // closed a store is all there is to know. Daemons that share a PostgreSQL
  // database each see only their own requests; there every tenant is
  // visited once after a start.
  if (s.storage.dialect == nullptr || s.storage.dialect->Name() == "sqlite") {
    try {
      control::WireDueRecords(control, *manager);
    } catch (const base::Error& e) {
      base::Log("due records: {}; every tenant is visited once", e.what());
    }
  } else {
    // Another daemon may change a plan there: each limit is enforced as the
    // control database holds it at that moment.
    manager->SetPlanLimitsReader(
        [&control](const std::string& tenant_id) { return control.StoredTenantPlan(tenant_id).Quota(); });
  }
  return manager;
}

std::unique_ptr<control::DaemonLiveness> newLiveness(const Settings& s, control::Control& control) {
  if (s.storage.dialect == nullptr || s.storage.dialect->Name() == "sqlite") return nullptr;
  return std::make_unique<control::DaemonLiveness>(control);
}

void applyScopeCeiling(control::Control& control, control::Manager& manager, std::int64_t flag) {
  std::int64_t ceiling = 0;
  if (flag == -1) {
    try {
      control::ConnectionLimits limits = control.ServerConnectionLimits();
      std::int64_t spare = std::max<std::int64_t>(10, limits.MaxConnections / 10);
      ceiling = std::max<std::int64_t>(
          1, (limits.MaxConnections - limits.SuperuserReserved - spare) / kConnectionsPerTenant);
      base::Log(
          "at most {} tenants open at once (max_connections {}, {} reserved, {} connections per tenant); set "
          "--max-open-tenants to override, and divide it between daemons sharing the server",
          ceiling, limits.MaxConnections, limits.SuperuserReserved, kConnectionsPerTenant);
    } catch (const base::Error& e) {
      if (!e.Is(control::ErrNotPostgres)) {
        base::Log("WARNING could not read max_connections ({}); no tenant ceiling is set — pass --max-open-tenants",
                  e.what());
      }
      ceiling = 0;
    }
  } else if (flag > 0) {
    ceiling = flag;
    base::Log("at most {} tenants open at once (--max-open-tenants)", ceiling);
  }
  // 0 is no ceiling; values below -1 were refused with the other settings.
  manager.SetScopeCeiling(static_cast<int>(std::min<std::int64_t>(ceiling, INT32_MAX)));
}

void installSecretKey(const Settings& s, control::Control& control, control::Manager& manager) {
  if (s.secret_key.empty()) {
    refuseKeylessOverSealedData(control, manager);
    return;
  }
  if (s.secret_key.size() < kMinSecretKeyBytes) {
    base::Log(
        "FATAL: --secret-key (VIGILNEST_SECRET_KEY) is {} characters; it must be at least {}, and 32 or more random "
        "characters are recommended (for example: openssl rand -hex 32)",
        s.secret_key.size(), kMinSecretKeyBytes);
    throw ErrSecretKeyTooShort;
  }
  if (s.secret_key.size() < kGoodSecretKeyBytes) {
    base::Log("WARNING: --secret-key is {} characters; use 32 or more random characters", s.secret_key.size());
  }
  try {
    control::InstallSecretKey(control, manager, s.secret_key, base::UnixSeconds(s.clock()));
  } catch (const base::Error& e) {
    throw base::Wrap(e, "secret key");
  }
}

}  // namespace vn::daemon
