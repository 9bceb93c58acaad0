/*
 * Checks the tracker client against FakeTransport, which records each request and answers with the
 * status and body, or the failure, that the test sets. The tests cover the URL, headers and body
 * each provider receives, how answers and statuses turn into results or errors, the sentences
 * issueErrorText gives, and which addresses ParseLink accepts or refuses.
 */
#include "tracker/client.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/outbound.h"
#include "store/issue_trackers.h"
#include "testing/errors.h"
#include "tracker/fake_transport.h"

namespace vn::tracker {
namespace {

// A single background context serves every call; as a function-local static it is built on first
// use.
const base::Context& ctx() {
  static const base::Context c = base::Context::Background();
  return c;
}

// The default repositories are a two-part GitHub name and a three-level GitLab path, so the tests
// show how slashes are escaped.
Client github(const FakeTransport& t, std::string repo = "team/api", std::string base = "") {
  return Client(t, {.Provider = "github", .BaseURL = std::move(base), .Repo = std::move(repo), .Token = "tok"});
}
Client gitlab(const FakeTransport& t, std::string repo = "group/sub/app", std::string base = "") {
  return Client(t, {.Provider = "gitlab", .BaseURL = std::move(base), .Repo = std::move(repo), .Token = "tok"});
}

TEST(TrackerClient, SentinelTexts) {
  EXPECT_STREQ(ErrUnauthorized.what(), "issues: the token was refused");
  EXPECT_STREQ(ErrNotFound.what(), "issues: repository or issue not found");
}

TEST(TrackerClient, RepositoryAddressesAndHeaders) {
  FakeTransport t;
  t.Answer(200, R"({"private":false})");
  EXPECT_TRUE(github(t).Repository(ctx()));
  t.Answer(200, R"({"visibility":"internal"})");
  // The trailing slash of this base is dropped in the recorded URL, and "internal" visibility does
  // not count as public.
  EXPECT_FALSE(gitlab(t, "group/sub/app", "https://git.example.test/").Repository(ctx()));
  t.Answer(200, R"({"private":true})");
  EXPECT_FALSE(github(t, "team/api", "https://ghe.example.test/api/v3").Repository(ctx()));
  std::vector<Recorded> got = t.Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].url, "https://api.github.com/repos/team/api");
  EXPECT_EQ(got[0].headers.Get("Authorization"), "Bearer tok");
  EXPECT_EQ(got[0].headers.Get("Accept"), "application/vnd.github+json");
  EXPECT_EQ(got[0].headers.Get("X-GitHub-Api-Version"), "2022-11-28");
  EXPECT_EQ(got[0].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(got[0].headers.Get("User-Agent"), "vigilnest");
  // A GET carries an empty body, yet Content-Type is still set.
  EXPECT_EQ(got[0].body, "");
  EXPECT_EQ(got[1].url, "https://git.example.test/api/v4/projects/group%2Fsub%2Fapp");
  EXPECT_EQ(got[1].headers.Get("PRIVATE-TOKEN"), "tok");
  // GitLab requests carry only PRIVATE-TOKEN, with no Authorization header.
  EXPECT_FALSE(got[1].headers.Get("Authorization"));
  EXPECT_EQ(got[2].url, "https://ghe.example.test/api/v3/repos/team/api");
  // Each request limits the answer to kMaxAnswerBytes.
  EXPECT_EQ(got[0].limit, kMaxAnswerBytes);
}

TEST(TrackerClient, CallsPerProvider) {
  struct Case {
    std::string name;
    std::function<void(const FakeTransport&)> call;
    std::string method, url, body;
  };
  // The expected bodies list members in key order, as the stored JSON form writes them, not in the
  // order Create adds them.
  const Case cases[] = {
      {"github create without labels",
       [](const FakeTransport& t) { github(t).Create(ctx(), "INC-1: x", "b", {}); }, "POST",
       "https://api.github.com/repos/team/api/issues", R"({"body":"b","title":"INC-1: x"})"},
      {"github create with labels",
       [](const FakeTransport& t) { github(t).Create(ctx(), "t", "b", {"a", "b"}); }, "POST",
       "https://api.github.com/repos/team/api/issues", R"({"body":"b","labels":["a","b"],"title":"t"})"},
      {"gitlab create without labels",
       [](const FakeTransport& t) { gitlab(t).Create(ctx(), "t", "b", {}); }, "POST",
       "https://gitlab.com/api/v4/projects/group%2Fsub%2Fapp/issues",
       R"({"description":"b","labels":"","title":"t"})"},
      {"gitlab create with labels",
       [](const FakeTransport& t) { gitlab(t).Create(ctx(), "t", "b", {"a", "b"}); }, "POST",
       "https://gitlab.com/api/v4/projects/group%2Fsub%2Fapp/issues",
       R"({"description":"b","labels":"a,b","title":"t"})"},
      {"github comment", [](const FakeTransport& t) { github(t).Comment(ctx(), 12, "hi"); }, "POST",
       "https://api.github.com/repos/team/api/issues/12/comments", R"({"body":"hi"})"},
      {"gitlab comment", [](const FakeTransport& t) { gitlab(t).Comment(ctx(), 12, "hi"); }, "POST",
       "https://gitlab.com/api/v4/projects/group%2Fsub%2Fapp/issues/12/notes", R"({"body":"hi"})"},
      {"github close completed", [](const FakeTransport& t) { github(t).Close(ctx(), 3, false); }, "PATCH",
       "https://api.github.com/repos/team/api/issues/3", R"({"state":"closed","state_reason":"completed"})"},
      {"github close not planned", [](const FakeTransport& t) { github(t).Close(ctx(), 3, true); }, "PATCH",
       "https://api.github.com/repos/team/api/issues/3", R"({"state":"closed","state_reason":"not_planned"})"},
      {"gitlab close", [](const FakeTransport& t) { gitlab(t).Close(ctx(), 3, true); }, "PUT",
       "https://gitlab.com/api/v4/projects/group%2Fsub%2Fapp/issues/3", R"({"state_event":"close"})"},
      {"github reopen", [](const FakeTransport& t) { github(t).Reopen(ctx(), 3); }, "PATCH",
       "https://api.github.com/repos/team/api/issues/3", R"({"state":"open"})"},
      {"gitlab reopen", [](const FakeTransport& t) { gitlab(t).Reopen(ctx(), 3); }, "PUT",
       "https://gitlab.com/api/v4/projects/group%2Fsub%2Fapp/issues/3", R"({"state_event":"reopen"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTransport t;
    // One answer holds both providers' Create members and the other calls ignore it; a new fake
    // for each case keeps the recorded requests at exactly one.
    t.Answer(201, R"({"number":9,"html_url":"h","iid":9,"web_url":"w"})");
    c.call(t);
    std::vector<Recorded> got = t.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.method);
    EXPECT_EQ(got[0].url, c.url);
    EXPECT_EQ(got[0].body, c.body);
  }
}

TEST(TrackerClient, CreateReadsNumberAndAddress) {
  FakeTransport t;
  // Unknown members such as "extra" are ignored.
  t.Answer(201, R"({"number":41,"html_url":"https://github.com/team/api/issues/41","extra":[1]})");
  CreatedIssue gh = github(t).Create(ctx(), "t", "b", {});
  EXPECT_EQ(gh.Number, 41);
  EXPECT_EQ(gh.URL, "https://github.com/team/api/issues/41");
  t.Answer(201, R"({"iid":5,"web_url":"https://gitlab.com/g/a/-/issues/5"})");
  CreatedIssue gl = gitlab(t).Create(ctx(), "t", "b", {});
  EXPECT_EQ(gl.Number, 5);
  // An empty object is accepted and gives number 0 and an empty URL.
  t.Answer(201, R"({})");
  CreatedIssue none = github(t).Create(ctx(), "t", "b", {});
  EXPECT_EQ(none.Number, 0);
  EXPECT_EQ(none.URL, "");
  // A body that is not JSON makes Create throw, even though the request was already sent.
  t.Answer(201, "not json");
  EXPECT_ANY_THROW(github(t).Create(ctx(), "t", "b", {}));
}

TEST(TrackerClient, StatusesBecomeErrors) {
  struct Case {
    int status;
    const base::Error* sentinel;
    std::string text;
  };
  // 401 and 403 share one sentinel; 301 is a plain StatusError because the transport answers
  // redirects, and its text carries the path without the base.
  const Case cases[] = {
      {401, &ErrUnauthorized, ""},
      {403, &ErrUnauthorized, ""},
      {404, &ErrNotFound, ""},
      {301, nullptr, "issues: GET /repos/team/api: HTTP 301"},
      {422, nullptr, "issues: GET /repos/team/api: HTTP 422"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FakeTransport t;
    t.Answer(c.status, "{}");
    try {
      github(t).Repository(ctx());
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      if (c.sentinel != nullptr) {
        EXPECT_TRUE(e.Is(*c.sentinel)) << e.what();
      } else {
        EXPECT_EQ(std::string(e.what()), c.text);
      }
    }
  }
  // A 403 on a close is the refused token, not the generic answer.
  FakeTransport t;
  // The status mapping is the same for every call: a 403 on Close is the refused-token sentinel,
  // and a 422 on Create names POST and the issues path.
  t.Answer(403, "");
  EXPECT_THROW_IS(github(t).Close(ctx(), 1, false), ErrUnauthorized);
  t.Answer(422, "");
  try {
    github(t).Create(ctx(), "t", "b", {});
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "issues: POST /repos/team/api/issues: HTTP 422");
  }
}

TEST(TrackerClient, ErrorSentences) {
  const base::Error refused = base::Error::Sentinel("webhook: refusing to connect");
  FakeTransport t;
  // Fail makes the fake throw, so send wraps the error; the result still Is the refused sentinel,
  // and issueErrorText reads it as unreachable through As<TransportError>.
  t.Fail(refused);
  std::string transport;
  try {
    github(t).Repository(ctx());
  } catch (const base::Error& e) {
    EXPECT_TRUE(e.Is(refused));
    transport = issueErrorText(e);
  }
  EXPECT_EQ(transport, "the provider could not be reached");
  EXPECT_EQ(issueErrorText(ErrUnauthorized), "the provider refused the token (401/403)");
  // A wrapped sentinel still maps to its own sentence.
  EXPECT_EQ(issueErrorText(base::Wrap(ErrNotFound, "x")), "the repository or issue was not found (404)");
  EXPECT_EQ(issueErrorText(store::ErrIssueTrackerNotFound), "the tracker was deleted");
  EXPECT_EQ(issueErrorText(StatusError("POST", "/repos/team/api/issues", 422)), "the provider answered HTTP 422");
  // An error of no known kind gets the generic sentence.
  EXPECT_EQ(issueErrorText(base::Error("no client")), "the call failed");
}

TEST(TrackerClient, ParseLink) {
  struct Case {
    std::string address;
    std::optional<Link> want;
  };
  // Scheme case, surrounding blanks, a query, a fragment and a trailing slash are tolerated; http,
  // user info, number 0, extra segments, fewer than two segments before "-", an explicit port and
  // a host in other case are refused.
  const Case cases[] = {
      {"https://github.com/team/api/pull/12", Link{"github", "team/api", "pull", 12}},
      {"  https://github.com/team/api/issues/3  ", Link{"github", "team/api", "issue", 3}},
      {"HTTPS://github.com/team/api/issues/3?x=1#y", Link{"github", "team/api", "issue", 3}},
      {"https://gitlab.example.test/group/app/-/merge_requests/7", Link{"gitlab", "group/app", "pull", 7}},
      {"https://gitlab.com/group/sub/app/-/issues/3/", Link{"gitlab", "group/sub/app", "issue", 3}},
      {"http://github.com/team/api/issues/1", std::nullopt},
      {"https://user@github.com/team/api/issues/1", std::nullopt},
      {"https://github.com/team/api/issues/0", std::nullopt},
      {"https://github.com/team/api/pull/12/files", std::nullopt},
      {"https://gitlab.com/app/-/issues/3", std::nullopt},
      {"https://gitlab.com/g/app/-/issues/x", std::nullopt},
      // The GitHub shape with a bad number is not tried as a GitLab one.
      {"https://github.com/-/issues/x", std::nullopt},
      {"https://github.com/a/-/issues/3x", std::nullopt},
      {"https://github.com:443/team/api/issues/3", std::nullopt},
      {"https://GitHub.com/team/api/issues/3", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    std::optional<Link> got = ParseLink(c.address);
    // Presence must match first, and the members are compared only for accepted addresses.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->Provider, c.want->Provider);
    EXPECT_EQ(got->Repo, c.want->Repo);
    EXPECT_EQ(got->Kind, c.want->Kind);
    EXPECT_EQ(got->Number, c.want->Number);
  }
}

}  // namespace
}  // namespace vn::tracker
