/*
 * Exercises ParseSettings through its public entry point: defaults, a caller's extra flags, rule
 * refusals and their log lines, flag-over-environment precedence, command-line errors, and the
 * warnings for development overrides. The fixture clears the VIGILNEST_* variables around each
 * test and points --data-dir at a fresh temporary directory, so results do not depend on the
 * host's environment or home. The table tests set one variable per case and capture the log
 * separately for each case.
 */
#include "daemon/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/flags.h"
#include "testing/errors.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "dialect/dialect.h"

namespace vn::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Cleared in both SetUp and TearDown. The connection and handler variables are not listed, so the
// tests that set them unset them on their own.
const char* const kEnvVars[] = {
    "VIGILNEST_LISTEN", "VIGILNEST_DATA_DIR", "VIGILNEST_CONFIG", "VIGILNEST_SECRET_KEY",
    "VIGILNEST_OPERATOR_TOKEN", "VIGILNEST_CLIENT_IP_HEADER", "VIGILNEST_LOG_RESET_TOKENS",
    "VIGILNEST_MAX_OPEN_TENANTS", "VIGILNEST_PORTAL_ORIGIN", "VIGILNEST_STATUS_HOST",
    "VIGILNEST_RELAY_HEARTBEAT", "VIGILNEST_TICK_INTERVAL",
};

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kEnvVars) ::unsetenv(v);
  }
  void TearDown() override { SetUp(); }

  // Parses with the data directory pointed at the temp dir.
  Settings Parse(std::vector<std::string> args) {
    // The data directory always comes from the flag and goes first, so storage sees a user-chosen
    // directory, never the home directory.
    args.insert(args.begin(), {"--data-dir", dir_.Str()});
    return ParseSettings({.version = "api-1.1.0", .role = "self-host", .args = args});
  }

  vn::testing::TempDir dir_;
};

// With only the data directory given, nothing is logged, SQLite is selected in that directory, and
// the optional settings stay unset.
TEST_F(SettingsTest, DefaultsSelectSqliteInTheDataDir) {
  vn::testing::LogCapture logs;
  Settings s = Parse({});
  EXPECT_EQ(s.listen, "127.0.0.1:8391");
  EXPECT_EQ(s.storage.dialect->Name(), "sqlite");
  EXPECT_EQ(s.effective_data_dir, dir_.Str());
  EXPECT_EQ(s.max_open_tenants, -1);
  EXPECT_TRUE(s.relay_heartbeat);
  EXPECT_FALSE(s.log_reset_tokens.has_value());
  EXPECT_FALSE(s.portal_config.has_value());
  EXPECT_THAT(logs.Lines(), IsEmpty());
}

// The caller's flag is registered on the same set, so it can sit among the daemon's flags in any
// order, and its collector runs exactly once.
TEST_F(SettingsTest, ACallersFlagsParseBesideTheDaemonsAndAreCollectedOnce) {
  std::string apns_topic;
  int collected = 0;
  ExtraFlags extra = [&](base::FlagSet& set) -> std::function<void()> {
    std::string* topic = set.String("apns-topic", "", "topic");
    return [&, topic] {
      apns_topic = *topic;
      ++collected;
    };
  };
  // Calls ParseSettings directly because the fixture's Parse takes no extra flags; the data
  // directory is therefore passed by hand.
  Settings s = ParseSettings({.version = "api-1.1.0", .role = "hosted",
                              .args = {"--data-dir", dir_.Str(), "--apns-topic=app.example", "--listen", "127.0.0.1:9"}},
                             extra);
  EXPECT_EQ(apns_topic, "app.example");
  EXPECT_EQ(collected, 1);
  EXPECT_EQ(s.listen, "127.0.0.1:9");
  // Without the caller's flags the same command line does not parse.
  EXPECT_THROW_IS(Parse({"--apns-topic=app.example"}), ErrFlags);
}

// Every refusal shares its text but has its own identity: for each pair of the five, Is is true
// only when an error is compared with itself.
TEST(SettingsErrors, EveryRefusalShowsTheSameTextButIsItsOwnSentinel) {
  const base::Error* refusals[] = {&ErrInvalidSettings, &ErrInvalidOperatorToken, &ErrInvalidPortalConfig,
                                   &ErrSecretKeyTooShort, &errSealedWithoutKey};
  for (const base::Error* r : refusals) {
    EXPECT_EQ(std::string(r->what()), "invalid configuration");
    for (const base::Error* other : refusals) EXPECT_EQ(r->Is(*other), r == other);
  }
  EXPECT_EQ(std::string(ErrFlags.what()), "invalid command line");
}

// Five bad settings give five lines, in validateRuntime's order, and a single ErrInvalidSettings;
// checking does not stop at the first failure.
TEST_F(SettingsTest, EachInvalidSettingLogsOneLine) {
  vn::testing::LogCapture logs;
  // Each number sits one step outside its bound: 0 below 1, 10000001 above 10000000, 3651 above
  // 3650, and -2 below -1. "localhost" has no port.
  EXPECT_THROW_IS(Parse({"--listen", "localhost", "--retain-days", "0", "--max-logs-per-source", "10000001",
                         "--resolved-horizon-days=3651", "--max-open-tenants=-2"}),
                  ErrInvalidSettings);
  EXPECT_THAT(logs.Lines(),
              ElementsAre("vigilnest: invalid listen: listen must be a host:port listen address",
                          "vigilnest: invalid retain_days: retain_days must be >= 1",
                          "vigilnest: invalid max_logs_per_source: max_logs_per_source must be <= 10000000",
                          "vigilnest: invalid resolved_horizon_days: resolved_horizon_days must be <= 3650",
                          "vigilnest: invalid max_open_tenants: max_open_tenants must be >= -1"));
}

// Covers the default -1, zero as no ceiling, both flag spellings, the environment alone, and
// refusals from either source. A flag of 3 overrides an environment value of -5, so that bad value
// is never checked.
TEST_F(SettingsTest, OpenTenantCeilings) {
  struct Case {
    std::vector<std::string> args;
    const char* env;  // VIGILNEST_MAX_OPEN_TENANTS, or nullptr
    // nullopt marks a case that must throw ErrInvalidSettings and log exactly one max_open_tenants
    // line.
    std::optional<std::int64_t> want;  // nullopt: refused
  } cases[] = {
      {{}, nullptr, -1},
      {{"--max-open-tenants=0"}, nullptr, 0},
      {{"--max-open-tenants", "7"}, nullptr, 7},
      {{}, "12", 12},
      {{"--max-open-tenants=3"}, "-5", 3},
      {{"--max-open-tenants=-2"}, nullptr, std::nullopt},
      {{"--max-open-tenants=-5"}, nullptr, std::nullopt},
      {{}, "-2", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " env " + (c.env ? c.env : "unset"));
    if (c.env) {
      ::setenv("VIGILNEST_MAX_OPEN_TENANTS", c.env, 1);
    } else {
      ::unsetenv("VIGILNEST_MAX_OPEN_TENANTS");
    }
    // A fresh capture per case keeps one case's lines out of the next case's expectations.
    vn::testing::LogCapture logs;
    if (c.want.has_value()) {
      EXPECT_EQ(Parse(c.args).max_open_tenants, *c.want);
      EXPECT_THAT(logs.Lines(), IsEmpty());
    } else {
      EXPECT_THROW_IS(Parse(c.args), ErrInvalidSettings);
      EXPECT_THAT(logs.Lines(), ElementsAre("vigilnest: invalid max_open_tenants: max_open_tenants must be >= -1"));
    }
  }
}

// Same table shape as the open-tenant ceilings: 256 is the default, 0 is accepted as no limit, and
// only negatives fail. The variable is cleared after the loop because the fixture does not clear
// it.
TEST_F(SettingsTest, ConnectionsPerClient) {
  struct Case {
    std::vector<std::string> args;
    const char* env;                   // VIGILNEST_MAX_CONNS_PER_CLIENT, or nullptr
    std::optional<std::int64_t> want;  // nullopt: refused
  } cases[] = {
      {{}, nullptr, 256},
      {{"--max-conns-per-client=0"}, nullptr, 0},
      {{"--max-conns-per-client", "32"}, nullptr, 32},
      {{}, "64", 64},
      {{"--max-conns-per-client=8"}, "64", 8},
      {{"--max-conns-per-client=-1"}, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " env " + (c.env ? c.env : "unset"));
    if (c.env) {
      ::setenv("VIGILNEST_MAX_CONNS_PER_CLIENT", c.env, 1);
    } else {
      ::unsetenv("VIGILNEST_MAX_CONNS_PER_CLIENT");
    }
    vn::testing::LogCapture logs;
    if (c.want.has_value()) {
      EXPECT_EQ(Parse(c.args).max_conns_per_client, *c.want);
      EXPECT_THAT(logs.Lines(), IsEmpty());
    } else {
      EXPECT_THROW_IS(Parse(c.args), ErrInvalidSettings);
      EXPECT_THAT(logs.Lines(),
                  ElementsAre("vigilnest: invalid max_conns_per_client: max_conns_per_client must be >= 0"));
    }
  }
  ::unsetenv("VIGILNEST_MAX_CONNS_PER_CLIENT");
}

// Zero is the default, and 300 passes, which shows that no upper bound is enforced at parse time.
TEST_F(SettingsTest, HandlersPerTenant) {
  struct Case {
    std::vector<std::string> args;
    const char* env;                   // VIGILNEST_MAX_HANDLERS_PER_TENANT, or nullptr
    std::optional<std::int64_t> want;  // nullopt: refused
  } cases[] = {
      {{}, nullptr, 0},
      {{"--max-handlers-per-tenant=16"}, nullptr, 16},
      {{"--max-handlers-per-tenant", "300"}, nullptr, 300},
      {{}, "64", 64},
      {{"--max-handlers-per-tenant=8"}, "64", 8},
      {{"--max-handlers-per-tenant=-1"}, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " env " + (c.env ? c.env : "unset"));
    if (c.env) {
      ::setenv("VIGILNEST_MAX_HANDLERS_PER_TENANT", c.env, 1);
    } else {
      ::unsetenv("VIGILNEST_MAX_HANDLERS_PER_TENANT");
    }
    vn::testing::LogCapture logs;
    if (c.want.has_value()) {
      EXPECT_EQ(Parse(c.args).max_handlers_per_tenant, *c.want);
      EXPECT_THAT(logs.Lines(), IsEmpty());
    } else {
      EXPECT_THROW_IS(Parse(c.args), ErrInvalidSettings);
      EXPECT_THAT(logs.Lines(),
                  ElementsAre("vigilnest: invalid max_handlers_per_tenant: max_handlers_per_tenant must be >= 0"));
    }
  }
  ::unsetenv("VIGILNEST_MAX_HANDLERS_PER_TENANT");
}

// An empty host and a bracketed IPv6 host with port 0 are accepted. A bare host name, ":70000" and
// the empty string are refused, the last one as required.
TEST_F(SettingsTest, ListenAddresses) {
  struct Case {
    const char* listen;
    bool ok;
  } cases[] = {{":8080", true}, {"[::1]:0", true}, {"localhost", false}, {":70000", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    vn::testing::LogCapture logs;
    if (c.ok) {
      EXPECT_EQ(Parse({"--listen", c.listen}).listen, c.listen);
    } else {
      EXPECT_THROW_IS(Parse({"--listen", c.listen}), ErrInvalidSettings);
    }
  }
}

// Values that validation would refuse still parse with --control-schema, and no storage is
// selected, so the dialect stays null.
TEST_F(SettingsTest, ControlSchemaSkipsValidation) {
  Settings s = Parse({"--control-schema", "--retain-days", "0", "--listen", "nonsense"});
  EXPECT_TRUE(s.control_schema);
  EXPECT_EQ(s.storage.dialect, nullptr);
}

// Positional words, unknown flags and integers that do not parse all become ErrFlags, while -h and
// --help keep base::ErrHelp.
TEST_F(SettingsTest, CommandLineErrors) {
  EXPECT_THROW_IS(Parse({"extra"}), ErrFlags);
  EXPECT_THROW_IS(Parse({"--no-such-flag"}), ErrFlags);
  EXPECT_THROW_IS(Parse({"--retain-days", "x"}), ErrFlags);
  EXPECT_THROW_IS(Parse({"-h"}), base::ErrHelp);
  EXPECT_THROW_IS(Parse({"--help"}), base::ErrHelp);
}

// Only "0" disables the heartbeat from the environment. An unrecognised reset-token value stays
// unset, and a tick interval that does not parse falls back to zero.
TEST_F(SettingsTest, EnvironmentRules) {
  ::setenv("VIGILNEST_RELAY_HEARTBEAT", "false", 1);
  EXPECT_TRUE(Parse({}).relay_heartbeat) << "only \"0\" turns the heartbeat off from the environment";
  ::setenv("VIGILNEST_RELAY_HEARTBEAT", "0", 1);
  EXPECT_FALSE(Parse({}).relay_heartbeat);
  ::unsetenv("VIGILNEST_RELAY_HEARTBEAT");
  EXPECT_FALSE(Parse({"--relay-heartbeat=false"}).relay_heartbeat);

  ::setenv("VIGILNEST_LOG_RESET_TOKENS", "maybe", 1);
  EXPECT_FALSE(Parse({}).log_reset_tokens.has_value());
  ::setenv("VIGILNEST_LOG_RESET_TOKENS", "0", 1);
  EXPECT_EQ(Parse({}).log_reset_tokens, std::optional<bool>(false));
  // The bare flag wins over VIGILNEST_LOG_RESET_TOKENS=0, which is still set from the line above.
  EXPECT_EQ(Parse({"--log-reset-tokens"}).log_reset_tokens, std::optional<bool>(true));

  ::setenv("VIGILNEST_TICK_INTERVAL", "soon", 1);
  EXPECT_EQ(Parse({}).tick_interval, base::Duration::zero());
}

// Warnings appear in ParseSettings' order, with durations in FormatDuration's form such as
// "1h0m0s"; the Telegram and loopback flags log nothing at parse time.
TEST_F(SettingsTest, DevelopmentOverridesWarnOnlyWhereTheyAct) {
  vn::testing::LogCapture logs;
  Settings s = Parse({"--tick-interval=1m30s", "--clock-offset=-1h", "--delivery-backoff-base=1m30s",
                      "--delivery-backoff-max=1h", "--delivery-stalled-grace=1m", "--telegram-base=http://127.0.0.1:1",
                      "--unsafe-loopback-webhooks", "--unsafe-loopback-actions"});
  // The outbound and runbook overrides warn where their senders are built:
  // none of them warns here.
  EXPECT_THAT(
      logs.Lines(),
      ElementsAre("vigilnest: WARNING --tick-interval=1m30s overrides every background tick cadence; dev only",
                  "vigilnest: WARNING --clock-offset=-1h0m0s shifts every clock this daemon reads; dev only",
                  "vigilnest: WARNING --delivery-backoff-base=1m30s overrides the webhook retry base delay; dev only",
                  "vigilnest: WARNING --delivery-backoff-max=1h0m0s overrides the webhook retry delay cap; dev only",
                  "vigilnest: WARNING --delivery-stalled-grace=1m0s overrides the stalled-delivery abandon window; "
                  "dev only"));
  EXPECT_EQ(s.tick_interval, std::chrono::seconds(90));
  EXPECT_TRUE(s.unsafe_loopback_webhooks);
  // The -1h offset makes the clock read about an hour behind; the two-minute window allows for
  // time passing during the test.
  auto behind = std::chrono::system_clock::now() - s.clock();
  EXPECT_GT(behind, std::chrono::minutes(59));
  EXPECT_LT(behind, std::chrono::minutes(61));
}

// Neither a negative tick interval nor an explicit zero offset warns, and the negative value is
// stored as given.
TEST_F(SettingsTest, ZeroOrNegativeTickIntervalAndNoOffsetWarnNothing) {
  vn::testing::LogCapture logs;
  Settings s = Parse({"--tick-interval=-5s", "--clock-offset=0s"});
  EXPECT_THAT(logs.Lines(), IsEmpty());
  EXPECT_EQ(s.tick_interval, std::chrono::seconds(-5));
}

// Both refusals log the checker's own message after a label. A valid https origin is normalised:
// the host is lower-cased and the default port 443 is dropped.
TEST_F(SettingsTest, OperatorTokenAndPortalRefusals) {
  vn::testing::LogCapture logs;
  EXPECT_THROW_IS(Parse({"--operator-token", "vno_short"}), ErrInvalidOperatorToken);
  EXPECT_THROW_IS(Parse({"--portal-origin", "http://portal.example"}), ErrInvalidPortalConfig);
  EXPECT_THAT(logs.Lines(),
              ElementsAre("vigilnest: invalid operator_token: operator token must be at least 32 characters",
                          "vigilnest: invalid portal configuration: -portal-origin \"http://portal.example\" is plain "
                          "http on a non-loopback host; the portal needs https (put the box behind Caddy or tailscale "
                          "serve)"));
  Settings s = Parse({"--portal-origin", "https://Portal.Example:443"});
  ASSERT_TRUE(s.portal_config.has_value());
  EXPECT_EQ(s.portal_config->origin, "https://portal.example");
}

}  // namespace
}  // namespace vn::daemon
