/*
 * Turns the newest reason on this thread's OpenSSL error queue into an Error and empties the
 * queue.
 */
#include "base/openssl_internal.h"

#include <openssl/err.h>

namespace vn::base::internal {

Error OpenSSLError() {
  unsigned long code = ERR_peek_last_error();
  char text[256] = "unknown OpenSSL failure";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return ExternalError(text);
}

}  // namespace vn::base::internal
