/*
 * Collects a handler's status, header and body in a BufferedWriter, which can pass parts of the
 * reply to a sender as a stream, and turns a finished Reply into an HTTP/1.x status line and
 * header block. The first WriteHeader freezes a copy of the header. Write and Flush imply 200 when
 * no status was set. Take returns whatever is still buffered and resets the writer. SerializeHead
 * filters the handler's fields, then adds Date, a sniffed Content-Type, length or chunked framing,
 * and Connection as the options say.
 */
#include "http/reply_internal.h"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include <optional>
#include <ctime>

#include "base/integer.h"
#include "base/log.h"

namespace vn::http::internal {

namespace {

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // Apart from letters and digits, a name may hold only these punctuation characters; a space or
  // any other byte makes ValidName fail.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

void AppendValue(std::string& out, std::string_view value) {
  // CR and LF become spaces, so a value cannot end its header line and start another.
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

// The Date header value, formatted at most once a second per thread.
std::string_view DateNow() {
  thread_local std::time_t last = 0;
  thread_local char buf[64];
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  // The check on len == 0 covers the first call, even when now happens to equal the initial last.
  if (now != last || len == 0) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return std::string_view(buf, len);
}

// A small content sniffer for bodies sent without a Content-Type: HTML,
// other text, or bytes.
std::string_view SniffType(std::string_view body) {
  // Only the first 512 bytes are inspected.
  std::string_view head = body.substr(0, 512);
  std::string_view trimmed = head;
  while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t' || trimmed.front() == '\n' ||
                              trimmed.front() == '\r' || trimmed.front() == '\f')) {
    trimmed.remove_prefix(1);
  }
  auto starts_fold = [&](std::string_view prefix) {
    if (trimmed.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = trimmed[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  if (starts_fold("<!doctype html") || starts_fold("<html")) return "text/html; charset=utf-8";
  for (char ch : head) {
    auto c = static_cast<unsigned char>(ch);
    // A control byte other than tab, LF, CR, FF or 0x1b, or DEL, marks the body as binary.
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) || c == 0x7f) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace

void BufferedWriter::WriteHeader(int status) {
  // Only the first status counts, and later calls are ignored.
  if (status_ != 0) return;
  if (status < 200 || status > 599) {
    base::Log("http: invalid reply status {}; answering 500", status);
    status = 500;
  }
  status_ = status;
  reply_.status = status;
  // The header is copied now, so later Header() changes never reach the reply.
  reply_.header = header_;
}

void BufferedWriter::Write(std::string_view data) {
  // Writing implies 200, which also freezes the header at this point.
  if (status_ == 0) WriteHeader(200);
  if (broken_ || aborted_) return;
  reply_.body.append(data);
}

void BufferedWriter::Flush() {
  if (!send_ || broken_ || aborted_) return;
  if (status_ == 0) WriteHeader(200);
  // For 1xx, 204 or 304 nothing is sent, and the buffered body is kept.
  if (BodyForbidden(reply_.status)) return;
  // After the first part, an empty buffer has nothing to send; the first call sends even an empty
  // body because it carries the status and header.
  if (streamed_ && reply_.body.empty()) return;
  bool first = !streamed_;
  streamed_ = true;
  // A failed send marks the writer broken, after which Write and Flush do nothing.
  if (!send_(reply_, first)) broken_ = true;
  reply_.body.clear();
}

void AppendChunk(std::string& out, std::string_view data) {
  if (data.empty()) return;
  // The chunk size is written in hex: 26 bytes gives 1a.
  out += fmt::format("{:x}\r\n", data.size());
  out += data;
  out += "\r\n";
}

Reply BufferedWriter::Take() {
  // With no status written, reply_.header is still empty, so the live header is moved in.
  if (status_ == 0) {
    reply_.status = 200;
    reply_.header = std::move(header_);
  }
  Reply out = std::move(reply_);
  // Status, header and body are reset for the next reply, while streamed_, broken_ and aborted_
  // stay as they were.
  reply_ = Reply{};
  header_.Clear();
  status_ = 0;
  return out;
}

bool BodyForbidden(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

bool WantsClose(const Reply& reply) {
  for (const auto& [name, value] : reply.header) {
    if (EqualFold(name, "Connection") && HasToken(value, "close")) return true;
  }
  return false;
}

std::string SerializeHead(const Reply& reply, const HeadOptions& options) {
  namespace bhttp = boost::beast::http;
  std::string out;
  out.reserve(256);
  out += options.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += fmt::format_int(reply.status).c_str();
  out += ' ';
  // When the phrase is empty or starts with '<', as for an unrecognised code, "status code N" is
  // written instead.
  std::string_view reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(reply.status)));
  if (reason.empty() || reason.front() == '<') {
    out += fmt::format("status code {}", reply.status);
  } else {
    out += reason;
  }
  out += "\r\n";

  bool has_type = false;
  bool has_date = false;
  std::optional<std::string_view> declared_length;
  for (const auto& [name, value] : reply.header) {
    if (!ValidName(name)) continue;
    // Framing and connection fields come only from the options, never from the handler.
    if (EqualFold(name, "Connection") || EqualFold(name, "Transfer-Encoding")) continue;
    if (EqualFold(name, "Content-Length")) {
      // Only the first Content-Length the handler set is remembered, for the HEAD case.
      if (!declared_length) declared_length = value;
      continue;
    }
    if (EqualFold(name, "Content-Type")) has_type = true;
    if (EqualFold(name, "Date")) has_date = true;
    out += name;
    out += ": ";
    AppendValue(out, value);
    out += "\r\n";
  }
  if (!has_date) {
    out += "Date: ";
    out += DateNow();
    out += "\r\n";
  }
  if (!BodyForbidden(reply.status)) {
    if (!has_type && !reply.body.empty()) {
      out += "Content-Type: ";
      out += SniffType(reply.body);
      out += "\r\n";
    }
    std::uint64_t length = reply.body.size();
    // This applies only to HEAD with an empty body; an unparseable value leaves the length at 0.
    if (options.head_request && reply.body.empty() && declared_length) {
      // A HEAD handler may state the length of the body it did not write.
      if (std::optional<std::uint64_t> n = base::ParseInteger<std::uint64_t>(*declared_length)) length = *n;
    }
    if (options.chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    } else {
      out += "Content-Length: ";
      out += fmt::format_int(length).c_str();
      out += "\r\n";
    }
  }
  if (options.close) {
    out += "Connection: close\r\n";
  } else if (options.version < 11) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace vn::http::internal
