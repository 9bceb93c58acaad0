/*
 * Sends one due delivery over the channel named by its Type. The constructor fills a map from type
 * to closure ("webhook", "slack", "discord", "telegram", and "apns" only with a push channel).
 * Send checks ConfigErr, looks up the closure and runs it. Each closure except "apns" redacts its
 * delivery's credentials from any error it throws. Tenant destinations use the guarded client and
 * Telegram the plain one, each with its own Session half. SettleDeadTokens runs after a failed
 * send to prune the device tokens a push fan-out reported.
 */
#include "webhook/sender.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <functional>
#include <map>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/unicode.h"
#include "egress/redact.h"
#include "webhook/chat_text.h"
#include "webhook/sender_internal.h"

namespace vn::webhook {
namespace {

constexpr std::string_view kDefaultUserAgent = "vigilnest-webhook/1";

using ChannelSender = std::function<void(const base::Context& ctx, std::string_view tenant_id,
                                         const store::DueDelivery& d, std::int64_t now, Sender::Session* session)>;

// Runs while Impl is built, so a bad base makes Sender construction throw with the quoted text.
boost::urls::url parseTelegramBase(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    throw base::Wrapf(base::ExternalError(parsed.error().message()), "webhook: invalid telegram base url {}",
                      base::Quote(text));
  }
  return boost::urls::url(*parsed);
}

// The plain client of the fixed outside services: the same HTTP stack, no
// address guard (the Telegram base is set by the operator, never by a
// tenant), redirects never followed, one timeout.
egress::Client plainClient(base::Duration timeout, const SenderOptions& options) {
  egress::ClientOptions o;
  o.timeout = timeout;
  // Admits every destination: no address check on this client.
  o.admit = [](std::string_view) { return true; };
  o.ca_file = options.ca_file;
  return egress::Client(std::move(o));
}

}  // namespace

// The version is trimmed first. It is rejected when empty, over 64 bytes, or containing a space or
// parenthesis, which leaves the bare default. " 1.2 " is appended as "1.2" in parentheses after
// the default agent.
std::string userAgentFor(std::string_view version) {
  const std::string_view v = base::TrimSpace(version);
  if (v.empty() || v.size() > 64 || v.find_first_of(" ()") != std::string_view::npos) {
    return std::string(kDefaultUserAgent);
  }
  return std::string(kDefaultUserAgent) + " (vigilnest/" + std::string(v) + ")";
}

struct Sender::Impl {
  // Initialized in declaration order: guarded, fixed, telegram_base, relay_audience, push.
  Impl(egress::Client g, base::Duration timeout, const SenderOptions& options)
      : guarded(std::move(g)),
        fixed(plainClient(timeout, options)),
        telegram_base(parseTelegramBase(options.telegram_base.empty() ? std::string(kDefaultTelegramBase)
                                                                      : options.telegram_base)),
        relay_audience(options.relay_audience),
        push(options.push) {
    const std::string agent = userAgentFor(options.version);
    guarded.SetUserAgent(agent);
    fixed.SetUserAgent(agent);
  }

  // The guarded half of the session, or null for a send without one.
  static egress::Client::Session* guardedOf(Sender::Session* session) {
    return session != nullptr ? &session->guarded : nullptr;
  }

  void sendWebhook(const base::Context& ctx, std::string_view tenant_id, const store::DueDelivery& d,
                   std::int64_t now, Sender::Session* session) const {
    const store::IntegrationConfig& c = d.Config;
    try {
      // Inside the try, so a relayBody failure also goes through redaction.
      const std::string body = d.Relay ? relayBody(relay_audience, tenant_id, d.Payload) : d.Payload;
      guarded.Deliver(ctx, c.URL, c.Secret, body, now, guardedOf(session));
    } catch (const base::Error& e) {
      throw egress::redact(e, {c.URL, c.Secret});
    }
  }

  // Shared by Slack and Discord: only the webhook URL is a credential here.
  void postChat(const base::Context& ctx, const store::DueDelivery& d, const std::string& body,
                Sender::Session* session) const {
    try {
      guarded.Post(ctx, d.Config.WebhookURL, body, guardedOf(session));
    } catch (const base::Error& e) {
      throw egress::redact(e, {d.Config.WebhookURL});
    }
  }

  void sendTelegram(const base::Context& ctx, const store::DueDelivery& d, const std::string& url,
                    Sender::Session* session) const {
    using base::JsonValue;
    const std::string body = base::EncodeJSON(JsonValue::Object({
        {"chat_id", JsonValue::String(d.Config.ChatID)},
        {"text", JsonValue::String(eventText(d.Payload))},
    }));
    try {
      fixed.Post(ctx, url, body, session != nullptr ? &session->fixed : nullptr);
    } catch (const egress::StatusError& e) {
      throw base::Errorf("webhook: telegram returned {}", e.Status());
    }
  }

  std::string telegramRequestURL(std::string_view token) const {
    boost::urls::url u = telegram_base;
    auto segs = u.segments();
    if (!segs.empty() && segs.back().empty()) segs.pop_back();  // "https://host/" has one empty segment
    segs.push_back("bot" + std::string(token));
    segs.push_back("sendMessage");
    return std::string(u.buffer());
  }

  egress::Client guarded;
  egress::Client fixed;
  const boost::urls::url telegram_base;
  RelayAudience* const relay_audience;
  const PushChannel* const push;
  // Filled by the Sender constructor after Impl exists.
  std::map<std::string, ChannelSender, std::less<>> channels;
};

// The production guarded client, without loopback.
std::unique_ptr<Sender> Sender::New(base::Duration timeout, SenderOptions options) {
  egress::ClientOptions o;
  o.timeout = timeout;
  o.ca_file = options.ca_file;
  return std::make_unique<Sender>(egress::Client(std::move(o)), timeout, std::move(options));
}

std::unique_ptr<Sender> Sender::NewLoopbackForTests(base::Duration timeout, SenderOptions options) {
  egress::ClientOptions o;
  o.timeout = timeout;
  o.allow_loopback = true;
  o.ca_file = options.ca_file;
  return std::make_unique<Sender>(egress::Client(std::move(o)), timeout, std::move(options));
}

Sender::Sender(egress::Client guarded, base::Duration timeout, SenderOptions options)
    : impl_(std::make_unique<Impl>(std::move(guarded), timeout, options)) {
  // The closures capture this reference to the heap Impl, which lives exactly as long as the
  // Sender, so the captures stay valid.
  const Impl& im = *impl_;
  impl_->channels = {
      {"webhook",
       [&im](const base::Context& ctx, std::string_view tenant_id, const store::DueDelivery& d, std::int64_t now,
             Session* session) { im.sendWebhook(ctx, tenant_id, d, now, session); }},
      {"slack",
       [&im](const base::Context& ctx, std::string_view, const store::DueDelivery& d, std::int64_t,
             Session* session) { im.postChat(ctx, d, slackBody(eventText(d.Payload)), session); }},
      {"discord",
       [&im](const base::Context& ctx, std::string_view, const store::DueDelivery& d, std::int64_t,
             Session* session) { im.postChat(ctx, d, discordBody(eventText(d.Payload)), session); }},
      {"telegram",
       [&im](const base::Context& ctx, std::string_view, const store::DueDelivery& d, std::int64_t,
             Session* session) {
         const std::string url = im.telegramRequestURL(d.Config.Token);
         // The token is also redacted where it is glued to its path
         // segment's prefix, which no whole-token match of it alone finds.
         const std::string segment = d.Config.Token.empty() ? std::string() : "bot" + d.Config.Token;
         try {
           im.sendTelegram(ctx, d, url, session);
         } catch (const base::Error& e) {
           // Order matters: the whole URL is replaced first, then "bot<token>", then the token and
           // chat ID left elsewhere in the text.
           throw egress::redact(e, {url, segment, d.Config.Token, d.Config.ChatID});
         }
       }},
  };
  // Without a push channel, an "apns" delivery falls through to the unknown-type error. The
  // session is unused by this channel.
  if (im.push != nullptr) {
    impl_->channels.emplace(
        "apns", [&im](const base::Context& ctx, std::string_view tenant_id, const store::DueDelivery& d,
                      std::int64_t now, Session*) { im.push->Send(ctx, tenant_id, now, d); });
  }
}

Sender::~Sender() = default;

// Passes through anything that is not a DeadTokensError, or any failure at all when there is no
// push channel. Otherwise it removes the tokens and returns the error that came with them.
std::shared_ptr<const base::Error> Sender::SettleDeadTokens(std::shared_ptr<const base::Error> failure) const {
  if (!failure || impl_->push == nullptr) return failure;
  const DeadTokensError* dead = failure->As<DeadTokensError>();
  if (dead == nullptr) return failure;
  try {
    impl_->push->RemoveDeadDevices(dead->Tokens());
  } catch (const base::Error& e) {
    // A failed removal replaces the whole failure, and the inner error is dropped.
    return base::Wrap(e, "webhook: prune dead tokens").Clone();
  }
  // Null: once the dead tokens are pruned, the delivery counts as done.
  if (dead->Inner() == nullptr) return nullptr;
  return dead->Inner()->Clone();
}

Sender::Session Sender::NewSession() const {
  return Session{impl_->guarded.NewSession(), impl_->fixed.NewSession()};
}

void Sender::Send(const base::Context& ctx, std::string_view tenant_id, std::int64_t now,
                  const store::DueDelivery& delivery, Session* session) const {
  // Checked before the type lookup, so an undecryptable config fails even for an unknown type.
  if (delivery.ConfigErr) throw base::Wrap(*delivery.ConfigErr, "webhook: config undecryptable");
  auto it = impl_->channels.find(delivery.Type);
  if (it == impl_->channels.end()) {
    throw base::Errorf("webhook: unknown integration type {}", base::Quote(delivery.Type));
  }
  it->second(ctx, tenant_id, delivery, now, session);
}

std::optional<base::Error> Sender::PushCredentialFault(std::int64_t now) const {
  if (impl_->push == nullptr) return std::nullopt;
  return impl_->push->PushCredentialFault(now);
}

const egress::Client& Sender::Guarded() const { return impl_->guarded; }

std::string Sender::telegramRequestURL(std::string_view token) const { return impl_->telegramRequestURL(token); }

}  // namespace vn::webhook
