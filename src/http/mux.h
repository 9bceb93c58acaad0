// Mux: the method-and-path router.
//
//   vn::http::Mux mux;
//   mux.Handle("GET /v1/alerts/{id}", HandleAlert);     // GET and HEAD
//   mux.Handle("POST /v1/alerts/{id}/ack", HandleAck);
//   mux.Handle("GET /files/{path...}", HandleFile);      // the rest of the path
//   mux.Handle("/healthz", HandleHealthz);               // any method
//   server_handler = mux.AsHandler();
//
// Patterns are "METHOD /path" or "/path" (any method). Each '/'-separated
// segment of the path is a literal, a wildcard "{name}" that matches exactly
// one non-empty segment, or, as the last segment only, "{name...}" that
// matches the rest of the path (one or more segments, the last possibly
// empty: "/files/" gives path ""). Literals are matched after decoding,
// segment by segment, so "%2F" in a request stays inside its segment. Paths
// are matched as sent: no cleaning, no redirects.
//
// Precedence: comparing two patterns that both match a path segment by
// segment from the left, the first segment where they differ decides: a
// literal beats "{name}", which beats "{name...}". Among patterns with the
// same path, an exact method beats GET serving a HEAD, which beats a pattern
// without method. The request is served by the most specific pattern that
// accepts its method; when patterns match the path but none accepts the
// method, the answer is 405 with an Allow header listing the methods they
// accept; when nothing matches the path, 404. Both bodies are JSON:
// {"error":"method not allowed"} and {"error":"not found"}.
//
// Thread-safety: register every route first (Handle is not thread-safe);
// afterwards the Mux is read-only and Serve and Match may run on any number
// of threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/handler.h"

namespace vn::http {

// "http: invalid pattern": a pattern that Handle cannot parse.
extern const base::Error ErrInvalidPattern;
// "http: pattern already registered": a pattern whose method and path
// shape (wildcard names aside) another registered pattern already has.
extern const base::Error ErrDuplicatePattern;

class Mux {
 public:
  Mux();
  ~Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Registers `handler` for `pattern`. Throws ErrInvalidPattern or
  // ErrDuplicatePattern, wrapped with the pattern, and then registers
  // nothing.
  void Handle(std::string_view pattern, Handler handler);

  // Serves `r`: sets its Pattern() and path values and calls the matched
  // handler, or answers 405 or 404 as described above.
  void Serve(ResponseWriter& w, Request& r) const;

  // A Handler that calls Serve. The Mux must outlive it.
  Handler AsHandler() const;

  // The pattern that would serve a request with this method and escaped
  // path (RawPath(), no query), without serving it; nullopt when the answer
  // would be 404 or 405. The view lives as long as the Mux.
  std::optional<std::string_view> Match(std::string_view method, std::string_view raw_path) const;
  std::optional<std::string_view> Match(const Request& r) const { return Match(r.Method(), r.RawPath()); }

 private:
  struct Route;
  struct Leaf;
  struct Node;
  struct Captures;

  // Depth-first search in precedence order over the segments of `path` (the
  // raw path without its leading '/') from byte `pos` (npos: no segment
  // left); the first route found that accepts `method` is the answer.
  const Route* Find(const Node& node, std::string_view path, std::size_t pos, std::string_view method,
                    Captures& caps) const;
  // Adds the methods of every route matching the path (for Allow).
  void CollectAllowed(const Node& node, std::string_view path, std::size_t pos, std::vector<std::string>& out) const;

  std::unique_ptr<Node> root_;
  std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace vn::http
