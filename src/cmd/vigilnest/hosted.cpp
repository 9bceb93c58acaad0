/*
 * Adds the hosted role's push plane to the daemon. pushFlags registers the push flags on the
 * daemon's flag set and returns a collector that copies their parsed values into a shared
 * PushFlags. Later, the push hook reads that struct through newPusher, which reads the credential
 * files, warns about and applies any base-URL overrides, and gives the Pusher a ControlRecipients
 * view over the control database. The calls must run in this order: register the flags, parse, run
 * the collector, then run the push hook. If the hook runs before the collector, it sees an
 * all-empty PushFlags. The relay route is added only when the runtime ends up with a pusher.
 */
#include "cmd/vigilnest/hosted.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/log.h"
#include "control/control.h"
#include "push/hosted_relay.h"
#include "push/push.h"

namespace vn::cmd {
namespace {

// What the push flags said, read once they are parsed.
struct PushFlags {
  // A path, not the key itself: newPusher reads the file's contents, and an empty path means no
  // APNs key.
  std::string apns_key_file;
  std::string apns_key_id;
  std::string apns_team_id;
  std::string apns_topic;
  // The only push flag with no environment default.
  bool apns_sandbox = false;
  std::string fcm_service_account_file;
  // When empty, this and the next base field leave push::Options' own address as it is, while
  // fcm_token_base is passed on even when empty.
  std::string apns_base;
  std::string apns_sandbox_base;
  std::string fcm_base;
  std::string fcm_token_base;
};

// The whole of a credential file, or the reason it cannot be read.
std::string readCredential(const char* flag, const std::string& path) {
  // Opened in binary mode so the credential's bytes come back as stored.
  std::ifstream in(path, std::ios::binary);
  // The wrapped message reads "read --apns-key-file: ..." with the OS error and path, which is the
  // shape the tests match.
  if (!in) throw base::Wrapf(base::OSError("open", path, errno), "read --{}", flag);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching end of file sets only eofbit, so bad() is true only for a real read failure, not for
  // a short or empty file.
  if (in.bad()) throw base::Wrapf(base::OSError("read", path, errno), "read --{}", flag);
  return text;
}

// The returned hook registers the flags and hands back a collector. The collector holds pointers
// into `set`, so it must run after Parse and while `set` is still alive.
daemon::ExtraFlags pushFlags(const std::shared_ptr<PushFlags>& out) {
  return [out](base::FlagSet& set) -> std::function<void()> {
    // The environment variable only supplies the default, so an explicit flag wins over it.
    auto* key_file = set.String("apns-key-file", base::EnvOr("VIGILNEST_APNS_KEY_FILE", ""),
                                "hosted: the APNs signing key (the .p8 file, PEM), read at start; empty sends no "
                                "APNs pushes");
    auto* key_id = set.String("apns-key-id", base::EnvOr("VIGILNEST_APNS_KEY_ID", ""),
                              "hosted: the identifier of the APNs signing key");
    auto* team_id = set.String("apns-team-id", base::EnvOr("VIGILNEST_APNS_TEAM_ID", ""),
                               "hosted: the Apple developer team that issued the APNs key");
    auto* topic = set.String("apns-topic", base::EnvOr("VIGILNEST_APNS_TOPIC", ""),
                             "hosted: the apps' bundle identifier, sent as apns-topic");
    auto* sandbox = set.Bool("apns-sandbox", false, "hosted: send APNs pushes to the sandbox (development builds)");
    auto* service_account =
        set.String("fcm-service-account-file", base::EnvOr("VIGILNEST_FCM_SERVICE_ACCOUNT_FILE", ""),
                   "hosted: the Firebase service account (JSON key file), read at start; empty sends no FCM pushes");
    auto* apns_base = set.String("apns-base", "", "dev-only: send APNs pushes to this base URL instead of Apple's");
    auto* apns_sandbox_base =
        set.String("apns-sandbox-base", "", "dev-only: send APNs sandbox pushes to this base URL instead of Apple's");
    auto* fcm_base = set.String("fcm-base", "", "dev-only: send FCM pushes to this base URL instead of Google's");
    auto* fcm_token_base = set.String("fcm-token-base", "",
                                      "dev-only: ask this base URL + /token for FCM access tokens instead of the "
                                      "service account's token endpoint");
    // The whole struct is written at once, so the push hook sees either all parsed values or the
    // defaults.
    return [=] {
      *out = PushFlags{*key_file, *key_id, *team_id, *topic, *sandbox, *service_account,
                       *apns_base, *apns_sandbox_base, *fcm_base, *fcm_token_base};
    };
  };
}

// Builds the push channel from the flags over the control database, whose
// registry is its recipients; `recipients` keeps that view alive while the
// channel exists.
std::unique_ptr<push::Pusher> newPusher(const PushFlags& f, control::Control& control,
                                        std::unique_ptr<push::ControlRecipients>& recipients) {
  push::Options o;
  // Both transports are switched on in this role: a missing credential
  // then fails each push with its reason instead of dropping the channel.
  o.apns = true;
  o.fcm = true;
  // The key file is read here, when the hook runs at start-up. A bad path therefore throws and
  // ends start-up instead of failing on the first push.
  o.apns_config = {.P8Key = f.apns_key_file.empty() ? "" : readCredential("apns-key-file", f.apns_key_file),
                   .KeyID = f.apns_key_id,
                   .TeamID = f.apns_team_id,
                   .Topic = f.apns_topic,
                   .Sandbox = f.apns_sandbox};
  if (!f.fcm_service_account_file.empty()) {
    o.fcm_config.ServiceAccountJSON = readCredential("fcm-service-account-file", f.fcm_service_account_file);
  }
  // Each non-empty override is warned about before it is applied, in this table's order.
  const std::pair<const char*, const std::string*> overrides[] = {
      {"apns-base", &f.apns_base},
      {"apns-sandbox-base", &f.apns_sandbox_base},
      {"fcm-base", &f.fcm_base},
      {"fcm-token-base", &f.fcm_token_base},
  };
  for (const auto& [flag, value] : overrides) {
    if (!value->empty()) {
      base::Log("WARNING --{}={} sends pushes to a stand-in of the push service; dev only", flag,
                base::Quote(*value));
    }
  }
  if (!f.apns_base.empty()) o.apns_base = f.apns_base;
  if (!f.apns_sandbox_base.empty()) o.apns_sandbox_base = f.apns_sandbox_base;
  if (!f.fcm_base.empty()) o.fcm_base = f.fcm_base;
  // Copied even when empty, unlike the three base addresses above.
  o.fcm_token_base = f.fcm_token_base;
  // Both are empty when neither file flag was given, and also when a given file is itself empty.
  if (o.apns_config.P8Key.empty() && o.fcm_config.ServiceAccountJSON.empty()) {
    base::Log("WARNING no push credentials (--apns-key-file, --fcm-service-account-file): every push fails");
  }
  // This replaces whatever view the caller's slot held. The Pusher keeps only the raw pointer, so
  // the slot must outlive it.
  recipients = std::make_unique<push::ControlRecipients>(control);
  o.recipients = recipients.get();
  return std::make_unique<push::Pusher>(std::move(o));
}

}  // namespace

// Both lambdas capture the same shared PushFlags, so the push hook reads exactly what the flags
// hook's collector stored.
daemon::Options HostedOptions() {
  auto flags = std::make_shared<PushFlags>();
  // Outlives the channel: the options (and so this) live until Run returns,
  // and the channel is destroyed inside Run.
  auto recipients = std::make_shared<std::unique_ptr<push::ControlRecipients>>();
  daemon::Options options;
  options.flags = pushFlags(flags);
  // *flags is read when the hook is called, not when the hook is built.
  options.push = [flags, recipients](control::Control& control) { return newPusher(*flags, control, *recipients); };
  options.push_registry = true;
  options.routes.push_back([](http::Mux& mux, const daemon::Runtime& rt) {
    // Without a pusher, no relay route is registered at all.
    if (rt.pusher != nullptr) push::HandleRelay(mux, rt.control, *rt.pusher, rt.clock);
  });
  return options;
}

}  // namespace vn::cmd
