/*
 * Exercises the tracker webhook API end to end: the sentinel's text, both signature checks against
 * an HMAC built with the base crypto and hex helpers, the repository path rule, reference
 * extraction driven by a table of cases, and the GitHub and GitLab delivery parsers. The tests
 * share no state. Rejected bodies are checked with EXPECT_THROW_IS, which matches the thrown error
 * against the ErrBadDelivery sentinel.
 */
#include "tracker/webhook.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/hex.h"
#include "testing/errors.h"

namespace vn::tracker {
namespace {

TEST(TrackerWebhook, SentinelText) {
  EXPECT_STREQ(ErrBadDelivery.what(), "issues: the delivery is not JSON of the expected shape");
}

TEST(TrackerWebhook, Signatures) {
  const std::string body = R"({"zen":"x"})";
  const std::string sig = "sha256=" + base::HexEncode(base::HmacSha256("s3cret", body));
  EXPECT_TRUE(VerifyGitHub("s3cret", body, sig));
  std::string upper = sig;
  // Starting at index 7 skips the seven characters of "sha256=", so only the hex digits are
  // uppercased, and the uppercase signature must then be refused.
  for (std::size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_FALSE(VerifyGitHub("s3cret", body, upper));
  EXPECT_FALSE(VerifyGitHub("other", body, sig));
  EXPECT_FALSE(VerifyGitHub("s3cret", body, ""));
  EXPECT_TRUE(VerifyGitLab("s3cret", "s3cret"));
  // A token that differs only by a missing last character must still fail, because the two digests
  // differ.
  EXPECT_FALSE(VerifyGitLab("s3cret", "s3cre"));
}

TEST(TrackerWebhook, RepositoryPaths) {
  for (const char* ok : {"team/api", "group/sub/app", "a.b/c-d_e"}) EXPECT_TRUE(repoPath(ok)) << ok;
  for (const char* bad : {"team", "team/../api", "./x", "team/api/", "/team/api", "te am/api", ""}) {
    EXPECT_FALSE(repoPath(bad)) << bad;
  }
}

TEST(TrackerWebhook, References) {
  struct Case {
    std::string name, provider, text;
    std::vector<std::int64_t> want;
  };
  std::string many;
  // Builds " #1 #2 … #25", which is 25 short references, five over the cap, so the case below
  // expects only 1 through 20.
  for (int i = 1; i <= 25; ++i) many += " #" + std::to_string(i);
  // The cases cover one number written four ways and kept once, another repository skipped while
  // "Team/API#5" differing only in case still counts, "#" glued to a word, "/" or "." rejected
  // while "(#6)" counts, GitLab "/-/issues/" links, pull links ignored, the cap of 20, and a
  // ten-digit number refused.
  const Case cases[] = {
      {"one issue three ways", "github",
       "Fixes #12 and #12, team/api#12, https://github.com/team/api/issues/12.", {12}},
      {"other repository skipped", "github", "see other/repo#4 and Team/API#5", {5}},
      {"glued to a word", "github", "abc#3 x/#4 a.#5 (#6)", {6}},
      {"gitlab links", "gitlab", "https://gitlab.example.test/team/api/-/issues/9!", {9}},
      {"pull links do not count", "github", "https://github.com/team/api/pull/9", {}},
      {"twenty at most", "github", many,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
      {"ten digits are too many", "github", "#1234567890", {}},
  };
  for (const Case& c : cases) {
    // All cases share one EXPECT_EQ, so the trace labels a failure with the case name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(References(c.provider, "team/api", c.text), c.want);
  }
}

TEST(TrackerWebhook, ParseGitHub) {
  EXPECT_EQ(ParseGitHub("ping", R"({"zen":"z","repository":{"full_name":"x/y"}})").Kind, "ping");
  Webhook closed = ParseGitHub(
      "issues", R"({"action":"closed","repository":{"full_name":"team/api"},"issue":{"number":3,"state_reason":"not_planned"}})");
  EXPECT_EQ(closed.Kind, "issue_closed");
  EXPECT_EQ(closed.Number, 3);
  EXPECT_EQ(closed.StateReason, "not_planned");
  EXPECT_EQ(closed.Repos, std::vector<std::string>{"team/api"});
  // A state_reason of "other" comes back empty, while "not_planned" above is kept.
  EXPECT_EQ(ParseGitHub("issues",
                        R"({"action":"closed","repository":{"full_name":"team/api"},"issue":{"number":3,"state_reason":"other"}})")
                .StateReason,
            "");
  EXPECT_EQ(ParseGitHub("issues",
                        R"({"action":"reopened","repository":{"full_name":"team/api"},"issue":{"number":3}})")
                .Kind,
            "issue_reopened");
  // An issue that is a pull request is ignored, as is a ".." repository.
  EXPECT_EQ(ParseGitHub("issues",
                        R"({"action":"closed","repository":{"full_name":"team/api"},"issue":{"number":3,"pull_request":{}}})")
                .Kind,
            "");
  EXPECT_EQ(ParseGitHub("issues", R"({"action":"closed","repository":{"full_name":"../api"},"issue":{"number":3}})")
                .Kind,
            "");
  // A null body is accepted, and the reference comes from the title alone: "Fix #2" gives Refs
  // {2}.
  Webhook merged = ParseGitHub(
      "pull_request",
      R"({"action":"closed","repository":{"full_name":"team/api"},"pull_request":{"number":8,"merged":true,"title":"Fix #2","body":null}})");
  EXPECT_EQ(merged.Kind, "pull_merged");
  EXPECT_EQ(merged.Number, 8);
  EXPECT_EQ(merged.Refs, std::vector<std::int64_t>{2});
  EXPECT_THROW_IS(ParseGitHub("issues", "not json"), ErrBadDelivery);
  // A number sent as a JSON string is a member of the wrong type and must throw.
  EXPECT_THROW_IS(ParseGitHub("issues", R"({"issue":{"number":"3"}})"), ErrBadDelivery);
}

TEST(TrackerWebhook, ParseGitLab) {
  Webhook w = ParseGitLab(
      "Issue Hook",
      R"({"project":{"id":77,"path_with_namespace":"group/app"},"object_attributes":{"iid":4,"action":"close"}})");
  EXPECT_EQ(w.Kind, "issue_closed");
  EXPECT_EQ(w.Number, 4);
  // GitLab lists the project's numeric id, as text, after its path.
  EXPECT_EQ(w.Repos, (std::vector<std::string>{"group/app", "77"}));
  Webhook mr = ParseGitLab(
      "Merge Request Hook",
      R"({"project":{"id":0,"path_with_namespace":"group/app"},"object_attributes":{"iid":5,"action":"merge","title":"t","description":"Closes #4"}})");
  EXPECT_EQ(mr.Kind, "pull_merged");
  EXPECT_EQ(mr.Refs, std::vector<std::int64_t>{4});
  // With an id of 0 only the path is listed.
  EXPECT_EQ(mr.Repos, std::vector<std::string>{"group/app"});
  // An event header this parser does not handle yields an empty Kind, with no throw.
  EXPECT_EQ(ParseGitLab("Push Hook", R"({"project":{"path_with_namespace":"group/app"}})").Kind, "");
}

}  // namespace
}  // namespace vn::tracker
