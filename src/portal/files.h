// FileHandler: serves the portal's single-page application from a Bundle.
// Every page address gets the shell (index.html), which routes in the
// browser; files under assets/ carry a content hash in their name and are
// cached for a year; the other root files are revalidated each time.
//
//   portal::FileHandler spa(portal::Bundle::Embedded());
//   spa.ServeHTTP(w, r);  // GET /alerts/123 -> 200, the shell, "no-store, no-transform"
//
// Every answer carries the security headers (a strict content security
// policy, same-origin isolation, no referrer, no sniffing, no device APIs).
// Content types come from the name's extension; a single byte range is
// honoured (206), as are HEAD requests. Every file answer carries its
// entity tag (ETag); an If-None-Match naming it is answered 304 without a
// body, and an If-Range naming another version gets the whole file. No
// modification time is sent.
//
// Thread-safety: immutable after construction; ServeHTTP may run on any
// number of threads at once.
#pragma once

#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response_writer.h"
#include "portal/bundle.h"

namespace vn::portal {

// The exact texts of the security headers, in the order they are set.
struct SecurityHeader {
  std::string_view name;
  std::string_view value;
};
extern const SecurityHeader kSecurityHeaders[6];

class FileHandler {
 public:
  explicit FileHandler(Bundle bundle) : bundle_(std::move(bundle)) {}

  void ServeHTTP(http::ResponseWriter& w, const http::Request& r) const;

 private:
  // Serves `name` with `cache_control`; false (nothing written) when the
  // bundle has no such file.
  bool serveFile(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                 std::string_view cache_control) const;

  Bundle bundle_;
};

// "/" + path cleaned lexically: repeated slashes dropped, "." removed, ".."
// removing the segment before it (never climbing above the root), no
// trailing slash except for the root itself.
std::string CleanPath(std::string_view path);

// The content type for a file name, by its extension; empty when unknown.
std::string_view ContentTypeOf(std::string_view name);

// Serves `body` as seekable content under the quoted entity tag `etag`,
// with no modification time: an If-None-Match naming the tag answers 304
// without a body; one byte range is answered 206 (an If-Range naming
// another tag gets the whole body), a range past the end 416; otherwise
// 200 with the whole body. The caller sets the other headers first.
void ServeSeekable(http::ResponseWriter& w, const http::Request& r, std::string_view body, std::string_view etag);

}  // namespace vn::portal
