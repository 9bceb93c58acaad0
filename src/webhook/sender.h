// Sender: turns one due delivery into one outbound request over the channel
// of its endpoint's type: a signed JSON webhook (the reserved relay row's
// body gains the accounts that may see the event), a Slack incoming
// webhook, a Discord webhook, or a Telegram Bot API message. Destinations
// chosen by tenants go through the guarded client; the fixed Telegram API
// through a plain one (no address guard: its base is the operator's, not a
// tenant's). Every error that leaves a channel has the delivery's
// credentials (URL, secret, token, chat ID, each also escaped) replaced by
// "[redacted]". Type "apns" goes to the push fan-out when the options carry
// one (the hosted role); without it an "apns" delivery fails as an unknown
// type.
//
//   std::unique_ptr<Sender> sender = Sender::New(std::chrono::seconds(10), {.version = "api-1.1.0"});
//   sender->Send(ctx, tenant_id, now, due);  // throws the (redacted) failure
//
//   Sender::Session session = sender->NewSession();   // one endpoint's run of sends
//   sender->Send(ctx, tenant_id, now, due, &session);  // may reuse the connection
//
// Thread-safety: fixed after construction; Send may run on any number of
// threads at once. A Session is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "egress/client.h"
#include "store/endpoints.h"
#include "webhook/chat_text.h"
#include "webhook/push_channel.h"
#include "webhook/relay_audience.h"

namespace vn::webhook {

// The Telegram Bot API, the Telegram base when none is given.
inline constexpr std::string_view kDefaultTelegramBase = "https://api.telegram.org";

struct SenderOptions {
  std::string version;                      // the program's version, for the user agent
  std::string telegram_base;                // empty: kDefaultTelegramBase
  RelayAudience* relay_audience = nullptr;  // none: relay rows get the payload unchanged; must outlive the sender
  std::string ca_file;                      // tests: trust store of both clients
  const PushChannel* push = nullptr;        // the "apns" channel; none: no such channel. Must outlive the sender
};

class Sender {
 public:
  // Over the guarded client with `timeout`. Throws "webhook: invalid
  // telegram base url \"...\": ..." for a Telegram base that does not parse.
  static std::unique_ptr<Sender> New(base::Duration timeout, SenderOptions options);
  // The same over the loopback variant of the guarded client.
  static std::unique_ptr<Sender> NewLoopbackForTests(base::Duration timeout, SenderOptions options);
  // Over a client the caller built (tests: an injected resolver); sets its
  // user agent from options.version. Throws as New.
  Sender(egress::Client guarded, base::Duration timeout, SenderOptions options);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Connections kept alive between sends, one set per client: a connection
  // the guarded client opened (and checked) serves only the guarded
  // client, one to the Telegram API only the plain client. Closed when
  // destroyed.
  struct Session {
    egress::Client::Session guarded;
    egress::Client::Session fixed;
  };
  Session NewSession() const;

  // One send of `delivery` at `now` (the signature's timestamp), bounded by
  // `ctx`. Throws the failure, its credentials redacted:
  // "webhook: config undecryptable: ..." (the delivery's ConfigErr),
  // "webhook: unknown integration type \"apns\"", "webhook: relay payload
  // is not an event: ...", "webhook: relay audience: ...", "webhook:
  // telegram returned 403", the client's errors ("webhook: endpoint
  // returned 500", refusals, transport failures).
  // With a session (which must outlive the call), the send may go over a
  // connection that an earlier send of the session kept alive.
  void Send(const base::Context& ctx, std::string_view tenant_id, std::int64_t now,
            const store::DueDelivery& delivery, Session* session = nullptr) const;

  // What a send's failure leaves once the dead device tokens that a push
  // fan-out reported (a DeadTokensError in the chain) are removed: the
  // error that came with them, or none. A failed removal answers "webhook:
  // prune dead tokens: ...". Any other result passes unchanged.
  // Errors travel as heap copies (base::Error::Clone) so their types stay.
  std::shared_ptr<const base::Error> SettleDeadTokens(std::shared_ptr<const base::Error> failure) const;
  // The push channel's credential fault at `now` (see PushChannel); nullopt
  // without a push channel or without a fault.
  std::optional<base::Error> PushCredentialFault(std::int64_t now) const;

  // The guarded client (user agent set), for other senders of the daemon
  // (the relay heartbeat).
  const egress::Client& Guarded() const;

  // The Telegram request URL for `token`: the base with the path segments
  // "bot<token>" and "sendMessage" added (the token escaped as one
  // segment).
  std::string telegramRequestURL(std::string_view token) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vn::webhook
