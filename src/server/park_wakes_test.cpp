#include "server/park_wakes.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "base/signal.h"

namespace vn::server {
namespace {

TEST(ParkWakes, PollsOfOneRoundShareOneSignalThatClosesOnNewsOrDrain) {
  struct Case {
    const char* name;
    bool close_wake;   // news for the round
    bool close_drain;  // the server drains
  };
  const Case cases[] = {
      {"news", true, false},
      {"drain", false, true},
      {"both", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParkWakes wakes;
    auto draining = base::Signal::Make();
    auto round = base::Signal::Make();
    auto other = base::Signal::Make();
    std::shared_ptr<base::Signal> a = wakes.Either(round, draining);
    std::shared_ptr<base::Signal> b = wakes.Either(round, draining);
    std::shared_ptr<base::Signal> o = wakes.Either(other, draining);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, o);
    EXPECT_EQ(wakes.HeldForTest(), 2u);
    EXPECT_FALSE(a->IsClosed());
    // Closed from another thread, as a store's commit or the shutdown does.
    std::thread([&] {
      if (c.close_wake) round->Close();
      if (c.close_drain) draining->Close();
    }).join();
    EXPECT_TRUE(a->IsClosed());
    EXPECT_EQ(o->IsClosed(), c.close_drain) << "another round's polls hear only the drain";
  }
}

TEST(ParkWakes, ASignalAlreadyClosedGivesAClosedOneAndNoWakeGivesTheDrain) {
  ParkWakes wakes;
  auto draining = base::Signal::Make();
  auto done = base::Signal::Make();
  done->Close();
  EXPECT_TRUE(wakes.Either(done, draining)->IsClosed());
  EXPECT_EQ(wakes.Either(nullptr, draining), draining);
  draining->Close();
  EXPECT_TRUE(wakes.Either(base::Signal::Make(), draining)->IsClosed());
}

// Letting go of a round's signal frees it with its callbacks; the next
// poll on the same round gets a fresh one that still hears the news.
TEST(ParkWakes, LettingGoFreesTheJoinedSignal) {
  ParkWakes wakes;
  auto draining = base::Signal::Make();
  auto round = base::Signal::Make();
  std::weak_ptr<base::Signal> first = wakes.Either(round, draining);
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(wakes.HeldForTest(), 0u);
  std::shared_ptr<base::Signal> again = wakes.Either(round, draining);
  round->Close();
  EXPECT_TRUE(again->IsClosed());
  // Many rounds come and go: the map is swept of those let go.
  for (int i = 0; i < 1000; ++i) (void)wakes.Either(base::Signal::Make(), draining);
  EXPECT_EQ(wakes.HeldForTest(), 1u);
}

}  // namespace
}  // namespace vn::server
