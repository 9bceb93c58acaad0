/*
 * Turns the daemon's command line and environment into a validated Settings value. ParseSettings
 * registers every flag on one base::FlagSet, and most defaults come from VIGILNEST_* variables, so
 * a flag on the command line wins over the environment. It then parses, copies the values into
 * Settings and checks them in a fixed order: the rule checks in validateRuntime, storage
 * selection, the operator token, the portal configuration, and then warnings for the development
 * overrides. Each refusal logs what was wrong before it throws one of the sentinels defined here.
 */
#include "daemon/settings.h"

#include <cstdlib>
#include <iostream>

#include "base/flags.h"
#include "base/format.h"
#include "base/log.h"
#include "base/utf8.h"
#include "dialect/dialect.h"
#include "server/operator_token.h"
#include "valid/rules.h"

namespace vn::daemon {

const base::Error ErrFlags = base::Error::Sentinel("invalid command line");
// Every refusal has the text "invalid configuration" and differs only as a sentinel, so callers
// must tell them apart with Is, not by comparing messages.
const base::Error ErrInvalidSettings = base::Error::Sentinel("invalid configuration");
const base::Error ErrInvalidOperatorToken = base::Error::Sentinel("invalid configuration");
const base::Error ErrInvalidPortalConfig = base::Error::Sentinel("invalid configuration");
const base::Error ErrSecretKeyTooShort = base::Error::Sentinel("invalid configuration");
const base::Error errSealedWithoutKey = base::Error::Sentinel("invalid configuration");

namespace {

// Only the exact hosted role gets the hosted name; every other role string, including an unknown
// one, is named "vigilnest".
std::string programName(std::string_view role) { return role == kRoleHosted ? "vigilnest-hosted" : "vigilnest"; }

// The settings that are checked by rule, in the order their failures are
// logged.
std::vector<valid::FieldError> validateRuntime(const Settings& s) {
  std::vector<valid::FieldError> out;
  // Builds one FieldError whose message comes from valid::FieldMessage; for example
  // ("retain_days", "gte", "1") yields "retain_days must be >= 1".
  auto fail = [&](const char* field, const char* rule, std::string param) {
    out.push_back({field, rule, valid::FieldMessage(field, rule, param)});
  };
  // The else-if keeps each field to one failure: an empty address is reported as required and is
  // not also checked as a listen address.
  if (s.listen.empty()) {
    fail("listen", "required", "");
  } else if (!valid::IsListenAddr(s.listen)) {
    fail("listen", "listenaddr", "");
  }
  if (s.data_dir.empty()) {
    fail("data_dir", "required", "");
  } else if (base::RuneCount(s.data_dir) > 4096) {
    fail("data_dir", "max", "4096");
  }
  // Bounds are inclusive and a value fails at most one side: retain_days 0 logs "gte 1", 3651 logs
  // "lte 3650", and 1 or 3650 pass.
  auto range = [&](const char* field, std::int64_t v, std::int64_t lo, std::int64_t hi) {
    if (v < lo) {
      fail(field, "gte", std::to_string(lo));
    } else if (v > hi) {
      fail(field, "lte", std::to_string(hi));
    }
  };
  // These checks run in this order, so their failures are logged in this order.
  range("retain_days", s.retain_days, 1, 3650);
  range("max_logs_per_source", s.max_logs_per_source, 1, 10000000);
  range("resolved_horizon_days", s.resolved_horizon_days, 1, 3650);
  // -1 asks for a derived ceiling and 0 for none; anything lower is a typo,
  // not a wish for no ceiling.
  if (s.max_open_tenants < -1) fail("max_open_tenants", "gte", "-1");
  // Zero is allowed because it means no limit; only negative values are refused.
  if (s.max_conns_per_client < 0) fail("max_conns_per_client", "gte", "0");
  if (s.max_handlers_per_tenant < 0) fail("max_handlers_per_tenant", "gte", "0");
  return out;
}

// Which engine, where, and whether a SQLite URL must agree with the data
// directory the user chose.
void selectStorage(const bootconfig::Flags& boot, const base::FlagSet& set, Settings& s) {
  // The source is the flag when --data-dir is on the command line, then the environment when
  // VIGILNEST_DATA_DIR is set and non-empty, and otherwise the default. An empty variable counts
  // as the default.
  std::string_view source = bootconfig::kFromDefault;
  if (set.IsSet("data-dir")) {
    source = bootconfig::kFromFlag;
  } else if (const char* env = std::getenv("VIGILNEST_DATA_DIR"); env && *env) {
    source = bootconfig::kFromEnv;
  }
  // The last argument tells resolve whether the user chose the directory: true for the flag or the
  // environment, false for the default.
  s.storage = boot.resolve(s.data_dir, source, source != bootconfig::kFromDefault);
  // When the resolved storage names no directory, the directory as the user gave it is used.
  s.effective_data_dir = s.storage.dir.empty() ? s.data_dir : s.storage.dir;
}

}  // namespace

std::string DefaultDataDir() {
  const char* home = std::getenv("HOME");
  // An unset or empty HOME falls back to the working directory instead of building a path from an
  // empty prefix.
  if (home == nullptr || *home == '\0') return ".";
  return dialect::CleanPath(std::string(home) + "/.vigilnest");
}

// Each step depends on the one before it. Every flag is registered before Parse. Values are copied
// only after parsing succeeds. Storage is selected only once every rule check has passed, so a bad
// data_dir never reaches storage resolution.
Settings ParseSettings(const Config& config, const ExtraFlags& extra) {
  Settings s;
  s.program = programName(config.role);
  // The wall clock stays in place unless --clock-offset is nonzero, which replaces it further
  // down.
  s.clock = base::WallClock();

  // --config is registered first so the boot file's flag leads the usage.
  base::FlagSet set(s.program);
  // boot holds the boot file flag's handle; nothing reads it until selectStorage.
  bootconfig::Flags boot = bootconfig::Register(set);
  // The environment value becomes only the flag's default, so --listen on the command line beats
  // VIGILNEST_LISTEN.
  auto* listen = set.String("listen", base::EnvOr("VIGILNEST_LISTEN", "127.0.0.1:8391"),
                            "address for the HTTP listener (ingest, pull, ack, config, accounts)");
  auto* data_dir = set.String("data-dir", base::EnvOr("VIGILNEST_DATA_DIR", DefaultDataDir()),
                              "directory holding control.db and the per-tenant tenants/ tree");
  auto* retain_days = set.Int("retain-days", 7, "days of retained logs to keep per tenant");
  auto* max_logs = set.Int("max-logs-per-source", 10000, "retained log rows kept per source");
  auto* horizon = set.Int("resolved-horizon-days", 30, "days to keep resolved alerts");
  auto* secret_key = set.String(
      "secret-key", base::EnvOr("VIGILNEST_SECRET_KEY", ""),
      "master key that seals tenant-supplied integration credentials (telegram bot token/chat id, Slack "
      "incoming-webhook URL, action headers/body) and each tenant's secret-block key at rest; empty runs every tenant "
      "in plaintext (dev default)");
  auto* operator_token = set.String("operator-token", base::EnvOr("VIGILNEST_OPERATOR_TOKEN", ""),
                                    "operator credential (vno_..., at least 32 characters) for operator-plane routes "
                                    "such as POST /v1/tenants/{tid}/plan; empty refuses them all");
  auto* client_ip_header = set.String(
      "client-ip-header", base::EnvOr("VIGILNEST_CLIENT_IP_HEADER", ""),
      "header a reverse proxy on this host (a loopback peer) sets to the real client address, e.g. X-Real-IP; read "
      "from loopback peers only and used to key the credential routes' per-client rate limits; empty keys them on "
      "the TCP peer");
  // The value starts from VIGILNEST_LOG_RESET_TOKENS and records whether anything set it.
  // Ownership moves into the flag set, and the raw pointer stays usable because set lives until
  // the function returns.
  auto reset_tokens = std::make_unique<base::OptionalBool>(base::NewOptionalBoolFromEnv("VIGILNEST_LOG_RESET_TOKENS"));
  base::OptionalBool* log_reset_tokens = reset_tokens.get();
  set.Var(std::move(reset_tokens), "log-reset-tokens",
          "write password-reset and e-mail-verification tokens that were not mailed to the log in plaintext, for the "
          "operator to relay (default on for a box, off on the hosted service); false logs only that a token was "
          "minted");
  // A value from the environment passes through the same rule as one from the flag, so
  // VIGILNEST_MAX_OPEN_TENANTS=-2 is refused too.
  auto* max_open = set.Int("max-open-tenants", base::EnvIntOr("VIGILNEST_MAX_OPEN_TENANTS", -1),
                           "most tenants this daemon keeps open at once; past it a request needing one more is "
                           "answered 503 with Retry-After. -1 derives it from PostgreSQL's max_connections (no "
                           "ceiling on SQLite); 0 is no ceiling");
  auto* max_conns_per_client =
      set.Int("max-conns-per-client", base::EnvIntOr("VIGILNEST_MAX_CONNS_PER_CLIENT", 256),
              "most connections one client address (an IPv6 client's /64) may hold at once; past it a new one is "
              "answered 503 and closed. Loopback peers are not limited, so a reverse proxy on this host is not; 0 is "
              "no limit");
  auto* max_handlers_per_tenant =
      set.Int("max-handlers-per-tenant", base::EnvIntOr("VIGILNEST_MAX_HANDLERS_PER_TENANT", 0),
              "most requests of one tenant handled at once; past it the tenant's further requests wait in its own "
              "queue without a thread (up to 1024, then 503 with Retry-After), so other tenants never wait behind "
              "them. 0 is a quarter of the handler-thread ceiling (128)");
  auto* portal_origin = set.String("portal-origin", base::EnvOr("VIGILNEST_PORTAL_ORIGIN", ""),
                                   "origin (scheme://host[:port]) the web portal is served from; empty serves no "
                                   "portal and answers /v1/web/* with 404");
  auto* portal = set.Bool("portal", true, "serve the web portal at --portal-origin (false turns the portal and /v1/web off)");
  auto* status_host = set.String("status-host", base::EnvOr("VIGILNEST_STATUS_HOST", ""),
                                 "host template status pages are served on, e.g. {slug}-status.example.com; empty "
                                 "serves them at /status/{slug} only");
  // Only the exact string "0" in the environment turns the heartbeat's default off. "false" or any
  // other value leaves it on, and --relay-heartbeat=false still turns it off.
  const char* heartbeat_env = std::getenv("VIGILNEST_RELAY_HEARTBEAT");
  auto* relay_heartbeat = set.Bool("relay-heartbeat", !(heartbeat_env && std::string_view(heartbeat_env) == "0"),
                                   "self-hosted only: send the hosted service a signed, version-only heartbeat every "
                                   "5 minutes while paired; 0 or false opts out");
  auto* backup = set.String("backup", "", "run a one-shot backup of control.db and every tenant db to this directory, then exit");
  auto* backup_dir = set.String("backup-dir", "", "if set, back up control.db and every tenant db to this directory every 24h");
  auto* control_schema = set.Bool("control-schema", false,
                                  "print the highest control.db migration this binary knows and exit, touching no data");
  // The dev-only durations default to zero, which the warnings below treat as no override.
  auto* tick_interval = set.DurationFlag(
      "tick-interval", base::EnvDurationOr("VIGILNEST_TICK_INTERVAL", base::Duration::zero()),
      "dev-only: override every background tick cadence (escalation/prune/evict/webhook-drain/action-drain) with this "
      "interval");
  auto* clock_offset = set.DurationFlag("clock-offset", base::Duration::zero(),
                                        "dev-only: read every clock this daemon consults this far ahead of the wall");
  auto* backoff_base = set.DurationFlag("delivery-backoff-base", base::Duration::zero(),
                                        "dev-only: override webhook.Config.BaseBackoff, the first retry delay");
  auto* backoff_max = set.DurationFlag("delivery-backoff-max", base::Duration::zero(),
                                       "dev-only: override webhook.Config.MaxBackoff, the retry delay ceiling");
  auto* stalled_grace = set.DurationFlag(
      "delivery-stalled-grace", base::Duration::zero(),
      "dev-only: override how long a pending delivery may wait on a disabled endpoint before Prune abandons it "
      "(defaults to seven days)");
  auto* telegram_base = set.String("telegram-base", "",
                                   "dev-only: override the Telegram Bot API host to point at a stub server instead of "
                                   "Telegram's");
  auto* loopback_webhooks = set.Bool(
      "unsafe-loopback-webhooks", false,
      "dev-only: relax two guards on the outbound half of this daemon — the SSRF dialer, on any outbound HTTP it makes "
      "(webhook and chat deliveries, the relay and its heartbeat, and issue-tracker calls), to allow loopback targets, "
      "and the https requirement on a tenant's data plane URL; every other blocked range stays blocked");
  auto* loopback_actions = set.Bool("unsafe-loopback-actions", false,
                                    "dev-only: relax the runbook action SSRF guard to allow loopback targets (every "
                                    "other blocked range stays blocked)");
  auto* insecure_cookies = set.Bool("dev-insecure-cookies", false,
                                    "dev-only: portal cookies without Secure or the __Host- prefix, for a loopback "
                                    "http:// --portal-origin; refused with any other origin");

  // extra runs before Parse so the parser knows the caller's flags and lists them in the usage.
  // Its returned function is kept and called after parsing. No extra, or one that returns an empty
  // function, leaves nothing to collect.
  std::function<void()> collect_extra = extra ? extra(set) : nullptr;

  // The parser prints its own complaint and the usage before throwing.
  try {
    set.Parse(config.args);
  } catch (const base::Error& e) {
    // A help request passes through unchanged so the entry point can tell it from a bad command
    // line; every other parse error becomes ErrFlags.
    if (e.Is(base::ErrHelp)) throw;
    throw ErrFlags;
  }
  // The parser leaves positional words in Args. The first one is named, the usage is printed, and
  // the whole command line is refused.
  if (!set.Args().empty()) {
    std::cerr << s.program << ": unexpected argument " << base::Quote(set.Args().front()) << "\n";
    set.PrintUsage();
    throw ErrFlags;
  }
  // Runs once, and only after both the parse and the positional check have succeeded, so the
  // caller never reads half-parsed values.
  if (collect_extra) collect_extra();

  s.listen = *listen;
  s.data_dir = *data_dir;
  s.retain_days = *retain_days;
  s.max_logs_per_source = *max_logs;
  s.resolved_horizon_days = *horizon;
  s.secret_key = *secret_key;
  s.operator_token = *operator_token;
  s.client_ip_header = *client_ip_header;
  // Stays nullopt unless the flag or the environment set it, so the role's default applies.
  if (log_reset_tokens->set) s.log_reset_tokens = log_reset_tokens->value;
  s.max_open_tenants = *max_open;
  s.max_conns_per_client = *max_conns_per_client;
  s.max_handlers_per_tenant = *max_handlers_per_tenant;
  s.portal_origin = *portal_origin;
  s.portal = *portal;
  s.status_host = *status_host;
  s.relay_heartbeat = *relay_heartbeat;
  s.backup = *backup;
  s.backup_dir = *backup_dir;
  s.control_schema = *control_schema;
  s.tick_interval = *tick_interval;
  s.clock_offset = *clock_offset;
  s.delivery_backoff_base = *backoff_base;
  s.delivery_backoff_max = *backoff_max;
  s.delivery_stalled_grace = *stalled_grace;
  s.telegram_base = *telegram_base;
  s.unsafe_loopback_webhooks = *loopback_webhooks;
  s.unsafe_loopback_actions = *loopback_actions;
  s.dev_insecure_cookies = *insecure_cookies;

  // --control-schema touches nothing, so nothing else is checked.
  if (s.control_schema) return s;

  // Every rule failure is collected and logged before the single throw, so one run reports all bad
  // settings rather than only the first.
  std::vector<valid::FieldError> failures = validateRuntime(s);
  for (const valid::FieldError& f : failures) base::Log("invalid {}: {}", f.field, f.message);
  if (!failures.empty()) throw ErrInvalidSettings;

  // Errors from storage resolution are not caught here; they reach the caller as thrown.
  selectStorage(boot, set, s);

  // An empty token is not validated at all, and the operator-plane routes are then refused.
  if (!s.operator_token.empty()) {
    try {
      server::ValidateOperatorToken(s.operator_token);
    } catch (const base::Error& e) {
      base::Log("invalid operator_token: {}", e.what());
      throw ErrInvalidOperatorToken;
    }
  }

  try {
    // Called even when the origin is empty; the default run then leaves portal_config without a
    // value.
    s.portal_config = server::ParsePortalConfig(s.portal_origin, s.portal, s.dev_insecure_cookies);
  } catch (const base::Error& e) {
    base::Log("invalid portal configuration: {}", e.what());
    throw ErrInvalidPortalConfig;
  }

  // The development overrides warn where they change what the daemon does.
  if (s.tick_interval > base::Duration::zero()) {
    // Only a positive interval warns; zero and negative values are kept in Settings without a
    // warning.
    base::Log("WARNING --tick-interval={} overrides every background tick cadence; dev only",
              base::FormatDuration(s.tick_interval));
  }
  // Any nonzero offset warns, a negative one included; -1h makes the replacement clock read an
  // hour behind the wall.
  if (s.clock_offset != base::Duration::zero()) {
    base::Log("WARNING --clock-offset={} shifts every clock this daemon reads; dev only",
              base::FormatDuration(s.clock_offset));
    s.clock = base::OffsetClock(s.clock_offset);
  }
  // As with the tick interval, only positive backoff and grace overrides warn.
  if (s.delivery_backoff_base > base::Duration::zero()) {
    base::Log("WARNING --delivery-backoff-base={} overrides the webhook retry base delay; dev only",
              base::FormatDuration(s.delivery_backoff_base));
  }
  if (s.delivery_backoff_max > base::Duration::zero()) {
    base::Log("WARNING --delivery-backoff-max={} overrides the webhook retry delay cap; dev only",
              base::FormatDuration(s.delivery_backoff_max));
  }
  if (s.delivery_stalled_grace > base::Duration::zero()) {
    base::Log("WARNING --delivery-stalled-grace={} overrides the stalled-delivery abandon window; dev only",
              base::FormatDuration(s.delivery_stalled_grace));
  }
  // The outbound overrides (--telegram-base, --unsafe-loopback-webhooks)
  // warn where the sender is built, after the server's own lines.
  return s;
}

}  // namespace vn::daemon
