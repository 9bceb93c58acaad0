#include <boost/url.hpp>

#include <array>
#include <cctype>

#include "base/ascii.h"
#include "base/random.h"
#include "base/utf8.h"
#include "server/integration_internal.h"

namespace vn::server::internal {
namespace {

constexpr std::size_t kMaxURL = 2048;       // characters of a webhook url; bytes of a webhook_url
constexpr std::size_t kMaxSecret = 256;     // characters
constexpr std::size_t kMaxToken = 256;      // bytes
constexpr std::size_t kMaxChatID = 128;     // bytes
constexpr std::size_t kMaxName = 128;       // bytes
constexpr std::size_t kMaxEvents = 16;
constexpr std::size_t kMaxEventName = 64;   // characters

// The hosts Discord serves webhooks from, compared as written.
constexpr std::array<std::string_view, 4> kDiscordHosts = {"discord.com", "discordapp.com", "ptb.discord.com",
                                                           "canary.discord.com"};

bool ValidTelegramToken(std::string_view token) {
  if (token.empty()) return false;
  for (char c : token) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool ReservedSecretPrefix(std::string_view secret) {
  return secret.starts_with("enc:v1:") || secret.starts_with("enc:v2:");
}

void CheckWebhook(const IntegrationRequest& req, bool creating, std::vector<std::string>& out) {
  if (req.url.empty()) {
    if (creating) out.emplace_back("url is required");
  } else if (base::RuneCount(req.url) > kMaxURL) {
    out.emplace_back("url too long");
  } else if (!isHTTPURL(req.url)) {
    out.emplace_back("url must be an http or https URL");
  }
  if (base::RuneCount(req.secret) > kMaxSecret) out.emplace_back("secret too long");
  // Both sealed forms are refused: a secret that looks sealed would be taken
  // for one when the row is read back.
  if (ReservedSecretPrefix(req.secret)) out.emplace_back("secret must not begin with the reserved \"enc:v1:\" prefix");
}

void CheckTelegram(const IntegrationRequest& req, bool creating, std::vector<std::string>& out) {
  if (req.token.empty() && creating) out.emplace_back("token is required");
  if (req.token.size() > kMaxToken) out.emplace_back("token too long");
  if (!req.token.empty() && !ValidTelegramToken(req.token)) out.emplace_back("token has an invalid format");
  if (req.chat_id.empty() && creating) out.emplace_back("chat_id is required");
  if (req.chat_id.size() > kMaxChatID) out.emplace_back("chat_id too long");
}

void CheckChatWebhook(const IntegrationRequest& req, bool creating, bool discord, std::vector<std::string>& out) {
  const std::string& u = req.webhook_url;
  if (u.empty()) {
    if (creating) out.emplace_back("webhook_url is required");
  } else if (u.size() > kMaxURL) {
    out.emplace_back("webhook_url too long");
  } else if (discord && !isDiscordWebhookURL(u)) {
    out.emplace_back("webhook_url must be a Discord webhook URL (https://discord.com/api/webhooks/...)");
  } else if (!discord && !isHTTPURL(u)) {
    out.emplace_back("webhook_url must be an http or https URL");
  }
}

}  // namespace

bool IntegrationRequest::pointsElsewhere() const {
  return !url.empty() || !secret.empty() || !token.empty() || !chat_id.empty() || !webhook_url.empty();
}

const valid::Fields<IntegrationRequest>& IntegrationRequest::Describe() {
  // Only the event list carries a rule, and only so that decoding keeps at
  // most one entry past the limit: validateIntegration reports it.
  static const valid::Fields<IntegrationRequest> fields{
      {&IntegrationRequest::type, "type"},
      {&IntegrationRequest::name, "name"},
      {&IntegrationRequest::url, "url"},
      {&IntegrationRequest::secret, "secret"},
      {&IntegrationRequest::token, "token"},
      {&IntegrationRequest::chat_id, "chat_id"},
      {&IntegrationRequest::webhook_url, "webhook_url"},
      {&IntegrationRequest::events, "events", "omitempty,max=16"},
  };
  return fields;
}

std::vector<std::string> validateIntegration(const IntegrationRequest& req, bool creating) {
  std::vector<std::string> out;
  if (req.type == "webhook") {
    CheckWebhook(req, creating, out);
  } else if (req.type == "telegram") {
    CheckTelegram(req, creating, out);
  } else if (req.type == "slack") {
    CheckChatWebhook(req, creating, /*discord=*/false, out);
  } else if (req.type == "discord") {
    CheckChatWebhook(req, creating, /*discord=*/true, out);
  } else if (req.type == "apns") {
    if (req.pointsElsewhere()) out.emplace_back("apns accepts no credential fields");
  } else {
    out.emplace_back("type must be webhook, telegram, slack, discord, or apns");
  }
  if (req.name && req.name->size() > kMaxName) out.emplace_back("name too long");
  if (req.events) {
    if (req.events->size() > kMaxEvents) out.emplace_back("too many events");
    for (const std::string& event : *req.events) {
      if (base::RuneCount(event) > kMaxEventName) {
        out.emplace_back("event name too long");
        break;
      }
    }
  }
  return out;
}

bool isHTTPURL(std::string_view text) {
  boost::system::result<boost::urls::url_view> u = boost::urls::parse_uri(text);
  if (!u) return false;
  return (base::EqualFoldASCII(u->scheme(), "http") || base::EqualFoldASCII(u->scheme(), "https")) && !u->encoded_host().empty();
}

bool isDiscordWebhookURL(std::string_view text) {
  boost::system::result<boost::urls::url_view> u = boost::urls::parse_uri(text);
  if (!u || !base::EqualFoldASCII(u->scheme(), "https")) return false;
  // Host and port together: a URL that names a port, even 443, is refused.
  const std::string_view host = u->encoded_host_and_port();
  bool known = false;
  for (std::string_view h : kDiscordHosts) known = known || host == h;
  return known && u->path().starts_with("/api/webhooks/");
}

std::string joinEvents(const std::vector<std::string>& events) {
  std::string out;
  for (const std::string& e : events) {
    if (!out.empty()) out += ",";
    out += e;
  }
  return out;
}

std::string randomSecret() { return "whsec_" + base::RandomHex(24); }

}  // namespace vn::server::internal
