/*
 * Turns a stored webhook event payload into the one line a chat message carries, and wraps such a
 * line in a Slack or Discord JSON body. eventText decodes the common event fields and dispatches
 * on Kind: rule notices go to ruleNoticeText, maintenance notices to maintenanceLine, anything
 * else to alertLine. The two notice kinds read their extra members through decodeExtras, and any
 * payload that fails to decode is returned unchanged as its text. slackEscape and discordContent
 * escape the line for each service before its body is built.
 */
#include "webhook/chat_text.h"

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <optional>

#include "base/clock.h"
#include "base/error.h"
#include "base/integer.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/utf8.h"
#include "store/endpoints.h"
#include "store/maintenance.h"

namespace vn::webhook {
namespace {

// The members a notice adds after the common event keys. A member of the
// wrong type makes the whole payload undecodable, as for the common keys;
// null leaves a member empty.
struct NoticeExtras {
  // std::less<> lets str and num look up a string_view key without building a std::string.
  std::map<std::string, std::string, std::less<>> strings;
  std::map<std::string, std::int64_t, std::less<>> ints;

  std::string str(std::string_view key) const {
    auto it = strings.find(key);
    // A missing key, including one that was null in the payload, reads as the empty string; num
    // likewise gives 0.
    return it == strings.end() ? std::string() : it->second;
  }
  std::int64_t num(std::string_view key) const {
    auto it = ints.find(key);
    return it == ints.end() ? 0 : it->second;
  }
};

std::optional<NoticeExtras> decodeExtras(std::string_view payload, std::initializer_list<std::string_view> strings,
                                         std::initializer_list<std::string_view> ints) {
  auto listed = [](std::initializer_list<std::string_view> keys, std::string_view key) {
    for (std::string_view k : keys) {
      if (k == key) return true;
    }
    return false;
  };
  NoticeExtras out;
  try {
    base::JsonReader r(payload);
    r.BeginObject();
    std::string key;
    while (r.NextMember(key)) {
      const base::JsonReader::Next next = r.Peek();
      // Null is tested first so a listed member may be null without failing the type checks below;
      // it then stays out of the maps.
      if (next == base::JsonReader::Next::kNull && (listed(strings, key) || listed(ints, key))) {
        r.ReadNull();
      } else if (listed(strings, key)) {
        if (next != base::JsonReader::Next::kString) return std::nullopt;
        r.ReadString(out.strings[key]);
      } else if (listed(ints, key)) {
        if (next != base::JsonReader::Next::kNumber) return std::nullopt;
        const std::string_view literal = r.ReadNumber();
        // A literal that ParseInteger does not accept as int64 fails the whole decode, like a
        // wrong type.
        std::optional<std::int64_t> v = base::ParseInteger<std::int64_t>(literal);
        if (!v) return std::nullopt;
        out.ints[key] = *v;
      } else {
        r.Skip();
      }
    }
  } catch (const base::Error&) {
    return std::nullopt;
  }
  return out;
}

std::string alertLine(const store::WebhookEvent& ev) {
  std::string line = fmt::format("[{}] {} / {}: {} (level {}, count {}, escalation {})", ev.Event, ev.Project,
                                 ev.Rule, ev.Message, ev.Level, ev.Count, ev.EscalationLevel);
  if (ev.Identifiers.empty()) return line;
  line += " [";
  bool first = true;
  // Keys and values go in unescaped, separated by single spaces.
  for (const auto& [k, v] : ev.Identifiers) {  // std::map: byte order of the keys
    if (!first) line += ' ';
    first = false;
    line += k;
    line += '=';
    line += v;
  }
  line += ']';
  return line;
}

std::string maintenanceLine(std::string_view payload, const store::WebhookEvent& ev) {
  std::optional<NoticeExtras> x =
      decodeExtras(payload, {"window", "by", "starts_at", "ends_at", "timezone", "rrule"}, {});
  if (!x) return std::string(payload);
  store::MaintenanceWindow w;
  w.name = x->str("window");
  w.starts_at = x->str("starts_at");
  w.ends_at = x->str("ends_at");
  w.timezone = x->str("timezone");
  w.rrule = x->str("rrule");
  return fmt::format("[{}] {}: {}", ev.Event, ev.Project, store::MaintenanceNoticeText(ev.Event, w, x->str("by")));
}

bool discordEscaped(char32_t c) {
  switch (c) {
    case '\\': case '*': case '_': case '~': case '`': case '|': case '>':
    case '#': case '-': case '[': case ']': case '(': case ')': case '<':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string eventText(std::string_view payload) {
  std::optional<store::WebhookEvent> ev = store::DecodeWebhookEvent(payload);
  if (!ev) return std::string(payload);
  if (ev->Kind == "rule") return ruleNoticeText(payload);
  if (ev->Kind == "maintenance") return maintenanceLine(payload, *ev);
  return alertLine(*ev);
}

std::string ruleNoticeText(std::string_view payload) {
  std::optional<store::WebhookEvent> ev = store::DecodeWebhookEvent(payload);
  std::optional<NoticeExtras> x = decodeExtras(payload, {"muted_by"}, {"muted_until"});
  // Both decodes must succeed; otherwise the payload is its own text.
  if (!ev || !x) return std::string(payload);
  if (ev->Event == "rule.muted") {
    return fmt::format("[{}] {} / {}: muted by {} until {}", ev->Event, ev->Project, ev->Rule, x->str("muted_by"),
                       base::RFC3339(x->num("muted_until")));
  }
  return fmt::format("[{}] {} / {}: unmuted by {}", ev->Event, ev->Project, ev->Rule, x->str("muted_by"));
}

std::string slackEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Works per byte; bytes of multi-byte UTF-8 are never '&', '<' or '>', so such text passes
  // unchanged.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string slackBody(std::string_view text) {
  return base::EncodeJSON(base::JsonValue::Object({{"text", base::JsonValue::String(slackEscape(text))}}));
}

std::string discordContent(std::string_view text) {
  constexpr std::size_t kMaxContent = 2000;
  // The escaped text as code points; each escape is the backslash followed
  // by the character it protects.
  std::u32string cps;
  cps.reserve(text.size() + text.size() / 4);
  for (std::size_t i = 0; i < text.size();) {
    // n is the byte length of the leading code point, or 0 at an invalid byte, which is consumed
    // alone and stands as U+FFFD.
    const std::size_t n = base::ValidUTF8Prefix(text.substr(i));
    char32_t c = 0xFFFD;
    if (n == 0) {
      i += 1;
    } else {
      std::optional<std::u32string> one = base::DecodeUTF8(text.substr(i, n));
      c = (*one)[0];
      i += n;
    }
    // An input backslash is escaped too, so every backslash in cps begins an escape pair.
    if (discordEscaped(c)) cps.push_back('\\');
    cps.push_back(c);
  }
  std::size_t keep = cps.size();
  if (cps.size() > kMaxContent) {
    keep = 0;
    while (keep < cps.size()) {
      // Stepping from the start by whole pairs keeps each escape with its character, and the limit
      // kMaxContent - 1 leaves room for the ellipsis: with 1998 kept and a pair next, 2000 > 1999
      // stops at 1998.
      const std::size_t step = cps[keep] == '\\' ? 2 : 1;
      if (keep + step > kMaxContent - 1) break;
      keep += step;
    }
  }
  std::string out;
  // Only a hint: the 3 extra bytes are the ellipsis, but multi-byte code points can need more.
  out.reserve(keep + 3);
  for (std::size_t i = 0; i < keep; ++i) base::AppendRune(out, cps[i]);
  if (keep < cps.size()) out += "\u2026";
  return out;
}

std::string discordBody(std::string_view text) {
  using base::JsonValue;
  return base::EncodeJSON(JsonValue::Object({
      {"allowed_mentions", JsonValue::Object({{"parse", JsonValue::Array()}})},
      {"content", JsonValue::String(discordContent(text))},
      {"flags", JsonValue::Int(4)},
  }));
}

}  // namespace vn::webhook
