/*
 * Fills strings from OpenSSL's generator in chunks that fit its int count, and hex-encodes them.
 */
#include "base/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "base/error.h"
#include "base/hex.h"
#include "base/openssl_internal.h"

namespace vn::base {

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  // RAND_bytes takes an int count; fill large requests in chunks.
  std::size_t done = 0;
  while (done < n) {
    // For 3,000,000,000 bytes the chunks are 2,147,483,647 then 852,516,353; an n of 0 skips the
    // loop and returns an empty string.
    const std::size_t chunk = std::min<std::size_t>(n - done, INT_MAX);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) != 1) {
      throw Wrap(internal::OpenSSLError(), "random bytes");
    }
    done += chunk;
  }
  return out;
}

std::string RandomHex(std::size_t n_bytes) { return HexEncode(RandomBytes(n_bytes)); }

}  // namespace vn::base
