// Badges and the embed banner of public status pages: the SVG badge
// drawing with its width estimate, and the fixed banner script.
//
//   std::string svg = internal::drawBadge("status", "Operational", "#2da44e", "light");
//
// Thread-safety: pure functions and constants.
#pragma once

#include <string>
#include <string_view>

namespace vn::server::internal {

// The estimated width of `text` in whole units of an 11-pixel Verdana.
int badgeTextWidth(std::string_view text);
// One line of SVG: label on the theme's background, value on `colour`.
// Control characters, U+007F and U+FFFD leave the label first, and a label
// over 40 characters is cut to 39 and "…".
std::string drawBadge(std::string_view label, std::string_view value, std::string_view colour,
                      std::string_view theme);

// The banner script every page's embed.js serves.
extern const std::string_view kStatusEmbedScript;

}  // namespace vn::server::internal
