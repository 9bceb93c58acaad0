// Executor: the HTTP client of runbook actions. Every request goes through
// the guarded outbound client: only http and https, the host resolved once
// and every address in private or special-purpose space refused at
// connect time, no proxy, no redirect followed (a 3xx is itself the
// answer), one connection per request, and at most a small prefix of each
// reply kept.
//
//   std::unique_ptr<action::Executor> ex = action::Executor::New(std::chrono::seconds(10));
//   action::Result r = ex->ExecuteAction(ctx, due);
//   if (r.error) store.MarkActionFailed(due.ID, due.Claim, action::redactError(r.error.get(), due.URL), ...);
//
// Thread-safety: an Executor is fixed after construction and may be used by
// any number of threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "egress/client.h"

namespace vn::store {
struct DueActionExecution;
}  // namespace vn::store

namespace vn::action {

// The user agent every action request carries unless its headers name one.
inline constexpr std::string_view kUserAgent = "vigilnest-action/1";
// The most of a reply kept, and the most read beyond it before the
// connection is closed.
inline constexpr std::size_t kPrefixBytes = 1024;
inline constexpr std::size_t kDrainBytes = 16384;
// The longest one request may take: a timeout of 0 or less (no limit of
// its own) is held to it, as is the largest timeout the API admits.
inline constexpr std::chrono::seconds kLongestRequest{60};

// The outcome of one request. `status` is 0 when no reply came; `error` is
// set for every outcome but a 2xx reply, with its own type (an
// http::RequestError for a request that failed).
struct Result {
  int status = 0;
  std::string prefix;
  std::shared_ptr<const base::Error> error;
};

class Executor {
 public:
  // The daemon's executor: connections take at most `connect_timeout`, and
  // every address egress::IsBlockedIP refuses is refused.
  static std::unique_ptr<Executor> New(base::Duration connect_timeout);
  // As New, but loopback addresses are admitted (the development flag
  // --unsafe-loopback-actions); every other refused range stays refused.
  static std::unique_ptr<Executor> NewLoopbackForTests(base::Duration connect_timeout);
  // Over a client built from `options` (tests: a resolver of their own);
  // `options.timeout` is replaced by kLongestRequest.
  static std::unique_ptr<Executor> WithOptions(egress::ClientOptions options);

  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Sends the action's request (Method, URL, Headers, Body, TimeoutSeconds
  // of `due`) once, under `ctx` and, when TimeoutSeconds is 1 or more, that
  // many seconds. Never throws for the request's own failures: a URL that
  // does not parse ("action: bad url: ..."), a scheme other than http and
  // https ("action: refusing scheme \"ftp\""), a refused or failed
  // connection (an http::RequestError naming method and URL) and a reply
  // outside 2xx ("action: target returned 302", with its status and
  // prefix) are answered in `error`.
  Result ExecuteAction(const base::Context& ctx, const store::DueActionExecution& due) const;

 private:
  explicit Executor(egress::ClientOptions options);
  egress::Client http_;
};

// The name as a request carries it: the first letter and each letter after
// a dash upper case, the others lower case; a name holding a character no
// header name may hold is answered unchanged.
std::string canonicalHeaderName(std::string_view name);

// `body` (a target's reply) with every value the action sent as a
// credential replaced by "[redacted]": each stored header value (and the
// token after an authorisation scheme), the URL's password, and the values
// of the URL's query, path and body (JSON members at any depth, or form
// fields) whose name says secret or that are token-shaped (16 or more
// bytes, no space, letters and digits). Each value is also found as a
// target may echo it: form-decoded, percent-escaped (either case of hex),
// JSON- or HTML-escaped, and base64 in the standard or URL alphabet, of the
// value alone or inside a longer encoded text (the whole request). Each
// covered run of the reply becomes one "[redacted]". Linear in the reply
// for each form looked for. Redact the whole reply read before cutting the
// kept prefix, so a value across the cut leaves nothing.
std::string redactReply(std::string_view body, const store::DueActionExecution& due);

// The stored form of a failed attempt's error for an action whose URL is
// `url`, which never holds the URL's path, query or credentials: a failed
// request is rebuilt as its method ("Post"), the host form of its URL in
// double quotes, ": " and the cause; every other text is kept, with every
// written form of `url` replaced by its host form. Null `err`: "".
std::string redactError(const base::Error* err, std::string_view url);

// "https://host:port/…" for a URL with a path, query, fragment or user
// information beyond its host; "https://host" for one without; "[redacted
// url]" for one that does not parse or has no host.
std::string hostOnly(std::string_view url);

}  // namespace vn::action
