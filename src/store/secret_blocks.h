// Secret blocks: values a project forbids in its stored events. A block
// keeps only a keyed digest of the value and its length; ingest replaces
// the value in every new event of the project (or of one source), and
// creating a block rewrites the value out of the history already stored.
//
//   store::BlockResult r = store::CreateSecretBlock(s, "web", "", leaked, member, now);
//   for (const store::SecretBlock& b : store::SecretBlocks(s, "web")) show(b.ID, b.Length);
//   store::DeleteSecretBlock(s, "web", r.Block.ID);  // ErrBlockNotFound for a wrong id
//
// Thread-safety: plain values; the operations are as thread-safe as the
// Store they are given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "valid/record.h"

namespace vn::store {

class Store;

// "store: a blocked value must be 8-512 bytes with no spaces or delimiters"
extern const base::Error ErrBlockValueInvalid;
// "store: that value is already blocked"
extern const base::Error ErrBlockExists;
// "store: a project may hold at most 200 blocked values"
extern const base::Error ErrBlockCapReached;
// "store: unknown blocked value"
extern const base::Error ErrBlockNotFound;

// A project holds at most this many blocks, whatever their sources.
inline constexpr std::int64_t kMaxBlocksPerProject = 200;
// What a blocked value (or a name holding one) is replaced by.
inline constexpr char kRedacted[] = "[redacted]";
// The notice every created block answers with.
inline constexpr char kBlockNotice[] =
    "Notifications, webhooks and issue-tracker posts already sent cannot be recalled.";

// Whether `value` may be blocked: 8 to 512 bytes, none of the tokenizer's
// punctuation delimiters, no white space of any kind (Unicode's included).
// Such a value is exactly one token of the tokenizer.
bool ValidBlockValue(std::string_view value);

// A block as answered; its digest is never part of it.
struct SecretBlock {
  std::string ID;
  std::string Project;
  std::string Source;  // empty: every source of the project
  std::int64_t Length = 0;  // bytes
  std::int64_t CreatedAt = 0;  // Unix seconds
  std::string CreatedBy;  // account ID

  static const valid::Fields<SecretBlock>& Describe();
  bool operator==(const SecretBlock&) const = default;
};

// The answer to creating a block.
struct BlockResult {
  SecretBlock Block;
  std::int64_t LinesRewritten = 0;
  std::int64_t FindingsResolved = 0;
  std::int64_t HistoryRewritten = 0;
  std::string Notice;

  static const valid::Fields<BlockResult>& Describe();
};

// Blocks `value` for the project (every source when `source` is empty),
// then rewrites it out of the stored history: log lines, alerts, incident
// alerts, queued deliveries and templates, in chunks of 500 rows, each its
// own transaction; then marks blocked the open findings the rewrite
// cleared and resolves their alerts. Ingest redacts the value from the
// block's commit on, and the rewrite waits out the ingests that read the
// block list before that commit, then passes over what they stored.
// Throws ErrBlockValueInvalid, ErrBlockCapReached or ErrBlockExists with
// nothing stored (except that the value of a block stored before blocks
// carried a fingerprint gives that block its fingerprint, then throws
// ErrBlockExists), ErrUnknownProject, or a database error: a failure after
// the block was stored removes it again (chunks already rewritten stay).
BlockResult CreateSecretBlock(Store& s, std::string_view project, std::string_view source, std::string_view value,
                              std::string_view created_by, std::int64_t now);
// The project's blocks, newest first (ties by id). Throws the read error.
std::vector<SecretBlock> SecretBlocks(Store& s, std::string_view project);
// Deletes the project's block `id`; rewritten history stays as it is, and
// new events carry the value again. Throws ErrBlockNotFound, or the
// database error.
void DeleteSecretBlock(Store& s, std::string_view project, std::string_view id);

}  // namespace vn::store
