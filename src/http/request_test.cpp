/*
 * Tests Request by itself, with no server behind it. Each test starts from a fresh default
 * Request: target "/", no park hook and the background context. Covered are how a request-target
 * splits into decoded and raw parts, how query lookups decode and reset, how path values and typed
 * values are replaced, and how remote addresses are formatted. Parking goes through a small hook
 * that counts parks against a fixed bound, the way the server front's pool does.
 */
#include "http/request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vn::http {
namespace {

using ::testing::ElementsAre;

// Table-driven. For a case with ok false, only the target is checked, since a failed SetTarget
// must leave the default "/" in place.
TEST(RequestTest, SetTarget) {
  struct Case {
    const char* target;
    bool ok;
    const char* path;
    const char* raw_path;
    const char* query;
    const char* host;
  };
  const Case cases[] = {
      {"/", true, "/", "/", "", ""},
      {"/v1/alerts?limit=5&x", true, "/v1/alerts", "/v1/alerts", "limit=5&x", ""},
      {"/a%2Fb/c%20d", true, "/a/b/c d", "/a%2Fb/c%20d", "", ""},
      {"/a?", true, "/a", "/a", "", ""},
      {"http://example.com/p?q=1", true, "/p", "/p", "q=1", "example.com"},
      {"http://example.com:8080", true, "/", "/", "", "example.com:8080"},
      {"*", true, "*", "*", "", ""},
      {"/bad%zz", false, "", "", "", ""},
      {"relative/path", false, "", "", "", ""},
      {"://nohost", false, "", "", "", ""},
      {"", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Request r;
    ASSERT_EQ(r.SetTarget(c.target), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.Target(), "/") << "unchanged on failure";
      continue;
    }
    EXPECT_EQ(r.Target(), c.target);
    EXPECT_EQ(r.Path(), c.path);
    EXPECT_EQ(r.RawPath(), c.raw_path);
    EXPECT_EQ(r.RawQuery(), c.query);
    EXPECT_EQ(r.Host(), c.host);
  }
}

TEST(RequestTest, Query) {
  Request r;
  // '+' decodes to a space, "a" repeats so first-value and all-values lookups differ, and "empty="
  // yields a present but empty value rather than nullopt.
  ASSERT_TRUE(r.SetTarget("/x?a=1&b=two+words&a=3&empty="));
  EXPECT_EQ(r.Query("a"), "1");
  EXPECT_THAT(r.QueryValues("a"), ElementsAre("1", "3"));
  EXPECT_EQ(r.Query("b"), "two words");
  EXPECT_EQ(r.Query("empty"), "");
  EXPECT_FALSE(r.Query("missing").has_value());
  EXPECT_TRUE(r.QueryValues("missing").empty());
  // A new target replaces the parsed query.
  ASSERT_TRUE(r.SetTarget("/x?a=9"));
  EXPECT_EQ(r.Query("a"), "9");
}

TEST(RequestTest, PathValues) {
  Request r;
  EXPECT_EQ(r.PathValue("id"), "");
  r.SetPathValue("id", "a1");
  r.SetPathValue("name", "n");
  r.SetPathValue("id", "a2");
  EXPECT_EQ(r.PathValue("id"), "a2");
  EXPECT_EQ(r.PathValue("name"), "n");
}

TEST(RequestTest, Remote) {
  Request r;
  r.SetRemote("127.0.0.1", 5000);
  EXPECT_EQ(r.RemoteAddr(), "127.0.0.1:5000");
  EXPECT_EQ(r.RemoteIP(), "127.0.0.1");
  // RemoteAddr puts IPv6 in brackets before the port, while RemoteIP stays bare.
  r.SetRemote("::1", 443);
  EXPECT_EQ(r.RemoteAddr(), "[::1]:443");
  EXPECT_EQ(r.RemoteIP(), "::1");
}

struct Identity {
  std::string account;
};
const Key<Identity> kIdentity("identity");
// Keys match by object identity, not by name and type, so this key finds nothing that kIdentity
// stored.
const Key<Identity> kOtherIdentity("identity");  // same name and type, other key
const Key<int> kCount("count");

TEST(RequestTest, ValuesAreTypedAndKeyedByIdentity) {
  Request r;
  EXPECT_EQ(r.Value(kIdentity), nullptr);
  r.SetValue(kIdentity, Identity{"acc-1"});
  r.SetValue(kCount, 3);
  ASSERT_NE(r.Value(kIdentity), nullptr);
  EXPECT_EQ(r.Value(kIdentity)->account, "acc-1");
  EXPECT_EQ(r.Value(kOtherIdentity), nullptr);
  EXPECT_EQ(*r.Value(kCount), 3);
  r.SetValue(kCount, 4);
  EXPECT_EQ(*r.Value(kCount), 4);
}

TEST(RequestTest, ValuesCanBeChangedInPlace) {
  Request r;
  EXPECT_EQ(r.MutableValue(kIdentity), nullptr);
  r.SetValue(kIdentity, Identity{"acc-1"});
  r.MutableValue(kIdentity)->account = "acc-2";
  EXPECT_EQ(r.Value(kIdentity)->account, "acc-2");
  EXPECT_EQ(r.MutableValue(kIdentity), r.Value(kIdentity)) << "the stored value itself";
}

TEST(RequestTest, ContextCanBeReplacedByADerivedOne) {
  Request r;
  base::Context parent = base::Context::WithCancel(base::Context::Background());
  r.SetContext(parent);
  // Cancelling the outer parent must still reach a context derived from Context().
  r.SetContext(base::Context::WithCancel(r.Context()));
  EXPECT_FALSE(r.Context().Done());
  parent.Cancel();
  EXPECT_TRUE(r.Context().Done());
}

// Counts parks against a bound, as the front's pool does.
class CountingHook final : public ParkHook {
 public:
  // Only Park and Unpark are overridden, so the default ReserveSuspend refuses every suspension.
  explicit CountingHook(int bound) : bound_(bound) {}
  bool Park() override {
    if (parked >= bound_) return false;
    ++parked;
    return true;
  }
  void Unpark() override { --parked; }

  int parked = 0;

 private:
  int bound_;
};

TEST(RequestTest, ParkTokensEndTheirParkOnce) {
  CountingHook hook(1);
  Request r;
  r.SetParkHook(&hook);
  {
    Request::ParkToken first = r.Park();
    EXPECT_TRUE(first);
    EXPECT_EQ(hook.parked, 1);
    // Past the bound: an empty token, which ends nothing.
    Request::ParkToken second = r.Park();
    EXPECT_FALSE(second);
    Request::ParkToken moved = std::move(first);
    EXPECT_TRUE(moved);
    EXPECT_FALSE(first);  // a moved-from token is empty
    moved.Unpark();
    EXPECT_EQ(hook.parked, 0);
    // An ended token holds no hook, so a second Unpark does not decrement again; otherwise parked
    // would read -1.
    moved.Unpark();
    EXPECT_EQ(hook.parked, 0) << "idempotent";
  }
  EXPECT_EQ(hook.parked, 0);
  {
    Request::ParkToken scoped = r.Park();
    EXPECT_EQ(hook.parked, 1);
  }
  EXPECT_EQ(hook.parked, 0) << "ended by the destructor";
}

// With no hook, the token reports parked but holds a null hook, so ending it calls nothing.
TEST(RequestTest, ARequestWithoutAServerAlwaysParks) {
  Request r;
  Request::ParkToken token = r.Park();
  EXPECT_TRUE(token);
}

}  // namespace
}  // namespace vn::http
