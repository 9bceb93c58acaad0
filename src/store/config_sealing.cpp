// The credentials of typed integrations at rest: `config_json` holds the
// fields of the row's type as one JSON object, sealed whole (form 1) when a
// key is installed. Only the type's own fields are kept, so a credential
// given to the wrong type is never stored.
#include <optional>
#include <string>

#include "base/json.h"
#include "store/integration_config.h"
#include "store/store.h"
#include "store/store_internal.h"
#include "valid/record.h"

namespace vn::store {
namespace {

// The stored JSON form of IntegrationConfig, keys in this order.
struct StoredConfig {
  std::string url;
  std::string secret;
  std::string token;
  std::string chat_id;
  std::string webhook_url;

  static const valid::Fields<StoredConfig>& Describe() {
    static const valid::Fields<StoredConfig> fields{
        {&StoredConfig::url, "url,omitempty"},
        {&StoredConfig::secret, "secret,omitempty"},
        {&StoredConfig::token, "token,omitempty"},
        {&StoredConfig::chat_id, "chat_id,omitempty"},
        {&StoredConfig::webhook_url, "webhook_url,omitempty"},
    };
    return fields;
  }
};

}  // namespace

std::string StoreInternal::sealConfig(std::string_view type, const IntegrationConfig& config) const {
  StoredConfig kept;
  if (type == "slack" || type == "discord") {
    kept.webhook_url = config.WebhookURL;
  } else if (type == "telegram") {
    kept.token = config.Token;
    kept.chat_id = config.ChatID;
  }
  return sealSecret(base::EncodeJSON(valid::ToJSON(kept)));
}

IntegrationConfig StoreInternal::openConfig(const std::optional<std::string>& stored) const {
  if (!stored || stored->empty()) return {};
  StoredConfig c;
  valid::Decode(openSecret(*stored), c);
  return IntegrationConfig{c.url, c.secret, c.token, c.chat_id, c.webhook_url};
}

}  // namespace vn::store
