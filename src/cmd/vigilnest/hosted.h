// The hosted deployment's entry: the daemon in the role "hosted" with the
// parts only that role wires in. Push notes go out through APNs and FCM
// with the operator's credentials (the push flags below), the member and
// integration answers carry the device registry's counts, and paired boxes'
// relayed events and heartbeats are taken at /v1/relay/{key}. The device,
// relay-key and pairing routes come with the role itself.
//
//   vn::daemon::Run({.version = "api-1.1.0", .role = "hosted", .args = args}, vn::cmd::HostedOptions());
//
// The flags it adds (each with an environment default):
//   --apns-key-file  VIGILNEST_APNS_KEY_FILE  the APNs signing key (.p8, PEM), read at start
//   --apns-key-id    VIGILNEST_APNS_KEY_ID    that key's identifier
//   --apns-team-id   VIGILNEST_APNS_TEAM_ID   the developer team
//   --apns-topic     VIGILNEST_APNS_TOPIC     the apps' bundle identifier
//   --apns-sandbox                            send to the APNs sandbox
//   --fcm-service-account-file  VIGILNEST_FCM_SERVICE_ACCOUNT_FILE  the FCM service account (JSON), read at start
//   --apns-base, --apns-sandbox-base, --fcm-base, --fcm-token-base: dev-only
//     replacements of the push services' addresses (warned at start)
// The push channel always exists in this role: without credentials every
// push fails "webhook: push not configured" (and start-up says so once).
//
// Thread-safety: build and hand the options to Run on the start-up thread.
#pragma once

#include "daemon/run.h"

namespace vn::cmd {

// The hooks of the hosted role. Their push hook throws (ending start-up as
// "push plane: ...") when a credential file named by a flag cannot be read.
daemon::Options HostedOptions();

}  // namespace vn::cmd
