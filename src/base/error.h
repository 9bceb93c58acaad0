// Error: the one exception family of the daemon.
//
// An Error carries its full message text and the chain of errors it wraps.
// Sentinels are named constants compared by identity, never by text:
//
//   const vn::base::Error ErrNotFound = vn::base::Error::Sentinel("store: not found");
//   ...
//   try { Lookup(); } catch (const vn::base::Error& e) {
//     throw vn::base::Wrap(e, "open control db");   // "open control db: store: not found"
//   }
//   ...
//   if (err.Is(ErrNotFound)) { ... }                  // still true after Wrap
//   if (auto* q = err.As<QuotaError>()) { ... }      // typed error anywhere in the chain
//
// Typed errors derive from Error, call the protected constructor and add
// VN_ERROR_CLONE(Type) so a copy of the exact type travels inside a chain.
//
// Thread-safety: an Error is immutable after construction; copies share the
// cause chain, which is never modified, so Errors may cross threads freely.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vn::base {

class Error : public std::exception {
 public:
  // A fresh error with this text and no identity: Is() is true only for
  // errors it wraps.
  explicit Error(std::string message);

  // A sentinel: a named constant whose identity survives copies and wraps.
  // Define each sentinel once, in its module's .cpp.
  static Error Sentinel(std::string message);

  Error(const Error&) = default;
  Error& operator=(const Error&) = default;
  ~Error() override = default;

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }

  // True when this error, or any error it wraps, is the sentinel `target`
  // (same identity, not same text). A non-sentinel target matches nothing.
  bool Is(const Error& target) const noexcept;

  // The first error of type T in the chain, starting with this one; nullptr
  // when none. The pointer lives as long as this Error. An error with two
  // causes is searched through Cause() first, then through Also().
  template <class T>
  const T* As() const noexcept {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (auto* t = dynamic_cast<const T*>(e)) return t;
      if (e->also_) {
        if (auto* t = e->also_->template As<T>()) return t;
      }
    }
    return nullptr;
  }

  // The wrapped error, or nullptr for a leaf.
  const Error* Cause() const noexcept { return cause_.get(); }
  // The second wrapped error of a typed error that wraps two, or nullptr.
  const Error* Also() const noexcept { return also_.get(); }

  // A heap copy of the dynamic type, used to keep typed causes intact.
  virtual std::shared_ptr<const Error> Clone() const { return std::make_shared<Error>(*this); }

 protected:
  // For typed errors and Wrap: full text plus the wrapped cause (may be null).
  Error(std::string message, std::shared_ptr<const Error> cause);
  // For typed errors that wrap two errors at once, such as "<sentinel>:
  // <subject>: <last failure>" where both the sentinel and the last failure
  // must stay recognisable: Is and As search `cause`, then `also`.
  Error(std::string message, std::shared_ptr<const Error> cause, std::shared_ptr<const Error> also);

 private:
  friend Error Wrap(const Error& cause, std::string_view context);
  friend Error WithDetail(const Error& cause, std::string_view detail);

  std::string message_;
  std::uintptr_t id_ = 0;  // non-zero for sentinels and their copies
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const Error> also_;  // null unless a typed error wraps two
};

#define VN_ERROR_CLONE(Type) \
  std::shared_ptr<const ::vn::base::Error> Clone() const override { return std::make_shared<Type>(*this); }

// "context: cause" keeping `cause` (with its dynamic type) in the chain.
Error Wrap(const Error& cause, std::string_view context);

// "cause: detail" keeping `cause` in the chain: for fixed texts that name
// their subject after themselves ("store: invalid tenant id: \"x\"").
Error WithDetail(const Error& cause, std::string_view detail);

// As Wrap, with the context formatted from a compile-time format string.
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(cause, fmt::format(format, std::forward<Args>(args)...));
}

// A fresh error from a compile-time format string.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// An operating-system failure: "<op> <path>: <reason>" with the errno kept.
class OSError : public Error {
 public:
  OSError(std::string_view op, std::string_view path, int code);
  int Code() const noexcept { return code_; }
  VN_ERROR_CLONE(OSError)

 private:
  int code_;
};

// The reason text of an errno value, lower-case as log lines print it
// ("no such file or directory").
std::string ErrnoText(int code);

// Text from a library (libpq, curl, SQLite) enters errors only here, so every
// runtime-built message is easy to find.
Error ExternalError(std::string_view text);

// Turns any exception into an Error (boundaries that catch `...`).
Error FromCurrentException();

}  // namespace vn::base
