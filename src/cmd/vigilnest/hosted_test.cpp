// The hosted role's hooks: its push flags parse beside the daemon's, a
// credential file that cannot be read refuses the push channel, and with
// no credential at all the channel still exists and says why it fails.
#include "cmd/vigilnest/hosted.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/flags.h"
#include "control/control.h"
#include "dialect/dialect.h"
#include "push/push.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace vn::cmd {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Each test gets a fresh SQLite control database in its own temporary directory, closed again in
// TearDown.
class HostedOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override { control_ = control::Control::OpenWith(dialect::NewSqliteDialect(), dir_.Str()); }
  void TearDown() override { control_->Close(); }

  // The hooks with `args` parsed as the daemon parses its command line.
  daemon::Options Parsed(const std::vector<std::string>& args) {
    // This repeats the daemon's order: flags hook, Parse, then the collector. Without collect(),
    // the push hook would see empty flags.
    daemon::Options options = HostedOptions();
    base::FlagSet set("vigilnest-hosted");
    std::function<void()> collect = options.flags(set);
    set.Parse(args);
    collect();
    return options;
  }

  vn::testing::TempDir dir_;
  std::unique_ptr<control::Control> control_;
};

TEST_F(HostedOptionsTest, AnUnreadableKeyFileRefusesThePushChannel) {
  // Both credential flags name a file that does not exist, so readCredential fails at open.
  for (const char* flag : {"--apns-key-file", "--fcm-service-account-file"}) {
    SCOPED_TRACE(flag);
    daemon::Options options = Parsed({flag, dir_.Str() + "/missing"});
    try {
      options.push(*control_);
      ADD_FAILURE() << "a push channel without its credential file";
    } catch (const base::Error& e) {
      // This checks the "read --<flag>: " prefix that Wrapf puts on the OS error.
      EXPECT_THAT(e.what(), HasSubstr(std::string("read ") + flag + ": "));
      EXPECT_THAT(e.what(), HasSubstr("/missing"));
    }
  }
}

TEST_F(HostedOptionsTest, TheChannelExistsWithTheRegistryAndRelayRoutesAndNamesItsFaults) {
  {
    vn::testing::LogCapture logs;
    daemon::Options options = Parsed({});
    EXPECT_TRUE(options.push_registry);
    // The single route is the relay route.
    EXPECT_EQ(options.routes.size(), 1u);
    std::unique_ptr<push::Pusher> pusher = options.push(*control_);
    ASSERT_TRUE(pusher);
    // The channel reports enabled with no credentials because newPusher switches both transports
    // on.
    EXPECT_TRUE(pusher->Enabled());
    EXPECT_THAT(logs.Lines(), Contains(HasSubstr("WARNING no push credentials")));
  }
  const std::string p8 = dir_.Str() + "/AuthKey.p8";
  // The file is readable, so the push hook succeeds, but its contents are not PEM, so the fault
  // surfaces from the Pusher.
  std::ofstream(p8) << "not a key";
  vn::testing::LogCapture logs;
  daemon::Options options = Parsed({"--apns-key-file", p8, "--apns-key-id", "K", "--apns-team-id", "T",
                                    "--apns-topic", "app", "--apns-base", "http://127.0.0.1:1"});
  std::unique_ptr<push::Pusher> pusher = options.push(*control_);
  std::optional<base::Error> fault = pusher->PushCredentialFault(1000);
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->Message(), "webhook: apns p8 key is not PEM");
  EXPECT_THAT(logs.Lines(), Contains(HasSubstr("WARNING --apns-base=\"http://127.0.0.1:1\"")));
}

}  // namespace
}  // namespace vn::cmd
