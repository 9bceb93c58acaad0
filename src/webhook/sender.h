// Sender: turns one due delivery into one outbound request over the channel
// of its endpoint's type: a signed JSON webhook (the reserved relay row's
// body gains the accounts that may see the event), a Slack incoming
// webhook, a Discord webhook, or a Telegram Bot API message. Destinations
// chosen by tenants go through the guarded client; the fixed Telegram API
// through a plain one. Every error that leaves the sender has the
// delivery's credentials (URL, secret, token, chat ID, each also escaped)
// replaced by "[redacted]".
//
//   std::unique_ptr<Sender> sender = Sender::New(std::chrono::seconds(10), {.version = "api-1.1.0"});
//   sender->Send(ctx, tenant_id, now, due);  // throws the (redacted) failure
//
// Thread-safety: fixed after construction; Send may run on any number of
// threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "store/endpoints.h"
#include "webhook/client.h"

namespace vn::webhook {

// Who may see a project's events on the hosted side of the relay.
class RelayAudience {
 public:
  virtual ~RelayAudience() = default;
  // The tenant's members who may read the project's alerts. Throws the
  // read error.
  virtual std::vector<std::string> ProjectAudience(std::string_view tenant_id, std::string_view project) = 0;
};

struct SenderOptions {
  std::string version;                  // the program's version, for the user agent
  std::string telegram_base;            // empty: the Telegram Bot API
  RelayAudience* relay_audience = nullptr;  // none: relay rows get the payload unchanged; must outlive the sender
  std::string ca_file;                  // tests: trust store of the guarded client
};

class Sender {
 public:
  // Over the guarded client with `timeout`. Throws "webhook: invalid
  // telegram base url ..." for a Telegram base that does not parse.
  static std::unique_ptr<Sender> New(base::Duration timeout, SenderOptions options);
  // The same over the loopback variant of the guarded client.
  static std::unique_ptr<Sender> NewLoopbackForTests(base::Duration timeout, SenderOptions options);
  // Over a client the caller built (tests: an injected resolver).
  Sender(Client guarded, base::Duration timeout, SenderOptions options);
  ~Sender();

  // One send of `delivery` at `now` (the signature's timestamp). Throws the
  // failure, its credentials redacted: "webhook: config undecryptable:
  // ...", "webhook: unknown integration type \"apns\"", the client's and
  // the channel's errors.
  void Send(const base::Context& ctx, std::string_view tenant_id, std::int64_t now,
            const store::DueDelivery& delivery) const;

  const Client& Guarded() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The one-line text of the chat channels for a stored payload.
std::string eventText(std::string_view payload);

}  // namespace vn::webhook
