/*
 * Tests Chain with layers that log entry and exit into a shared trace. They check the nesting
 * order, an empty layer list, and a layer that answers without calling the next handler.
 */
#include "http/handler.h"

#include <gtest/gtest.h>

#include "http/reply_internal.h"

namespace vn::http {
namespace {

// Returns a layer that records "name>" before calling next and "<name" after, so the trace shows
// how the layers nest.
Middleware Tag(std::string name, std::vector<std::string>* trace) {
  return [name, trace](Handler next) -> Handler {
    return [name, trace, next](ResponseWriter& w, Request& r) {
      trace->push_back(name + ">");
      next(w, r);
      trace->push_back("<" + name);
    };
  };
}

TEST(ChainTest, FirstLayerIsOutermost) {
  std::vector<std::string> trace;
  Handler h = Chain([&](ResponseWriter&, Request&) { trace.push_back("handler"); },
                    {Tag("a", &trace), Tag("b", &trace), Tag("c", &trace)});
  internal::BufferedWriter w;
  Request r;
  h(w, r);
  // "a" is listed first, so it enters first and leaves last.
  EXPECT_EQ(trace, (std::vector<std::string>{"a>", "b>", "c>", "handler", "<c", "<b", "<a"}));
}

TEST(ChainTest, NoLayers) {
  int calls = 0;
  Handler h = Chain([&](ResponseWriter&, Request&) { ++calls; }, std::vector<Middleware>{});
  internal::BufferedWriter w;
  Request r;
  h(w, r);
  EXPECT_EQ(calls, 1);
}

TEST(ChainTest, ALayerMayAnswerAndStop) {
  bool reached = false;
  Middleware deny = [](Handler) -> Handler { return [](ResponseWriter& w, Request&) { w.WriteHeader(403); }; };
  Handler h = Chain([&](ResponseWriter&, Request&) { reached = true; }, {deny});
  internal::BufferedWriter w;
  Request r;
  h(w, r);
  EXPECT_FALSE(reached);
  EXPECT_EQ(w.Take().status, 403);
}

}  // namespace
}  // namespace vn::http
