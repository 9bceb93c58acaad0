// IntegrationConfig: the send configuration of one outbound notification
// endpoint, as the delivery worker uses it. Plain webhooks fill URL and
// Secret (StoreInternal::webhookSendConfig); typed integrations fill the fields of
// their type.
//
//   IntegrationConfig cfg;
//   cfg.URL = "https://hooks.example.com/x";
//   cfg.Secret = "s3cret";
//
// Thread-safety: a plain value.
#pragma once

#include <string>

namespace vn::store {

// Every field is optional; an empty field is left out of the JSON form
// (keys in parentheses).
struct IntegrationConfig {
  std::string URL;         // ("url") destination of a webhook
  std::string Secret;      // ("secret") signing secret, plaintext
  std::string Token;       // ("token") bot token of a chat integration
  std::string ChatID;      // ("chat_id") chat of a chat integration
  std::string WebhookURL;  // ("webhook_url") incoming-webhook URL of a chat service
  bool operator==(const IntegrationConfig&) const = default;
};

}  // namespace vn::store
