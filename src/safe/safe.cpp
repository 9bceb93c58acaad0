#include "safe/safe.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include "base/log.h"

namespace vn::safe {
namespace {

std::atomic<std::int64_t> recovered{0};

// The readable name of a type, or its mangled name when that fails.
std::string typeName(const std::type_info* type) {
  if (type == nullptr) return "unknown";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

// The text of the exception being handled; called inside a catch block.
std::string currentText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "exception of a type not derived from std::exception";
  }
}

}  // namespace

RecoveredPanicError::RecoveredPanicError(std::string label)
    : base::Error(fmt::format("safe: recovered panic in {}", label), nullptr), label_(std::move(label)) {}

void Do(std::string_view label, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const RecoveredPanicError&) {
    throw;
  } catch (...) {
    recovered.fetch_add(1, std::memory_order_relaxed);
    // C++ keeps no stack with an exception, so the line names the
    // exception's dynamic type instead, which points at the thrower.
    base::Log("panic recovered in {}: {} ({})", label, currentText(), typeName(abi::__cxa_current_exception_type()));
    throw RecoveredPanicError(std::string(label));
  }
}

std::int64_t Recovered() { return recovered.load(std::memory_order_relaxed); }

}  // namespace vn::safe
