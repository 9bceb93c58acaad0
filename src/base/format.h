// Text forms shared by messages and help output: a quoted, escaped text and
// a file mode in octal.
//
//   vn::base::Quote("say \"hi\"\n")  // the 14 characters "say \"hi\"\n" with the quotes
//   vn::base::OctalMode(0100644)      // "0644"
//
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vn::base {

// `s` between double quotes, safe to print on one line: `"` and `\` are
// backslash-escaped; BEL, BS, FF, LF, CR, TAB and VT print as \a \b \f \n \r
// \t \v; other control bytes below 0x20, DEL, and every byte that is not part
// of valid UTF-8 print as \xNN; valid but non-printable characters (U+0080
// to U+009F, U+2028, U+2029, U+FEFF) print as \uNNNN (or \UNNNNNNNN past
// U+FFFF); every other valid UTF-8 sequence is kept as it is. Hex digits are
// lowercase. Never throws except std::bad_alloc.
std::string Quote(std::string_view s);

// As Quote, with `printable` deciding which valid code points (other than
// `"`, `\` and the named escapes) are kept as they are; the rest print as
// \xNN below 0x20 and for DEL, else as \uNNNN or \UNNNNNNNN.
std::string Quote(std::string_view s, bool (*printable)(char32_t));

// The permission bits of `mode` (rwx for owner, group and other, plus
// setuid, setgid and sticky) as four octal digits, such as "0644" or "1777".
// File-type bits are ignored.
std::string OctalMode(unsigned mode);

}  // namespace vn::base
