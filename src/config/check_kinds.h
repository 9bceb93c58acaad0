// The per-kind validation of check definitions: the dispatch that sends
// each kind to its own rules, and the rules of the gRPC, WebSocket, UDP and
// mail kinds, the refusal of negative durations for those kinds, and the
// agent-only rule (a kind that runs only on the tenant's own agents may not
// name a fleet region).
//
//   std::vector<valid::FieldError> p = agentOnlyProblems(check);
//   std::vector<valid::FieldError> q = ex5Problems(check);   // kind rules
//
// The parameters read here have passed their type rules already (see
// ValidateParams): a parameter that is absent, or not of the type a rule
// reads, draws no problem here. Every problem is a refusal.
//
// Thread-safety: pure functions; callable from any number of threads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/check.h"
#include "valid/rules.h"

namespace vn::config {

// The negative-duration problem of the six kinds below, if any, followed by
// the kind's own problems: grpccheck, websocket, udpcheck, the mail kinds,
// httpcheck and synthetic each reach their validator; other kinds have none.
std::vector<valid::FieldError> ex5Problems(const Check& check);

// For an agent-only kind: one problem naming the first source, in list
// order, that is a fleet region ("agent_only" on "sources"). Nothing else.
std::vector<valid::FieldError> agentOnlyProblems(const Check& check);

// At most one problem: `address`, when a string, must be host:port with a
// non-empty host and a port from 1 to 65535.
std::vector<valid::FieldError> hostPortProblems(const CheckParams& with);

// A WebSocket check's url, subprotocol, send text and handshake headers.
std::vector<valid::FieldError> webSocketProblems(const CheckParams& with);

// An absolute ws or wss URL (any letter case) with a host, no user
// information and, when a port is given, a port from 1 to 65535.
bool webSocketURL(std::string_view text);

// The bytes of `key` given as text, or of `key`_hex as hexadecimal.
struct TextOrHex {
  std::string bytes;
  bool given = false;  // either form was given (as a string)
  std::optional<valid::FieldError> problem;  // both given, or hex that does not decode
};
TextOrHex textOrHex(const CheckParams& with, std::string_view key);

// A UDP check's payload, expected reply and attempts.
std::vector<valid::FieldError> udpProblems(const CheckParams& with);

// A mail check's address, TLS mode, login and env.
std::vector<valid::FieldError> mailProblems(const Check& check);

// A mail check's env: only PASSWORD, non-empty, at most 4096 bytes, not
// sealed-looking, on one line.
std::vector<valid::FieldError> mailEnvProblems(std::string_view kind, const std::map<std::string, std::string>& env);

}  // namespace vn::config
