// Short keyed fingerprints of blocked values, so a scan for values glued
// inside long words costs about one cheap step per byte instead of a digest
// per byte offset per blocked length. A value's fingerprint has two parts:
// one of its first kFingerprintWindow bytes, which the scan computes at
// every offset and which names the lengths worth a look there, and one of
// the whole value, which the scan computes for those lengths only. Both are
// the top bits of a polynomial hash modulo 2^61 - 1 that rolls over a text
// in one pass, under a base drawn from the block key (the whole value's
// times a second secret factor, so its bits are not the window's for a
// value of window length). Without the key a fingerprint tells next to
// nothing of the value, and with it less than the digest beside it: a few
// bits, where the value has at least 64.
//
//   BlockFingerprinter fp(key);
//   fp.Reserve(longest);
//   fp.Prefixes(token, prefix);
//   if (fp.Window(fp.Span(prefix, i, kFingerprintWindow)) == stored >> kValueFingerprintBits) ...
//
// Thread-safety: a BlockFingerprinter is immutable after Reserve; its const
// members may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vn::store::internal {

// The first bytes of a value that its window part covers: the shortest
// value that can be blocked.
inline constexpr std::size_t kFingerprintWindow = 8;
inline constexpr int kWindowFingerprintBits = 12;
inline constexpr int kValueFingerprintBits = 12;

class BlockFingerprinter {
 public:
  // `key`: the tenant's 32 raw block-key bytes. Throws the library's error
  // only if OpenSSL fails.
  explicit BlockFingerprinter(std::string_view key);

  // Makes Span usable for spans of up to `longest` bytes.
  void Reserve(std::size_t longest);
  // The hashes of every prefix of `text` into `prefix` (text.size() + 1
  // entries; the vector is reused, so a scan allocates once).
  void Prefixes(std::string_view text, std::vector<std::uint64_t>& prefix) const;
  // The hash of text[i, i + n) from the prefixes of `text`. Requires
  // n <= the longest reserved and i + n < prefix.size().
  std::uint64_t Span(const std::vector<std::uint64_t>& prefix, std::size_t i, std::size_t n) const {
    return sub(prefix[i + n], mul(prefix[i], powers_[n]));
  }
  // The window part for the hash of kFingerprintWindow bytes.
  std::uint32_t Window(std::uint64_t span) const {
    return static_cast<std::uint32_t>(span >> (61 - kWindowFingerprintBits));
  }
  // The value part for the hash of a whole value.
  std::uint32_t Value(std::uint64_t span) const {
    return static_cast<std::uint32_t>(mul(span, factor_) >> (61 - kValueFingerprintBits));
  }
  // The stored fingerprint of a value of at least kFingerprintWindow bytes:
  // its window part above its value part.
  std::int64_t Of(std::string_view value);

 private:
  static constexpr std::uint64_t kModulus = (std::uint64_t{1} << 61) - 1;
  // a * b modulo 2^61 - 1, both below it: the 122-bit product folded at
  // bit 61.
  static std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
    __extension__ using u128 = unsigned __int128;
    const u128 p = static_cast<u128>(a) * b;
    std::uint64_t r = static_cast<std::uint64_t>(p & kModulus) + static_cast<std::uint64_t>(p >> 61);
    if (r >= kModulus) r -= kModulus;
    if (r >= kModulus) r -= kModulus;
    return r;
  }
  static std::uint64_t sub(std::uint64_t a, std::uint64_t b) { return a >= b ? a - b : a + kModulus - b; }

  std::uint64_t base_ = 0;    // in [257, kModulus)
  std::uint64_t factor_ = 0;  // in [1, kModulus)
  std::vector<std::uint64_t> powers_;  // base_ to the power of the index
};

}  // namespace vn::store::internal
