// The chat channels' texts and bodies: the one line a Slack, Discord or
// Telegram message carries for a stored event payload, and the JSON bodies
// those services take.
//
//   std::string line = webhook::eventText(payload);
//   // "[alert.opened] web / cpu: high (level 2, count 3, escalation 0) [host=a]"
//   std::string body = webhook::discordBody(line);
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace vn::webhook {

// The one-line text of a stored payload: a rule notice as ruleNoticeText, a
// maintenance notice as "[event] project: <the notice text>", any other
// event as "[event] project / rule: message (level L, count C, escalation
// E)" followed by " [k=v k=v]" with the identifiers in byte order of their
// keys when there are any. A payload that does not decode is its own text.
std::string eventText(std::string_view payload);

// The text of a rule mute notice: "[rule.muted] project / rule: muted by X
// until <RFC 3339 UTC>", or "... unmuted by X" for any other event. A
// payload that does not decode is its own text.
std::string ruleNoticeText(std::string_view payload);

// `text` with "&", "<" and ">" written as "&amp;", "&lt;" and "&gt;", the
// three characters Slack reads as markup: a message can then neither
// mention anyone nor carry a link its source text did not spell out.
std::string slackEscape(std::string_view text);

// The Slack incoming-webhook body {"text": ...} of an event line (escaped
// here with slackEscape).
std::string slackBody(std::string_view text);

// `text` for Discord, counted in code points: a backslash before each of
// \ * _ ~ ` | > # - [ ] ( ) <, and when that is longer than 2000 code
// points, the longest prefix of at most 1999 that does not split an escape
// from its character, followed by "…". Invalid UTF-8 counts one code
// point per byte and is written as U+FFFD.
std::string discordContent(std::string_view text);

// The Discord webhook body: {"allowed_mentions":{"parse":[]},"content":
// discordContent(text),"flags":4} (no mentions parsed, embeds suppressed).
std::string discordBody(std::string_view text);

}  // namespace vn::webhook
