/*
 * Authenticates and parses issue-tracker webhook deliveries from GitHub and GitLab into Webhook
 * values holding a kind, an issue or merge number, a repository path and the issue numbers a merge
 * refers to. The typed readers member, object, text, integer and boolean treat absent and null
 * members as zero values and reject any other wrong type with ErrBadDelivery. Every field is read
 * before the event is classified, so a malformed field fails the delivery even when the event
 * would be ignored. dropUnlessSound then blanks the kind of any delivery of interest that lacks a
 * positive number or a sound path.
 */
#include "tracker/webhook.h"

#include <re2/re2.h>

#include <algorithm>
#include <optional>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/hex.h"
#include "base/integer.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "tracker/client.h"

namespace vn::tracker {

const base::Error ErrBadDelivery = base::Error::Sentinel("issues: the delivery is not JSON of the expected shape");

namespace {

// Bounds the regex matches examined per pattern in References; kMaxRefs caps the numbers it
// returns.
constexpr int kMaxMatches = 80;
constexpr std::size_t kMaxRefs = 20;

const RE2& repoPattern() {
  // Two or more slash-joined segments of letters, digits, underscore, dot or hyphen: "team/api"
  // passes, a bare "api" fails.
  static const RE2 re("^[A-Za-z0-9_.-]+(/[A-Za-z0-9_.-]+)+$");
  return re;
}
const RE2& shortRefPattern() {
  // An optional owner/repo path, then "#" and one to nine digits, after the text's start or a
  // character that is not a word character, slash, hash, dot or hyphen; "fixes #12" yields 12,
  // while "abc#1" yields nothing.
  static const RE2 re(R"((?:^|[^A-Za-z0-9_/#.-])((?:[A-Za-z0-9_.-]+/)+[A-Za-z0-9_.-]+)?#([0-9]{1,9})\b)");
  return re;
}
const RE2& linkPattern() {
  static const RE2 re(R"re(https://[^\s<>()\[\]"']+)re");
  return re;
}

// Members of a delivery: absent and null read as zero values; any other
// type than the one wanted is a bad delivery.
const base::JsonValue* member(const base::JsonValue* obj, std::string_view key) {
  // A null parent reads as absent, so reads through a missing object chain down to zero values
  // without checks.
  if (obj == nullptr) return nullptr;
  const base::JsonValue* v = obj->Find(key);
  if (v == nullptr || v->IsNull()) return nullptr;
  return v;
}
const base::JsonValue* object(const base::JsonValue* obj, std::string_view key) {
  const base::JsonValue* v = member(obj, key);
  if (v != nullptr && v->kind() != base::JsonValue::Kind::kObject) throw ErrBadDelivery;
  return v;
}
std::string text(const base::JsonValue* obj, std::string_view key) {
  const base::JsonValue* v = member(obj, key);
  if (v == nullptr) return "";
  if (v->kind() != base::JsonValue::Kind::kString) throw ErrBadDelivery;
  return std::string(v->Text());
}
std::int64_t integer(const base::JsonValue* obj, std::string_view key) {
  const base::JsonValue* v = member(obj, key);
  if (v == nullptr) return 0;
  if (v->kind() != base::JsonValue::Kind::kNumber) throw ErrBadDelivery;
  // Number text that ParseInteger does not accept as an int64 is a bad delivery.
  std::optional<std::int64_t> n = base::ParseInteger<std::int64_t>(v->Text());
  if (!n) throw ErrBadDelivery;
  return *n;
}
bool boolean(const base::JsonValue* obj, std::string_view key) {
  const base::JsonValue* v = member(obj, key);
  if (v == nullptr) return false;
  if (v->kind() != base::JsonValue::Kind::kBool) throw ErrBadDelivery;
  return v->BoolValue();
}

base::JsonValue document(std::string_view body) {
  base::JsonValue doc;
  try {
    doc = base::ParseJSONDocument(body);
  } catch (const base::Error& e) {
    // A parse failure keeps ErrBadDelivery as its identity with the parser's message attached.
    throw base::Wrap(ErrBadDelivery, e.what());
  }
  if (doc.kind() != base::JsonValue::Kind::kObject) throw ErrBadDelivery;
  return doc;
}

// The drop rule: a delivery of interest needs a number and an acceptable
// repository path.
void dropUnlessSound(Webhook& w) {
  // An ignored delivery keeps an empty kind, and a ping needs no number or path.
  if (w.Kind.empty() || w.Kind == "ping") return;
  if (w.Number <= 0 || !repoPath(w.Path)) w.Kind.clear();
}

}  // namespace

bool VerifyGitHub(std::string_view secret, std::string_view body, std::string_view signature) {
  // The expected header is "sha256=" followed by the hex HMAC-SHA256 of the raw body under the
  // secret, compared in constant time.
  const std::string want = "sha256=" + base::HexEncode(base::HmacSha256(secret, body));
  return base::ConstantTimeEqual(want, signature);
}

bool VerifyGitLab(std::string_view secret, std::string_view token) {
  // Hashing both sides gives ConstantTimeEqual two inputs of the same length, whatever the length
  // of the token.
  return base::ConstantTimeEqual(base::Sha256(secret), base::Sha256(token));
}

bool repoPath(std::string_view path) {
  if (!RE2::FullMatch(path, repoPattern())) return false;
  std::size_t start = 0;
  // The regex already rules out empty segments; this walk also rejects "." and ".." segments, so
  // "team/.." fails.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

std::vector<std::int64_t> References(std::string_view provider, std::string_view repo, std::string_view text_in) {
  std::vector<std::int64_t> out;
  // Numbers below 1, repeats and anything past kMaxRefs are dropped, keeping first-seen order.
  auto take = [&](std::int64_t n) {
    if (n <= 0 || out.size() >= kMaxRefs) return;
    if (std::find(out.begin(), out.end(), n) != out.end()) return;
    out.push_back(n);
  };
  // Repository names compare without regard to ASCII case, for both short references and links.
  const std::string want_repo = base::LowerASCII(repo);
  const re2::StringPiece all(text_in.data(), text_in.size());
  {
    re2::StringPiece groups[3];
    std::size_t pos = 0;
    for (int i = 0; i < kMaxMatches && pos <= all.size(); ++i) {
      if (!shortRefPattern().Match(all, pos, all.size(), RE2::UNANCHORED, groups, 3)) break;
      const std::size_t end = static_cast<std::size_t>(groups[0].data() - all.data()) + groups[0].size();
      // The match includes the character before the "#"; an empty match would advance one byte so
      // the loop always moves on.
      pos = groups[0].empty() ? end + 1 : end;
      // A short reference naming another repository is skipped; a bare "#n" always counts for this
      // repository.
      if (!groups[1].empty() && base::LowerASCII(std::string_view(groups[1].data(), groups[1].size())) != want_repo) continue;
      take(base::ParseInteger<std::int64_t>(std::string_view(groups[2].data(), groups[2].size())).value_or(0));
    }
  }
  {
    re2::StringPiece match[1];
    std::size_t pos = 0;
    for (int i = 0; i < kMaxMatches && pos <= all.size(); ++i) {
      if (!linkPattern().Match(all, pos, all.size(), RE2::UNANCHORED, match, 1)) break;
      pos = static_cast<std::size_t>(match[0].data() - all.data()) + match[0].size();
      std::string_view link(match[0].data(), match[0].size());
      // Trailing sentence punctuation is trimmed so a link ending a sentence, such as
      // ".../issues/5.", still parses.
      while (!link.empty() && std::string_view(".,;:!?").find(link.back()) != std::string_view::npos) {
        link.remove_suffix(1);
      }
      std::optional<Link> l = ParseLink(link);
      // Only issue links of the same provider and repository count.
      if (!l || l->Provider != provider || l->Kind != "issue" || base::LowerASCII(l->Repo) != want_repo) continue;
      take(l->Number);
    }
  }
  return out;
}

Webhook ParseGitHub(std::string_view event, std::string_view body) {
  const base::JsonValue doc = document(body);
  const std::string action = text(&doc, "action");
  const base::JsonValue* repository = object(&doc, "repository");
  const base::JsonValue* issue = object(&doc, "issue");
  const base::JsonValue* pull = object(&doc, "pull_request");
  Webhook w;
  w.Path = text(repository, "full_name");
  w.Repos = {w.Path};
  const std::int64_t issue_number = integer(issue, "number");
  const std::string state_reason = text(issue, "state_reason");
  // An issue object that carries a pull_request member is not treated as an issue event.
  const bool issue_is_pull = issue != nullptr && member(issue, "pull_request") != nullptr;
  const std::int64_t pull_number = integer(pull, "number");
  const bool merged = boolean(pull, "merged");
  const std::string title = text(pull, "title");
  const std::string pull_body = text(pull, "body");
  if (event == "ping") {
    w.Kind = "ping";
  } else if (event == "issues" && issue != nullptr && !issue_is_pull && (action == "closed" || action == "reopened")) {
    w.Number = issue_number;
    if (action == "closed") {
      w.Kind = "issue_closed";
      // Any other state reason is left empty.
      if (state_reason == "completed" || state_reason == "duplicate" || state_reason == "not_planned") {
        w.StateReason = state_reason;
      }
    } else {
      w.Kind = "issue_reopened";
    }
  } else if (event == "pull_request" && action == "closed" && merged) {
    w.Kind = "pull_merged";
    w.Number = pull_number;
    // The merged pull request's title and body, joined by a newline, are scanned for references.
    w.Refs = References("github", w.Path, title + "\n" + pull_body);
  }
  dropUnlessSound(w);
  return w;
}

Webhook ParseGitLab(std::string_view event, std::string_view body) {
  const base::JsonValue doc = document(body);
  const base::JsonValue* project = object(&doc, "project");
  const base::JsonValue* attrs = object(&doc, "object_attributes");
  Webhook w;
  const std::int64_t project_id = integer(project, "id");
  w.Path = text(project, "path_with_namespace");
  w.Number = integer(attrs, "iid");
  const std::string action = text(attrs, "action");
  const std::string title = text(attrs, "title");
  const std::string description = text(attrs, "description");
  w.Repos = {w.Path};
  // A positive numeric project ID joins the path as a second accepted repository name, in decimal.
  if (project_id > 0) w.Repos.push_back(std::to_string(project_id));
  if (event == "Issue Hook" || event == "Confidential Issue Hook") {
    // Any other issue action leaves the kind empty, so the delivery is ignored.
    if (action == "close") w.Kind = "issue_closed";
    if (action == "reopen") w.Kind = "issue_reopened";
  } else if (event == "Merge Request Hook" && action == "merge") {
    w.Kind = "pull_merged";
    // For a merge the number is the merge request's iid, and references come from its title and
    // description.
    w.Refs = References("gitlab", w.Path, title + "\n" + description);
  }
  dropUnlessSound(w);
  return w;
}

}  // namespace vn::tracker
