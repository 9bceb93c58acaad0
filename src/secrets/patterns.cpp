#include "secrets/patterns.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <memory>
#include <string>

#include "base/log.h"
#include "secrets/patterns_internal.h"

namespace vn::secrets {
namespace {

// A name and its expression. Case-insensitive ones say so with (?i); the
// rest match letter case exactly. Every run the expressions share is spelled
// out as a class rather than \w or [[:alpha:]], so nothing depends on what
// the engine counts as a letter.
struct Pattern {
  std::string_view name;
  const char* expr;
};

// The secret words of a key (shared by the key-value pattern and the key
// name rule); prefix words come before them. client_secret, access_token and
// refresh_token are covered by a prefix word and "secret" or "token".
#define VN_SECRET_WORDS                                                                   \
  "password|passwd|pwd|secret|client_secret|token|access_token|refresh_token|authorization|" \
  "api[_-]?key|access[_-]?key|secret[_-]?key|private[_-]?key"
#define VN_PREFIX_WORDS "(?:[a-z0-9]+[_.-])*"

// Report order.
constexpr std::array<Pattern, 7> kPatterns = {{
    {kBasicAuthorization, R"re((?i)authorization["']?[\t\n\f\r ]*[:=][\t\n\f\r ]*["']?basic[\t\n\f\r ]+[a-z0-9+/]+=*)re"},
    {kBearerToken, R"re((?i)\bbearer[\t\n\f\r ]+[a-z0-9\-._~+/]{8,}=*)re"},
    {kURLCredentials, R"re((?i)\b[a-z][a-z0-9+.\-]*://[^/\t\n\f\r :@]+:[^/\t\n\f\r @]*@)re"},
    // "eyJ" opens the base64url of '{"' and a letter: every encoded JWT header.
    {kJWT, R"re(\beyJ[A-Za-z0-9_\-]{5,}\.[A-Za-z0-9_\-]{5,}\.[A-Za-z0-9_\-]*)re"},
    // Access keys, temporary access keys, user groups, users, roles, managed
    // policies, managed-policy versions, instance profiles.
    {kAWSAccessKey, R"re(\b(?:AKIA|ASIA|AGPA|AIDA|AROA|ANPA|ANVA|AIPA)[A-Z0-9]{16}\b)re"},
    {kVigilnestToken, R"re(\b(?:vn[skijrvefopanh]|rk)_[A-Za-z0-9_\-]{6,})re"},
    {kSecretKeyValue, "(?i)\\b" VN_PREFIX_WORDS "(?:" VN_SECRET_WORDS ")"
                      R"re(["']?[\t\n\f\r ]*[:=][\t\n\f\r ]*(?:"[^"]*"|'[^']*'|[^\t\n\f\r &,;"'{}\[\]]+))re"},
}};

constexpr char kKeyNameExpr[] = "(?i)" VN_PREFIX_WORDS "(?:" VN_SECRET_WORDS "|cookie|set[_-]cookie)";

#undef VN_SECRET_WORDS
#undef VN_PREFIX_WORDS

// Bytes, not UTF-8: a byte that is no part of a valid character must still
// count as "some other character" for the negated classes, and ASCII letters
// must fold only with each other.
RE2::Options ByteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// The compiled patterns: the set finds every match in one pass; the single
// expressions stand in when the set's automaton runs out of memory, which
// only a huge, hostile text can cause.
class Compiled {
 public:
  Compiled() : set_(ByteOptions(), RE2::UNANCHORED), key_name_(kKeyNameExpr, ByteOptions()) {
    for (std::size_t i = 0; i < kPatterns.size(); ++i) {
      singles_[i] = std::make_unique<RE2>(kPatterns[i].expr, ByteOptions());
      std::string error;
      // The expressions are constants: a failure here is a defect caught by
      // the first test run.
      [[maybe_unused]] const int index = set_.Add(kPatterns[i].expr, &error);
      assert(index == static_cast<int>(i) && singles_[i]->ok());
    }
    [[maybe_unused]] const bool compiled = set_.Compile();
    assert(compiled && key_name_.ok());
  }

  std::vector<std::string_view> Detect(std::string_view text) const {
    std::vector<std::string_view> names;
    const re2::StringPiece piece(text.data(), text.size());
    std::vector<int> hits;
    RE2::Set::ErrorInfo info{};
    if (set_.Match(piece, &hits, &info)) {
      std::sort(hits.begin(), hits.end());
      for (int i : hits) names.push_back(kPatterns[static_cast<std::size_t>(i)].name);
      return names;
    }
    if (info.kind == RE2::Set::kNoError) return names;  // no pattern matched
    // Only the first fallback is logged: a client that keeps sending such
    // texts would otherwise fill the log, and the answer stays right.
    if (!fallback_logged_.exchange(true)) {
      base::Log("secrets: the pattern set failed on a {}-byte text (error {}); matched one pattern at a time "
                "(later failures are not logged)",
                text.size(), static_cast<int>(info.kind));
    }
    return DetectEach(text);
  }

  std::vector<std::string_view> DetectEach(std::string_view text) const {
    std::vector<std::string_view> names;
    const re2::StringPiece piece(text.data(), text.size());
    for (std::size_t i = 0; i < kPatterns.size(); ++i) {
      if (RE2::PartialMatch(piece, *singles_[i])) names.push_back(kPatterns[i].name);
    }
    return names;
  }

  bool IsKeyName(std::string_view name) const {
    return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), key_name_);
  }

 private:
  RE2::Set set_;
  std::array<std::unique_ptr<RE2>, kPatterns.size()> singles_;
  RE2 key_name_;
  mutable std::atomic<bool> fallback_logged_{false};
};

const Compiled& Patterns() {
  static const Compiled* const compiled = new Compiled();  // never destroyed: used until exit
  return *compiled;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::vector<std::string_view> Detect(std::string_view text) { return Patterns().Detect(text); }

std::vector<std::string_view> internal::DetectEachForTest(std::string_view text) {
  return Patterns().DetectEach(text);
}

std::string KeyNamedPattern(std::string_view name) {
  std::string out = "key named `";
  out.append(name);
  out.push_back('`');
  return out;
}

std::vector<std::string> DetectEvent(std::string_view message, const std::map<std::string, std::string>& fields) {
  std::vector<std::string> out;
  auto add = [&out](std::string_view text) {
    for (std::string_view name : Detect(text)) out.emplace_back(name);
  };
  add(message);
  for (const auto& [name, value] : fields) {
    add(value);
    if (IsSecretKeyName(name)) out.push_back(KeyNamedPattern(name));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool IsSecretKeyName(std::string_view name) {
  while (!name.empty() && IsSpace(name.front())) name.remove_prefix(1);
  while (!name.empty() && IsSpace(name.back())) name.remove_suffix(1);
  return Patterns().IsKeyName(name);
}

}  // namespace vn::secrets
