// Markdown for incident entries: the one renderer (GitHub-flavoured:
// tables, strikethrough, bare-address links, task lists) whose work and
// output stay bounded whatever the text holds, and the allow-list sanitiser
// its HTML passes through before anyone sees it.
//
//   std::string html = markdown::SanitizeHTML(markdown::MarkdownHTML(md));
//
// Bounds never reject a text: Markdown past a bound becomes literal text
// (a backslash is inserted before it). Only output past 1 MiB fails.
//
// Thread-safety: both functions are pure and may be called concurrently.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vn::markdown {

// "markdown renders to more than 1 MiB of HTML".
extern const base::Error ErrMarkdownTooLarge;

// The most HTML one rendering may produce (1 MiB).
inline constexpr std::size_t kMaxHTML = 1 << 20;

// The HTML of `text`, with raw HTML of the source never passed through.
// Throws ErrMarkdownTooLarge when the HTML would pass kMaxHTML bytes; no
// partial output then. Memory stays within a small multiple of kMaxHTML
// plus the input: output known to pass the cap is refused before it is
// rendered.
std::string MarkdownHTML(std::string_view text);

// `html` cleaned for showing content written by members: only an
// allow-list of formatting elements and attributes survives; scripts,
// styles, frames, embedded SVG and MathML go with their content; comments
// go; event handlers, style attributes and every URL whose scheme is not
// http, https or mailto (images: http, https) are dropped; links get
// rel="nofollow". Text is re-escaped, so the output is well-formed. Never
// fails.
std::string SanitizeHTML(std::string_view html);

}  // namespace vn::markdown
