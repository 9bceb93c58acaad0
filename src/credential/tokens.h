// Credential digests and random tokens: every credential the daemon hands
// out (sessions, API keys, invites, ingest tokens, ...) is random hex, and
// only its digest is ever stored and looked up.
//
//   std::string token = "vni_" + tenant_id + "_" + randomHex(24);
//   db.Exec("... token_sha256 = ?", {hashToken(token)});
//
// Thread-safety: pure functions over the process's random source.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vn::credential {

// Lowercase hex SHA-256 of `token` (64 characters): the only form in which
// credentials are stored and looked up.
std::string hashToken(std::string_view token);

// `n` bytes from the cryptographic random source as 2n lowercase hex
// characters. A failing random source throws; the running operation is
// abandoned.
std::string randomHex(std::size_t n);

}  // namespace vn::credential
