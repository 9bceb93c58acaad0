// Log templating: a message with its attribute values replaced by named
// placeholders, and the hash that identifies the result.
//
//   vn::extract::Template("user alice logged in", {{"user", "alice"}});
//       // "user {{ .user }} logged in"
//   vn::extract::SHA256("user {{ .user }} logged in");  // 64 lowercase hex digits
//
// Events that differ only in their attribute values share one template, and
// its hash is the event's template identity everywhere (stored templates,
// log lines, alerts).
//
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vn::extract {

// The message with every claimed occurrence of an attribute value replaced
// by "{{ .<name> }}" (the name inserted as it is). Values are taken longest
// first, equal lengths by name ascending, so the result does not depend on
// the order of `attributes`. Each value is searched left to right with exact
// byte comparison, also inside longer words; an occurrence that touches a
// byte an earlier value claimed is skipped, and the search for that value
// resumes after the skipped occurrence. Empty values never match. The
// message is not validated (any bytes). Never throws except std::bad_alloc.
std::string Template(std::string_view message, const std::map<std::string, std::string>& attributes);

// The SHA-256 digest of `tmpl`'s bytes as 64 lowercase hex digits.
std::string SHA256(std::string_view tmpl);

}  // namespace vn::extract
