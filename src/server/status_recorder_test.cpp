/*
 * Checks that a body written first records 200, so a later 500 is ignored and the wrapped writer
 * also reports 200. Also checks that the first explicit status wins over later ones.
 */
#include "server/status_recorder.h"

#include <gtest/gtest.h>

#include "testing/recorder.h"

namespace vn::server {
namespace {

TEST(StatusRecorder, FirstStatusOrImplicit200) {
  testing::Recorder inner;
  StatusRecorder rec(inner);
  EXPECT_EQ(rec.Status(), 0);
  rec.Write("x");
  rec.WriteHeader(500);
  EXPECT_EQ(rec.Status(), 200);
  EXPECT_EQ(inner.Take().status, 200);

  testing::Recorder inner2;
  StatusRecorder rec2(inner2);
  rec2.WriteHeader(404);
  rec2.WriteHeader(200);
  EXPECT_EQ(rec2.Status(), 404);
}

}  // namespace
}  // namespace vn::server
