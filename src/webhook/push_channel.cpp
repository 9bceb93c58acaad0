/*
 * Builds the texts of the two push errors that the sender treats specially. Each error keeps a
 * clone of its inner error as its cause, so Inner() still has that error's type.
 */
#include "webhook/push_channel.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

namespace vn::webhook {
namespace {

// For example, 3 tokens and no inner error give "webhook: 3 unregistered device token(s)".
std::string deadText(std::size_t n, const base::Error* inner) {
  std::string text = fmt::format("webhook: {} unregistered device token(s)", n);
  if (inner) text += ": " + inner->Message();
  return text;
}

}  // namespace

// The base class is built before tokens_, so tokens.size() is read before the vector is moved
// away.
DeadTokensError::DeadTokensError(std::vector<std::string> tokens, const base::Error* inner)
    : base::Error(deadText(tokens.size(), inner), inner != nullptr ? inner->Clone() : nullptr), tokens_(std::move(tokens)) {}

PartialPushError::PartialPushError(const base::Error& inner)
    : base::Error("webhook: push partial fan-out failure: " + inner.Message(), inner.Clone()) {}

}  // namespace vn::webhook
