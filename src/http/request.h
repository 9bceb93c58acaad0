// Request: one HTTP request as a handler sees it, with its body already read.
//
//   void HandleAlert(vn::http::ResponseWriter& w, vn::http::Request& r) {
//     std::string_view id = r.PathValue("id");          // from "GET /v1/alerts/{id}"
//     auto limit = r.Query("limit");                     // std::optional<std::string>
//     auto ua = r.Header().Get("User-Agent");            // std::optional<std::string_view>
//     vn::base::WaitFor(r.Context(), *signal);           // ends when the client goes away
//   }
//
// The server front fills a Request from the wire and hands it to the handler
// on a worker thread; the router adds the matched pattern and path values;
// layers may replace the context or attach values. Tests build Requests with
// the setters.
//
// A handler about to wait a long time (a long poll) parks first, so that
// its wait does not hold back other requests:
//
//   auto parked = r.Park();
//   if (!parked) return WriteBusy(w);      // too many parked requests
//   vn::base::WaitFor(r.Context(), *signal, deadline);
//   // ~ParkToken (or parked.Unpark()) ends the park
//
// A long poll that would rather not hold a thread while it waits suspends
// instead: the handler names what ends the wait and what to do then, and
// returns; the front keeps the request as a small record (no thread) and
// runs the continuation on a worker when the wait ends:
//
//   Request::Suspension s = r.Suspend();
//   if (!s) return WriteBusy(w);           // too many suspended requests
//   s.ResumeOn(w, {signal}, deadline, [](ResponseWriter& w, Request& r) {
//     // a worker again: the signal fired, the deadline passed, or the
//     // client went away (r.Context().Done())
//   });
//   return;                                // nothing more may be written here
//
// Thread-safety: one thread at a time. The front never touches a Request
// while a handler (or a continuation) has it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "http/header_map.h"
#include "http/values.h"

namespace vn::http {

class ResponseWriter;

// What Request::Park reaches: the pool running the handler, which counts a
// parked request against its own bound instead of the ceiling on busy
// handler threads. Implemented by the server front.
class ParkHook {
 public:
  // Parks the calling handler's thread; false when the bound is reached.
  virtual bool Park() = 0;
  virtual void Unpark() = 0;
  // Counts one more suspended request (Request::Suspend) against the
  // front's bound on them; false, counting nothing, when the bound is
  // reached. Any thread. A hook that keeps no suspended requests refuses.
  virtual bool ReserveSuspend() { return false; }
  // Gives back a count that no suspension used.
  virtual void ReleaseSuspend() {}

 protected:
  ~ParkHook() = default;
};

class Request {
 public:
  // An empty GET of "/" from no address, with the background context.
  Request();

  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  Request(Request&&) = default;
  Request& operator=(Request&&) = default;
  ~Request();

  // --- Request line ---

  // The method as sent ("GET", "POST", ...); methods are case-sensitive.
  const std::string& Method() const { return method_; }
  void SetMethod(std::string method) { method_ = std::move(method); }

  // The request-target as received ("/v1/alerts/a%2Fb?x=1").
  const std::string& Target() const { return target_; }
  // The path, percent-decoded ("/v1/alerts/a/b").
  const std::string& Path() const { return path_; }
  // The path as sent, still escaped ("/v1/alerts/a%2Fb"); the router
  // splits this one so an escaped '/' stays inside its segment.
  std::string_view RawPath() const { return raw_path_.Of(target_, "/"); }
  // The query without '?' ("x=1"); empty when none.
  std::string_view RawQuery() const { return raw_query_.Of(target_, ""); }

  // Sets Target, Path, RawPath, RawQuery (and Host, for an absolute-form
  // target) from a request-target: origin-form ("/p?q"), absolute-form
  // ("http://h/p?q") or "*". Returns false, changing nothing, when the
  // target has another form or its path holds a malformed escape.
  [[nodiscard]] bool SetTarget(std::string_view target);

  // The first decoded value of the query parameter `name`, or nullopt when
  // the query has no such parameter.
  std::optional<std::string> Query(std::string_view name) const;
  // Every decoded value of `name`, in order.
  std::vector<std::string> QueryValues(std::string_view name) const;

  // HTTP version times ten: 11 for HTTP/1.1, 10 for HTTP/1.0.
  int Version() const { return version_; }
  void SetVersion(int version) { version_ = version; }

  // --- Header and body ---

  const HeaderMap& Header() const { return header_; }
  HeaderMap& MutableHeader() { return header_; }

  // The host the request was sent to: the authority of an absolute-form
  // target, else the Host header; empty when neither.
  const std::string& Host() const { return host_; }
  void SetHost(std::string host) { host_ = std::move(host); }

  // The declared Content-Length, or nullopt when none was sent (no body, or
  // a chunked one).
  std::optional<std::uint64_t> ContentLength() const { return content_length_; }
  void SetContentLength(std::optional<std::uint64_t> n) { content_length_ = n; }

  // The body bytes read before the handler was called: the whole body, or,
  // for a body past the route's limit, the first limit+1 bytes (so a decoder
  // sees the excess; the connection is closed after the reply).
  const std::string& Body() const { return body_; }
  std::string& MutableBody() { return body_; }
  void SetBody(std::string body) { body_ = std::move(body); }

  // --- Peer ---

  // The client's address as "ip:port" ("[::1]:5000" for IPv6); empty for a
  // request built in a test.
  const std::string& RemoteAddr() const { return remote_addr_; }
  // The client's IP alone ("127.0.0.1", "::1").
  const std::string& RemoteIP() const { return remote_ip_; }
  void SetRemote(std::string ip, std::uint16_t port);

  // --- Routing ---

  // The matched route pattern ("GET /v1/alerts/{id}"); empty until the
  // router matched one.
  const std::string& Pattern() const { return pattern_; }
  void SetPattern(std::string pattern) { pattern_ = std::move(pattern); }

  // The value of the wildcard `name` in the matched pattern, decoded; the
  // empty view when the pattern has no such wildcard and none was set. A
  // view valid until path values next change.
  std::string_view PathValue(std::string_view name) const;
  // Sets (or replaces) the path value of `name`.
  void SetPathValue(std::string_view name, std::string value);

  // --- Lifetime and values ---

  // Cancelled when the client goes away, when the server force-closes the
  // connection at shutdown, and once the handler has returned (for a
  // suspended request: once its last continuation has).
  const base::Context& Context() const { return ctx_; }
  // Replaces the context; layers pass one derived from Context(), so the
  // front's cancellation still reaches it.
  void SetContext(base::Context ctx) { ctx_ = std::move(ctx); }

  // --- Parking ---

  // Holds a park: ends it when destroyed or on Unpark. Move-only. False
  // when the park was refused (nothing to end then).
  class ParkToken {
   public:
    ParkToken() = default;
    ParkToken(ParkToken&& other) noexcept
        : hook_(std::exchange(other.hook_, nullptr)), parked_(std::exchange(other.parked_, false)) {}
    ParkToken& operator=(ParkToken&& other) noexcept {
      if (this != &other) {
        Unpark();
        hook_ = std::exchange(other.hook_, nullptr);
        parked_ = std::exchange(other.parked_, false);
      }
      return *this;
    }
    ParkToken(const ParkToken&) = delete;
    ParkToken& operator=(const ParkToken&) = delete;
    ~ParkToken() { Unpark(); }

    explicit operator bool() const { return parked_; }
    // Ends the park now (idempotent).
    void Unpark() {
      if (parked_ && hook_ != nullptr) hook_->Unpark();
      parked_ = false;
      hook_ = nullptr;
    }

   private:
    friend class Request;
    ParkToken(ParkHook* hook, bool parked) : hook_(hook), parked_(parked) {}

    ParkHook* hook_ = nullptr;
    bool parked_ = false;
  };

  // Marks the handler as parked, before a long wait: until the token ends,
  // its thread does not count against the server's ceiling on busy handler
  // threads (so parked requests never starve the others) but against a
  // separate bound on parked requests. An empty token means that bound is
  // reached: the handler should answer at once instead of waiting. Call from
  // the handler's thread, at most one park at a time, and end it before the
  // handler returns. A Request built without a server always parks.
  [[nodiscard]] ParkToken Park() {
    if (park_hook_ == nullptr) return ParkToken(nullptr, true);
    return park_hook_->Park() ? ParkToken(park_hook_, true) : ParkToken();
  }
  // Set by the front before the handler runs; `hook` outlives the request's
  // handler.
  void SetParkHook(ParkHook* hook) { park_hook_ = hook; }

  // --- Suspending: parking without a thread ---

  // The rest of a suspended request: runs once, on a worker thread, with
  // the front's own writer (the layers' wrappers of the writer the handler
  // had are gone by then, what they put on the header stays) and this
  // request. It may suspend the request again.
  using Resume = std::function<void(ResponseWriter& w, Request& r)>;
  // The most wake signals one suspension watches (the request's own
  // cancellation is watched besides).
  static constexpr std::size_t kMaxWakes = 3;

  // What a suspended request waits for, kept by the front until the wait
  // ends. About a hundred bytes plus what `then` captures.
  struct Waiting {
    // Any of these closing ends the wait; empty slots are unused.
    std::array<std::shared_ptr<base::Signal>, kMaxWakes> wakes;
    // The wait ends here at the latest; time_point::max() for none.
    std::chrono::steady_clock::time_point deadline;
    Resume then;
  };

  // One counted place among the front's suspended requests, until it is
  // used (ResumeOn) or dropped. Move-only; false when the front's bound was
  // reached (nothing counted then).
  class Suspension {
   public:
    Suspension() = default;
    Suspension(Suspension&& other) noexcept
        : request_(std::exchange(other.request_, nullptr)), counted_(std::exchange(other.counted_, false)) {}
    Suspension& operator=(Suspension&& other) noexcept {
      if (this != &other) {
        Drop();
        request_ = std::exchange(other.request_, nullptr);
        counted_ = std::exchange(other.counted_, false);
      }
      return *this;
    }
    Suspension(const Suspension&) = delete;
    Suspension& operator=(const Suspension&) = delete;
    ~Suspension() { Drop(); }

    explicit operator bool() const { return request_ != nullptr; }

    // Ends the handler's hold on the request: once the handler returns,
    // `then(w', r)` runs on a worker when one of `wakes` closes, `deadline`
    // passes, or the request's context is cancelled (the client went away,
    // or the server closed the connection), whichever comes first; then
    // checks which by looking. The handler must return without writing more
    // to `w`; should it throw after this call, `then` is destroyed unrun.
    // For a Request built without a server the wait happens here, on the
    // calling thread, and `then(w, r)` runs before this returns. Consumes
    // the suspension. REQUIRES: true, at most kMaxWakes signals (null
    // ones are skipped).
    void ResumeOn(ResponseWriter& w, std::initializer_list<std::shared_ptr<base::Signal>> wakes,
                  std::chrono::steady_clock::time_point deadline, Resume then);

   private:
    friend class Request;
    Suspension(Request* request, bool counted) : request_(request), counted_(counted) {}
    void Drop() {
      if (counted_ && request_ != nullptr && request_->park_hook_ != nullptr) request_->park_hook_->ReleaseSuspend();
      request_ = nullptr;
      counted_ = false;
    }

    Request* request_ = nullptr;
    bool counted_ = false;  // a count is held on the front's hook
  };

  // Takes a place among the front's suspended requests, which count
  // neither against the busy ceiling nor against the bound on parked
  // threads (Park) but against their own, larger one. An empty suspension
  // means that bound is reached: answer at once. Call from the handler's
  // thread, at most once before the handler returns. A Request built
  // without a server always gets one.
  [[nodiscard]] Suspension Suspend() {
    if (park_hook_ == nullptr) return Suspension(this, false);
    return park_hook_->ReserveSuspend() ? Suspension(this, true) : Suspension();
  }
  // True between a handler's ResumeOn and the start of its continuation:
  // the handler's return does not end the request. Layers that act once a
  // request is answered check this before acting on a reply not yet made.
  bool Suspended() const { return waiting_ != nullptr; }
  // For the front: what the suspended request waits for; it is no longer
  // suspended once this is taken.
  std::unique_ptr<Waiting> TakeWaiting() {
    // The decoded query is a cache, parsed again when asked: a request that
    // waits keeps no copy of it. (Assigning {} would keep its capacity.)
    std::vector<std::pair<std::string, std::string>>().swap(query_);
    query_parsed_ = false;
    // A waiting request keeps what it has for as long as the wait, and
    // rarely gains more: the room its lists grew for goes back now. (Its
    // strings stay in place, views of them being allowed across the wait.)
    header_.ShrinkToFit();
    values_.ShrinkToFit();
    return std::move(waiting_);
  }
  // For a layer that learns, once the handler returned, that the request
  // is Suspended(): `fn(status)` runs with the status of the reply the
  // continuation made (200 when it wrote none), on the worker that made it,
  // before the reply goes out; in the order given.
  void AfterReply(std::function<void(int status)> fn) { after_reply_.push_back(std::move(fn)); }
  // For the front, once the reply is made: runs what AfterReply gathered.
  void RunAfterReply(int status) {
    std::vector<std::function<void(int)>> fns = std::move(after_reply_);
    after_reply_.clear();
    for (auto& fn : fns) fn(status);
  }

  // Per-request values (see values.h).
  template <class T>
  void SetValue(const Key<T>& key, T value) {
    values_.Set(key, std::move(value));
  }
  template <class T>
  const T* Value(const Key<T>& key) const {
    return values_.Get(key);
  }
  template <class T>
  T* MutableValue(const Key<T>& key) {
    return values_.GetMutable(key);
  }

 private:
  void ParseQueryOnce() const;

  std::string method_ = "GET";
  std::string target_ = "/";
  std::string path_ = "/";
  // Parts of target_, which a waiting long poll holds for its whole wait:
  // kept as places in it rather than copies.
  struct Part {
    std::uint32_t at = 0;
    std::uint32_t size = 0;
    std::string_view Of(const std::string& target, std::string_view none) const {
      return size == 0 ? none : std::string_view(target).substr(at, size);
    }
  };
  Part raw_path_;
  Part raw_query_;
  int version_ = 11;
  HeaderMap header_;
  std::string host_;
  std::optional<std::uint64_t> content_length_;
  std::string body_;
  std::string remote_addr_;
  std::string remote_ip_;
  std::string pattern_;
  std::vector<std::pair<std::string, std::string>> path_values_;
  base::Context ctx_;
  ParkHook* park_hook_ = nullptr;
  std::unique_ptr<Waiting> waiting_;
  std::vector<std::function<void(int)>> after_reply_;
  Values values_;
  // The decoded query, parsed on first look-up.
  mutable bool query_parsed_ = false;
  mutable std::vector<std::pair<std::string, std::string>> query_;
};

}  // namespace vn::http
