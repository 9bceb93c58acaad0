// Reading inbound tracker webhooks: the GitHub signature and GitLab token
// checks, the parse of a delivery into what it means for linked incidents,
// and the issue references in a merged request's text.
//
//   if (!tracker::VerifyGitHub(secret, body, signature_header)) ...;
//   tracker::Webhook hook = tracker::ParseGitHub(event_header, body);   // throws on a body that is not JSON
//   if (hook.Kind == "pull_merged") for (std::int64_t n : hook.Refs) ...;
//
// Thread-safety: pure functions; the patterns are compiled once, on first
// use, and only read afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vn::tracker {

// "issues: the delivery is not JSON of the expected shape".
extern const base::Error ErrBadDelivery;

// A parsed delivery.
struct Webhook {
  std::string Kind{};  // "ping", "issue_closed", "issue_reopened", "pull_merged", or empty: of no interest
  std::vector<std::string> Repos{};  // names under which the repository may be known
  std::string Path{};                // the repository path the delivery names
  std::int64_t Number = 0;         // issue or request number (GitLab: project-scoped)
  std::string StateReason{};         // GitHub's reason of a closed issue, or empty
  std::vector<std::int64_t> Refs{};  // issues a merged request's text refers to
};

// Whether `signature` is "sha256=" and the lowercase hex HMAC-SHA256 of
// `body` keyed by `secret`, compared without an early exit.
bool VerifyGitHub(std::string_view secret, std::string_view body, std::string_view signature);
// Whether the SHA-256 digests of `secret` and `token` are equal.
bool VerifyGitLab(std::string_view secret, std::string_view token);

// Throw ErrBadDelivery for a body that is not JSON or has a member of the
// wrong type.
Webhook ParseGitHub(std::string_view event, std::string_view body);
Webhook ParseGitLab(std::string_view event, std::string_view body);

// The issue numbers `text` refers to in `repo` of `provider`: short
// references ("#12", "owner/repo#12") from the first 80 matches, then
// addresses from the first 80 links; each number once, at most 20.
std::vector<std::int64_t> References(std::string_view provider, std::string_view repo, std::string_view text);

// Two or more "/"-joined segments of letters, digits, "_", "." and "-",
// none of them "." or "..".
bool repoPath(std::string_view path);

}  // namespace vn::tracker
