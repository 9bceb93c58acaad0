#include "portal/files.h"

#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/integer.h"

namespace vn::portal {

const SecurityHeader kSecurityHeaders[6] = {
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
     "frame-ancestors 'none'; base-uri 'none'; form-action 'self'; require-trusted-types-for 'script'"},
    {"Cross-Origin-Opener-Policy", "same-origin"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Content-Type-Options", "nosniff"},
    {"Permissions-Policy", "camera=(), microphone=(), geolocation=(), notifications=()"},
};

namespace {

constexpr std::string_view kAssetCache = "public, max-age=31536000, immutable";
constexpr std::string_view kRootFileCache = "no-cache";
constexpr std::string_view kShellCache = "no-store, no-transform";

void plainText(http::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

// A byte range [first, last] of a body of `size` bytes.
struct Range {
  std::uint64_t first;
  std::uint64_t last;
};

enum class RangeAnswer { kWhole, kPart, kUnsatisfiable };

// Reads a Range header. One range is served as a part; a header that is
// not a byte range, or asks for several ranges, is answered with the whole
// body (a server may ignore Range); a single range wholly past the end is
// unsatisfiable.
RangeAnswer parseRange(std::string_view header, std::uint64_t size, Range& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return RangeAnswer::kWhole;
  std::string_view spec = header.substr(kPrefix.size());
  if (spec.find(',') != std::string_view::npos) return RangeAnswer::kWhole;
  std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeAnswer::kWhole;
  std::string_view a = spec.substr(0, dash);
  std::string_view b = spec.substr(dash + 1);
  if (a.empty()) {
    // The last b bytes.
    std::optional<std::uint64_t> n = base::ParseInteger<std::uint64_t>(b);
    if (!n) return RangeAnswer::kWhole;
    if (*n == 0 || size == 0) return RangeAnswer::kUnsatisfiable;
    out.first = *n >= size ? 0 : size - *n;
    out.last = size - 1;
    return RangeAnswer::kPart;
  }
  std::optional<std::uint64_t> first = base::ParseInteger<std::uint64_t>(a);
  if (!first) return RangeAnswer::kWhole;
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    std::optional<std::uint64_t> l = base::ParseInteger<std::uint64_t>(b);
    if (!l || *l < *first) return RangeAnswer::kWhole;
    if (*l < last) last = *l;
  }
  if (*first >= size) return RangeAnswer::kUnsatisfiable;
  out.first = *first;
  out.last = last;
  return RangeAnswer::kPart;
}

// The entity tags of an If-None-Match value ("*", or a list of tags each
// possibly marked weak), compared with `etag` as the weak comparison does:
// by their quoted text alone, the W/ mark ignored.
bool noneMatchHolds(std::string_view header, std::string_view etag) {
  std::size_t i = 0;
  while (i < header.size()) {
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t' || header[i] == ',')) ++i;
    if (i >= header.size()) break;
    if (header[i] == '*') return true;
    if (header.substr(i, 2) == "W/") i += 2;
    if (i >= header.size() || header[i] != '"') return false;  // not a list of tags: ignored
    std::size_t close = header.find('"', i + 1);
    if (close == std::string_view::npos) return false;
    if (header.substr(i, close - i + 1) == etag) return true;
    i = close + 1;
  }
  return false;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // dropped
    } else if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else {
      segments.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = "/";
  for (std::size_t k = 0; k < segments.size(); ++k) {
    if (k > 0) out += '/';
    out += segments[k];
  }
  return out;
}

std::string_view ContentTypeOf(std::string_view name) {
  static constexpr struct {
    std::string_view ext;
    std::string_view type;
  } kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  std::size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string_view ext = base.substr(dot);
  for (const auto& t : kTypes) {
    if (ext.size() != t.ext.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < ext.size(); ++k) {
      char c = ext[k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != t.ext[k]) {
        same = false;
        break;
      }
    }
    if (same) return t.type;
  }
  return "";
}

void ServeSeekable(http::ResponseWriter& w, const http::Request& r, std::string_view body, std::string_view etag) {
  http::HeaderMap& h = w.Header();
  h.Set("ETag", etag);
  std::optional<std::string_view> none_match = r.Header().Get("If-None-Match");
  if (none_match && noneMatchHolds(*none_match, etag)) {
    w.WriteHeader(304);
    return;
  }
  h.Set("Accept-Ranges", "bytes");
  std::optional<std::string_view> range = r.Header().Get("Range");
  std::optional<std::string_view> if_range = r.Header().Get("If-Range");
  if (if_range && *if_range != etag) range.reset();
  Range part{};
  switch (range ? parseRange(*range, body.size(), part) : RangeAnswer::kWhole) {
    case RangeAnswer::kWhole:
      w.WriteHeader(200);
      w.Write(body);
      return;
    case RangeAnswer::kPart:
      h.Set("Content-Range", fmt::format("bytes {}-{}/{}", part.first, part.last, body.size()));
      w.WriteHeader(206);
      w.Write(body.substr(part.first, part.last - part.first + 1));
      return;
    case RangeAnswer::kUnsatisfiable:
      h.Set("Content-Range", fmt::format("bytes */{}", body.size()));
      h.Del("Content-Type");
      w.WriteHeader(416);
      return;
  }
}

void FileHandler::ServeHTTP(http::ResponseWriter& w, const http::Request& r) const {
  for (const SecurityHeader& h : kSecurityHeaders) w.Header().Set(h.name, h.value);

  std::string name = CleanPath(r.Path()).substr(1);

  if (name.starts_with("assets/")) {
    if (serveFile(w, r, name, kAssetCache)) return;
    // A missing asset is an error, not a page: the shell in its place
    // would be cached by no one and parsed as script by the browser.
    w.Header().Set("Cache-Control", "no-store");
    plainText(w, 404, "not found");
    return;
  }
  if (!name.empty() && name != "index.html" && name.find('/') == std::string::npos &&
      serveFile(w, r, name, kRootFileCache)) {
    return;
  }
  if (serveFile(w, r, "index.html", kShellCache)) return;
  plainText(w, 500, "portal bundle has no index.html");
}

bool FileHandler::serveFile(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                            std::string_view cache_control) const {
  std::optional<Bundle::File> file = bundle_.Open(name);
  if (!file) return false;
  const std::string_view body = file->body;
  http::HeaderMap& h = w.Header();
  h.Set("Cache-Control", cache_control);
  h.Set("ETag", file->etag);
  // Only GET and HEAD reach here; for them a matching tag is answered 304
  // with the validators and no body.
  std::optional<std::string_view> none_match = r.Header().Get("If-None-Match");
  if (none_match && noneMatchHolds(*none_match, file->etag)) {
    w.WriteHeader(304);
    return true;
  }
  std::string_view type = ContentTypeOf(name);
  // Unknown extensions are served as bytes: with nosniff set, the browser
  // will not guess anything executable from them.
  h.Set("Content-Type", type.empty() ? "application/octet-stream" : type);
  h.Set("Accept-Ranges", "bytes");

  std::optional<std::string_view> range = r.Header().Get("Range");
  // A range is served only of the version the client names; any other
  // If-Range (a stale tag, or a date: no modification time is sent) gets
  // the whole file.
  std::optional<std::string_view> if_range = r.Header().Get("If-Range");
  if (if_range && *if_range != file->etag) range.reset();
  Range part{};
  RangeAnswer answer = range ? parseRange(*range, body.size(), part) : RangeAnswer::kWhole;
  switch (answer) {
    case RangeAnswer::kWhole:
      w.WriteHeader(200);
      w.Write(body);
      return true;
    case RangeAnswer::kPart:
      h.Set("Content-Range", fmt::format("bytes {}-{}/{}", part.first, part.last, body.size()));
      w.WriteHeader(206);
      w.Write(body.substr(part.first, part.last - part.first + 1));
      return true;
    case RangeAnswer::kUnsatisfiable:
      h.Set("Content-Range", fmt::format("bytes */{}", body.size()));
      plainText(w, 416, "requested range not satisfiable");
      return true;
  }
  return true;
}

}  // namespace vn::portal
