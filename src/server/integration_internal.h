// Pieces of the integration and plain webhook routes that are pure
// functions of their input, kept apart so they are tested alone: the
// integration body and its checks, the URL forms those checks accept, the
// webhook signing-secret generator and the URL form the audit log keeps.
//
//   internal::IntegrationRequest body;  // decoded by httpx::DecodeJSONOnly
//   std::vector<std::string> problems = internal::validateIntegration(body, /*creating=*/true);
//   if (!problems.empty()) return httpx::WriteProblems(w, problems);
//
// Thread-safety: pure functions (randomSecret reads the secure random
// source, which is thread-safe).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "valid/record.h"

namespace vn::server::internal {

// The body of an integration's create and update. It carries no field
// rules of its own: validateIntegration does all the checking, so the
// record only bounds what it keeps (the event list) while decoding.
struct IntegrationRequest {
  std::string type;                 // read on create only
  std::optional<std::string> name;  // absent: empty on create, unchanged on update
  std::string url;
  std::string secret;
  std::string token;
  std::string chat_id;
  std::string webhook_url;
  std::optional<std::vector<std::string>> events;  // absent: every event / unchanged

  // Whether any destination or credential key is given.
  bool pointsElsewhere() const;

  static const valid::Fields<IntegrationRequest>& Describe();
};

// The problems of `req`, as sentences in their fixed order; empty when it
// passes. `creating` makes the type's required keys required.
std::vector<std::string> validateIntegration(const IntegrationRequest& req, bool creating);

// An http or https URL (scheme in any letter case) with a host; the port is
// not examined and neither is the address.
bool isHTTPURL(std::string_view text);

// An https URL whose host, as written and without a port, is one of
// Discord's webhook hosts and whose path begins "/api/webhooks/".
bool isDiscordWebhookURL(std::string_view text);

// An event filter as stored: the names joined with ",".
std::string joinEvents(const std::vector<std::string>& events);

// A new webhook signing secret: "whsec_" and 48 lowercase hex characters
// from 24 secure random bytes. Throws the random source's error.
std::string randomSecret();

}  // namespace vn::server::internal
