// The values of event ingest (Store::Ingest, ingest.cpp): the optional
// fields an event carries beside its message, the result of one ingest,
// and the text cleaning applied before anything is stored.
//
//   EventFields f{.Host = ""};
//   EventFields resolved = f.resolve({{"host", "web-1"}});   // Host "web-1"
//   CleanedText t = ingestText("user bob\x00", {{"user", "bob"}});
//   // t.Template "user {{ .user }}\xEF\xBF\xBD", t.Message "user bob\xEF\xBF\xBD"
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vn::store {

// The four optional texts of an event that log lines keep in columns of
// their own ("" when the event has none).
struct EventFields {
  std::string Env;
  std::string Host;
  std::string Run;
  std::string TraceID;

  // These fields with every empty one taken from the attribute of the same
  // name ("env", "host", "run", "trace_id"), but only when that attribute's
  // value is at most 128 bytes (64 for "trace_id"); a longer one leaves the
  // field empty. Non-empty fields stay as they are, whatever their length.
  // The attributes are not changed.
  EventFields resolve(const std::map<std::string, std::string>& attributes) const;

  bool operator==(const EventFields&) const = default;
};

// What one ingested event answers.
struct IngestResult {
  std::string TemplateSHA;  // 64 lowercase hex digits: the hash of the full cleaned template
  bool Alerted = false;     // at least one rule opened or bumped an alert for the event
};

// One event of a batch (Store::IngestBatch); `Message` outlives the call.
struct IngestItem {
  std::string_view Message;
  std::int64_t Level = 200;
  std::map<std::string, std::string> Attributes;
  std::vector<std::string> Tags;
  EventFields Fields;  // resolved against the attributes like Ingest's
};

// What became of one event of a batch: its result, or (Err set) the error
// that left nothing of the event stored: ErrQuotaExceeded (possibly inside
// a QuotaError) or a database error, kept as thrown.
struct IngestOutcome {
  IngestResult Result;
  std::exception_ptr Err;
};

// One event as the secret-block rewriting sees it and gives it back.
struct IngestEvent {
  std::string Message;
  std::map<std::string, std::string> Attributes;
  std::vector<std::string> Tags;
  EventFields Fields;
};

// The message and its template as they are stored.
struct CleanedText {
  std::string Message;
  std::string Template;  // the whole template; the stored copy is cut separately
};

// The template of `message` under `attributes` (extract::Template, taken
// from the text as it came), then both texts cleaned by
// replaceUnstorableText.
CleanedText ingestText(std::string_view message, const std::map<std::string, std::string>& attributes);

// `text` with every NUL byte and every byte that is not part of a valid
// UTF-8 sequence replaced by U+FFFD (one per offending byte), so that it
// can be stored as text on either engine.
std::string replaceUnstorableText(std::string_view text);

// The longest prefix of `text` of at most `max_bytes` that ends on a
// character boundary (the cut moves back over UTF-8 continuation bytes).
std::string_view cutAtCharBoundary(std::string_view text, std::size_t max_bytes);

// The most bytes of a template a `templates` row keeps. (The number of
// templates is capped by kMaxTemplates, store/object_cap.h.)
inline constexpr std::size_t kStoredTemplateBytes = 2048;

}  // namespace vn::store
