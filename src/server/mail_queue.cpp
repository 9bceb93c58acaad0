#include "server/mail_queue.h"

#include <exception>

#include "base/log.h"

namespace vn::server {
namespace {

// No sender exists in this daemon, so every untold token gets this reason.
constexpr const char* kNoMailerReason =
    "no mailer configured; token not mailed and not logged (start with --log-reset-tokens to log it)";

const char* label(MailKind kind) {
  switch (kind) {
    case MailKind::kPasswordReset: return "password reset";
    case MailKind::kSignupVerification: return "signup verification";
    case MailKind::kEmailChange: return "email change verification";
    case MailKind::kSignupRegistered: break;
  }
  return "";
}

// The recipient, followed by the account when the job has one.
std::string ref(const MailJob& job) {
  std::string out = job.to.empty() ? job.account.Email : job.to;
  if (!job.account.ID.empty()) out += " (account " + job.account.ID + ")";
  return out;
}

}  // namespace

void logMailJob(const MailJob& job, bool log_token) {
  try {
    if (job.kind == MailKind::kSignupRegistered) {
      base::Log("signup attempted for registered address {} (account {}); notice not mailed",
                job.to.empty() ? job.account.Email : job.to, job.account.ID);
      return;
    }
    if (!log_token) {
      base::Log("{} requested for {}: {}", label(job.kind), ref(job), kNoMailerReason);
      return;
    }
    switch (job.kind) {
      case MailKind::kPasswordReset:
        base::Log("password reset requested for {} (account {}): token={}", job.account.Email, job.account.ID,
                  job.token);
        return;
      case MailKind::kSignupVerification:
        base::Log("signup verification requested for {}: token={}", job.to, job.token);
        return;
      case MailKind::kEmailChange:
        base::Log("email change requested for account {} to {}: token={}", job.account.ID, job.to, job.token);
        return;
      case MailKind::kSignupRegistered: return;
    }
  } catch (const std::exception&) {
    // The log line is the whole delivery; a failure to write it must not
    // fail the request, and there is nowhere left to report it.
  }
}

}  // namespace vn::server
