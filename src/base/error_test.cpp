/*
 * Tests that identity, not text, decides Is; that Wrap, Wrapf and WithDetail build their messages
 * while keeping the chain; and that As finds typed errors, including through the second cause of
 * an error that wraps two. QuotaLike and GaveUp are local typed errors following the Clone
 * pattern.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vn::base {
namespace {

const Error kErrMissing = Error::Sentinel("store: not found");
// Same text as kErrMissing but a different id from Sentinel, so any matching by text would show up
// as a wrong Is.
const Error kErrOther = Error::Sentinel("store: not found");  // same text, other identity

class QuotaLike : public Error {
 public:
  // cause.Clone() keeps the cause's dynamic type and id inside the chain, which Is(kErrMissing)
  // later relies on.
  QuotaLike(std::string limit, const Error& cause) : Error("store: " + limit, cause.Clone()), limit_(std::move(limit)) {}
  const std::string& Limit() const { return limit_; }
  VN_ERROR_CLONE(QuotaLike)

 private:
  std::string limit_;
};

TEST(Error, WrapKeepsIdentityAndText) {
  Error wrapped = Wrap(Wrap(kErrMissing, "lookup"), "open control db");
  EXPECT_STREQ(wrapped.what(), "open control db: lookup: store: not found");
  EXPECT_TRUE(wrapped.Is(kErrMissing));
  EXPECT_FALSE(wrapped.Is(kErrOther)) << "identity, not text, decides";
  EXPECT_FALSE(Error("store: not found").Is(kErrMissing));
  // Here the target is a fresh error with id 0, which Is rejects before walking the chain.
  EXPECT_FALSE(kErrMissing.Is(Error("store: not found"))) << "a fresh error is no sentinel";
}

TEST(Error, WithDetailNamesTheSubjectAfterTheFixedText) {
  Error e = WithDetail(kErrMissing, "\"t1\"");
  EXPECT_STREQ(e.what(), "store: not found: \"t1\"");
  EXPECT_TRUE(e.Is(kErrMissing));
}

TEST(Error, CopiesOfSentinelsMatch) {
  try {
    throw kErrMissing;
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(kErrMissing));
  }
}

TEST(Error, AsFindsTypedErrorAnywhereInChain) {
  // The chain is Wrap, then QuotaLike, then kErrMissing: As stops at the second link, Is at the
  // third.
  Error chain = Wrapf(QuotaLike("max_rules", kErrMissing), "create rule {}", 7);
  EXPECT_EQ(std::string(chain.what()), "create rule 7: store: max_rules");
  const QuotaLike* q = chain.As<QuotaLike>();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->Limit(), "max_rules");
  EXPECT_TRUE(chain.Is(kErrMissing));
  EXPECT_EQ(Error("x").As<QuotaLike>(), nullptr);
}

// A give-up error naming both why it gave up and the last failure.
class GaveUp : public Error {
 public:
  GaveUp(const Error& sentinel, const Error& last)
      : Error(sentinel.Message() + ": after 3 attempts: " + last.Message(), sentinel.Clone(), last.Clone()) {}
  VN_ERROR_CLONE(GaveUp)
};

TEST(Error, TwoCausesAreBothFound) {
  const Error gave_up = Error::Sentinel("control: gave up");
  QuotaLike last("max_rules", kErrMissing);
  // GaveUp's cause_ is the gave_up sentinel and its also_ is QuotaLike over kErrMissing, so
  // kErrMissing and QuotaLike are reachable only through the also_ recursion.
  Error chain = Wrap(GaveUp(gave_up, last), "delete");
  EXPECT_STREQ(chain.what(), "delete: control: gave up: after 3 attempts: store: max_rules");
  EXPECT_TRUE(chain.Is(gave_up));
  EXPECT_TRUE(chain.Is(kErrMissing)) << "the second cause's chain is searched too";
  EXPECT_FALSE(chain.Is(kErrOther));
  const QuotaLike* q = chain.As<QuotaLike>();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->Limit(), "max_rules");
  ASSERT_NE(chain.As<GaveUp>(), nullptr);
  ASSERT_NE(chain.As<GaveUp>()->Also(), nullptr);
  EXPECT_TRUE(chain.As<GaveUp>()->Also()->Is(kErrMissing));
  // Wrap passes a single cause, so the outer error has no also_ even when it wraps a typed error.
  EXPECT_EQ(Wrap(last, "x").Also(), nullptr);
}

TEST(Error, OSErrorText) {
  OSError e("open", "/nope", ENOENT);
  EXPECT_STREQ(e.what(), "open /nope: no such file or directory");
  EXPECT_EQ(Wrap(e, "data dir").As<OSError>()->Code(), ENOENT);
}

}  // namespace
}  // namespace vn::base
