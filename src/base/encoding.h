// Text encodings of bytes shared by every module: standard base64 with
// padding, percent-decoding of URL pieces, and HTML escaping.
//
//   std::string b = vn::base::Base64Encode("hi!?");          // "aGkhPw=="
//   auto raw = vn::base::Base64Decode("aGkhPw==");           // "hi!?"
//   auto seg = vn::base::PercentDecode("a%20b+c", false);    // "a b+c"
//   auto q = vn::base::PercentDecode("a%20b+c", true);       // "a b c"
//
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vn::base {

// Appends standard base64 (RFC 4648 alphabet, '=' padding) of `bytes`.
void AppendBase64(std::string& out, std::string_view bytes);
std::string Base64Encode(std::string_view bytes);

// The bytes spelled by standard base64 with padding, read strictly: whole
// quads, padding only at the very end. std::nullopt for anything else, so a
// damaged value never decodes to a guess.
[[nodiscard]] std::optional<std::string> Base64Decode(std::string_view text);

// `text` with each "%XY" replaced by its byte and, when `plus_is_space`
// (form encoding, URL queries), each '+' by a space. std::nullopt when a '%'
// is not followed by two hex digits. The result may hold any byte.
[[nodiscard]] std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space);

// Appends `text` with the five characters that are markup in HTML text and
// in quoted attribute values (& < > " ') written as references.
void AppendHTMLEscaped(std::string& out, std::string_view text);

}  // namespace vn::base
