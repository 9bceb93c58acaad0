// The note texts of push and their APNs and FCM layouts, kept under the
// services' payload cap.
#include <fmt/format.h>

#include <string>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/utf8.h"
#include "push/push_internal.h"

namespace vn::push {
namespace {

using base::JsonValue;

// fitNote appends this after a shortened message. Its three bytes are the 3 that fitNote subtracts
// when sizing the cut.
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// Walks s one valid prefix at a time. A prefix length of 0 means the bytes at the front are
// invalid, and an empty string counts as valid.
bool validUTF8(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = base::ValidUTF8Prefix(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// Only source_health events with a non-empty Source add a "source" field, in both the APNs and FCM
// layouts.
bool sourceHealthSource(const store::WebhookEvent& ev) { return ev.Kind == "source_health" && !ev.Source.empty(); }

}  // namespace

bool warrantsCriticalAlert(std::string_view event) { return event == "alert.opened" || event == "alert.escalated"; }

// A payload that does not decode still produces a generic note rather than an error, with Event
// "alert" and a fixed message.
store::WebhookEvent pushEvent(std::string_view payload) {
  if (std::optional<store::WebhookEvent> ev = store::DecodeWebhookEvent(payload)) return *ev;
  store::WebhookEvent ev;
  ev.Event = "alert";
  ev.Message = "vigilnest alert";
  return ev;
}

// Returns {title, body}. An alert from project "web", rule "5xx", event "alert.opened" with
// message "spike" gives "web / 5xx" and "[alert.opened] spike". Resolved incidents get an
// "INC-<n>" title instead.
std::pair<std::string, std::string> noteText(const store::WebhookEvent& ev) {
  if (ev.Event == "incident.alerts_resolved") {
    return {fmt::format("INC-{}: all alerts resolved", ev.Incident),
            ev.Message + " \xE2\x80\x94 every attached alert has resolved. Resolve the incident?"};
  }
  return {fmt::format("{} / {}", ev.Project, ev.Rule), fmt::format("[{}] {}", ev.Event, ev.Message)};
}

// Cuts at n bytes and then drops bytes from the end until the prefix is valid UTF-8, so a
// multibyte character is never split. n <= 0 gives an empty string, and n >= size gives the text
// unchanged.
std::string truncateUTF8(std::string_view text, std::int64_t n) {
  if (n <= 0) return {};
  if (static_cast<std::size_t>(n) >= text.size()) return std::string(text);
  std::string_view prefix = text.substr(0, static_cast<std::size_t>(n));
  while (!prefix.empty() && !validUTF8(prefix)) prefix.remove_suffix(1);
  return std::string(prefix);
}

// Renders the note and, while it is over cap, shortens the message by the overrun plus three bytes
// for the ellipsis. With cap 100, a rendering of 130 bytes and a 50-byte message, keep is
// 100+50-130-3=17, so the message becomes 20 bytes. The result can still exceed cap when the loop
// stops early.
std::string fitNote(const std::function<std::string(const store::WebhookEvent&)>& render, std::size_t cap,
                    store::WebhookEvent ev) {
  std::string out = render(ev);
  // Escapes make the encoded length grow faster than the message: repeat.
  while (out.size() > cap) {
    // A message under 4 bytes cannot be shortened below itself plus the ellipsis, so the loop
    // stops.
    if (ev.Message.size() < 4) break;
    const std::int64_t keep = std::max<std::int64_t>(
        0, static_cast<std::int64_t>(cap) + static_cast<std::int64_t>(ev.Message.size()) -
               static_cast<std::int64_t>(out.size()) - 3);
    std::string shorter = truncateUTF8(ev.Message, keep) + std::string(kEllipsis);
    // When truncation no longer changes the message, the loop ends instead of spinning.
    if (shorter == ev.Message) break;
    ev.Message = std::move(shorter);
    out = render(ev);
  }
  return out;
}

// The APNs layout puts title and body under aps.alert. The critical variant adds
// interruption-level "critical" and a sound dictionary, while the ordinary one uses the default
// sound name. The custom keys sit beside aps, with v as the integer 1.
std::string marshalAPNSNote(std::string_view tenant_id, bool critical, const store::WebhookEvent& ev) {
  auto [title, body] = noteText(ev);
  JsonValue aps = JsonValue::Map({{"alert", JsonValue::Map({{"body", JsonValue::String(body)},
                                                            {"title", JsonValue::String(title)}})}});
  if (critical) {
    aps.Add("interruption-level", JsonValue::String("critical"));
    aps.Add("sound", JsonValue::Map({{"critical", JsonValue::Int(1)},
                                     {"name", JsonValue::String("default")},
                                     {"volume", JsonValue::Int(1)}}));
  } else {
    aps.Add("sound", JsonValue::String("default"));
  }
  JsonValue note = JsonValue::Map({{"aps", std::move(aps)},
                                   {"alert_id", JsonValue::String(ev.AlertID)},
                                   {"event", JsonValue::String(ev.Event)},
                                   {"project", JsonValue::String(ev.Project)},
                                   {"tenant_id", JsonValue::String(tenant_id)},
                                   {"v", JsonValue::Int(1)}});
  // The incident number is added only for alerts_resolved events.
  if (ev.Event == "incident.alerts_resolved") note.Add("incident", JsonValue::Int(ev.Incident));
  if (sourceHealthSource(ev)) note.Add("source", JsonValue::String(ev.Source));
  return encodeNote(note);
}

// Both variants come from one decoded event. Each is fitted separately, because the critical aps
// takes more bytes and may force a shorter message.
Notes apnsBodies(std::string_view payload, std::string_view tenant_id) {
  const store::WebhookEvent ev = pushEvent(payload);
  Notes out;
  out.ordinary = fitNote([&](const store::WebhookEvent& e) { return marshalAPNSNote(tenant_id, false, e); },
                         kNoteCap, ev);
  if (warrantsCriticalAlert(ev.Event)) {
    out.critical = fitNote([&](const store::WebhookEvent& e) { return marshalAPNSNote(tenant_id, true, e); },
                           kNoteCap, ev);
  }
  return out;
}

// FCM data values must be strings, so v and incident are sent as text. The channel_id picks the
// critical channel. The token field holds whatever token the caller passes, which is the budget
// token in fcm.cpp.
std::string marshalFCMNote(std::string_view tenant_id, bool critical, std::string_view token,
                           const store::WebhookEvent& ev) {
  auto [title, body] = noteText(ev);
  JsonValue data = JsonValue::Map({{"alert_id", JsonValue::String(ev.AlertID)},
                                   {"event", JsonValue::String(ev.Event)},
                                   {"project", JsonValue::String(ev.Project)},
                                   {"tenant_id", JsonValue::String(tenant_id)},
                                   {"v", JsonValue::String("1")}});
  if (ev.Event == "incident.alerts_resolved") data.Add("incident", JsonValue::String(std::to_string(ev.Incident)));
  if (sourceHealthSource(ev)) data.Add("source", JsonValue::String(ev.Source));
  JsonValue m = JsonValue::Map(
      {{"android", JsonValue::Map({{"notification", JsonValue::Map({{"channel_id", JsonValue::String(
                                                                         critical ? "alerts_critical" : "alerts")}})},
                                   {"priority", JsonValue::String("high")}})},
       {"data", std::move(data)},
       {"notification", JsonValue::Map({{"body", JsonValue::String(body)}, {"title", JsonValue::String(title)}})},
       {"token", JsonValue::String(token)}});
  return encodeNote(JsonValue::Map({{"message", std::move(m)}}));
}

// Re-parses a rendered message, replaces its token with this device's, and encodes it again. A
// body that does not parse or lacks a "message" object throws, as does a result over kNoteCap.
std::string fcmBodyForDevice(std::string_view message, std::string_view device_token) {
  JsonValue doc;
  try {
    doc = base::ParseJSONDocument(message);
  } catch (const base::Error&) {
    throw base::Error("webhook: invalid fcm message rendering");
  }
  const JsonValue* m = doc.Find("message");
  if (m == nullptr || m->kind() != JsonValue::Kind::kObject) throw base::Error("webhook: invalid fcm message rendering");
  JsonValue copy = *m;
  copy.Set("token", JsonValue::String(device_token));
  std::string out = encodeNote(JsonValue::Map({{"message", std::move(copy)}}));
  if (out.size() > kNoteCap) throw base::Error("webhook: fcm message exceeds payload cap");
  return out;
}

// Reports true for a 404 whose status or FcmError errorCode is UNREGISTERED, and for a 400
// INVALID_ARGUMENT whose BadRequest violations name message.token. Any violation naming another
// field returns false at once, whatever was found before.
bool fcmDeadToken(int status, std::string_view body) {
  JsonValue doc;
  try {
    doc = base::ParseJSONDocument(body);
  } catch (const base::Error&) {
    return false;
  }
  const JsonValue* err = doc.Find("error");
  if (err == nullptr || err->kind() != JsonValue::Kind::kObject) return false;
  const JsonValue* st = err->Find("status");
  // A missing status reads as empty, which matches neither UNREGISTERED nor INVALID_ARGUMENT.
  const std::string_view status_text = st != nullptr ? st->Text() : std::string_view();
  bool dead = status == 404 && status_text == "UNREGISTERED";
  bool invalid = false;
  if (const JsonValue* details = err->Find("details")) {
    for (const JsonValue& d : details->Items()) {
      const JsonValue* type = d.Find("@type");
      const std::string_view t = type != nullptr ? type->Text() : std::string_view();
      if (t == "type.googleapis.com/google.rpc.BadRequest") {
        if (const JsonValue* fv = d.Find("fieldViolations")) {
          for (const JsonValue& v : fv->Items()) {
            const JsonValue* field = v.Find("field");
            if (field == nullptr || field->Text() != "message.token") return false;
            if (status == 400 && status_text == "INVALID_ARGUMENT") invalid = true;
          }
        }
      } else if (t == "type.googleapis.com/google.firebase.fcm.v1.FcmError") {
        const JsonValue* code = d.Find("errorCode");
        if (status == 404 && code != nullptr && code->Text() == "UNREGISTERED") dead = true;
      }
    }
  }
  return dead || invalid;
}

}  // namespace vn::push
