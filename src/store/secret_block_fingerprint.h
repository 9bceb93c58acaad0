// Short keyed fingerprints of blocked values, so a scan for values glued
// inside long words costs about one cheap step per byte instead of a digest
// per byte offset per blocked length. A value's fingerprint has two parts:
// one of its first kFingerprintWindow bytes, which the scan computes at
// every offset and which names the lengths worth a look there, and one of
// the whole value, which the scan computes for those lengths only. Both come
// from a polynomial hash that rolls over a text in one pass, under a base
// drawn from the block key, finished by a keyed SipHash and cut to a few
// bits: with so few bits a stored fingerprint tells nothing useful of the
// value without the key, and less than the digest beside it with the key.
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
  std::uint32_t Window(std::uint64_t span) const;
  // The value part for the hash of a value of `n` bytes.
  std::uint32_t Value(std::uint64_t span, std::size_t n) const;
  // The stored fingerprint of a value of at least kFingerprintWindow bytes:
  // its window part above its value part.
  std::int64_t Of(std::string_view value);

 private:
  static constexpr std::uint64_t kModulus = (std::uint64_t{1} << 61) - 1;
  static std::uint64_t mul(std::uint64_t a, std::uint64_t b);
  static std::uint64_t sub(std::uint64_t a, std::uint64_t b) { return a >= b ? a - b : a + kModulus - b; }
  std::uint64_t sip(std::uint64_t m0, std::uint64_t m1) const;

  std::uint64_t base_ = 0;  // in [256, kModulus)
  std::uint64_t k0_ = 0;    // the SipHash key
  std::uint64_t k1_ = 0;
  std::vector<std::uint64_t> powers_;  // base_ to the power of the index
};

}  // namespace vn::store::internal
