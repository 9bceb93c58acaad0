/*
 * Tests the portal's file handler against in-memory bundles: which addresses get the application
 * shell, a root file or a hashed asset, the cache and security headers on every reply, byte
 * ranges, entity-tag conditionals and path cleaning. Each test builds a FileHandler from a Bundle,
 * sends requests through the Get helper and checks the recorded status, headers and body. Get is
 * the only route into ServeHTTP, so every case shares the same host and request setup and differs
 * only in method, target, Range and extra headers.
 */
#include "portal/files.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "testing/recorder.h"

namespace vn::portal {
namespace {

// Shell body the tests compare against wherever a page address should fall back to index.html.
const char kShell[] = "<!doctype html><title>shell</title>";

// Shell, two root files and four assets under assets/, one each for script, stylesheet, image and
// a name without extension, so the content type cases also reach the octet-stream fallback.
Bundle TestBundle() {
  return Bundle(Bundle::Files{
      {"index.html", kShell},
      {"favicon.svg", "<svg/>"},
      {"robots.txt", "User-agent: *"},
      {"assets/index-abc123.js", "console.log(1)"},
      {"assets/index-def456.css", "body{}"},
      {"assets/logo-9f9f.png", "\x89PNG"},
      {"assets/blob-1111", "raw"},
  });
}

// Builds a request from method and target, adds a Range header only when range is non-empty and
// then each extra header in order, serves it synchronously into a Recorder and returns what was
// recorded.
vn::testing::Reply Get(const FileHandler& h, const std::string& target, const std::string& range = "",
                       const std::string& method = "GET",
                       const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  http::Request r;
  r.SetMethod(method);
  // A non-fatal check, so a target the request rejects is reported here and the request is still
  // served.
  EXPECT_TRUE(r.SetTarget(target)) << target;
  r.SetHost("portal.example");
  if (!range.empty()) r.MutableHeader().Add("Range", range);
  // Extra headers come after Range, which lets a case pair Range with If-Range or send
  // If-None-Match on its own.
  for (const auto& [name, value] : headers) r.MutableHeader().Add(name, value);
  vn::testing::Recorder w;
  h.ServeHTTP(w, r);
  return w.Take();
}

// One table of targets against status, Cache-Control, Content-Type and body, showing three cache
// tiers: no-store for the shell, no-cache for root files and a year-long immutable policy for
// assets. A root file name is only a file at the root, a missing asset is a 404, and
// percent-encoded dots clean like literal ones, so a target that climbs past the root and names no
// bundle file gets the shell.
TEST(FileHandler, ServesByNameWithCachePolicies) {
  FileHandler h(TestBundle());
  struct Case {
    const char* target;
    int status;
    const char* cache;
    const char* type;
    const char* body;
  } cases[] = {
      // Page addresses of the application all get the shell.
      {"/", 200, "no-store, no-transform", "text/html; charset=utf-8", kShell},
      {"/alerts/123", 200, "no-store, no-transform", "text/html; charset=utf-8", kShell},
      {"/index.html", 200, "no-store, no-transform", "text/html; charset=utf-8", kShell},
      {"/settings/", 200, "no-store, no-transform", "text/html; charset=utf-8", kShell},
      // A root file name below a page address is a page, not the file.
      {"/alerts/favicon.svg", 200, "no-store, no-transform", "text/html; charset=utf-8", kShell},
      {"/nope.txt", 200, "no-store, no-transform", "text/html; charset=utf-8", kShell},
      // Root files are revalidated.
      {"/favicon.svg", 200, "no-cache", "image/svg+xml", "<svg/>"},
      {"/robots.txt", 200, "no-cache", "text/plain; charset=utf-8", "User-agent: *"},
      // Hashed assets are immutable.
      {"/assets/index-abc123.js", 200, "public, max-age=31536000, immutable", "text/javascript; charset=utf-8",
       "console.log(1)"},
      {"/assets/index-def456.css", 200, "public, max-age=31536000, immutable", "text/css; charset=utf-8", "body{}"},
      {"/assets/logo-9f9f.png", 200, "public, max-age=31536000, immutable", "image/png", "\x89PNG"},
      {"/assets/blob-1111", 200, "public, max-age=31536000, immutable", "application/octet-stream", "raw"},
      // A missing asset is a 404, never the shell.
      {"/assets/index-000000.js", 404, "no-store", "text/plain; charset=utf-8", "not found\n"},
      // The directory itself names no asset: it is a page address.
      {"/assets/", 200, "no-store, no-transform", "text/html; charset=utf-8", kShell},
      // Cleaning: repeated slashes, "." and ".." resolve before the lookup
      // and never climb out of the bundle.
      {"//assets//./index-abc123.js", 200, "public, max-age=31536000, immutable", "text/javascript; charset=utf-8",
       "console.log(1)"},
      {"/x/../favicon.svg", 200, "no-cache", "image/svg+xml", "<svg/>"},
      {"/../../../favicon.svg", 200, "no-cache", "image/svg+xml", "<svg/>"},
      {"/assets/../../assets/index-def456.css", 200, "public, max-age=31536000, immutable",
       "text/css; charset=utf-8", "body{}"},
      {"/%2e%2e/%2e%2e/etc/passwd", 200, "no-store, no-transform", "text/html; charset=utf-8", kShell},
      {"/assets/%2e%2e/favicon.svg", 200, "no-cache", "image/svg+xml", "<svg/>"},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE tags each failure with its target, since one loop covers every route.
    SCOPED_TRACE(c.target);
    vn::testing::Reply reply = Get(h, c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header.Get("Cache-Control").value_or(""), c.cache);
    EXPECT_EQ(reply.header.Get("Content-Type").value_or(""), c.type);
    EXPECT_EQ(reply.body, c.body);
    // Every reply, shell, file or 404, must carry no Last-Modified header, so the ETag is the only
    // validator the later tests can use.
    EXPECT_FALSE(reply.header.Has("Last-Modified"));
  }
}

// The same six security headers are checked on a page, a root file, an asset, a 404 and the 500 of
// an empty bundle, so error answers are held to the same policy as served files.
TEST(FileHandler, EveryAnswerCarriesTheSecurityHeaders) {
  FileHandler ok(TestBundle());
  // Brace initialisation, because FileHandler empty(Bundle()) would parse as a function
  // declaration.
  FileHandler empty{Bundle()};
  struct Case {
    const FileHandler* h;
    const char* target;
    int status;
  } cases[] = {
      {&ok, "/", 200}, {&ok, "/favicon.svg", 200}, {&ok, "/assets/index-abc123.js", 200},
      {&ok, "/assets/gone.js", 404}, {&empty, "/", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    vn::testing::Reply reply = Get(*c.h, c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header.Get("Content-Security-Policy").value_or(""),
              "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
              "frame-ancestors 'none'; base-uri 'none'; form-action 'self'; require-trusted-types-for 'script'");
    EXPECT_EQ(reply.header.Get("Cross-Origin-Opener-Policy").value_or(""), "same-origin");
    EXPECT_EQ(reply.header.Get("Cross-Origin-Resource-Policy").value_or(""), "same-origin");
    EXPECT_EQ(reply.header.Get("Referrer-Policy").value_or(""), "no-referrer");
    EXPECT_EQ(reply.header.Get("X-Content-Type-Options").value_or(""), "nosniff");
    EXPECT_EQ(reply.header.Get("Permissions-Policy").value_or(""),
              "camera=(), microphone=(), geolocation=(), notifications=()");
  }
}

// Without index.html each page address answers 500 with a plain text message, while files that
// exist are still served with 200.
TEST(FileHandler, BundleWithoutShellAnswers500) {
  // Root files and assets are still served; every page address fails.
  FileHandler h(Bundle(Bundle::Files{{"favicon.svg", "<svg/>"}, {"assets/a-1.js", "1"}}));
  for (const char* target : {"/", "/alerts/123", "/index.html"}) {
    SCOPED_TRACE(target);
    vn::testing::Reply reply = Get(h, target);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "portal bundle has no index.html\n");
    EXPECT_EQ(reply.header.Get("Content-Type").value_or(""), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(Get(h, "/favicon.svg").status, 200);
  EXPECT_EQ(Get(h, "/assets/a-1.js").status, 200);
}

TEST(FileHandler, ByteRanges) {
  FileHandler h(Bundle(Bundle::Files{{"index.html", "0123456789"}}));
  struct Case {
    const char* range;
    int status;
    const char* content_range;  // "" when absent
    const char* body;
  } cases[] = {
      {"bytes=0-3", 206, "bytes 0-3/10", "0123"},
      {"bytes=7-", 206, "bytes 7-9/10", "789"},
      {"bytes=-2", 206, "bytes 8-9/10", "89"},
      {"bytes=-20", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=5-100", 206, "bytes 5-9/10", "56789"},
      {"bytes=10-", 416, "bytes */10", "requested range not satisfiable\n"},
      {"bytes=-0", 416, "bytes */10", "requested range not satisfiable\n"},
      // Not a single byte range: the whole file.
      {"bytes=0-1,4-5", 200, "", "0123456789"},
      {"bytes=5-2", 200, "", "0123456789"},
      {"items=0-1", 200, "", "0123456789"},
      {"bytes=x-1", 200, "", "0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    vn::testing::Reply reply = Get(h, "/", c.range);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header.Get("Content-Range").value_or(""), c.content_range);
    EXPECT_EQ(reply.body, c.body);
  }
}

// Takes the tag from a first fetch, checks its shape, that another file has a different tag and
// that a refetch gives the same one, then sends values back in If-None-Match under GET and HEAD.
TEST(FileHandler, ConditionalRequestsAnswerNotModifiedForTheSameFile) {
  FileHandler h(TestBundle());
  const vn::testing::Reply first = Get(h, "/assets/index-abc123.js");
  const std::string etag(first.header.Get("ETag").value_or(""));
  ASSERT_EQ(etag.size(), 34u) << etag;  // 32 hex characters in quotes
  EXPECT_EQ(etag.front(), '"');
  EXPECT_NE(Get(h, "/favicon.svg").header.Get("ETag"), first.header.Get("ETag")) << "each file its own tag";
  EXPECT_EQ(Get(h, "/assets/index-abc123.js").header.Get("ETag"), first.header.Get("ETag")) << "stable";

  // A weak prefix, membership in a list or the wildcard match for a 304; a different tag, a bare
  // word or the tag stripped of its quotes do not match and get the full 200.
  struct Case {
    const char* name;
    std::string if_none_match;
    int status;
  } cases[] = {
      {"its tag", etag, 304},
      {"its tag marked weak", "W/" + etag, 304},
      {"in a list", "\"0000\", " + etag, 304},
      {"any", "*", 304},
      {"another tag", "\"0000\"", 200},
      {"not a tag", "abc", 200},
      {"unquoted", etag.substr(1, 32), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(method);
      vn::testing::Reply reply = Get(h, "/assets/index-abc123.js", "", method, {{"If-None-Match", c.if_none_match}});
      EXPECT_EQ(reply.status, c.status);
      // Both 304 and 200 repeat the tag, the immutable cache policy and nosniff, so a revalidated
      // answer keeps the headers a full one has.
      EXPECT_EQ(reply.header.Get("ETag"), first.header.Get("ETag"));
      EXPECT_EQ(reply.header.Get("Cache-Control"), "public, max-age=31536000, immutable");
      EXPECT_EQ(reply.header.Get("X-Content-Type-Options"), "nosniff");
      // Only 304 answers are checked for an empty body.
      if (c.status == 304) {
        EXPECT_EQ(reply.body, "");
      }
    }
  }
  // The shell answers a page address with its own tag, and a 304 for it.
  const std::string shell(Get(h, "/alerts/1").header.Get("ETag").value_or(""));
  // The tag comes from /alerts/1 and matches at /settings, so every page address shares the
  // shell's one tag.
  EXPECT_EQ(Get(h, "/settings", "", "GET", {{"If-None-Match", shell}}).status, 304);
  // A missing asset has no tag to match.
  EXPECT_EQ(Get(h, "/assets/none.js", "", "GET", {{"If-None-Match", "*"}}).status, 404);
}

// If-Range with the current tag keeps the 206; a different tag gives 200 with the whole file.
TEST(FileHandler, IfRangeServesThePartOnlyOfTheNamedVersion) {
  FileHandler h(Bundle(Bundle::Files{{"index.html", "0123456789"}}));
  const std::string etag(Get(h, "/").header.Get("ETag").value_or(""));
  EXPECT_EQ(Get(h, "/", "bytes=0-3", "GET", {{"If-Range", etag}}).status, 206);
  vn::testing::Reply stale = Get(h, "/", "bytes=0-3", "GET", {{"If-Range", "\"0000\""}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, "0123456789");
  // A date in If-Range never matches, which fits replies carrying no Last-Modified.
  EXPECT_EQ(Get(h, "/", "bytes=0-3", "GET", {{"If-Range", "Wed, 21 Oct 2015 07:28:00 GMT"}}).status, 200);
}

// CleanPath always returns a rooted path with no trailing slash, drops empty and dot segments,
// lets each .. remove one segment without going above the root, and leaves names that only contain
// dots, such as ... or ..b, alone. For example /a/b/../.. removes b then a and yields /.
TEST(CleanPath, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},           {"/", "/"},          {"//", "/"},           {"/a/b/", "/a/b"},  {"a/b", "/a/b"},
      {"/a//b", "/a/b"},   {"/./a/./b", "/a/b"}, {"/a/../b", "/b"},    {"/..", "/"},       {"/../../a", "/a"},
      {"/a/b/../..", "/"}, {"/a/.../b", "/a/.../b"}, {"/a/..b/c", "/a/..b/c"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vn::portal
