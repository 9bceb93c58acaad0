/*
 * Implements cancellable contexts and waits on them. A Context holds a shared State with a cancel
 * Signal and an optional deadline. WithCancel links a child's signal to its parent's through a
 * callback, so cancelling a parent closes its descendants; the shared Background state makes no
 * such link and ignores Cancel. Done and Err check the signal before the deadline. WaitFor relays
 * both the waited signal and the cancel signal into one local signal, waits up to the nearer
 * deadline, then reports which source ended the wait.
 */
#include "base/context.h"

namespace vn::base {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

struct Context::State {
  // In the same allocation: every request makes a context. Handed out
  // sharing the state's ownership.
  Signal cancelled;
  std::optional<Clock::time_point> deadline;
  // The parent's signal and our callback on it, removed when we go away so
  // long-lived parents do not collect dead children.
  std::shared_ptr<Signal> parent;
  // Stays 0 unless a parent link is made; the destructor uses it only when parent is set.
  std::uint64_t parent_callback = 0;
  bool background = false;

  ~State() {
    if (parent) parent->RemoveCallback(parent_callback);
  }
};

Context::~Context() = default;

Context Context::Background() {
  // Built once and shared by every Background context; the flag makes children skip linking and
  // makes Cancel do nothing.
  static const std::shared_ptr<State> background = [] {
    auto s = std::make_shared<State>();
    s->background = true;
    return s;
  }();
  return Context(background);
}

Context Context::WithCancel(const Context& parent) {
  auto state = std::make_shared<State>();
  // The child starts with the parent's deadline, which WithDeadline can only tighten.
  state->deadline = parent.state_->deadline;
  if (!parent.state_->background) {
    state->parent = parent.Cancelled();
    // An aliasing pointer that shares the state's ownership but points at its signal. The callback
    // holds it weakly, so the parent never keeps a dropped child alive, and lock fails once the
    // child's state is gone.
    std::weak_ptr<Signal> child = std::shared_ptr<Signal>(state, &state->cancelled);
    state->parent_callback = state->parent->OnClose([child] {
      if (auto c = child.lock()) c->Close();
    });
  }
  return Context(std::move(state));
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  Context child = WithCancel(parent);
  // The earlier deadline wins: with the parent due in 5 s, asking for 10 s still leaves 5 s.
  if (!child.state_->deadline || deadline < *child.state_->deadline) child.state_->deadline = deadline;
  return child;
}

void Context::Cancel() const {
  if (!state_->background) state_->cancelled.Close();
}

bool Context::Done() const {
  if (state_->cancelled.IsClosed()) return true;
  return state_->deadline && Clock::now() >= *state_->deadline;
}

std::optional<Error> Context::Err() const {
  // When both hold, cancellation is reported rather than the deadline.
  if (state_->cancelled.IsClosed()) return ErrCanceled;
  if (state_->deadline && Clock::now() >= *state_->deadline) return ErrDeadlineExceeded;
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::shared_ptr<Signal> Context::Cancelled() const { return std::shared_ptr<Signal>(state_, &state_->cancelled); }

void Context::ThrowIfDone() const {
  if (auto err = Err()) throw *err;
}

WaitResult WaitFor(const Context& ctx, const Signal& signal) {
  return WaitFor(ctx, signal, Context::Clock::time_point::max());
}

WaitResult WaitFor(const Context& ctx, const Signal& signal, Context::Clock::time_point deadline) {
  // The context's own deadline caps the one passed in.
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  // One local signal collects both sources so a single wait covers them.
  auto any = Signal::Make();
  std::weak_ptr<Signal> weak = any;
  auto relay = [weak] {
    if (auto a = weak.lock()) a->Close();
  };
  std::uint64_t on_signal = signal.OnClose(relay);
  std::uint64_t on_cancel = ctx.Cancelled()->OnClose(relay);
  if (deadline == Context::Clock::time_point::max()) {
    any->Wait();
  } else {
    any->WaitUntil(deadline);
  }
  // Both callbacks are removed after the wait, so neither source keeps a relay to a finished wait.
  signal.RemoveCallback(on_signal);
  ctx.Cancelled()->RemoveCallback(on_cancel);
  // The signal is checked first, so a signal already closed when cancellation or the deadline also
  // hit is reported as kSignaled.
  if (signal.IsClosed()) return WaitResult::kSignaled;
  if (ctx.Cancelled()->IsClosed()) return WaitResult::kCancelled;
  return WaitResult::kDeadline;
}

bool SleepFor(const Context& ctx, Context::Clock::duration d) {
  // Nobody closes this local signal, so the wait ends only by cancellation or the deadline; the
  // answer is true only when the full duration passed uncancelled.
  Signal never;
  return WaitFor(ctx, never, Context::Clock::now() + d) == WaitResult::kDeadline && !ctx.Cancelled()->IsClosed();
}

}  // namespace vn::base
