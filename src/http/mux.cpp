/*
 * Routes requests through a trie of path segments. Each pattern, with an optional method prefix,
 * becomes a chain of literal, wildcard and trailing rest steps, and its route sits in the exact or
 * rest leaf of the last node. Handle checks the whole pattern, then checks for a duplicate, then
 * inserts it. Serve matches with a backtracking Find that prefers the literal child, then the
 * wildcard child, then a rest route, and decodes the captured segments into path values. When
 * nothing matches, CollectAllowed decides between 405 with an Allow header and 404.
 */
#include "http/mux.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "http/escape.h"
#include "http/json_error_internal.h"

namespace vn::http {

const base::Error ErrInvalidPattern = base::Error::Sentinel("http: invalid pattern");
const base::Error ErrDuplicatePattern = base::Error::Sentinel("http: pattern already registered");

namespace {

// Bounds the capture stack of a match, so matching needs no allocation.
constexpr std::size_t kMaxWildcards = 32;

// Digits are refused only in first position, so "id2" is a valid name and "2id" is not.
bool IsNameChar(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (!first && c >= '0' && c <= '9');
}

bool IsMethodChar(char c) {
  // RFC 9110 token characters.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The segment of `path` starting at `pos`, and where the next one starts
// (npos after the last).
std::pair<std::string_view, std::size_t> SegmentAt(std::string_view path, std::size_t pos) {
  std::size_t end = path.find('/', pos);
  // SegmentAt("a/", 0) gives ("a", 2), then SegmentAt("a/", 2) gives ("", npos), so a trailing
  // slash yields a final empty segment.
  if (end == std::string_view::npos) return {path.substr(pos), std::string_view::npos};
  return {path.substr(pos, end - pos), end + 1};
}

}  // namespace

// Each Route is owned by routes_ through a unique_ptr, so the raw pointers held in leaves stay
// valid as routes_ grows.
struct Mux::Route {
  std::string pattern;  // as registered
  std::string method;   // empty: any method
  std::vector<std::string> wildcards;  // names in path order; the rest name last
  bool has_rest = false;
  Handler handler;
};

struct Mux::Leaf {
  std::vector<const Route*> by_method;
  const Route* any = nullptr;

  bool Empty() const { return by_method.empty() && any == nullptr; }

  // The exact method wins, HEAD falls back to a GET route, and anything else gets the any-method
  // route, which may be null. With GET and POST registered, HEAD gets the GET route and PUT gets
  // the any-method route.
  const Route* Accept(std::string_view method) const {
    const Route* get = nullptr;
    for (const Route* r : by_method) {
      if (r->method == method) return r;
      if (r->method == "GET") get = r;
    }
    if (method == "HEAD" && get != nullptr) return get;
    return any;
  }

  // Used for duplicate checks only. It has no HEAD fallback, so "GET /x" and "HEAD /x" can both be
  // registered.
  const Route* Existing(std::string_view method) const {
    if (method.empty()) return any;
    for (const Route* r : by_method) {
      if (r->method == method) return r;
    }
    return nullptr;
  }

  void Add(const Route* r) {
    if (r->method.empty()) {
      any = r;
    } else {
      by_method.push_back(r);
    }
  }
};

struct Mux::Node {
  // Sorted by decoded segment text, for binary search.
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> literals;
  // This one child serves every {name} at this depth whatever the name, so "/{a}" and "/{b}" with
  // the same method collide as duplicates.
  std::unique_ptr<Node> wildcard;  // "{name}"
  Leaf exact;                      // patterns ending at this node
  Leaf rest;                       // patterns whose "{name...}" starts here

  const Node* Literal(std::string_view seg) const {
    auto it = std::lower_bound(literals.begin(), literals.end(), seg,
                               [](const auto& entry, std::string_view s) { return entry.first < s; });
    if (it != literals.end() && it->first == seg) return it->second.get();
    return nullptr;
  }

  Node* LiteralForInsert(const std::string& seg) {
    auto it = std::lower_bound(literals.begin(), literals.end(), seg,
                               [](const auto& entry, const std::string& s) { return entry.first < s; });
    if (it != literals.end() && it->first == seg) return it->second.get();
    // Inserting at the lower_bound position keeps literals sorted for Literal's binary search.
    it = literals.emplace(it, seg, std::make_unique<Node>());
    return it->second.get();
  }
};

// The byte positions of the segments that wildcards captured during a match.
struct Mux::Captures {
  // Fixed arrays that Find pushes onto and pops as it backtracks. count equals the wildcard steps
  // on the current branch.
  std::array<std::uint32_t, kMaxWildcards> pos{};
  std::array<std::uint32_t, kMaxWildcards> len{};
  std::size_t count = 0;
  std::size_t rest = std::string_view::npos;  // where "{name...}" began
};

Mux::Mux() : root_(std::make_unique<Node>()) {}

Mux::~Mux() = default;

// Throws ErrInvalidPattern or ErrDuplicatePattern, wrapped with the pattern. Nothing is stored
// unless every check passes.
void Mux::Handle(std::string_view pattern, Handler handler) {
  auto invalid = [&](std::string_view why) {
    return base::Wrapf(ErrInvalidPattern, "pattern \"{}\" ({})", pattern, why);
  };
  auto route = std::make_unique<Route>();
  route->pattern.assign(pattern);
  route->handler = std::move(handler);
  if (!route->handler) throw invalid("no handler");

  std::string_view path = pattern;
  std::size_t slash = pattern.find('/');
  if (slash == std::string_view::npos) throw invalid("path must begin with /");
  // Text before the first slash must be a method token followed only by blanks. "GET/x" and "G T
  // /x" are refused.
  if (slash > 0) {
    std::string_view method = pattern.substr(0, slash);
    std::size_t space = method.find_first_of(" \t");
    if (space == std::string_view::npos) throw invalid("path must begin with /");
    for (char c : method.substr(space)) {
      if (c != ' ' && c != '\t') throw invalid("bad method");
    }
    method = method.substr(0, space);
    if (method.empty()) throw invalid("bad method");
    for (char c : method) {
      if (!IsMethodChar(c)) throw invalid("bad method");
    }
    route->method.assign(method);
    path = pattern.substr(slash);
  }

  // Walk the path's segments, building the trie branch only after the whole
  // pattern has been checked, so a refused pattern leaves no trace.
  struct Step {
    enum Kind { kLiteral, kWildcard, kRest } kind;
    std::string text;
  };
  std::vector<Step> steps;
  // Segments are read after the leading slash, so "/" yields one empty literal segment. It is
  // allowed because it is the last one.
  std::string_view segs = path.substr(1);
  for (std::size_t pos = 0; pos != std::string_view::npos;) {
    auto [seg, next] = SegmentAt(segs, pos);
    pos = next;
    if (seg.find_first_of("{}") == std::string_view::npos) {
      if (seg.empty() && pos != std::string_view::npos) throw invalid("empty segment");
      // Literals are stored decoded, and Find decodes request segments that hold '%', so "/a%2Fb"
      // as one segment matches a request segment "a%2fb".
      auto decoded = PathUnescape(seg);
      if (!decoded) throw invalid("bad escape");
      steps.push_back({Step::kLiteral, std::move(*decoded)});
      continue;
    }
    // A segment holding a brace must be exactly one {name} or {name...}, so "x{id}" is refused.
    if (seg.size() < 3 || seg.front() != '{' || seg.back() != '}') throw invalid("bad wildcard segment");
    std::string_view name = seg.substr(1, seg.size() - 2);
    // Requiring more than three characters means "{...}" is not a rest wildcard. Its name "..."
    // then fails the name check.
    bool rest = name.size() > 3 && name.substr(name.size() - 3) == "...";
    if (rest) {
      name.remove_suffix(3);
      if (pos != std::string_view::npos) throw invalid("{...} wildcard not at end");
    }
    if (name.empty() || !IsNameChar(name.front(), true)) throw invalid("bad wildcard name");
    for (char c : name) {
      if (!IsNameChar(c, false)) throw invalid("bad wildcard name");
    }
    if (std::find(route->wildcards.begin(), route->wildcards.end(), name) != route->wildcards.end()) {
      throw invalid("duplicate wildcard name");
    }
    route->wildcards.emplace_back(name);
    // Only the last wildcard can be a rest, since an earlier rest throws above, so the final
    // assignment decides.
    route->has_rest = rest;
    steps.push_back({rest ? Step::kRest : Step::kWildcard, std::string(name)});
  }
  // Checked after the loop because Captures holds at most kMaxWildcards positions.
  if (route->wildcards.size() > kMaxWildcards) throw invalid("too many wildcards");

  // Check for a duplicate before changing the trie.
  const Node* probe = root_.get();
  // A rest step does not move the probe: a rest route lives in the rest leaf of the node where it
  // starts.
  for (std::size_t i = 0; probe != nullptr && i < steps.size(); ++i) {
    if (steps[i].kind == Step::kLiteral) {
      probe = probe->Literal(steps[i].text);
    } else if (steps[i].kind == Step::kWildcard) {
      probe = probe->wildcard.get();
    }
  }
  // A null probe means the branch does not exist yet, so no route can clash.
  if (probe != nullptr) {
    const Leaf& leaf = route->has_rest ? probe->rest : probe->exact;
    if (const Route* old = leaf.Existing(route->method)) {
      throw base::Wrapf(ErrDuplicatePattern, "pattern \"{}\" conflicts with \"{}\"", pattern, old->pattern);
    }
  }

  Node* node = root_.get();
  for (const Step& step : steps) {
    if (step.kind == Step::kLiteral) {
      node = node->LiteralForInsert(step.text);
    } else if (step.kind == Step::kWildcard) {
      if (!node->wildcard) node->wildcard = std::make_unique<Node>();
      node = node->wildcard.get();
    }
  }
  (route->has_rest ? node->rest : node->exact).Add(route.get());
  // routes_ takes ownership only now, after the leaf has the pointer and no check can throw.
  routes_.push_back(std::move(route));
}

// Depth-first with backtracking. With "/a/b" and "/{x}/c" registered, "/a/c" fails under literal
// a, then matches through the wildcard with x = a.
const Mux::Route* Mux::Find(const Node& node, std::string_view path, std::size_t pos, std::string_view method,
                            Captures& caps) const {
  // Past the last segment, only routes that end at this node can match.
  if (pos == std::string_view::npos) return node.exact.Accept(method);
  auto [seg, next] = SegmentAt(path, pos);
  if (!node.literals.empty()) {
    const Node* child = nullptr;
    // Decoding is skipped when there is no '%'. A segment that fails to decode matches no literal
    // but may still bind a wildcard.
    if (seg.find('%') == std::string_view::npos) {
      child = node.Literal(seg);
    } else if (auto decoded = PathUnescape(seg)) {
      child = node.Literal(*decoded);
    }
    if (child != nullptr) {
      if (const Route* r = Find(*child, path, next, method, caps)) return r;
    }
  }
  // Empty segments never bind a wildcard, so "/x/" does not match "/x/{id}". The capture is popped
  // if the deeper search fails.
  if (node.wildcard && !seg.empty() && caps.count < kMaxWildcards) {
    caps.pos[caps.count] = static_cast<std::uint32_t>(pos);
    caps.len[caps.count] = static_cast<std::uint32_t>(seg.size());
    ++caps.count;
    if (const Route* r = Find(*node.wildcard, path, next, method, caps)) return r;
    --caps.count;
  }
  // A rest route is tried last and may take an empty tail. "/files/{p...}" matches "/files/" with
  // p empty, but not "/files".
  if (const Route* r = node.rest.Accept(method)) {
    caps.rest = pos;
    return r;
  }
  return nullptr;
}

// Walks every branch the path could follow, whatever the method, and collects the explicit
// methods. Routes registered for any method add nothing to the list.
void Mux::CollectAllowed(const Node& node, std::string_view path, std::size_t pos,
                         std::vector<std::string>& out) const {
  auto add = [&out](const Leaf& leaf) {
    for (const Route* r : leaf.by_method) out.push_back(r->method);
  };
  if (pos == std::string_view::npos) {
    add(node.exact);
    return;
  }
  auto [seg, next] = SegmentAt(path, pos);
  auto decoded = PathUnescape(seg);
  if (decoded) {
    if (const Node* child = node.Literal(*decoded)) CollectAllowed(*child, path, next, out);
  }
  if (node.wildcard && !seg.empty()) CollectAllowed(*node.wildcard, path, next, out);
  add(node.rest);
}

void Mux::Serve(ResponseWriter& w, Request& r) const {
  std::string_view raw = r.RawPath();
  // A path that is empty or does not begin with '/' skips matching and gets 404.
  if (!raw.empty() && raw.front() == '/') {
    std::string_view path = raw.substr(1);
    Captures caps;
    if (const Route* route = Find(*root_, path, 0, r.Method(), caps)) {
      r.SetPattern(route->pattern);
      // The rest name is last in wildcards, so the first n captures pair with the first n names in
      // path order.
      std::size_t n = route->has_rest ? route->wildcards.size() - 1 : route->wildcards.size();
      for (std::size_t i = 0; i < n; ++i) {
        std::string_view seg = path.substr(caps.pos[i], caps.len[i]);
        // A segment that does not decode cannot reach here: the front
        // refuses such paths, and the literal compare skipped it.
        r.SetPathValue(route->wildcards[i], PathUnescape(seg).value_or(std::string(seg)));
      }
      if (route->has_rest) {
        // The tail keeps its slashes and is decoded as a whole, so "a/b%20c" becomes "a/b c".
        std::string_view tail = path.substr(caps.rest);
        r.SetPathValue(route->wildcards.back(), PathUnescape(tail).value_or(std::string(tail)));
      }
      route->handler(w, r);
      return;
    }
    std::vector<std::string> allowed;
    CollectAllowed(*root_, path, 0, allowed);
    if (!allowed.empty()) {
      // HEAD is allowed wherever GET is, as in Accept. Sorting and dedup merge methods from
      // several branches: GET, POST, GET gives "GET, HEAD, POST".
      if (std::find(allowed.begin(), allowed.end(), "GET") != allowed.end()) allowed.emplace_back("HEAD");
      std::sort(allowed.begin(), allowed.end());
      allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
      std::string allow;
      for (const auto& m : allowed) {
        if (!allow.empty()) allow += ", ";
        allow += m;
      }
      w.Header().Set("Allow", allow);
      internal::WriteJSONError(w, 405, "method not allowed");
      return;
    }
  }
  internal::WriteJSONError(w, 404, "not found");
}

Handler Mux::AsHandler() const {
  // Captures only this, so the Mux must outlive every copy of the returned handler.
  return [this](ResponseWriter& w, Request& r) { Serve(w, r); };
}

// The same lookup as Serve, without setting path values or calling the handler. The result views
// the route's stored pattern.
std::optional<std::string_view> Mux::Match(std::string_view method, std::string_view raw_path) const {
  if (raw_path.empty() || raw_path.front() != '/') return std::nullopt;
  Captures caps;
  if (const Route* route = Find(*root_, raw_path.substr(1), 0, method, caps)) return route->pattern;
  return std::nullopt;
}

}  // namespace vn::http
