// Context: cancellation and an optional deadline that travel with a request
// or a background run. Every blocking wait (notifier, long poll, outbound
// call) takes one, so a client going away or a shutdown ends it.
//
//   vn::base::Context ctx = vn::base::Context::WithTimeout(request.Context(), 5s);
//   switch (vn::base::WaitFor(ctx, *notifier.Wait())) { ... }
//
// A Context is a cheap handle to shared state: copies see the same
// cancellation. Children are cancelled with their parent, never the reverse.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/signal.h"

namespace vn::base {

// "context canceled": the context was cancelled.
extern const Error ErrCanceled;
// "context deadline exceeded": the context's deadline passed.
extern const Error ErrDeadlineExceeded;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context Background();
  // A child that can be cancelled on its own and ends with `parent`.
  static Context WithCancel(const Context& parent);
  // A child whose deadline is the earlier of `deadline` and the parent's.
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, Clock::duration timeout) {
    return WithDeadline(parent, Clock::now() + timeout);
  }

  Context(const Context&) = default;
  Context& operator=(const Context&) = default;
  Context(Context&&) noexcept = default;
  Context& operator=(Context&&) noexcept = default;
  ~Context();

  // Cancels this context and its children. Idempotent. Cancelling the
  // Background context is a no-op.
  void Cancel() const;

  // True once cancelled or past the deadline.
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded when Done, else nullopt.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Closed on cancellation (not on deadline; waits check the deadline).
  std::shared_ptr<Signal> Cancelled() const;

  // Throws Err() when Done.
  void ThrowIfDone() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

enum class WaitResult {
  kSignaled,   // the awaited signal closed
  kCancelled,  // the context was cancelled
  kDeadline,   // the context's deadline (or the wait's own) passed
};

// Blocks until `signal` closes, `ctx` is cancelled or its deadline passes.
// A closed signal wins over a cancelled context.
WaitResult WaitFor(const Context& ctx, const Signal& signal);
WaitResult WaitFor(const Context& ctx, const Signal& signal, Context::Clock::time_point deadline);

// Sleeps for `d` unless the context ends first; true when the full time passed.
bool SleepFor(const Context& ctx, Context::Clock::duration d);

}  // namespace vn::base
