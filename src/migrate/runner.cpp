#include "migrate/runner.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/crypto.h"
#include "base/format.h"
#include "base/thread_annotations.h"
#include "dialect/database.h"
#include "dialect/dialect.h"

namespace vn::migrate {
namespace {

// One migration with the text chosen for the engine.
struct Step {
  std::int64_t version;
  const std::string* text;
  std::string fingerprint;
};

// Fingerprints already worked out in this process, by text. Every store
// open checks the same compiled-in texts, and hashing each of them again
// was half of the work of opening a migrated store. Keyed by the whole
// text, so an edited text is a new key and is hashed (and refused) as
// before. The lists are compiled in, but tests make texts of their own:
// past its bound the memo starts over.
class FingerprintMemo {
 public:
  std::string Of(const std::string& text) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (auto it = memo_.find(text); it != memo_.end()) return it->second;
    }
    std::string fp = Fingerprint(text);
    std::lock_guard<std::mutex> lock(mu_);
    if (memo_.size() >= kMaxTexts) memo_.clear();
    memo_.emplace(text, fp);
    return fp;
  }

 private:
  static constexpr std::size_t kMaxTexts = 4096;
  std::mutex mu_;
  std::unordered_map<std::string, std::string> memo_ VN_GUARDED_BY(mu_);
};

FingerprintMemo& fingerprints() {
  static FingerprintMemo* memo = new FingerprintMemo();  // never destroyed: used until exit
  return *memo;
}

// The list in version order, as pointers into it: the texts are not copied.
std::vector<const Migration*> validatedOrder(const std::vector<Migration>& list) {
  std::vector<const Migration*> sorted;
  sorted.reserve(list.size());
  for (const Migration& m : list) sorted.push_back(&m);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Migration* a, const Migration* b) { return a->version < b->version; });
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (sorted[i]->version <= 0) {
      throw base::Errorf("migrate: migration version must be positive, got {}", sorted[i]->version);
    }
    if (i > 0 && sorted[i]->version == sorted[i - 1]->version) {
      throw base::Errorf("migrate: duplicate migration version {}", sorted[i]->version);
    }
  }
  return sorted;
}

std::vector<Step> selectEngineText(const std::vector<const Migration*>& sorted, std::string_view engine) {
  if (engine != "sqlite" && engine != "postgres") {
    throw base::Errorf("migrate: unsupported engine {}", base::Quote(engine));
  }
  std::vector<Step> steps;
  steps.reserve(sorted.size());
  for (const Migration* m : sorted) {
    const std::string& text = engine == "sqlite" ? m->sql : m->postgres_sql;
    if (text.empty()) throw base::Errorf("migrate: version {} has no SQL for {}", m->version, engine);
    steps.push_back({m->version, &text, fingerprints().Of(text)});
  }
  return steps;
}

std::string shortPrint(const std::string& fp) { return fp.size() > 12 ? fp.substr(0, 12) : fp; }

base::Error fingerprintMismatchError(std::int64_t version, const std::string& recorded, const std::string& compiled) {
  return base::Errorf(
      "migrate: version {}: recorded fingerprint {} does not match compiled-in SQL ({}) \u2014 a migration must never "
      "be renumbered once it has left a developer's machine; give the new SQL a higher version instead",
      version, shortPrint(recorded), shortPrint(compiled));
}

constexpr std::string_view kCreateLedger =
    "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, sql_sha256 TEXT)";

// The ledger's fingerprints by version; nullopt for rows written before the
// fingerprint column existed.
using Ledger = std::map<std::int64_t, std::optional<std::string>>;

void ensureFingerprintColumn(dialect::Database& db, const dialect::Dialect& engine) {
  bool has = false;
  try {
    has = engine.HasColumn(db, "schema_migrations", "sql_sha256");
  } catch (const base::Error& e) {
    throw base::Wrap(e, "migrate: check sql_sha256 column");
  }
  if (has) return;
  try {
    db.Exec("ALTER TABLE schema_migrations ADD COLUMN sql_sha256 TEXT");
  } catch (const base::Error& e) {
    // Another runner may have added it between our probe and our ALTER.
    if (engine.HasColumn(db, "schema_migrations", "sql_sha256")) return;
    throw base::Wrap(e, "migrate: add sql_sha256 column");
  }
}

Ledger readLedger(dialect::Executor& db) {
  Ledger ledger;
  for (const dialect::Row& row : db.Query("SELECT version, sql_sha256 FROM schema_migrations")) {
    ledger[row.Int(0)] = row.OptText(1);
  }
  return ledger;
}

Ledger loadLedger(dialect::Database& db, const dialect::Dialect& engine) {
  // A ledger that has its fingerprint column answers at once; only a
  // database without one (new, or from before fingerprints) pays for the
  // probes that make or widen it.
  try {
    return readLedger(db);
  } catch (const base::Error&) {
  }
  try {
    db.Exec(kCreateLedger);
  } catch (const base::Error& e) {
    // A role that may not create tables can still use a ledger made for it.
    bool present = false;
    try {
      present = engine.HasColumn(db, "schema_migrations", "version");
    } catch (const base::Error&) {
    }
    if (!present) throw base::Wrap(e, "migrate: meta table");
  }
  ensureFingerprintColumn(db, engine);
  return readLedger(db);
}

void verifyFingerprints(const std::vector<Step>& steps, const Ledger& ledger) {
  for (const Step& s : steps) {
    auto it = ledger.find(s.version);
    if (it == ledger.end() || !it->second) continue;
    if (*it->second != s.fingerprint) throw fingerprintMismatchError(s.version, *it->second, s.fingerprint);
  }
}

// The ledger row of one version: nullopt when absent; a row whose
// fingerprint is NULL holds nullopt inside. Throws on a failed query.
std::optional<std::optional<std::string>> ledgerRow(dialect::Executor& db, std::int64_t version) {
  std::optional<dialect::Row> row = db.QueryOne("SELECT sql_sha256 FROM schema_migrations WHERE version = ?", {version});
  if (!row) return std::nullopt;
  return row->OptText(0);
}

// True when the row shows this very text applied; throws the mismatch error
// when it shows another.
bool recordedAsSame(const std::optional<std::string>& recorded, const Step& s) {
  if (!recorded || *recorded == s.fingerprint) return true;
  throw fingerprintMismatchError(s.version, *recorded, s.fingerprint);
}

void applyOne(dialect::Database& db, const dialect::Dialect& engine, const Step& s) {
  dialect::Tx tx = db.Begin();
  LockMigrations(tx, engine);
  // Another runner may have applied it since the ledger was read.
  if (auto row = ledgerRow(tx, s.version); row && recordedAsSame(*row, s)) return;
  tx.Exec(*s.text);
  tx.Exec("INSERT INTO schema_migrations (version, sql_sha256) VALUES (?, ?)", {s.version, s.fingerprint});
  tx.Commit();
}

// A failed apply is a success when a concurrent runner recorded the same text.
void resolveApplyFailure(dialect::Database& db, const Step& s, const base::Error& failure) {
  std::optional<std::optional<std::string>> row;
  try {
    row = ledgerRow(db, s.version);
  } catch (const base::Error&) {
    row.reset();
  }
  if (row && recordedAsSame(*row, s)) return;
  throw base::Wrapf(failure, "migrate: version {}", s.version);
}

std::vector<const Step*> pendingOf(const std::vector<Step>& steps, const Ledger& ledger) {
  std::vector<const Step*> pending;
  for (const Step& s : steps) {
    if (ledger.count(s.version) == 0) pending.push_back(&s);
  }
  return pending;
}

// The ledger as a transaction holding the migration lock finds it, made or
// given its fingerprint column first when it lacks them. Nobody else
// migrates meanwhile, so it asks before it changes anything: a role that
// may not create tables but has its ledger never tries to.
Ledger lockedLedger(dialect::Tx& tx, const dialect::Dialect& engine) {
  if (!engine.HasColumn(tx, "schema_migrations", "version")) tx.Exec(kCreateLedger);
  if (!engine.HasColumn(tx, "schema_migrations", "sql_sha256")) {
    tx.Exec("ALTER TABLE schema_migrations ADD COLUMN sql_sha256 TEXT");
  }
  return readLedger(tx);
}

// How the locked attempt ended.
enum class Locked {
  kDone,    // the ledger is complete
  kSingly,  // nothing of it stays: go one step at a time (a step failed, a
            // recorded text differs, or the engine refused the attempt)
};

// Under the migration lock, in one transaction (one durable commit): the
// ledger made or completed, read, checked, and every pending step applied.
// A runner that waited for the lock finds the ledger as the one before it
// left it, so two daemons opening one new tenant take turns instead of
// failing over each other's tables and ledger rows.
Locked migrateLocked(dialect::Database& db, const dialect::Dialect& engine, const std::vector<Step>& steps) {
  try {
    dialect::Tx tx = db.Begin();
    LockMigrations(tx, engine);
    const Ledger ledger = lockedLedger(tx, engine);
    verifyFingerprints(steps, ledger);
    for (const Step* s : pendingOf(steps, ledger)) {
      tx.Exec(*s->text);
      tx.Exec("INSERT INTO schema_migrations (version, sql_sha256) VALUES (?, ?)", {s->version, s->fingerprint});
    }
    tx.Commit();
    return Locked::kDone;
  } catch (const base::Error&) {
    // The one-by-one path meets the same failure again and reports it with
    // its version, or finds that a concurrent runner got there first.
    return Locked::kSingly;
  }
}

}  // namespace

std::string Fingerprint(const std::string& text) { return base::Sha256Hex(text); }

void LockMigrations(dialect::Tx& tx, const dialect::Dialect& engine) {
  // SQLite's writers take turns by themselves. The lock's first key names
  // what it is for ("vnmg"), the second the schema.
  if (engine.Name() == "postgres") tx.QueryOne("SELECT pg_advisory_xact_lock(1986948455, hashtext(current_schema()))");
}

void Run(dialect::Database& db, const dialect::Dialect& engine, const std::vector<Migration>& list) {
  std::vector<const Migration*> sorted = validatedOrder(list);
  std::vector<Step> steps = selectEngineText(sorted, engine.Name());
  // Most opens find every version applied: two reads, no lock, and no
  // statement that fails (PostgreSQL would log one) when the ledger is new.
  bool ready = false;
  try {
    ready = engine.HasColumn(db, "schema_migrations", "sql_sha256");
  } catch (const base::Error& e) {
    throw base::Wrap(e, "migrate: check sql_sha256 column");
  }
  if (ready) {
    const Ledger ledger = readLedger(db);
    verifyFingerprints(steps, ledger);
    if (pendingOf(steps, ledger).empty()) return;
  }
  if (migrateLocked(db, engine, steps) == Locked::kDone) return;
  // One step at a time, each in its own transaction, so the outcome and the
  // errors are those of applying them singly.
  Ledger ledger = loadLedger(db, engine);
  verifyFingerprints(steps, ledger);
  for (const Step* s : pendingOf(steps, ledger)) {
    try {
      applyOne(db, engine, *s);
    } catch (const base::Error& e) {
      resolveApplyFailure(db, *s, e);
    }
  }
}

}  // namespace vn::migrate
