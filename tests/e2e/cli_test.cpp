// The command line of the real binary: exit statuses, messages, and that
// refused settings create nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "e2e/daemon_process.h"

namespace vn::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(Cli, StrayArgumentExitsTwoWithUsage) {
  RunResult r = RunDaemon({"extra"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("vigilnest: unexpected argument \"extra\"\n"));
  EXPECT_THAT(r.err, HasSubstr("Usage of vigilnest:"));
  EXPECT_EQ(r.out, "");
}

TEST(Cli, UnknownFlagExitsTwo) {
  RunResult r = RunDaemon({"--no-such-flag"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("flag provided but not defined: -no-such-flag"));
}

TEST(Cli, HelpListsEveryFlagAndExitsZero) {
  RunResult r = RunDaemon({"-h"});
  EXPECT_EQ(r.status, 0);
  for (const char* flag :
       {"config", "listen", "data-dir", "retain-days", "max-logs-per-source", "resolved-horizon-days", "secret-key",
        "operator-token", "client-ip-header", "log-reset-tokens", "max-open-tenants", "portal-origin", "portal",
        "status-host", "relay-heartbeat", "backup", "backup-dir", "control-schema", "tick-interval", "clock-offset",
        "delivery-backoff-base", "delivery-backoff-max", "delivery-stalled-grace", "telegram-base",
        "unsafe-loopback-webhooks", "unsafe-loopback-actions", "dev-insecure-cookies"}) {
    EXPECT_THAT(r.err, HasSubstr(std::string("\n  -") + flag)) << flag;
  }
}

TEST(Cli, HelpNamesWhatTheLoopbackFlagRelaxes) {
  RunResult r = RunDaemon({"-h"});
  EXPECT_THAT(r.err, HasSubstr("\n  -unsafe-loopback-webhooks\n    \tdev-only: relax two guards on the outbound half of "
                               "this daemon — the SSRF dialer, on any outbound HTTP it makes (webhook and chat "
                               "deliveries, the relay and its heartbeat, and issue-tracker calls), to allow loopback "
                               "targets, and the https requirement on a tenant's data plane URL; every other blocked "
                               "range stays blocked\n"));
}

TEST(Cli, ControlSchemaPrintsVersionAndTouchesNothing) {
  testing::TempDir tmp;
  std::string dir = tmp.Str() + "/data";
  RunResult r = RunDaemon({"--control-schema", "--retain-days", "0", "--data-dir", dir});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "41\n");
  EXPECT_FALSE(fs::exists(dir));
}

TEST(Cli, InvalidSettingsLogEachAndCreateNothing) {
  testing::TempDir tmp;
  std::string dir = tmp.Str() + "/data";
  RunResult r = RunDaemon({"--retain-days", "0", "--resolved-horizon-days", "0", "--data-dir", dir});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("vigilnest: invalid retain_days: retain_days must be >= 1\n"));
  EXPECT_THAT(r.err, HasSubstr("vigilnest: invalid resolved_horizon_days: resolved_horizon_days must be >= 1\n"));
  EXPECT_THAT(r.err, HasSubstr("vigilnest: invalid configuration\n"));
  EXPECT_FALSE(fs::exists(dir));
}

TEST(Cli, OpenTenantCeilingBelowMinusOneIsRefused) {
  testing::TempDir tmp;
  std::string dir = tmp.Str() + "/data";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  } cases[] = {
      {{"--max-open-tenants=-2"}, {}},
      {{"--max-open-tenants", "-5"}, {}},
      {{}, {{"VIGILNEST_MAX_OPEN_TENANTS", "-2"}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    c.args.insert(c.args.end(), {"--data-dir", dir});
    RunResult r = RunDaemon(c.args, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("vigilnest: invalid max_open_tenants: max_open_tenants must be >= -1\n"));
    EXPECT_THAT(r.err, HasSubstr("vigilnest: invalid configuration\n"));
    EXPECT_FALSE(fs::exists(dir));
  }
}

TEST(Cli, BootFileRefusalEndsStartUp) {
  testing::TempDir tmp;
  std::string cfg = tmp.Str() + "/config.yaml";
  std::ofstream(cfg) << "database:\n  url: postgres://u:secretpw@db.example/vn\n";
  ::chmod(cfg.c_str(), 0644);
  RunResult r = RunDaemon({"--data-dir", tmp.Str()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("vigilnest: config \"" + cfg +
                               "\" has mode 0644 and is world-readable; use 0600 or 0640\n"));

  ::chmod(cfg.c_str(), 0600);
  std::ofstream(cfg) << "database:\n  url: mysql://u:secretpw@db.example/vn\n";
  r = RunDaemon({"--data-dir", tmp.Str(), "--control-schema"});
  EXPECT_EQ(r.status, 0) << "--control-schema reads no boot file";
  r = RunDaemon({"--data-dir", tmp.Str()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("unknown backend scheme; supported schemes are sqlite, postgres, and postgresql"));
  EXPECT_THAT(r.err, Not(HasSubstr("secretpw")));
}

TEST(Cli, PairDispatchesToItsOwnCommand) {
  RunResult help = RunDaemon({"pair", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("Usage of vigilnest pair:"));
  RunResult r = RunDaemon({"pair"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("vigilnest pair: "));
}

}  // namespace
}  // namespace vn::e2e
