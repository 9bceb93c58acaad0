// The daemon's settings: the command line, the environment and the boot
// file, parsed and validated before anything is created or opened.
//
//   Settings s = ParseSettings(config);   // throws ErrFlags, ErrHelp or a refusal below
//   if (s.control_schema) ...
//
// Thread-safety: Settings is a plain value, built on the start-up thread.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "bootconfig/bootconfig.h"
#include "server/portal_config.h"

namespace vn::base {
class FlagSet;
}  // namespace vn::base

namespace vn::daemon {

// "invalid command line": the command line did not parse; the reason was
// already printed with the usage.
extern const base::Error ErrFlags;

// Refusals of configuration. The operator sees the same text for each,
// "invalid configuration", after log lines that say what was refused; the
// sentinels tell them apart for code and tests.
//
// One or more settings broke their rules (one "invalid <field>" line each).
extern const base::Error ErrInvalidSettings;
// --operator-token is not an operator token.
extern const base::Error ErrInvalidOperatorToken;
// The portal flags do not make a portal configuration.
extern const base::Error ErrInvalidPortalConfig;
// --secret-key is shorter than the sealing cipher can use safely.
extern const base::Error ErrSecretKeyTooShort;
// No --secret-key over a tenant store that holds sealed secrets.
extern const base::Error errSealedWithoutKey;

// The role the entry point always passes.
inline constexpr std::string_view kRoleSelfHost = "self-host";
inline constexpr std::string_view kRoleHosted = "hosted";

// What the entry point hands to Run.
struct Config {
  std::string version;            // "api-1.1.0"
  std::string role;               // kRoleSelfHost
  std::vector<std::string> args;  // the command line after the program name
  std::ostream* out = nullptr;    // where --control-schema prints; null: standard output
};

struct Settings {
  std::string program;  // "vigilnest", or "vigilnest-hosted" in the hosted role

  std::string listen;
  std::string data_dir;  // as the user gave it
  std::int64_t retain_days = 7;
  std::int64_t max_logs_per_source = 10000;
  std::int64_t resolved_horizon_days = 30;
  std::string secret_key;
  std::string operator_token;
  std::string client_ip_header;
  std::optional<bool> log_reset_tokens;  // nullopt: the role's default
  std::int64_t max_open_tenants = -1;
  std::int64_t max_conns_per_client = 256;  // 0: no limit
  std::int64_t max_handlers_per_tenant = 0;  // 0: a quarter of the handler-thread ceiling
  std::string portal_origin;
  bool portal = true;
  std::string status_host;
  bool relay_heartbeat = true;
  std::string backup;
  std::string backup_dir;
  bool control_schema = false;
  base::Duration tick_interval{0};
  base::Duration clock_offset{0};
  base::Duration delivery_backoff_base{0};
  base::Duration delivery_backoff_max{0};
  base::Duration delivery_stalled_grace{0};
  std::string telegram_base;
  bool unsafe_loopback_webhooks = false;
  bool unsafe_loopback_actions = false;
  bool dev_insecure_cookies = false;

  // Resolved from the above.
  bootconfig::Storage storage;
  std::string effective_data_dir;  // where control.db and tenants/ live
  std::optional<server::PortalConfig> portal_config;
  base::ClockFn clock;  // the wall clock, shifted by --clock-offset
};

// The default data directory: $HOME/.vigilnest, or "." when the home
// directory is unknown.
std::string DefaultDataDir();

// Parses and validates the command line and environment, and selects
// storage. With --control-schema it stops after parsing (storage is not
// selected and nothing is validated).
// Throws: base::ErrHelp for a help request; ErrFlags when the command line
// does not parse or an argument is not a flag; ErrInvalidSettings,
// ErrInvalidOperatorToken or ErrInvalidPortalConfig after logging what was
// refused; the storage selection's own errors.
//
// `extra`, when set, registers the flags of a caller that extends the
// daemon (a deployment's entry point) on the same set before it parses, so
// the usage lists them beside the daemon's own; the function it returns
// runs once right after a successful parse, while their values can be
// read. Both run on the calling thread.
using ExtraFlags = std::function<std::function<void()>(base::FlagSet&)>;
Settings ParseSettings(const Config& config, const ExtraFlags& extra = {});

}  // namespace vn::daemon
