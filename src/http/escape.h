// Percent-decoding of URL paths and query strings, as the front and the
// router use them.
//
//   auto seg = vn::http::PathUnescape("a%20b");         // "a b"
//   auto v = vn::http::QueryUnescape("x+y%21");          // "x y!"
//   auto q = vn::http::ParseQuery("a=1&b=2&a=3");        // {a,1},{b,2},{a,3}
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vn::http {

// Decodes %XX escapes; a '+' stays a '+'. Nullopt when an escape is
// malformed (a '%' not followed by two hex digits).
std::optional<std::string> PathUnescape(std::string_view s);

// As PathUnescape, and '+' becomes a space (form encoding).
std::optional<std::string> QueryUnescape(std::string_view s);

// Splits a raw query ("a=1&b=&c") into decoded name/value pairs in order. A
// pair without '=' has an empty value; empty pieces are skipped, and so is
// a pair whose name or value holds a malformed escape.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

}  // namespace vn::http
