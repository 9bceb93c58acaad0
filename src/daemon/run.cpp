#include "daemon/run.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "action/executor.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/log.h"
#include "control/control.h"
#include "control/backup.h"
#include "control/control_migrations.h"
#include "control/daemon_liveness.h"
#include "control/manager.h"
#include "daemon/shutdown.h"
#include "daemon/signals.h"
#include "daemon/storage_setup.h"
#include "drain/scheduler.h"
#include "egress/client.h"
#include "egress/redact.h"
#include "endpointcoverage/recorder.h"
#include "http/server.h"
#include "obs/registry.h"
#include "obs/server_metrics.h"
#include "server/server.h"
#include "ticks/loops.h"
#include "push/push.h"
#include "tracker/client.h"
#include "tracker/drain.h"
#include "webhook/sender.h"
#include "webhook/slow_ledger.h"
#include "webhook/worker.h"

namespace vn::daemon {
namespace {

using namespace std::chrono_literals;

// The time limit of one outbound send.
constexpr base::Duration kSendTimeout = 10s;
// Connecting to a runbook action target, its TLS handshake included.
constexpr base::Duration kActionConnectTimeout = 10s;

// Runs a closing step on every way out of the scope that armed it. A close
// failure there cannot change how Run ends (it may already be unwinding with
// the error that matters), so it is logged, naming what failed to close.
class Closer {
 public:
  Closer(std::string_view what, std::function<void()> fn) : what_(what), fn_(std::move(fn)) {}
  ~Closer() {
    try {
      fn_();
    } catch (...) {
      base::Log("{}: {}", what_, base::FromCurrentException().what());
    }
  }
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;

 private:
  std::string_view what_;
  std::function<void()> fn_;
};

// The data directory may predate the daemon with a wider mode than the 0700
// it would create (a service manager's state directory is 0755, the "."
// fallback is wherever the daemon was started). The databases in it are
// private either way; the warning is about everything else that lands there.
void warnIfOthersCanRead(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    base::Log("WARNING could not check the mode of data dir {}: {}", dir, base::ErrnoText(errno));
    return;
  }
  if ((st.st_mode & (S_IROTH | S_IXOTH)) != 0) {
    base::Log("WARNING data dir {} has mode {} and is open to other users; chmod 700 it", dir,
              base::OctalMode(st.st_mode & 0777));
  }
}

// The endpoint-coverage recorder on the file VIGILNEST_ENDPOINT_COVERAGE_FILE
// names, or null when it names none.
std::unique_ptr<endpointcoverage::FileRecorder> openCoverage() {
  const char* path = std::getenv("VIGILNEST_ENDPOINT_COVERAGE_FILE");
  if (path == nullptr || *path == '\0') return nullptr;
  try {
    return endpointcoverage::FileRecorder::OpenFile(path, "e2e");
  } catch (const base::Error& e) {
    throw base::Wrap(e, "endpoint coverage");
  }
}

// The API server, configured from the settings.
std::unique_ptr<server::Server> newAPIServer(const Config& config, const Settings& s, control::Control& control,
                                             control::Manager& manager, endpointcoverage::FileRecorder* coverage) {
  std::unique_ptr<server::Server> api = server::Server::New(control, manager, config.version, config.role, s.clock);
  if (s.operator_token.empty()) {
    base::Log("no --operator-token is set; operator-plane routes (plan changes) are refused");
  }
  api->SetOperatorToken(s.operator_token);

  bool hosted = config.role == kRoleHosted;
  bool log_tokens = s.log_reset_tokens.value_or(!hosted);
  api->SetLogTokens(log_tokens);
  api->SetRetention(s.retain_days, s.max_logs_per_source);
  if (log_tokens) {
    if (hosted) {
      base::Log("WARNING: --log-reset-tokens is set; reset and verification tokens that are not mailed are written "
                "to this log in plaintext");
    } else {
      base::Log("reset tokens are written to this log for the operator to relay (--log-reset-tokens=false to "
                "withhold them)");
    }
  }

  if (s.portal_config) {
    try {
      api->EnablePortal(*s.portal_config);
    } catch (const base::Error& e) {
      throw base::Wrap(e, "portal");
    }
    base::Log("serving the web portal on {}", s.portal_config->origin);
    if (s.portal_config->insecure_cookies) {
      base::Log("WARNING --dev-insecure-cookies is set; portal cookies are not Secure; dev only");
    }
  }

  try {
    api->SetStatusHost(s.status_host);
  } catch (const base::Error& e) {
    base::Log("invalid --status-host: {}", e.what());
    throw ErrInvalidSettings;
  }
  try {
    api->SetClientIPHeader(s.client_ip_header);
  } catch (const base::Error& e) {
    base::Log("invalid client_ip_header: {}", e.what());
    throw ErrInvalidSettings;
  }
  if (api->TrustedClientIPHeader().empty()) {
    base::Log("no --client-ip-header is set; credential rate limits key on the TCP peer, and a loopback peer (a "
              "local reverse proxy) gets no per-client limit");
  } else {
    base::Log("trusting {} from loopback peers as the client address", api->TrustedClientIPHeader());
  }
  if (s.unsafe_loopback_webhooks) api->AllowInsecureDataPlaneURL();
  if (coverage != nullptr) api->SetEndpointCoverageObserver(*coverage, "e2e");
  return api;
}

// The relay's audience: who may read a project's alerts, from the control
// database.
class ControlAudience final : public webhook::RelayAudience {
 public:
  explicit ControlAudience(control::Control& control) : control_(control) {}
  std::vector<std::string> ProjectAudience(std::string_view tenant_id, std::string_view project) override {
    return control_.ProjectAudience(std::string(tenant_id), std::string(project));
  }

 private:
  control::Control& control_;
};

// The one sender of the daemon, shared by the delivery drain and the test
// sends of the API. The loopback variant only under the development flag.
std::unique_ptr<webhook::Sender> newSender(const Config& config, const Settings& s, webhook::RelayAudience& audience,
                                          const push::Pusher* pusher) {
  webhook::SenderOptions options;
  options.push = pusher;
  options.version = config.version;
  options.relay_audience = &audience;
  options.telegram_base = s.telegram_base;
  if (!s.telegram_base.empty()) {
    base::Log("WARNING --telegram-base is set; telegram sends go to a non-Telegram host; dev only");
  }
  if (s.unsafe_loopback_webhooks) {
    base::Log("WARNING --unsafe-loopback-webhooks is set; the SSRF guard allows loopback deliveries; dev only");
  }
  try {
    return s.unsafe_loopback_webhooks ? webhook::Sender::NewLoopbackForTests(kSendTimeout, std::move(options))
                                      : webhook::Sender::New(kSendTimeout, std::move(options));
  } catch (const base::Error& e) {
    base::Log("invalid telegram_base: {}", e.what());
    throw ErrInvalidSettings;
  }
}

// The one runbook action executor, shared by the action drain and the
// test and run routes. The loopback variant only under the development flag.
std::unique_ptr<action::Executor> newActionExecutor(const Settings& s) {
  if (s.unsafe_loopback_actions) {
    base::Log(
        "WARNING --unsafe-loopback-actions is set; the SSRF guard allows loopback action targets; dev only");
    return action::Executor::NewLoopbackForTests(kActionConnectTimeout);
  }
  return action::Executor::New(kActionConnectTimeout);
}

// The HTTP client of issue-tracker calls: the guarded outbound client of
// webhook deliveries, with its timeout and its loopback variant under the
// same development flag.
std::unique_ptr<tracker::Transport> newTrackerTransport(const Settings& s, const Options& options) {
  egress::ClientOptions o;
  o.timeout = kSendTimeout;
  o.user_agent = "vigilnest";
  o.allow_loopback = s.unsafe_loopback_webhooks;
  o.ca_file = options.tracker_ca_file;
  return tracker::NewGuardedTransport(std::move(o));
}

// The delivery worker's settings: the daemon's values, with the development
// back-off overrides when positive.
webhook::Config deliveryConfig(const Settings& s, webhook::SlowLedger& ledger) {
  webhook::Config c;
  if (s.delivery_backoff_base > base::Duration::zero()) c.BaseBackoff = s.delivery_backoff_base;
  if (s.delivery_backoff_max > base::Duration::zero()) c.MaxBackoff = s.delivery_backoff_max;
  c.Ledger = &ledger;
  return c;
}

// Relay heartbeats go out as signed POSTs of the sender's guarded client,
// like every relayed delivery.
ticks::RelayPoster relayPoster(const webhook::Sender& sender) {
  return [&sender](const base::Context& ctx, const std::string& url, const std::string& secret,
                   const std::string& body, base::TimePoint now) {
    ticks::RelayPostResult result;
    try {
      result.status = sender.Guarded().Deliver(ctx, url, secret, body, base::UnixSeconds(now));
    } catch (const base::Error& e) {
      if (const egress::StatusError* status = e.As<egress::StatusError>()) result.status = status->Status();
      result.error = egress::redact(e, {url, secret});
    }
    return result;
  };
}

// What the loops take from the settings.
ticks::LoopSettings loopSettings(const Config& config, const Settings& s, const webhook::Sender& sender,
                                 control::DaemonLiveness* liveness) {
  ticks::LoopSettings ls;
  ls.liveness = liveness;
  ls.relay_poster = relayPoster(sender);
  ls.version = config.version;
  ls.role = config.role;
  ls.tick_interval = s.tick_interval;
  ls.relay_heartbeat = s.relay_heartbeat;
  ls.backup_dir = s.backup_dir;
  ls.data_dir = s.effective_data_dir;
  ls.retain_days = s.retain_days;
  ls.max_logs_per_source = s.max_logs_per_source;
  ls.resolved_horizon_days = s.resolved_horizon_days;
  ls.delivery_stalled_grace = s.delivery_stalled_grace;
  ls.clock = s.clock;
  return ls;
}

}  // namespace

void Run(const Config& config, const Options& options) {
  Settings s = ParseSettings(config, options.flags);
  if (s.control_schema) {
    std::ostream& out = config.out ? *config.out : std::cout;
    out << control::KnownSchemaVersion() << "\n";
    out.flush();
    if (!out) throw base::Error("write control schema version: short write");
    return;
  }

  try {
    base::MakeDirs(s.effective_data_dir, 0700);
  } catch (const base::Error& e) {
    throw base::Wrap(e, "data dir");
  }
  warnIfOthersCanRead(s.effective_data_dir);

  std::unique_ptr<control::Control> control;
  try {
    control = control::Control::OpenWith(s.storage.dialect, s.effective_data_dir);
  } catch (const base::Error& e) {
    throw base::Wrap(e, "open control db");
  }
  // Declared first among the closers, so the control database closes last.
  Closer close_control("close control db", [&] { control->Close(); });

  std::unique_ptr<control::Manager> manager = newTenantManager(s, *control);
  Closer close_manager("close tenant stores", [&] { manager->Close(); });
  applyScopeCeiling(*control, *manager, s.max_open_tenants);
  installSecretKey(s, *control, *manager);

  if (!s.backup_dir.empty()) {
    // Refused now with the one-shot backup's reason, not by a log line
    // every night.
    try {
      control::CheckBackupDir(*control, *manager, s.backup_dir, s.effective_data_dir);
    } catch (const base::Error& e) {
      throw base::Wrap(e, "backup");
    }
  }

  if (!s.backup.empty()) {
    try {
      control::Backup(*control, *manager, s.backup, s.effective_data_dir);
    } catch (const base::Error& e) {
      throw base::Wrap(e, "backup");
    }
    base::Log("backup written to {}", s.backup);
    return;
  }

  // Declared before the drains and the loops, so its row is marked stopped
  // only once their work has ended (or on any way out after this): the
  // other daemons then take over at their next beat.
  std::unique_ptr<control::DaemonLiveness> liveness = newLiveness(s, *control);
  Closer end_liveness("mark daemon stopped", [&] {
    if (liveness) liveness->End();
  });
  // The name the other daemons' takeover lines give this one.
  if (liveness) base::Log("daemon {} shares the database with any other daemons on it", liveness->ID());

  std::unique_ptr<endpointcoverage::FileRecorder> coverage = openCoverage();
  Closer close_coverage("close endpoint coverage", [&] {
    if (coverage) coverage->Close();
  });
  // The server's lines come before the sender's, as they are configured.
  std::unique_ptr<server::Server> api = newAPIServer(config, s, *control, *manager, coverage.get());
  ControlAudience audience(*control);
  // Declared before the sender, which holds it as its "apns" channel.
  std::unique_ptr<push::Pusher> pusher;
  try {
    if (options.push) pusher = options.push(*control);
  } catch (const base::Error& e) {
    throw base::Wrap(e, "push plane");
  }
  if (pusher) base::Log("push notifications are on (APNs and FCM channel \"apns\")");
  if (options.push_registry) api->EnablePushRegistry();
  std::unique_ptr<webhook::Sender> sender = newSender(config, s, audience, pusher.get());
  webhook::SlowLedger ledger;
  api->SetSender(sender.get());
  std::unique_ptr<action::Executor> executor = newActionExecutor(s);
  api->SetActionExecutor(executor.get());
  std::unique_ptr<tracker::Transport> tracker_http = newTrackerTransport(s, options);
  api->SetIssueHTTPClient(tracker_http.get());
  tracker::IssueDrain issue_drain({.transport = tracker_http.get(), .portal_origin = api->PortalOrigin()});
  const Runtime runtime{*control, *manager, *api, s.clock, pusher.get()};
  std::vector<server::Registrar> extra_routes;
  for (const auto& hook : options.routes) {
    extra_routes.push_back([&runtime, &hook](http::Mux& mux) { hook(mux, runtime); });
  }
  http::Handler handler = api->Mux(extra_routes);

  // Signals are blocked before any thread starts (the schedulers' workers
  // are the first), so only the catcher's thread ever sees them.
  SignalCatcher signals;

  // Declared before the loops that tick them, so they outlive the loops; on
  // a way out without the graceful shutdown their destructors cancel and
  // wait for their passes before the stores close.
  std::vector<DrainSpec> drain_specs = builtInDrains(*sender, deliveryConfig(s, ledger), *executor, issue_drain);
  drain_specs.insert(drain_specs.end(), options.drains.begin(), options.drains.end());
  std::vector<std::unique_ptr<drain::Scheduler>> schedulers;
  std::vector<drain::Scheduler*> scheduler_ptrs;
  for (const DrainSpec& spec : drain_specs) {
    schedulers.push_back(newDrainScheduler(spec, *control, *manager, s.clock));
    scheduler_ptrs.push_back(schedulers.back().get());
  }

  ticks::Loops loops(*control, *manager, api->Departures(), api->Limiters(),
                     loopSettings(config, s, *sender, liveness.get()));
  for (std::size_t i = 0; i < drain_specs.size(); ++i) {
    loops.AddDrain(drain_specs[i].label, [sched = scheduler_ptrs[i]](const base::Context&) { sched->Tick(); });
  }

  http::ServerOptions front_options;
  front_options.address = s.listen;
  front_options.read_header_timeout = 10s;
  front_options.idle_timeout = 120s;
  front_options.body_limit = [&api](const http::Request& r) { return api->BodyLimit(r); };
  front_options.max_conns_per_client = static_cast<std::size_t>(s.max_conns_per_client);
  front_options.on_refused = [refused = obs::DeclareServerMetrics(obs::Default()).http_refused](
                                 std::string_view reason) { refused.Inc({"reason", reason}); };
  // Above one tenant's share of parked polls, so a tenant at its share
  // leaves room for the others; a parked poll is a thread with a small stack
  // (bench/park_memory.sh measures it).
  front_options.max_parked_requests = server::kMaxParkedPolls;
  // A tenant's share of the handler threads, so one tenant's slow requests
  // never hold them all.
  api->SetHandlerShares(
      {.per_tenant = s.max_handlers_per_tenant > 0
                         ? static_cast<std::size_t>(s.max_handlers_per_tenant)
                         : front_options.max_handler_threads / server::kTenantShareDivisor,
       .queue_per_tenant = server::kTenantShareQueue});
  // Declared after the API server and the loops, so it stops (and lets
  // every handler return) before either goes away.
  http::Server front(front_options, handler);

  base::LogRaw(fmt::format("vigilnest {} ({}): listening on {}", config.version, config.role, s.listen));
  try {
    front.Start();
  } catch (const base::Error& e) {
    throw base::Wrap(e, "listener");
  }
  loops.Start();

  signals.Context().Cancelled()->Wait();
  gracefulShutdown(*api, front, loops, scheduler_ptrs);
}

int RunMain(const Config& config, const Options& options) {
  try {
    Run(config, options);
    return 0;
  } catch (const base::Error& e) {
    if (e.Is(base::ErrHelp)) return 0;
    if (e.Is(ErrFlags)) return 2;
    base::Log("{}", e.what());
    return 1;
  } catch (const std::exception& e) {
    base::Log("{}", e.what());
    return 1;
  }
}

}  // namespace vn::daemon
