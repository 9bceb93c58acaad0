// Unicode text operations beyond UTF-8 decoding: white space, lower and
// upper case and case folding, from tables generated out of the Unicode character database
// (gen_unicode_tables.py).
//
//   std::string key = FoldCase("Straße");                  // "strasse": compare ignoring case
//   std::string low = LowerCase("ÉLODIE@X.COM");           // "élodie@x.com": display-preserving
//   std::string_view t = TrimSpace("\u00A0 a b\u3000");    // "a b"
//
// Lower-casing maps each code point by its simple lowercase mapping, so the
// result has as many code points as the input; case folding may lengthen
// text ("ß" folds to "ss") and is what "equal ignoring case" compares.
//
// Thread-safety: pure functions over constant tables.
#pragma once

#include <string>
#include <string_view>

namespace vn::base {

// True for the control characters: U+0000 to U+001F, U+007F and U+0080 to
// U+009F (C0, DEL and C1). The one rule for "no control characters" in
// names people choose (display, team and role names).
bool IsControl(char32_t cp);

// True for Unicode 14's format characters (category Cf): the soft hyphen,
// zero-width spaces and joiners, direction marks, embeddings, overrides and
// isolates, the byte order mark, tags. None of them is visible, so any of
// them can hide text or reorder what is shown around it.
bool IsFormatChar(char32_t cp);

// Whether `text` could hide or garble what is shown around it: it is not
// valid UTF-8, or holds a control or a format character.
bool HasHiddenCharacters(std::string_view text);

// True for the code points of Unicode's White_Space property (the ASCII
// spaces and controls \t \n \v \f \r, U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsUnicodeSpace(char32_t cp);

// `text` without the White_Space code points at either end. Bytes that are
// not valid UTF-8 are not white space and stop the trimming.
std::string_view TrimSpace(std::string_view text);

// The simple lowercase mapping of `cp` (itself when it has none).
char32_t ToLower(char32_t cp);

// The simple uppercase mapping of `cp` (itself when it has none: "ß" stays
// "ß", as its upper case "SS" is two letters).
char32_t ToUpper(char32_t cp);

// `text` with every code point lower-cased by ToLower; bytes that are not
// valid UTF-8 are kept as they are.
std::string LowerCase(std::string_view text);

// Appends LowerCase(text) to `out`, reusing its capacity (a buffer kept
// across calls spares an allocation per text).
void AppendLowerCase(std::string_view text, std::string& out);

// The full case folding of `cps`.
std::u32string FoldCase(std::u32string_view cps);
// The full case folding of UTF-8 `text`; text that is not well-formed UTF-8
// is answered unchanged.
std::string FoldCase(std::string_view text);

}  // namespace vn::base
