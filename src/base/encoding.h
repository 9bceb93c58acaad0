// Text encodings of bytes shared by every module: standard base64 with
// padding, percent-decoding of URL pieces, and HTML escaping and character
// references.
//
//   std::string b = vn::base::Base64Encode("hi!?");          // "aGkhPw=="
//   auto raw = vn::base::Base64Decode("aGkhPw==");           // "hi!?"
//   auto seg = vn::base::PercentDecode("a%20b+c", false);    // "a b+c"
//   auto q = vn::base::PercentDecode("a%20b+c", true);       // "a b c"
//
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vn::base {

// Appends standard base64 (RFC 4648 alphabet, '=' padding) of `bytes`.
void AppendBase64(std::string& out, std::string_view bytes);
std::string Base64Encode(std::string_view bytes);
// The URL and file-name safe alphabet ("-" and "_" for "+" and "/"),
// without padding.
std::string Base64URLEncode(std::string_view bytes);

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

// The HTML character reference that starts `text` ("&amp;", "&#47;",
// "&#x2F;"): sets `cp` to the character it stands for and answers its
// length in bytes; 0 when `text` does not start with one. A numeric
// reference needs its ";" and at most 8 digits; one that names no character
// a text may hold (0, a surrogate, past U+10FFFF) stands for U+FFFD. Named
// references are the few that escapers write: amp lt gt quot apos nbsp copy
// reg mdash ndash hellip.
std::size_t DecodeHTMLReference(std::string_view text, char32_t& cp);

}  // namespace vn::base
