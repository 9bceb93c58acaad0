/*
 * Builds Error chains with sentinel identity and the text helpers that wrap them. Sentinel stamps
 * a process-wide counter into id_, which copies keep. Is walks the cause_ links, recursing into
 * each also_, comparing ids. Wrap and WithDetail join texts with ": " and keep the original
 * through Clone so its dynamic type survives. FromCurrentException rethrows the active exception,
 * so it works only inside a catch handler.
 */
#include "base/error.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <new>
#include <system_error>

namespace vn::base {
namespace {
// Starts at 1 because id_ 0 marks a non-sentinel; relaxed ordering is enough since the counter
// only has to hand out distinct values.
std::atomic<std::uintptr_t> next_sentinel_id{1};
}  // namespace

Error::Error(std::string message) : message_(std::move(message)) {}

Error::Error(std::string message, std::shared_ptr<const Error> cause)
    : message_(std::move(message)), cause_(std::move(cause)) {}

Error::Error(std::string message, std::shared_ptr<const Error> cause, std::shared_ptr<const Error> also)
    : message_(std::move(message)), cause_(std::move(cause)), also_(std::move(also)) {}

Error Error::Sentinel(std::string message) {
  Error e(std::move(message));
  e.id_ = next_sentinel_id.fetch_add(1, std::memory_order_relaxed);
  return e;
}

bool Error::Is(const Error& target) const noexcept {
  // Without this check two fresh errors, both with id 0, would match each other.
  if (target.id_ == 0) return false;
  // At each link the cause chain is searched before that link's also_, so Is and As order their
  // search the same way.
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->id_ == target.id_) return true;
    if (e->also_ && e->also_->Is(target)) return true;
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view context) {
  std::string text;
  text.reserve(context.size() + 2 + cause.Message().size());
  text.append(context).append(": ").append(cause.Message());
  // Clone rather than a copy of the base keeps a typed cause findable by As and keeps its id for
  // Is.
  return Error(std::move(text), cause.Clone());
}

Error WithDetail(const Error& cause, std::string_view detail) {
  std::string text;
  text.reserve(cause.Message().size() + 2 + detail.size());
  text.append(cause.Message()).append(": ").append(detail);
  return Error(std::move(text), cause.Clone());
}

std::string ErrnoText(int code) {
  std::string text = std::error_code(code, std::generic_category()).message();
  // Only the first byte is lowered, so the reason reads naturally after "op path: " while the rest
  // of the text is untouched.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

OSError::OSError(std::string_view op, std::string_view path, int code)
    : Error(path.empty() ? fmt::format("{}: {}", op, ErrnoText(code))
                         : fmt::format("{} {}: {}", op, path, ErrnoText(code))),
      code_(code) {}

Error ExternalError(std::string_view text) { return Error(std::string(text)); }

Error FromCurrentException() {
  try {
    throw;
  } catch (const Error& e) {
    return e;
  } catch (const std::bad_alloc&) {
    return Error("out of memory");
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unknown exception");
  }
}

}  // namespace vn::base
