// Secret blocks at the matching end: which values may be blocked, the
// tokenizer, the keyed digest, the tenant's block key, the blocks that apply
// to a source, and the redaction of texts, key maps, events and JSON.
#include "store/secret_blocks.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>
#include <set>
#include <unordered_set>

#include "base/crypto.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/random.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "dialect/database.h"
#include "store/secret_blocks_internal.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {

// The sentinels declared here hold only their messages; the checks that enforce them, apart from
// the byte bounds below, are not in this file.
const base::Error ErrBlockValueInvalid =
    base::Error::Sentinel("store: a blocked value must be 8-512 bytes with no spaces or delimiters");
const base::Error ErrBlockExists = base::Error::Sentinel("store: that value is already blocked");
const base::Error ErrBlockCapReached = base::Error::Sentinel("store: a project may hold at most 200 blocked values");
const base::Error ErrBlockNotFound = base::Error::Sentinel("store: unknown blocked value");

namespace {

const base::Error errBlockDigest = base::Error::Sentinel("store: secret block digest failed");
const base::Error errBlockKeyMalformed = base::Error::Sentinel("store: the secret block key does not decode");

// ValidBlockValue uses these as inclusive byte bounds: a 7-byte value fails, 8 passes, 512 passes
// and 513 fails.
constexpr std::size_t kMinBlockBytes = 8;
constexpr std::size_t kMaxBlockBytes = 512;
// storedBlockKey requires the decoded key to be this length, and Build keeps only stored digests
// that decode to kDigestBytes.
constexpr std::size_t kBlockKeyBytes = 32;
constexpr std::size_t kDigestBytes = 32;

// These are the same punctuation bytes isDelimiter cuts on. A valid value therefore holds no split
// point and always lies within one token from splitTokens. ASCII whitespace is not listed here, so
// ValidBlockValue catches it only through its code-point space check.
constexpr std::string_view kPunctuation = "=:,;\"'&?/{}[]()<>";

// Returns true for ASCII whitespace and the punctuation in kPunctuation. These two lists must stay
// aligned, or a valid value could be split across two tokens and never be seen whole.
constexpr bool isDelimiter(unsigned char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case '=': case ':': case ',': case ';': case '"': case '\'': case '&': case '?': case '/':
    case '{': case '}': case '[': case ']': case '(': case ')': case '<': case '>':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Checks run cheapest first: byte length, then punctuation, then a walk over UTF-8 characters that
// rejects any whose decoded first code point IsUnicodeSpace accepts.
bool ValidBlockValue(std::string_view value) {
  if (value.size() < kMinBlockBytes || value.size() > kMaxBlockBytes) return false;
  if (value.find_first_of(kPunctuation) != std::string_view::npos) return false;
  for (std::size_t i = 0; i < value.size();) {
    // When no valid UTF-8 starts at i, the walk steps over a single byte, so malformed input still
    // ends the loop.
    const std::size_t n = base::ValidUTF8Prefix(value.substr(i));
    if (n == 0) {  // a stray byte is a character, and no space
      ++i;
      continue;
    }
    std::optional<std::u32string> cp = base::DecodeUTF8(value.substr(i, n));
    if (cp && !cp->empty() && base::IsUnicodeSpace((*cp)[0])) return false;
    i += n;
  }
  return true;
}

// The table is built on the first call and shared by every later one; the strings are the external
// field names.
const valid::Fields<SecretBlock>& SecretBlock::Describe() {
  static const valid::Fields<SecretBlock> fields{
      {&SecretBlock::ID, "id"},
      {&SecretBlock::Project, "project"},
      {&SecretBlock::Source, "source"},
      {&SecretBlock::Length, "length"},
      {&SecretBlock::CreatedAt, "created_at"},
      {&SecretBlock::CreatedBy, "created_by"},
  };
  return fields;
}

const valid::Fields<BlockResult>& BlockResult::Describe() {
  static const valid::Fields<BlockResult> fields{
      {&BlockResult::Block, "block"},
      {&BlockResult::LinesRewritten, "lines_rewritten"},
      {&BlockResult::FindingsResolved, "findings_resolved"},
      {&BlockResult::HistoryRewritten, "history_rewritten"},
      {&BlockResult::Notice, "notice"},
  };
  return fields;
}

namespace internal {

// Returns half-open spans of the maximal runs of non-delimiter bytes. For "a=bc d" the result is
// {0,1}, {2,4}, {5,6}. Empty or all-delimiter text gives no spans.
std::vector<TokenSpan> splitTokens(std::string_view text) {
  // Every delimiter is ASCII, and no byte of a multi-byte UTF-8 character
  // (nor a stray byte) is, so a walk by bytes splits exactly where a walk
  // by characters would.
  std::vector<TokenSpan> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isDelimiter(static_cast<unsigned char>(text[i]))) ++i;
    if (i == text.size()) break;
    const std::size_t start = i;
    while (i < text.size() && !isDelimiter(static_cast<unsigned char>(text[i]))) ++i;
    out.push_back(TokenSpan{start, i});
  }
  return out;
}

// Build hex-decodes stored digests and compares them with the raw bytes from Hmac::Digest. A
// digest made here is found only if both sides use the same key and HMAC-SHA-256.
std::string blockDigest(std::string_view key, std::string_view value) {
  return base::HexEncode(base::HmacSha256(key, value));
}

// Tries kRedacted first, then appends -2, -3 and so on. If kRedacted and kRedacted-2 are both
// taken, the result is kRedacted-3. The loop ends only when taken returns false.
std::string freeRedactedName(const std::function<bool(const std::string&)>& taken) {
  std::string name = kRedacted;
  for (int n = 2; taken(name); ++n) name = fmt::format("{}-{}", kRedacted, n);
  return name;
}

// HMAC-SHA-256 with the keyed inner and outer states computed once, so each
// candidate costs two short hash runs instead of a full keyed set-up.
struct BlockSet::Hmac {
  EVP_MD_CTX* inner = nullptr;
  EVP_MD_CTX* outer = nullptr;
  EVP_MD_CTX* work = nullptr;

  // Does the usual HMAC key preparation: a key over 64 bytes, the SHA-256 block size, is hashed
  // first. The key is then zero-padded to 64 bytes and XORed with the inner and outer pad
  // constants, each absorbed once into its own context.
  explicit Hmac(std::string_view key) {
    std::array<unsigned char, 64> ipad{};
    std::array<unsigned char, 64> opad{};
    std::string k(key);
    if (k.size() > 64) k = base::Sha256(k);
    for (std::size_t i = 0; i < 64; ++i) {
      const unsigned char b = i < k.size() ? static_cast<unsigned char>(k[i]) : 0;
      ipad[i] = b ^ 0x36;
      opad[i] = b ^ 0x5c;
    }
    // work is a scratch context that Digest overwrites on every call, so one Hmac must not digest
    // on two threads at once.
    inner = EVP_MD_CTX_new();
    outer = EVP_MD_CTX_new();
    work = EVP_MD_CTX_new();
    if (!inner || !outer || !work || EVP_DigestInit_ex(inner, EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(inner, ipad.data(), ipad.size()) != 1 ||
        EVP_DigestInit_ex(outer, EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(outer, opad.data(), opad.size()) != 1) {
      // A constructor that throws does not run the destructor, so the contexts are released here
      // before the throw.
      free();
      throw errBlockDigest;
    }
  }
  ~Hmac() { free(); }
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;

  // Resetting the pointers to null makes a second call harmless.
  void free() {
    EVP_MD_CTX_free(inner);
    EVP_MD_CTX_free(outer);
    EVP_MD_CTX_free(work);
    inner = outer = work = nullptr;
  }

  // The raw digest of `data` into `out`.
  void Digest(std::string_view data, std::string& out) {
    unsigned char mid[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // Each call copies the inner keyed state into work, adds the data and finishes the inner hash.
    // It then copies the outer state and feeds it that inner hash, with no key set-up per call.
    if (EVP_MD_CTX_copy_ex(work, inner) != 1 || EVP_DigestUpdate(work, data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(work, mid, &n) != 1 || EVP_MD_CTX_copy_ex(work, outer) != 1 ||
        EVP_DigestUpdate(work, mid, n) != 1) {
      throw errBlockDigest;
    }
    // out is sized to the SHA-256 output, so a reused buffer such as the thread_local one in
    // matches keeps its allocation.
    out.resize(kDigestBytes);
    if (EVP_DigestFinal_ex(work, reinterpret_cast<unsigned char*>(out.data()), &n) != 1) throw errBlockDigest;
  }
};

// Read-only tables built once by Build and held through shared_ptr<const>. Several BlockSets can
// share them, while each keeps its own Hmac, prefix buffer and budget.
struct BlockSet::Tables {
  std::string key;                         // raw; for each set's digest state
  std::unordered_set<std::string> digests;  // raw 32-byte digests
  std::size_t shortest = 0;                 // bytes of the shortest block
  std::vector<std::size_t> older_lengths;   // of blocks without fingerprint; ascending, distinct
  std::vector<Candidate> candidates;        // ascending, distinct
  std::vector<std::uint8_t> windows;        // by window part: whether a candidate has it
  std::unique_ptr<BlockFingerprinter> fingerprinter;  // when there is a candidate
};

BlockSet::BlockSet() = default;
BlockSet::~BlockSet() = default;
BlockSet::BlockSet(BlockSet&&) noexcept = default;
BlockSet& BlockSet::operator=(BlockSet&&) noexcept = default;

// Delegates to Build, then to the tables constructor, which creates the Hmac.
BlockSet::BlockSet(std::string_view key, const std::vector<BlockEntry>& blocks) : BlockSet(Build(key, blocks)) {}

// The Hmac exists only when some digest survived. Every path into matches passes through
// occurrences, which returns early when Empty.
BlockSet::BlockSet(std::shared_ptr<const Tables> tables) : tables_(std::move(tables)) {
  if (!Empty()) hmac_ = std::make_unique<Hmac>(tables_->key);
}

// Also true when blocks were given but none of their digests decoded.
bool BlockSet::Empty() const { return !tables_ || tables_->digests.empty(); }

// Each entry is kept only if its digest decodes to 32 bytes and its length is positive. A
// fingerprint f in range splits into window f >> kValueFingerprintBits and value f & kValueMask.
// The std::sets remove duplicates and sort, which occurrences and scanFingerprinted rely on.
std::shared_ptr<const BlockSet::Tables> BlockSet::Build(std::string_view key, const std::vector<BlockEntry>& blocks) {
  auto t = std::make_shared<Tables>();
  std::set<std::size_t> older;
  std::set<Candidate> candidates;
  std::size_t shortest = 0;
  std::size_t longest = 0;
  for (const auto& [digest, length, fingerprint] : blocks) {
    std::optional<std::string> raw = base::HexDecode(digest);
    // A digest that cannot be a value's leaves nothing to match.
    if (!raw || raw->size() != kDigestBytes || length <= 0) continue;
    t->digests.insert(std::move(*raw));
    const auto n = static_cast<std::size_t>(length);
    // Zero serves as "unset" here, which works because non-positive lengths were skipped above.
    shortest = shortest == 0 ? n : std::min(shortest, n);
    // A fingerprint outside its bits, or of a value shorter than its
    // window, is not one this build made: such a block is looked for at
    // every offset, as one stored before fingerprints.
    constexpr std::int64_t kValueMask = (std::int64_t{1} << kValueFingerprintBits) - 1;
    if (fingerprint && *fingerprint >= 0 &&
        *fingerprint < (std::int64_t{1} << (kWindowFingerprintBits + kValueFingerprintBits)) &&
        n >= kFingerprintWindow) {
      candidates.insert(Candidate{static_cast<std::uint32_t>(*fingerprint >> kValueFingerprintBits),
                                  static_cast<std::uint32_t>(*fingerprint & kValueMask), n});
      // Only fingerprinted lengths count toward longest, since Reserve is sized for the spans the
      // fingerprinter computes.
      longest = std::max(longest, n);
    } else {
      older.insert(n);
    }
  }
  t->shortest = shortest;
  t->older_lengths.assign(older.begin(), older.end());
  t->candidates.assign(candidates.begin(), candidates.end());
  if (t->digests.empty()) return t;
  t->key = std::string(key);
  if (t->candidates.empty()) return t;
  t->fingerprinter = std::make_unique<BlockFingerprinter>(key);
  t->fingerprinter->Reserve(longest);
  // One byte per possible window value, so a window no candidate has is rejected by one index
  // before any search.
  t->windows.assign(std::size_t{1} << kWindowFingerprintBits, 0);
  for (const Candidate& c : t->candidates) t->windows[c.window] = 1;
  return t;
}

// Counts every HMAC run in digests_done_. Set membership compares the raw digest bytes.
bool BlockSet::matches(std::string_view bytes) {
  thread_local std::string digest;
  ++digests_done_;
  hmac_->Digest(bytes, digest);
  return tables_->digests.contains(digest);
}

// Memoizes digests within one occurrences call. The same run seen again at another offset reuses
// the earlier answer, while a key hit whose bytes differ pays for a fresh digest. try_emplace
// keeps the first entry under a key.
bool BlockSet::matchesOnce(std::string_view text, std::size_t at, std::size_t n, std::uint64_t span,
                           Digested& digested) {
  // The hash and the length name the run; its bytes decide, so two runs
  // that share a hash are never taken for one another.
  const std::uint64_t name = span * 1031 + n;
  const std::string_view run = text.substr(at, n);
  if (auto it = digested.find(name); it != digested.end() && text.substr(it->second.first, n) == run) {
    return it->second.second;
  }
  const bool match = matches(run);
  digested.try_emplace(name, at, match);
  return match;
}

// Computes prefix hashes for the token once, then takes the fixed-size window hash at each offset.
void BlockSet::scanFingerprinted(std::string_view text, const TokenSpan& t, bool first_only, Digested& digested,
                                 std::vector<TokenSpan>& found) {
  const std::size_t size = t.end - t.start;
  if (size < kFingerprintWindow) return;
  const Tables& tables = *tables_;
  const BlockFingerprinter& fp = *tables.fingerprinter;
  fp.Prefixes(text.substr(t.start, size), prefix_);
  for (std::size_t i = 0; i + kFingerprintWindow <= size; ++i) {
    const std::uint32_t window = fp.Window(fp.Span(prefix_, i, kFingerprintWindow));
    if (!tables.windows[window]) continue;
    // The lower_bound walk needs Candidate ordering to put window first, so that all candidates of
    // one window lie together from the first one found.
    for (auto it = std::lower_bound(tables.candidates.begin(), tables.candidates.end(), Candidate{window, 0, 0});
         it != tables.candidates.end() && it->window == window; ++it) {
      const std::size_t n = it->length;
      // A candidate must fit in what is left of the token: with size 20, i = 15 and n = 8, 23 >
      // 20, so it is skipped.
      if (i + n > size) continue;
      const std::uint64_t span = fp.Span(prefix_, i, n);
      // A value-hash mismatch rejects cheaply; only runs that pass both hashes pay for an HMAC.
      if (fp.Value(span) != it->value) continue;
      if (!matchesOnce(text, t.start + i, n, span, digested)) continue;
      found.push_back(TokenSpan{t.start + i, t.start + i + n});
      if (first_only) return;
    }
  }
}

// For each token long enough, fingerprinted blocks are scanned first, then blocks without
// fingerprints are tried by length. A first_only result returns unsorted and unmerged, since
// callers only test whether it is empty.
std::vector<TokenSpan> BlockSet::occurrences(std::string_view text, bool first_only) {
  std::vector<TokenSpan> found;
  // Text shorter than the shortest block cannot hold any block.
  if (Empty() || text.size() < tables_->shortest) return found;
  const Tables& tables = *tables_;
  Digested digested;
  for (const TokenSpan& t : splitTokens(text)) {
    const std::size_t size = t.end - t.start;
    if (size < tables.shortest) continue;
    if (!tables.candidates.empty()) {
      scanFingerprinted(text, t, first_only, digested, found);
      if (first_only && !found.empty()) return found;
    }
    // older_lengths is ascending, so once one length exceeds the token, every later one does too.
    for (std::size_t n : tables.older_lengths) {
      if (n > size) break;
      // A block without a fingerprint costs a digest per offset: it is
      // looked for inside a word only in words up to a few KiB and within
      // the set's budget, and otherwise only as the whole word.
      const std::size_t offsets = size - n + 1;
      // A whole-word check (one offset) is always done. Inner offsets draw on older_glue_left_,
      // which nothing here refills. For example, a 20-byte token and an 8-byte length need 13
      // offsets and are skipped if fewer remain.
      if (offsets > 1) {
        if (size > kOlderGlueWordBytes || offsets > older_glue_left_) continue;
        older_glue_left_ -= offsets;
      }
      for (std::size_t i = t.start; i + n <= t.end; ++i) {
        if (!matches(text.substr(i, n))) continue;
        found.push_back(TokenSpan{i, i + n});
        if (first_only) return found;
      }
    }
  }
  // After sorting, spans {2,10} and {6,14} merge into {2,14}. A following {14,20} stays separate
  // because 14 is not below 14, so adjacent runs get separate markers.
  std::sort(found.begin(), found.end(), [](const TokenSpan& a, const TokenSpan& b) { return a.start < b.start; });
  // Overlapping occurrences (one value inside another, or a value that
  // repeats into itself) are replaced as one run, so no byte of any of
  // them is left behind.
  std::vector<TokenSpan> merged;
  for (const TokenSpan& s : found) {
    if (!merged.empty() && s.start < merged.back().end) {
      merged.back().end = std::max(merged.back().end, s.end);
    } else {
      merged.push_back(s);
    }
  }
  return merged;
}

// Copies the text between runs and puts kRedacted in place of each run. With the single run {3,12}
// in a 15-byte text, bytes 0-2 are kept, then the marker, then bytes 12-14.
std::pair<std::string, bool> BlockSet::Redact(std::string_view text) {
  std::vector<TokenSpan> runs = occurrences(text, false);
  if (runs.empty()) return {std::string(text), false};
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const TokenSpan& r : runs) {
    out.append(text.substr(at, r.start - at));
    out.append(kRedacted);
    at = r.end;
  }
  out.append(text.substr(at));
  return {std::move(out), true};
}

bool BlockSet::Contains(std::string_view text) { return !occurrences(text, true).empty(); }

// If any block occurs anywhere in the field, the whole field becomes kRedacted rather than just
// the matching bytes.
std::pair<std::string, bool> BlockSet::RedactWhole(std::string_view text) {
  if (Contains(text)) return {kRedacted, true};
  return {std::string(text), false};
}

// Values are redacted in place. A name holding a block moves to a free redacted name, and those
// names are chosen only after every clean name is in out, so a rename never takes a name a clean
// key keeps. Renames follow ascending old-name order.
std::pair<std::map<std::string, std::string>, bool> BlockSet::RedactKeys(
    const std::map<std::string, std::string>& keys) {
  if (Empty() || keys.empty()) return {keys, false};
  std::map<std::string, std::string> out;
  std::vector<std::pair<const std::string*, std::string>> moved;  // in ascending order of the old name
  bool changed = false;
  for (const auto& [name, value] : keys) {
    auto [v, value_changed] = Redact(value);
    changed |= value_changed;
    if (Contains(name)) {
      moved.emplace_back(&name, std::move(v));
    } else {
      out.emplace(name, std::move(v));
    }
  }
  // When nothing changed, the input is returned and the rebuilt map is dropped.
  if (moved.empty() && !changed) return {keys, false};
  for (auto& [name, v] : moved) {
    out.emplace(freeRedactedName([&out](const std::string& n) { return out.contains(n); }), std::move(v));
  }
  return {std::move(out), true};
}

// The message is redacted in place, attributes go through RedactKeys, and each tag and each of the
// four fields is replaced whole. changed is the OR of all of these.
std::pair<BlockedLine, bool> BlockSet::RedactLine(const BlockedLine& line) {
  if (Empty()) return {line, false};
  BlockedLine out;
  bool changed = false;
  auto take = [&changed](std::pair<std::string, bool> r, std::string& into) {
    changed |= r.second;
    into = std::move(r.first);
  };
  take(Redact(line.Message), out.Message);
  auto [keys, keys_changed] = RedactKeys(line.Attributes);
  out.Attributes = std::move(keys);
  changed |= keys_changed;
  out.Tags = line.Tags;
  for (std::string& tag : out.Tags) {
    if (!Contains(tag)) continue;
    tag = kRedacted;
    changed = true;
  }
  take(RedactWhole(line.Fields.Env), out.Fields.Env);
  take(RedactWhole(line.Fields.Host), out.Fields.Host);
  take(RedactWhole(line.Fields.Run), out.Fields.Run);
  take(RedactWhole(line.Fields.TraceID), out.Fields.TraceID);
  return {std::move(out), changed};
}

// Recurses through arrays and objects and reports whether anything changed. Numbers, booleans and
// null are left alone.
bool BlockSet::RedactJSONValue(base::JsonValue& value) {
  using Kind = base::JsonValue::Kind;
  switch (value.kind()) {
    case Kind::kArray: {
      bool changed = false;
      // The recursive call comes first so it runs for every item; written the other way round, the
      // || would skip the remaining items after the first change.
      for (base::JsonValue& item : value.MutableItems()) changed = RedactJSONValue(item) || changed;
      return changed;
    }
    case Kind::kString: {
      auto [text, changed] = Redact(value.Text());
      if (changed) value = base::JsonValue::String(text);
      return changed;
    }
    case Kind::kObject: {
      // Members in ascending byte order of their names; a repeated name
      // keeps its last value, as the stored form does.
      std::map<std::string, base::JsonValue> members;
      for (base::JsonValue::Member& m : value.MutableMembers()) {
        members.insert_or_assign(std::string(m.Key()), std::move(m.Value()));
      }
      bool changed = false;
      std::set<std::string> kept;
      std::vector<std::pair<std::string, base::JsonValue>> stay;
      std::vector<base::JsonValue> moved;
      for (auto& [name, v] : members) {
        changed = RedactJSONValue(v) || changed;
        if (Contains(name)) {
          moved.push_back(std::move(v));
          changed = true;
        } else {
          kept.insert(name);
          stay.emplace_back(name, std::move(v));
        }
      }
      // Renamed members follow the kept ones. Each new name joins kept, so two moved members get
      // kRedacted and then kRedacted-2.
      for (base::JsonValue& v : moved) {
        std::string name = freeRedactedName([&kept](const std::string& n) { return kept.contains(n); });
        kept.insert(name);
        stay.emplace_back(std::move(name), std::move(v));
      }
      base::JsonValue out = base::JsonValue::Map();
      out.Reserve(stay.size());
      for (auto& [name, v] : stay) out.Add(name, std::move(v));
      value = std::move(out);
      return changed;
    }
    default:
      return false;
  }
}

// Redacts a parsed document member by member. An object is rebuilt even when nothing in it
// changes, so unchanged input returns the original bytes rather than the re-encoded form.
std::pair<std::string, bool> BlockSet::RedactJSON(std::string_view document) {
  if (Empty()) return {std::string(document), false};
  base::JsonValue v;
  try {
    base::ParseJSON(document, v);
  } catch (const base::Error&) {
    // Text that does not parse as JSON is still redacted as plain text.
    return Redact(document);
  }
  if (!RedactJSONValue(v)) return {std::string(document), false};
  try {
    return {base::EncodeJSON(v, base::JsonForm::kReply), true};
  } catch (const base::Error&) {
    return Redact(document);
  }
}

// Tickets rise from next_. Each Enter marks a reader as held until its Leave.
std::uint64_t BlockReadGate::Enter() {
  std::lock_guard<std::mutex> lock(mu_);
  const std::uint64_t ticket = next_++;
  held_.insert(ticket);
  return ticket;
}

void BlockReadGate::Leave(std::uint64_t ticket) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_.erase(ticket);
  }
  // Waiters are woken after the lock is released, and each rechecks its condition.
  cv_.notify_all();
}

// Tickets issued after this call are at least the returned mark, so they never delay a WaitBefore
// on it.
std::uint64_t BlockReadGate::Mark() {
  std::lock_guard<std::mutex> lock(mu_);
  return next_;
}

// Waits until every ticket below mark has left. With tickets 3 and 5 held and mark 6, it waits for
// both, and a ticket 6 entering later does not hold it. This needs held_ ordered so that begin()
// is the smallest ticket.
void BlockReadGate::WaitBefore(std::uint64_t mark) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return held_.empty() || *held_.begin() >= mark; });
}

// One gate for the whole process, constructed on first use.
BlockReadGate& blockReadGate() {
  static BlockReadGate gate;
  return gate;
}

namespace {
std::function<void(std::string_view)>& stepHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}
}  // namespace

void setSecretBlockStepForTest(std::function<void(std::string_view)> step) { stepHook() = std::move(step); }

// Does nothing unless setSecretBlockStepForTest installed a hook.
void secretBlockStep(std::string_view step) {
  if (stepHook()) stepHook()(step);
}

// Reads row 1, unseals the stored text bound to table, row and column, then hex-decodes it. A
// missing row gives nullopt; a value that does not decode to 32 bytes throws.
std::optional<std::string> storedBlockKey(StoreInternal& st, dialect::Executor& q) {
  std::optional<dialect::Row> row = q.QueryOne("SELECT key FROM secret_block_key WHERE id = 1");
  if (!row) return std::nullopt;
  std::optional<std::string> key = base::HexDecode(st.openBound("secret_block_key", "1", "key", row->Text(0)));
  if (!key || key->size() != kBlockKeyBytes) throw errBlockKeyMalformed;
  return key;
}

// The fresh key is stored sealed and read back through storedBlockKey, so every caller uses the
// stored key and never the local one.
std::string secretBlockKey(StoreInternal& st) {
  std::optional<std::string> key = storedBlockKey(st, st.DB());
  if (!key) {
    const std::string fresh = base::RandomHex(kBlockKeyBytes);
    // Two first uses that race both insert; the second read settles them
    // on whichever key was stored first.
    st.DB().Exec("INSERT INTO secret_block_key (id, key) VALUES (?, ?) ON CONFLICT DO NOTHING",
                 {std::int64_t{1}, st.sealBound("secret_block_key", "1", "key", fresh)});
    key = storedBlockKey(st, st.DB());
    // After the insert, a row exists, whether this caller's or a racer's, so finding none here is
    // an error.
    if (!key) throw errBlockKeyMalformed;
  }
  return *key;
}

// Matches blocks for the project whose source is empty, meaning they apply to every source, or
// equal to the given one. A null fingerprint marks a block as older.
BlockList blockListFor(StoreInternal& st, dialect::Executor& q, std::string_view project, std::string_view source) {
  BlockList list;
  for (const dialect::Row& r :
       q.Query("SELECT digest, length, fingerprint FROM secret_blocks WHERE project = ? AND source IN ('', ?)",
               {project, source})) {
    list.blocks.push_back(BlockEntry{r.Text(0), r.Int(1), r.IsNull(2) ? std::nullopt : std::optional(r.Int(2))});
  }
  // The count of blocks without fingerprints is reported to the store through noteOlderBlocks.
  const auto older = std::count_if(list.blocks.begin(), list.blocks.end(),
                                   [](const BlockEntry& b) { return !b.fingerprint.has_value(); });
  if (older > 0) st.noteOlderBlocks(project, older);
  // A tenant that never blocked anything never creates a key; a block is
  // stored only after its key, so one that exists is read here.
  if (!list.blocks.empty()) {
    // The key is read through q, the same executor as the block rows, so both reads see the same
    // state when q is a transaction.
    std::optional<std::string> key = storedBlockKey(st, q);
    if (!key) throw errBlockKeyMalformed;
    list.key = std::move(*key);
    list.tables = BlockSet::Build(list.key, list.blocks);
  }
  return list;
}

}  // namespace internal

}  // namespace vn::store
