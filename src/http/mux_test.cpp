/*
 * Checks the router against a fixed set of routes registered in a fixture, where each case builds
 * a Request, serves it into a buffered writer and compares status, body and error headers. It also
 * checks that Match names the same pattern Serve picked, and nothing on 404 or 405. The other
 * tests check that malformed patterns, null handlers and duplicate shapes throw the expected
 * sentinel, that a refused pattern leaves the Mux unchanged, and the error texts.
 */
#include "http/mux.h"

#include <gtest/gtest.h>

#include "testing/errors.h"
#include "http/reply_internal.h"

namespace vn::http {
namespace {

// Each handler answers "<pattern>|name=value;..." for the wildcards it names.
Handler Echo(std::vector<std::string> names) {
  // The names are captured by value, so each handler keeps its own list after Echo returns;
  // Pattern() shows which route won and PathValue the decoded capture.
  return [names](ResponseWriter& w, Request& r) {
    std::string out = r.Pattern() + "|";
    for (const auto& n : names) out += n + "=" + std::string(r.PathValue(n)) + ";";
    w.Write(out);
  };
}

class MuxTest : public ::testing::Test {
 protected:
  // The routes come in rival pairs so that each precedence rule is tested against a competing
  // route: literal "new" against {id}, HEAD against GET on /v1/heads, and /a/{x}/c against
  // /{y}/b/c, where the first segment decides.
  void SetUp() override {
    mux_.Handle("GET /v1/alerts/{id}", Echo({"id"}));
    mux_.Handle("GET /v1/alerts/new", Echo({}));
    mux_.Handle("DELETE /v1/alerts/{id}", Echo({"id"}));
    mux_.Handle("POST /v1/alerts/{id}/ack", Echo({"id"}));
    mux_.Handle("/v1/health", Echo({}));
    mux_.Handle("GET /files/{path...}", Echo({"path"}));
    mux_.Handle("GET /files/special", Echo({}));
    mux_.Handle("GET /files/{dir}/index", Echo({"dir"}));
    mux_.Handle("HEAD /v1/heads", Echo({}));
    mux_.Handle("GET /v1/heads", Echo({}));
    mux_.Handle("GET /a/{x}/c", Echo({"x"}));
    mux_.Handle("GET /{y}/b/c", Echo({"y"}));
    // A literal under POST next to a wildcard under GET: GET /p/b must fall through to {x}, and
    // DELETE /p/b gets 405 listing both routes' methods.
    mux_.Handle("POST /p/b", Echo({}));
    mux_.Handle("GET /p/{x}", Echo({"x"}));
    mux_.Handle("/any/{id}", Echo({"id"}));
    mux_.Handle("GET /any/{id}", Echo({"id"}));
    mux_.Handle("PUT /put-only", Echo({}));
    mux_.Handle("POST /put-only", Echo({}));
    // Root matches only "/", not a catch-all: "/nothing/here" still answers 404.
    mux_.Handle("GET /", Echo({}));
    mux_.Handle("GET /t/{a}/{b}", Echo({"a", "b"}));
    // The trailing slash is part of the path shape, so "/slash" without it is 404.
    mux_.Handle("GET /slash/", Echo({}));
  }

  Mux mux_;
};

TEST_F(MuxTest, Table) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string body;   // for 200; the error body otherwise
    const char* allow;  // the Allow header of a 405
  };
  const std::string kNotFound = "{\"error\":\"not found\"}\n";
  const std::string kNotAllowed = "{\"error\":\"method not allowed\"}\n";
  const Case cases[] = {
      // A literal segment beats a wildcard.
      {"GET", "/v1/alerts/new", 200, "GET /v1/alerts/new|", ""},
      {"GET", "/v1/alerts/a1", 200, "GET /v1/alerts/{id}|id=a1;", ""},
      {"DELETE", "/v1/alerts/a1", 200, "DELETE /v1/alerts/{id}|id=a1;", ""},
      {"POST", "/v1/alerts/a1/ack", 200, "POST /v1/alerts/{id}/ack|id=a1;", ""},
      // The wildcard decodes its segment; an escaped '/' stays inside it.
      {"GET", "/v1/alerts/a%2Fb", 200, "GET /v1/alerts/{id}|id=a/b;", ""},
      {"GET", "/v1/alerts/a%20b", 200, "GET /v1/alerts/{id}|id=a b;", ""},
      // A wildcard never matches an empty segment.
      {"GET", "/v1/alerts/", 404, kNotFound, ""},
      {"GET", "/v1/alerts", 404, kNotFound, ""},
      // Any method.
      {"GET", "/v1/health", 200, "/v1/health|", ""},
      {"PATCH", "/v1/health", 200, "/v1/health|", ""},
      // The rest of the path, and precedence over it.
      {"GET", "/files/a/b/c.txt", 200, "GET /files/{path...}|path=a/b/c.txt;", ""},
      {"GET", "/files/", 200, "GET /files/{path...}|path=;", ""},
      {"GET", "/files/special", 200, "GET /files/special|", ""},
      {"GET", "/files/docs/index", 200, "GET /files/{dir}/index|dir=docs;", ""},
      {"GET", "/files/docs/index/more", 200, "GET /files/{path...}|path=docs/index/more;", ""},
      {"GET", "/files/a%2Fb/c", 200, "GET /files/{path...}|path=a/b/c;", ""},
      {"GET", "/files", 404, kNotFound, ""},
      // GET serves HEAD, but an explicit HEAD pattern wins.
      {"HEAD", "/v1/alerts/a1", 200, "GET /v1/alerts/{id}|id=a1;", ""},
      {"HEAD", "/v1/heads", 200, "HEAD /v1/heads|", ""},
      {"GET", "/v1/heads", 200, "GET /v1/heads|", ""},
      // Specificity is decided by the leftmost differing segment.
      {"GET", "/a/b/c", 200, "GET /a/{x}/c|x=b;", ""},
      {"GET", "/z/b/c", 200, "GET /{y}/b/c|y=z;", ""},
      // A more specific path under another method does not block a less
      // specific one that accepts the method.
      {"GET", "/p/b", 200, "GET /p/{x}|x=b;", ""},
      {"POST", "/p/b", 200, "POST /p/b|", ""},
      // An exact method beats a pattern without one.
      {"GET", "/any/1", 200, "GET /any/{id}|id=1;", ""},
      {"POST", "/any/1", 200, "/any/{id}|id=1;", ""},
      // 405 lists the methods that would be accepted.
      {"POST", "/v1/alerts/a1", 405, kNotAllowed, "DELETE, GET, HEAD"},
      {"GET", "/put-only", 405, kNotAllowed, "POST, PUT"},
      {"GET", "/v1/alerts/a1/ack", 405, kNotAllowed, "POST"},
      {"DELETE", "/p/b", 405, kNotAllowed, "GET, HEAD, POST"},
      // Root, several wildcards, trailing slash.
      {"GET", "/", 200, "GET /|", ""},
      {"GET", "/t/1/2", 200, "GET /t/{a}/{b}|a=1;b=2;", ""},
      {"GET", "/slash/", 200, "GET /slash/|", ""},
      {"GET", "/slash", 404, kNotFound, ""},
      {"GET", "/nothing/here", 404, kNotFound, ""},
      {"OPTIONS", "*", 404, kNotFound, ""},
  };
  // Each case gets a fresh Request and writer; SCOPED_TRACE labels a failure with the method and
  // target.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Request r;
    r.SetMethod(c.method);
    // SetTarget must accept "*" too, since the OPTIONS case has to reach Serve to get its 404.
    ASSERT_TRUE(r.SetTarget(c.target));
    // The buffered writer holds the whole reply so that status, headers and body can be read after
    // Serve returns.
    internal::BufferedWriter w;
    mux_.Serve(w, r);
    internal::Reply reply = w.Take();
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    // Allow is sorted and comma-separated, and GET brings HEAD with it: POST on /v1/alerts/a1
    // collects DELETE and GET from the two {id} routes, giving "DELETE, GET, HEAD".
    if (c.status == 405) {
      EXPECT_EQ(reply.header.Get("Allow"), c.allow);
    }
    // Error replies are JSON with nosniff, and Pattern() stays empty because no handler ran.
    if (c.status >= 400) {
      EXPECT_EQ(reply.header.Get("Content-Type"), "application/json");
      EXPECT_EQ(reply.header.Get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(r.Pattern(), "");
    }
    // Match agrees with Serve, without serving.
    auto m = mux_.Match(r.Method(), r.RawPath());
    if (c.status == 200) {
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(*m, r.Pattern());
      // The Request overload must agree with the method and raw path form.
      EXPECT_EQ(mux_.Match(r), m);
    } else {
      // Both 404 and 405 give nullopt, so Match alone cannot tell them apart.
      EXPECT_FALSE(m.has_value());
    }
  }
}

// Each pattern gets its own Mux, so one refused pattern cannot affect the next one's outcome.
TEST(MuxRegisterTest, RefusesMalformedPatterns) {
  const char* bad[] = {
      "",
      "v1/alerts",
      "GET v1/alerts",
      "GET",
      " /a",
      "G@T /a",
      "GET /a//b",
      "GET /a/{",
      "GET /a/{}",
      "GET /a/{id",
      "GET /a/x{id}",
      "GET /a/{id}x",
      "GET /a/{1id}",
      "GET /a/{i-d}",
      "GET /a/{...}",
      "GET /a/{rest...}/b",
      "GET /a/{id}/{id}",
      "GET /a/%zz",
  };
  for (const char* pattern : bad) {
    SCOPED_TRACE(pattern);
    Mux mux;
    EXPECT_THROW_IS(mux.Handle(pattern, [](ResponseWriter&, Request&) {}), ErrInvalidPattern);
  }
  Mux mux;
  // A well-formed pattern with a null handler is refused as invalid too.
  EXPECT_THROW_IS(mux.Handle("GET /a", nullptr), ErrInvalidPattern);
}

// Wildcard names do not tell shapes apart, and "POST  /a" with two spaces counts as "POST /a": the
// second registration throws duplicate, not invalid.
TEST(MuxRegisterTest, RefusesDuplicates) {
  struct Case {
    const char* first;
    const char* second;
  };
  const Case cases[] = {
      {"GET /a/{id}", "GET /a/{id}"},
      {"GET /a/{id}", "GET /a/{other}"},
      {"/a/{id}", "/a/{x}"},
      {"GET /f/{p...}", "GET /f/{q...}"},
      {"POST /a", "POST  /a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " vs " + c.second);
    Mux mux;
    auto noop = [](ResponseWriter&, Request&) {};
    mux.Handle(c.first, noop);
    EXPECT_THROW_IS(mux.Handle(c.second, noop), ErrDuplicatePattern);
  }
  // Same path shape under different methods, or exact vs rest, is fine.
  Mux mux;
  auto noop = [](ResponseWriter&, Request&) {};
  // These differ by method, by having no method, by a rest wildcard against a single one, or by a
  // literal, so all five coexist.
  mux.Handle("GET /a/{id}", noop);
  mux.Handle("POST /a/{id}", noop);
  mux.Handle("/a/{id}", noop);
  mux.Handle("GET /a/{id...}", noop);
  mux.Handle("GET /a/x", noop);
}

// The failed "GET /a/b/{x" must leave no route at /a/b, or Match would succeed and the later
// registration would count as a duplicate.
TEST(MuxRegisterTest, RefusedPatternLeavesNoTrace) {
  Mux mux;
  auto noop = [](ResponseWriter&, Request&) {};
  EXPECT_THROW_IS(mux.Handle("GET /a/b/{x", noop), ErrInvalidPattern);
  EXPECT_FALSE(mux.Match("GET", "/a/b").has_value());
  mux.Handle("GET /a/b", noop);
  EXPECT_EQ(mux.Match("GET", "/a/b"), "GET /a/b");
}

// Wrapped messages read `pattern "<p>" <reason>: <sentinel text>`; for a conflict the reason names
// the pattern already registered.
TEST(MuxRegisterTest, ErrorTexts) {
  EXPECT_STREQ(ErrInvalidPattern.what(), "http: invalid pattern");
  EXPECT_STREQ(ErrDuplicatePattern.what(), "http: pattern already registered");
  Mux mux;
  auto noop = [](ResponseWriter&, Request&) {};
  mux.Handle("GET /a/{id}", noop);
  EXPECT_THROW_MSG(mux.Handle("GET /a/{x}", noop),
                   "pattern \"GET /a/{x}\" conflicts with \"GET /a/{id}\": http: pattern already registered");
  EXPECT_THROW_MSG(mux.Handle("GET a", noop), "pattern \"GET a\" (path must begin with /): http: invalid pattern");
}

}  // namespace
}  // namespace vn::http
