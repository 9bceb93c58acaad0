// The GitHub and GitLab issue client: reads whether a repository is public,
// opens an issue, comments on it, closes and reopens it. It keeps no state:
// every call carries the tracker's coordinates and token, and every request
// goes out through a Transport, in the daemon the guarded outbound client
// (private and special-purpose addresses refused at dial time, redirects
// never followed). Beside it, ParseLink recognises the web address of a
// GitHub issue or pull request and of a GitLab issue or merge request.
//
//   tracker::Client c(transport, {.Provider = "github", .Repo = "team/api", .Token = token});
//   tracker::CreatedIssue issue = c.Create(ctx, "INC-12: Checkout errors", body, {"incident"});
//   c.Close(ctx, issue.Number, /*not_planned=*/false);
//
// Thread-safety: a Client is a small immutable value; any number of calls
// may run at once on one Client or many. The Transport must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/header_map.h"

namespace vn::http {
struct OutboundReply;
}  // namespace vn::http

namespace vn::egress {
struct ClientOptions;
}  // namespace vn::egress

namespace vn::tracker {

// "issues: the token was refused": the tracker answered 401 or 403.
extern const base::Error ErrUnauthorized;
// "issues: repository or issue not found": the tracker answered 404.
extern const base::Error ErrNotFound;

// A request that never got an answer (refused address, connection failure,
// time-out, cancellation): the transport's own error, kept as the cause and
// as the text, typed so callers can tell it from an answer.
class TransportError : public base::Error {
 public:
  explicit TransportError(const base::Error& cause);
  VN_ERROR_CLONE(TransportError)
};

// An answer outside 2xx other than 401, 403 and 404: "issues: METHOD PATH:
// HTTP n", the path without the base.
class StatusError : public base::Error {
 public:
  StatusError(std::string_view method, std::string_view path, int status);
  int Status() const { return status_; }
  VN_ERROR_CLONE(StatusError)

 private:
  int status_;
};

// The HTTP client of tracker calls. The daemon's is the guarded outbound
// client; tests put a recording fake in its place.
//
// Thread-safety: Send may be called from any number of threads at once.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one request with exactly `headers` and, when not empty, `body`;
  // answers any status, a redirect included, with at most `limit` bytes of
  // the body. Throws base::Error when no answer came.
  virtual http::OutboundReply Send(const base::Context& ctx, std::string_view method, std::string_view url,
                                   http::HeaderMap headers, std::string_view body, std::size_t limit) const = 0;
};

// The guarded outbound client with `options` (its timeout and loopback
// admission as the daemon's webhook deliveries have them).
std::unique_ptr<Transport> NewGuardedTransport(egress::ClientOptions options);

// Where a tracker lives. `Provider` "gitlab" is GitLab; anything else is
// treated as GitHub. `BaseURL` empty means the public service; for GitHub
// it is the REST root, for GitLab the instance root. `Repo` is
// "owner/name" (GitHub) or the full project path (GitLab).
struct Tracker {
  std::string Provider{};
  std::string BaseURL{};
  std::string Repo{};
  std::string Token{};  // plain text; never logged
};

struct CreatedIssue {
  std::int64_t Number = 0;  // GitHub "number", GitLab "iid"; 0 when absent
  std::string URL{};          // "html_url" / "web_url"; empty when absent
};

// The public API roots used when a tracker has no base.
inline constexpr std::string_view kGitHubAPI = "https://api.github.com";
inline constexpr std::string_view kGitHubWeb = "https://github.com";
inline constexpr std::string_view kGitLabWeb = "https://gitlab.com";
// The most of an answer read.
inline constexpr std::size_t kMaxAnswerBytes = 1 << 20;

class Client {
 public:
  Client(const Transport& transport, Tracker tracker) : transport_(&transport), tracker_(std::move(tracker)) {}

  // Every call throws ErrUnauthorized (401, 403), ErrNotFound (404),
  // StatusError for any other answer outside 2xx,
  // TransportError when no answer came, or the JSON reader's error for an
  // answer that is not JSON where fields are read.

  // Whether the repository is public.
  bool Repository(const base::Context& ctx) const;
  CreatedIssue Create(const base::Context& ctx, std::string_view title, std::string_view body,
                      const std::vector<std::string>& labels) const;
  void Comment(const base::Context& ctx, std::int64_t number, std::string_view body) const;
  void Close(const base::Context& ctx, std::int64_t number, bool not_planned) const;
  void Reopen(const base::Context& ctx, std::int64_t number) const;

  // The API path of the repository: GitLab "/api/v4/projects/" and the
  // whole path as one escaped segment; GitHub "/repos/owner/name".
  std::string repoPath() const;
  const Tracker& tracker() const { return tracker_; }

 private:
  bool gitlab() const { return tracker_.Provider == "gitlab"; }
  // One request; `answer` receives the parsed body of a 2xx answer when
  // not null.
  void send(const base::Context& ctx, std::string_view method, const std::string& path, const std::string* body,
            std::string* answer) const;

  const Transport* transport_;
  Tracker tracker_;
};

// A recognised issue or pull/merge request address.
struct Link {
  std::string Provider{};  // "github", "gitlab"
  std::string Repo{};
  std::string Kind{};  // "issue", "pull"
  std::int64_t Number = 0;
};

// The GitHub issue or pull request address (https, the GitHub web host,
// /owner/name/issues|pull/N) or GitLab one (any https host,
// /group/.../project/-/issues|merge_requests/N); nullopt for anything else.
std::optional<Link> ParseLink(std::string_view address);

// `s` escaped as one URL path segment ("/" becomes "%2F").
std::string PathSegmentEscape(std::string_view s);

// The sentence a member reads for a failed tracker call.
std::string issueErrorText(const base::Error& err);

}  // namespace vn::tracker
