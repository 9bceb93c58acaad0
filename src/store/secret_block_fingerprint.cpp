// Keyed fingerprints of blocked values: the rolling hash and its keyed
// finish.
#include "store/secret_block_fingerprint.h"

#include <bit>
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
  // A base of at least 256 keeps texts of different bytes apart even in
  // their shortest prefixes.
  base_ = 256 + word(derived, 0) % (kModulus - 256);
  k0_ = word(derived, 8);
  k1_ = word(derived, 16);
  Reserve(kFingerprintWindow);
}

std::uint64_t BlockFingerprinter::mul(std::uint64_t a, std::uint64_t b) {
  // Both below 2^61, so the product fits 122 bits; folding at bit 61 is
  // reduction modulo 2^61 - 1.
  __extension__ using u128 = unsigned __int128;
  const u128 p = static_cast<u128>(a) * b;
  std::uint64_t r = static_cast<std::uint64_t>(p & kModulus) + static_cast<std::uint64_t>(p >> 61);
  if (r >= kModulus) r -= kModulus;
  if (r >= kModulus) r -= kModulus;
  return r;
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

// SipHash-2-4 of the two words, 16 message bytes.
std::uint64_t BlockFingerprinter::sip(std::uint64_t m0, std::uint64_t m1) const {
  std::uint64_t v0 = k0_ ^ 0x736f6d6570736575ULL;
  std::uint64_t v1 = k1_ ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = k0_ ^ 0x6c7967656e657261ULL;
  std::uint64_t v3 = k1_ ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  };
  for (std::uint64_t m : {m0, m1, std::uint64_t{16} << 56}) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint32_t BlockFingerprinter::Window(std::uint64_t span) const {
  // Length 0 marks the window part: a value is never that short.
  return static_cast<std::uint32_t>(sip(span, 0) >> (64 - kWindowFingerprintBits));
}

std::uint32_t BlockFingerprinter::Value(std::uint64_t span, std::size_t n) const {
  return static_cast<std::uint32_t>(sip(span, n) >> (64 - kValueFingerprintBits));
}

std::int64_t BlockFingerprinter::Of(std::string_view value) {
  Reserve(value.size());
  std::vector<std::uint64_t> prefix;
  Prefixes(value, prefix);
  const std::uint32_t window = Window(Span(prefix, 0, kFingerprintWindow));
  const std::uint32_t whole = Value(Span(prefix, 0, value.size()), value.size());
  return static_cast<std::int64_t>(window) << kValueFingerprintBits | whole;
}

std::int64_t blockFingerprint(std::string_view key, std::string_view value) {
  return BlockFingerprinter(key).Of(value);
}

}  // namespace vn::store::internal
