/*
 * Forwards token hashing and random hex generation to the base crypto and random helpers.
 */
#include "credential/tokens.h"

#include "base/crypto.h"
#include "base/random.h"

namespace vn::credential {

std::string hashToken(std::string_view token) { return base::Sha256Hex(token); }

std::string randomHex(std::size_t n) { return base::RandomHex(n); }

}  // namespace vn::credential
