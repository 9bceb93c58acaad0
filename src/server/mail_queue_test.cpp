/*
 * Checks the exact log lines logMailJob writes for each of the four mail kinds, once with token
 * logging on and once with it off, as collected by a log capture that starts empty for each test.
 * Both tests send the same four jobs in the same order, so the two expected lists can be compared
 * entry by entry. The sign-up-for-registered-address line is identical in both lists, because that
 * kind is handled before the token flag is looked at. Every expected line carries the prefix the
 * capture records.
 */
#include "server/mail_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "testing/log_capture.h"

namespace vn::server {
namespace {

using ::testing::ElementsAre;

// The expected lines quote the first field as the account ID and the second as its address.
const control::Account kAcct{"0123456789abcdef01234567", "a@example.com", "", 1};
// The token is 4 + 48 = 52 characters, so any line that contains it is easy to match exactly.
const std::string kToken = "vnr_" + std::string(48, 'e');

// The sign-up verification job has an empty account, so its line names only the `to` address.
TEST(MailQueue, LinesWithTokenLoggingOn) {
  vn::testing::LogCapture logs;
  logMailJob({MailKind::kPasswordReset, kAcct, kToken, ""}, true);
  logMailJob({MailKind::kSignupVerification, {}, "vnv_1", "new@example.com"}, true);
  logMailJob({MailKind::kSignupRegistered, kAcct, "", ""}, true);
  logMailJob({MailKind::kEmailChange, kAcct, "vne_1", "b@example.com"}, true);
  // ElementsAre needs exactly these four lines in this order, so an extra, missing or reordered
  // line fails the test.
  EXPECT_THAT(logs.Lines(),
              ElementsAre("vigilnest: password reset requested for a@example.com (account 0123456789abcdef01234567): "
                          "token=" + kToken,
                          "vigilnest: signup verification requested for new@example.com: token=vnv_1",
                          "vigilnest: signup attempted for registered address a@example.com (account "
                          "0123456789abcdef01234567); notice not mailed",
                          "vigilnest: email change requested for account 0123456789abcdef01234567 to b@example.com: "
                          "token=vne_1"));
}

// With logging off, each line is built from the kind's label and the recipient reference, never
// from the token. This is why the e-mail change line here reads "email change verification" and
// names the new address before the account, unlike its token line.
TEST(MailQueue, LinesWithTokenLoggingOffNameTheJobNotTheToken) {
  // The ": " comes from the log format, which joins the reference and the fixed reason.
  const std::string reason =
      ": no mailer configured; token not mailed and not logged (start with --log-reset-tokens to log it)";
  vn::testing::LogCapture logs;
  logMailJob({MailKind::kPasswordReset, kAcct, kToken, ""}, false);
  // The account is empty, so the reference is just `to`, with no "(account ...)" suffix.
  logMailJob({MailKind::kSignupVerification, {}, "vnv_1", "new@example.com"}, false);
  logMailJob({MailKind::kSignupRegistered, kAcct, "", ""}, false);
  logMailJob({MailKind::kEmailChange, kAcct, "vne_1", "b@example.com"}, false);
  EXPECT_THAT(logs.Lines(),
              ElementsAre("vigilnest: password reset requested for a@example.com (account 0123456789abcdef01234567)" +
                              reason,
                          "vigilnest: signup verification requested for new@example.com" + reason,
                          "vigilnest: signup attempted for registered address a@example.com (account "
                          "0123456789abcdef01234567); notice not mailed",
                          "vigilnest: email change verification requested for b@example.com (account "
                          "0123456789abcdef01234567)" + reason));
}

}  // namespace
}  // namespace vn::server
