// The matching side of secret blocks, shared by ingest (applySecretBlocks),
// the history rewrite and their tests: the tokenizer, the block digest, and
// BlockSet, which finds blocked values in texts, key maps, whole events and
// JSON documents and replaces them with "[redacted]".
//
//   internal::BlockSet set(key, {{digest, 16, blockFingerprint(key, value)}});
//   auto [text, changed] = set.Redact("token=abcdefgh12345678 ok");
//
// Thread-safety: the free functions are pure. A BlockSet is used by one
// thread at a time (it keeps a scratch digest state and scratch hashes);
// its Tables are immutable and may be shared by sets on any threads.
// BlockReadGate is thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "store/secret_block_fingerprint.h"
#include "store/ingest.h"

namespace vn::base {
class JsonValue;
}  // namespace vn::base

namespace vn::dialect {
class Executor;
}  // namespace vn::dialect

namespace vn::store {
class StoreInternal;
}  // namespace vn::store

namespace vn::store::internal {

// A token of a text: bytes [start, end).
struct TokenSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const TokenSpan&) const = default;
};

// The tokens of `text`: maximal runs without a delimiter (the six ASCII
// white-space characters and = : , ; " ' & ? / { } [ ] ( ) < >), in order.
std::vector<TokenSpan> splitTokens(std::string_view text);

// The lowercase hex HMAC-SHA-256 of `value` under the 32-byte `key`.
// Throws the library's error only if OpenSSL fails.
std::string blockDigest(std::string_view key, std::string_view value);

// The fingerprint stored beside a block's digest (secret_block_fingerprint.h):
// a few keyed bits of the value's first bytes and a few of the whole value,
// under the 32-byte `key`. Throws the library's error only if OpenSSL fails.
std::int64_t blockFingerprint(std::string_view key, std::string_view value);

// A stored block as matching needs it.
struct BlockEntry {
  std::string digest;  // hex blockDigest of the value
  std::int64_t length = 0;  // bytes
  // blockFingerprint of the value; absent for a block stored before blocks
  // carried one, which is then searched for at every byte offset.
  std::optional<std::int64_t> fingerprint;
  auto operator<=>(const BlockEntry&) const = default;
};

// "[redacted]" when `taken` says it is free, else "[redacted]-N" for the
// smallest N from 2 that is free.
std::string freeRedactedName(const std::function<bool(const std::string&)>& taken);

// The parts of an event that blocks rewrite.
using BlockedLine = IngestEvent;

// The blocks that apply to one project and source. Empty (no digest): every
// operation answers its input unchanged without computing anything.
//
// Matching is by bytes: every run of bytes whose HMAC is a blocked digest
// is a blocked value, wherever it stands, so a value glued to letters, dots
// or dashes inside a longer word is found too. A valid blocked value holds
// no delimiter, so every occurrence lies inside one token and only tokens at
// least as long as the shortest blocked value are searched. A block with a
// fingerprint is looked for in one rolling pass over each token: a run is
// digested only when both parts of its fingerprint match one of a block of
// its length, so the cost is linear in the text whatever the number of
// blocks and lengths, and a run that repeats is digested once. A block
// without one (stored before blocks carried one) costs a digest at every
// offset of a word for its length, so it is looked for inside words only
// in words of at most kOlderGlueWordBytes and for at most
// kOlderGlueDigests such digests per set (a set is made per event);
// beyond that only a whole word is compared with it.
class BlockSet {
 public:
  // What matching needs of a list of blocks that costs most to make: the
  // decoded digests, the lengths, and the fingerprinter with its tables.
  struct Tables;
  // The tables of `blocks` under `key`, as the constructor below would
  // make them. Throws the library's error only if OpenSSL fails.
  static std::shared_ptr<const Tables> Build(std::string_view key, const std::vector<BlockEntry>& blocks);

  BlockSet();
  // `key`: the 32 raw key bytes; `blocks`: the stored blocks (repeats
  // allowed). Throws the library's error only if OpenSSL fails.
  BlockSet(std::string_view key, const std::vector<BlockEntry>& blocks);
  // A set over tables built before (null: matches nothing), which costs
  // only its own digest state. Throws the library's error only if OpenSSL
  // fails.
  explicit BlockSet(std::shared_ptr<const Tables> tables);
  ~BlockSet();
  BlockSet(BlockSet&&) noexcept;
  BlockSet& operator=(BlockSet&&) noexcept;
  BlockSet(const BlockSet&) = delete;
  BlockSet& operator=(const BlockSet&) = delete;

  bool Empty() const;

  // `text` with every occurrence of a blocked value replaced by
  // "[redacted]" (overlapping occurrences make one replacement); a token
  // that is exactly a blocked value becomes exactly "[redacted]". All other
  // bytes stay as they are.
  std::pair<std::string, bool> Redact(std::string_view text);
  // Whether any run of bytes of `text` is a blocked value.
  bool Contains(std::string_view text);
  // "[redacted]" when Contains(text), else the text.
  std::pair<std::string, bool> RedactWhole(std::string_view text);
  // Values by Redact; a name holding a blocked value is replaced by a free
  // "[redacted]" name (the names that stay keep theirs; replaced ones in
  // ascending order of their old names).
  std::pair<std::map<std::string, std::string>, bool> RedactKeys(const std::map<std::string, std::string>& keys);
  // Message by Redact, keys by RedactKeys, tags and the four fields whole.
  std::pair<BlockedLine, bool> RedactLine(const BlockedLine& line);
  // The first JSON value of `document` with its strings redacted and
  // member names replaced as RedactKeys does; unchanged: the document byte
  // for byte; changed: re-encoded compact with members sorted and numbers
  // as written. Text that is not JSON is redacted as plain text.
  std::pair<std::string, bool> RedactJSON(std::string_view document);
  bool RedactJSONValue(base::JsonValue& value);

  // How many digests this set has computed so far.
  std::int64_t DigestsForTest() const { return digests_done_; }

  // The bounds of the search for blocks without a fingerprint inside words.
  static constexpr std::size_t kOlderGlueWordBytes = 4096;
  static constexpr std::size_t kOlderGlueDigests = 65536;

 private:
  // A fingerprinted block's length and fingerprint parts; blocks that
  // share all three are looked for once.
  struct Candidate {
    std::uint32_t window = 0;
    std::uint32_t value = 0;
    std::size_t length = 0;
    auto operator<=>(const Candidate&) const = default;
  };
  // Runs already digested in this text: (span hash, length) to where the
  // run starts and whether it matched.
  using Digested = std::unordered_map<std::uint64_t, std::pair<std::size_t, bool>>;

  // Whether `bytes` is a blocked value.
  bool matches(std::string_view bytes);
  // matches(text[at, at + n)), from `digested` when the same bytes were
  // digested before.
  bool matchesOnce(std::string_view text, std::size_t at, std::size_t n, std::uint64_t span, Digested& digested);
  // The runs of the token text[t] that are fingerprinted blocks, appended
  // to `found`; after the first one when `first_only`.
  void scanFingerprinted(std::string_view text, const TokenSpan& t, bool first_only, Digested& digested,
                         std::vector<TokenSpan>& found);
  // The merged byte ranges of `text` that are blocked values.
  std::vector<TokenSpan> occurrences(std::string_view text, bool first_only);

  std::shared_ptr<const Tables> tables_;  // null: no blocks
  std::vector<std::uint64_t> prefix_;     // scratch: the prefix hashes of a token
  struct Hmac;
  std::unique_ptr<Hmac> hmac_;
  std::int64_t digests_done_ = 0;
  // Digests left for blocks without a fingerprint inside words.
  std::size_t older_glue_left_ = kOlderGlueDigests;
};

// Ingests between their read of the block list and their commit. A new
// block's rewrite waits for those that began before the block committed,
// then makes a last pass, so a line that read the list too early is still
// rewritten.
class BlockReadGate {
 public:
  // A ticket for an ingest about to read the blocks.
  std::uint64_t Enter();
  void Leave(std::uint64_t ticket);
  // A mark: tickets below it were handed out before this call.
  std::uint64_t Mark();
  // Returns once no ticket below `mark` is still held.
  void WaitBefore(std::uint64_t mark);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ VN_GUARDED_BY(mu_) = 0;
  std::set<std::uint64_t> held_ VN_GUARDED_BY(mu_);
};

// Holds a ticket of the gate for its lifetime.
class BlockReadTicket {
 public:
  explicit BlockReadTicket(BlockReadGate& gate) : gate_(gate), ticket_(gate.Enter()) {}
  ~BlockReadTicket() { gate_.Leave(ticket_); }
  BlockReadTicket(const BlockReadTicket&) = delete;
  BlockReadTicket& operator=(const BlockReadTicket&) = delete;

 private:
  BlockReadGate& gate_;
  const std::uint64_t ticket_;
};

// The one gate of the process: a block's rewrite waits for ingests of any
// tenant, which costs it at most the length of the ingests under way.
BlockReadGate& blockReadGate();

// The tenant's 32-byte block key, made on first use with a conflict-ignoring
// insert and a second read, so racing first uses settle on one key; sealed
// for its row when the store has a sealing key. Throws the database,
// random-source or opening error, or "store: the secret block key does not
// decode".
std::string secretBlockKey(StoreInternal& st);
// The stored blocks that apply to one project and source, as ingest keeps
// them between events, and the tenant's key when there is at least one
// block.
struct BlockList {
  std::string key;  // raw key bytes; empty when `blocks` is
  std::vector<BlockEntry> blocks;
  // BlockSet::Build of `blocks`, made with the list so that every event
  // redacted with it shares them; null when `blocks` is empty.
  std::shared_ptr<const BlockSet::Tables> tables;
  // The project's configuration version read before the list, or inside
  // the ingest transaction that read the list (0: no such project). Blocks
  // are stored and removed with a bump of it, so an ingest transaction that
  // reads another version reads the list again.
  std::int64_t version = 0;
};

// The blocks of the project whose source is empty or `source`, read
// through `q` (the store's handle, or a transaction of it); empty, with no
// key read, when there are none. Throws the read error, or "store: the
// secret block key does not decode".
BlockList blockListFor(StoreInternal& st, dialect::Executor& q, std::string_view project, std::string_view source);

// Test hook: called with "blocks read" when an ingest has read its blocks,
// and with "walked" when a new block's log walk is done, before it waits
// out those ingests. Unset (the daemon): nothing is called. Set it only
// while no store is in use.
void setSecretBlockStepForTest(std::function<void(std::string_view)> step);
void secretBlockStep(std::string_view step);

}  // namespace vn::store::internal
