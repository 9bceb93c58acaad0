// Handler and Middleware: the shape of every request handler and of every
// layer around one, and Chain, which stacks layers around a handler.
//
//   vn::http::Handler app = vn::http::Chain(mux.AsHandler(), {PreRead, Stamp, Metrics});
//   // a request passes PreRead, then Stamp, then Metrics, then the mux.
//
// Handlers are synchronous: they run on a worker thread of the server, may
// block (a long poll that parks in place holds its own worker only; one
// that suspends holds none, see Request::Suspend) and must watch
// Request::Context() in every wait. A handler shared by a server is called
// on many threads at once, so it must be thread-safe.
//
// An exception escaping a handler is a bug: the server logs it and closes
// the connection without a reply.
#pragma once

#include <functional>
#include <initializer_list>
#include <vector>

#include "http/request.h"
#include "http/response_writer.h"

namespace vn::http {

using Handler = std::function<void(ResponseWriter&, Request&)>;

// A layer: given the next handler, returns the handler that runs the layer
// and then (or instead) the next one.
using Middleware = std::function<Handler(Handler)>;

// Wraps `handler` in `layers`, given outermost first: the first layer sees
// the request first and the reply last.
Handler Chain(Handler handler, std::initializer_list<Middleware> layers);
Handler Chain(Handler handler, const std::vector<Middleware>& layers);

}  // namespace vn::http
