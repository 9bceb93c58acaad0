#include "http/handler.h"

#include <utility>

namespace vn::http {

namespace {

template <class It>
Handler Wrap(Handler handler, It first, It last) {
  // Innermost first, so the first layer ends up outermost.
  while (last != first) {
    --last;
    handler = (*last)(std::move(handler));
  }
  return handler;
}

}  // namespace

Handler Chain(Handler handler, std::initializer_list<Middleware> layers) {
  return Wrap(std::move(handler), layers.begin(), layers.end());
}

Handler Chain(Handler handler, const std::vector<Middleware>& layers) {
  return Wrap(std::move(handler), layers.begin(), layers.end());
}

}  // namespace vn::http
