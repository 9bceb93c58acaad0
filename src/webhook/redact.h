// Keeping credentials out of delivery errors: before an error leaves the
// sender, every credential of the delivery (URL, signing secret, bot token,
// chat ID) is replaced by "[redacted]", as it is and in its query-escaped
// and path-escaped forms, so no stored `last_error` and no log line holds
// one.
//
//   throw webhook::redact(err, {cfg.WebhookURL});
//
// Thread-safety: pure functions.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vn::webhook {

// A new plain error whose text is `err`'s with, for each non-empty secret in
// order, every occurrence of the secret, then of queryEscape(secret), then
// of pathEscape(secret) replaced by "[redacted]". The kind of `err` is not
// kept: nothing that still holds a credential travels on in its chain.
base::Error redact(const base::Error& err, std::initializer_list<std::string_view> secrets);

// `s` as a URL query component: letters, digits and "-_.~" kept, a space as
// "+", every other byte as %XX (upper-case hex).
std::string queryEscape(std::string_view s);

// `s` as one URL path segment: letters, digits, "-_.~" and "$&+:=@" kept,
// every other byte (a space, "/", ";", ",", "?" among them) as %XX.
std::string pathEscape(std::string_view s);

}  // namespace vn::webhook
