// The event payload every delivery row carries, and the two filter rules
// that decide which endpoints an event goes to. The payload is built once
// per event and stored as written, so its bytes are fixed here: alert
// events, rule notices and maintenance notices all go through
// webhookEventJSON and the reply form of the JSON encoder.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/integer.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "store/endpoints.h"
#include "store/notices_internal.h"

namespace vn::store {
namespace {

using base::JsonValue;

// Splits `filter` at every comma and answers whether `admits` holds for one
// piece. Pieces are not trimmed: a blank is part of the name.
template <class Pred>
bool anyPiece(std::string_view filter, Pred admits) {
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = filter.find(',', start);
    const std::string_view piece =
        filter.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (admits(piece)) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

// Readers for DecodeWebhookEvent: each answers false when the member has
// the wrong type. A JSON null leaves the zero value.
bool readString(const JsonValue* v, std::string& out) {
  if (v == nullptr || v->IsNull()) return true;
  if (v->kind() != JsonValue::Kind::kString) return false;
  out = std::string(v->Text());
  return true;
}

bool readInt(const JsonValue* v, std::int64_t& out) {
  if (v == nullptr || v->IsNull()) return true;
  if (v->kind() != JsonValue::Kind::kNumber) return false;
  std::optional<std::int64_t> n = base::ParseInteger<std::int64_t>(v->Text());
  if (!n) return false;
  out = *n;
  return true;
}

bool readStringMap(const JsonValue* v, std::map<std::string, std::string>& out) {
  if (v == nullptr || v->IsNull()) return true;
  if (v->kind() != JsonValue::Kind::kObject) return false;
  for (const JsonValue::Member& m : v->Members()) {
    if (m.Value().kind() != JsonValue::Kind::kString) return false;
    out[std::string(m.Key())] = std::string(m.Value().Text());
  }
  return true;
}

bool readStringList(const JsonValue* v, std::vector<std::string>& out) {
  if (v == nullptr || v->IsNull()) return true;
  if (v->kind() != JsonValue::Kind::kArray) return false;
  for (const JsonValue& item : v->Items()) {
    if (item.kind() != JsonValue::Kind::kString) return false;
    out.emplace_back(item.Text());
  }
  return true;
}

}  // namespace

JsonValue webhookEventJSON(const WebhookEvent& ev) {
  JsonValue p = JsonValue::Object();
  p.Reserve(18);
  p.Add("event", JsonValue::String(ev.Event));
  p.Add("alert_id", JsonValue::String(ev.AlertID));
  p.Add("project", JsonValue::String(ev.Project));
  p.Add("rule", JsonValue::String(ev.Rule));
  p.Add("template_sha256", JsonValue::String(ev.TemplateSHA256));
  p.Add("state", JsonValue::String(ev.State));
  p.Add("level", JsonValue::Int(ev.Level));
  p.Add("count", JsonValue::Int(ev.Count));
  p.Add("escalation_level", JsonValue::Int(ev.EscalationLevel));
  p.Add("message", JsonValue::String(ev.Message));
  p.Add("at", JsonValue::Int(ev.At));
  p.Add("identity", JsonValue::String(ev.Identity));
  if (!ev.Identifiers.empty()) {
    // Identifier names come from events, so they are written in key order:
    // the same alert always gives the same bytes.
    JsonValue ids = JsonValue::Map();
    ids.Reserve(ev.Identifiers.size());
    for (const auto& [k, v] : ev.Identifiers) ids.Add(k, JsonValue::String(v));
    p.Add("identifiers", std::move(ids));
  }
  if (!ev.PageAccounts.empty()) {
    JsonValue accounts = JsonValue::Array();
    accounts.Reserve(ev.PageAccounts.size());
    for (const std::string& a : ev.PageAccounts) accounts.Push(JsonValue::String(a));
    p.Add("page_accounts", std::move(accounts));
  }
  p.Add("kind", JsonValue::String(ev.Kind));
  if (!ev.Source.empty()) p.Add("source", JsonValue::String(ev.Source));
  if (ev.Incident != 0) p.Add("incident", JsonValue::Int(ev.Incident));
  if (!ev.IncidentID.empty()) p.Add("incident_id", JsonValue::String(ev.IncidentID));
  return p;
}

std::string EncodeWebhookEvent(const WebhookEvent& ev) {
  // The reply form escapes "<", ">", "&", U+2028 and U+2029, so a payload
  // pasted into an HTML page or a script cannot break out of it.
  return base::EncodeJSON(webhookEventJSON(ev), base::JsonForm::kReply);
}

std::optional<WebhookEvent> DecodeWebhookEvent(std::string_view payload) {
  JsonValue doc;
  try {
    doc = base::ParseJSONDocument(payload);
  } catch (const base::Error&) {
    return std::nullopt;
  }
  if (doc.kind() != JsonValue::Kind::kObject) return std::nullopt;
  WebhookEvent ev;
  const bool ok = readString(doc.Find("event"), ev.Event) && readString(doc.Find("alert_id"), ev.AlertID) &&
                  readString(doc.Find("project"), ev.Project) && readString(doc.Find("rule"), ev.Rule) &&
                  readString(doc.Find("template_sha256"), ev.TemplateSHA256) &&
                  readString(doc.Find("state"), ev.State) && readInt(doc.Find("level"), ev.Level) &&
                  readInt(doc.Find("count"), ev.Count) &&
                  readInt(doc.Find("escalation_level"), ev.EscalationLevel) &&
                  readString(doc.Find("message"), ev.Message) && readInt(doc.Find("at"), ev.At) &&
                  readString(doc.Find("identity"), ev.Identity) &&
                  readStringMap(doc.Find("identifiers"), ev.Identifiers) &&
                  readStringList(doc.Find("page_accounts"), ev.PageAccounts) &&
                  readString(doc.Find("kind"), ev.Kind) && readString(doc.Find("source"), ev.Source) &&
                  readInt(doc.Find("incident"), ev.Incident) && readString(doc.Find("incident_id"), ev.IncidentID);
  if (!ok) return std::nullopt;
  return ev;
}

JsonValue noticeEvent(std::string_view event, std::string_view project, std::string_view rule,
                      std::string_view message, std::int64_t at, std::string_view kind) {
  WebhookEvent ev;
  ev.Event = std::string(event);
  ev.Project = std::string(project);
  ev.Rule = std::string(rule);
  ev.Message = std::string(message);
  ev.At = at;
  ev.Kind = std::string(kind);
  return webhookEventJSON(ev);
}

bool alertEventAdmitted(std::string_view filter, std::string_view event) {
  if (filter.empty()) return true;
  return anyPiece(filter, [event](std::string_view piece) { return piece == event; });
}

bool ruleNoticeAdmitted(std::string_view filter, std::string_view event) {
  if (filter.empty()) return true;
  // An endpoint that subscribes to any alert event wants to hear why alerts
  // stop or start coming, so notices reach it too.
  return anyPiece(filter,
                  [event](std::string_view piece) { return piece == event || piece.starts_with("alert."); });
}

}  // namespace vn::store
