/*
 * Table-driven tests of the cookie functions: exact Set-Cookie strings for chosen attribute sets,
 * replacing and dropping pending Set-Cookie lines on a HeaderMap, and finding a request cookie
 * across spacing, quoting, duplicates and several headers. Each case builds its own header map or
 * request, so no state carries from one case to the next.
 */
#include "server/cookies.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/header_map.h"
#include "http/request.h"

namespace vn::server {
namespace {

TEST(FormatCookie, WritesOnlyTheAskedAttributes) {
  struct Case {
    Cookie cookie;
    const char* want;
  } cases[] = {
      {{"__Host-vn_session", "vns_ab", {.http_only = true, .secure = true, .max_age = 604800}},
       "__Host-vn_session=vns_ab; Path=/; Max-Age=604800; HttpOnly; Secure; SameSite=Strict"},
      {{"vn_xsrf", "00ff", {.http_only = false, .secure = false, .max_age = std::nullopt}},
       "vn_xsrf=00ff; Path=/; SameSite=Strict"},
      {{"vn_session", "", {.http_only = true, .secure = false, .max_age = 0}},
       "vn_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict"},
  };
  // The second case has no flags and no max_age, so only Path and SameSite remain. The third case
  // shows that an empty value and Max-Age=0 are both still written.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatCookie(c.cookie), c.want);
  }
}

// Keeps the Set-Cookie values in header order, so the tests check order as well as content.
std::vector<std::string> SetCookies(const http::HeaderMap& h) {
  std::vector<std::string> out;
  for (std::string_view v : h.Values("Set-Cookie")) out.emplace_back(v);
  return out;
}

TEST(ReplaceCookie, SetsEachNameOnceTheLastSettingWinning) {
  http::HeaderMap h;
  h.Add("Set-Cookie", "other=1; Path=/");
  h.Add("Set-Cookie", "vn_session=old; Path=/");
  h.Add("Set-Cookie", "vn_session_extra=keep; Path=/");
  // vn_session_extra shares the prefix but must survive, which shows the match needs "=" right
  // after the name.
  replaceCookie(h, Cookie{"vn_session", "new", {.http_only = false, .secure = false, .max_age = std::nullopt}});
  // Untouched lines keep their relative order, and the replacing line goes last.
  EXPECT_EQ(SetCookies(h), (std::vector<std::string>{"other=1; Path=/", "vn_session_extra=keep; Path=/",
                                                     "vn_session=new; Path=/; SameSite=Strict"}));
  dropSetCookies(h);
  EXPECT_TRUE(SetCookies(h).empty());
}

TEST(RequestCookie, FindsTheFirstCookieOfTheName) {
  struct Case {
    std::vector<std::string> headers;
    std::optional<std::string> want;
  } cases[] = {
      {{}, std::nullopt},
      {{"vn_session=abc"}, "abc"},
      {{"a=1; vn_session=abc; b=2"}, "abc"},
      {{"a=1;vn_session=abc"}, "abc"},
      {{"vn_session=\"abc\""}, "abc"},
      {{"vn_session=first; vn_session=second"}, "first"},
      {{"a=1", "vn_session=from-second-header"}, "from-second-header"},
      {{"vn_session="}, ""},
      {{"vn_session_x=abc; xvn_session=abc"}, std::nullopt},
      {{"VN_SESSION=abc"}, std::nullopt},
      {{"vn_session"}, std::nullopt},
      {{"; ;vn_session = abc ;"}, "abc"},
  };
  // "VN_SESSION" misses because matching is case-sensitive, and a bare "vn_session" is skipped for
  // lacking "=". The last case has empty pairs and spaces around '=' and ';' but still yields
  // "abc".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "(none)" : c.headers[0]);
    http::Request r;
    // Each string becomes its own Cookie header, so the two-header case checks that the search
    // goes on into the second header.
    for (const std::string& h : c.headers) r.MutableHeader().Add("Cookie", h);
    EXPECT_EQ(requestCookie(r, "vn_session"), c.want);
  }
}

}  // namespace
}  // namespace vn::server
