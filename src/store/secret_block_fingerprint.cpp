// Keyed fingerprints of blocked values: the rolling hash and its keys.
#include "store/secret_block_fingerprint.h"

#include <cstring>
#include <string>

#include "base/crypto.h"
#include "store/secret_blocks_internal.h"

namespace vn::store::internal {

namespace {

// Kept apart from the value digests: the same block key, another input.
constexpr std::string_view kFingerprintLabel = "vigilnest secret block fingerprint v1";

std::uint64_t word(const std::string& bytes, std::size_t at) {
  std::uint64_t w = 0;
  std::memcpy(&w, bytes.data() + at, sizeof w);
  return w;
}

}  // namespace

BlockFingerprinter::BlockFingerprinter(std::string_view key) {
  const std::string derived = base::HmacSha256(key, kFingerprintLabel);
  // A base above every byte's count keeps short texts of different bytes
  // apart outright.
  base_ = 257 + word(derived, 0) % (kModulus - 257);
  factor_ = 1 + word(derived, 8) % (kModulus - 1);
  Reserve(kFingerprintWindow);
}

void BlockFingerprinter::Reserve(std::size_t longest) {
  if (powers_.empty()) powers_.push_back(1);
  while (powers_.size() <= longest) powers_.push_back(mul(powers_.back(), base_));
}

void BlockFingerprinter::Prefixes(std::string_view text, std::vector<std::uint64_t>& prefix) const {
  prefix.resize(text.size() + 1);
  std::uint64_t h = 0;
  prefix[0] = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Each byte counts as one more than its value, so a zero byte moves
    // the hash too.
    h = mul(h, base_) + static_cast<unsigned char>(text[i]) + 1;
    if (h >= kModulus) h -= kModulus;
    prefix[i + 1] = h;
  }
}

std::int64_t BlockFingerprinter::Of(std::string_view value) {
  Reserve(value.size());
  std::vector<std::uint64_t> prefix;
  Prefixes(value, prefix);
  const std::uint32_t window = Window(Span(prefix, 0, kFingerprintWindow));
  const std::uint32_t whole = Value(Span(prefix, 0, value.size()));
  return static_cast<std::int64_t>(window) << kValueFingerprintBits | whole;
}

std::int64_t blockFingerprint(std::string_view key, std::string_view value) {
  return BlockFingerprinter(key).Of(value);
}

}  // namespace vn::store::internal
