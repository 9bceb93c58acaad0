// Keeping credentials out of delivery errors: before an error leaves the
// sender, every credential of the delivery (URL, signing secret, bot token,
// chat ID) is replaced by "[redacted]" wherever it stands in the error's
// text as a whole token, so no stored `last_error`, no test-send answer and
// no log line holds one.
//
//   throw egress::redact(err, {cfg.URL, cfg.Secret});
//
// A secret is found as written and in its query-escaped and path-escaped
// forms. A URL is also found in every form the client may quote it in (as
// given, with scheme and host lower-cased, as sent), and its parts that are
// credentials of their own (user information, each query value) are found
// on their own too. Only whole tokens are replaced: an occurrence whose
// edge letter or digit runs on into a neighbouring letter or digit is part
// of another word ("42" in "port 4242") and is left alone, so short
// secrets do not mangle unrelated text.
//
// Thread-safety: pure functions.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vn::egress {

// A new plain error whose text is `err`'s with every whole-token occurrence
// of every form of each non-empty secret (see above) replaced by
// "[redacted]", longer forms first. The kind of `err` is not kept: nothing
// that still holds a credential travels on in its chain.
base::Error redact(const base::Error& err, std::initializer_list<std::string_view> secrets);

// `s` as a URL query component: letters, digits and "-_.~" kept, a space as
// "+", every other byte as %XX (upper-case hex).
std::string queryEscape(std::string_view s);

// `s` as one URL path segment: letters, digits, "-_.~" and "$&+:=@" kept,
// every other byte (a space, "/", ";", ",", "?" among them) as %XX.
std::string pathEscape(std::string_view s);

}  // namespace vn::egress
