// The version history of browser check scripts: written inside the check
// write, read by the version routes. A script is compared with the latest
// version only, so going back to an older script makes a new version.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "config/check.h"
#include "dialect/database.h"
#include "store/browser_runs.h"
#include "store/checks_internal.h"
#include "store/store.h"
#include "store/store_internal.h"

namespace vn::store {

// Maps each field to its JSON name for the version routes. ListBrowserScriptVersions leaves Script
// empty, so only a single fetched version carries the script text.
const valid::Fields<BrowserScriptVersion>& BrowserScriptVersion::Describe() {
  static const valid::Fields<BrowserScriptVersion> fields{
      {&BrowserScriptVersion::Version, "version"},
      {&BrowserScriptVersion::SHA256, "sha256"},
      {&BrowserScriptVersion::Bytes, "bytes"},
      {&BrowserScriptVersion::Script, "script,omitempty"},
      {&BrowserScriptVersion::CreatedAt, "created_at"},
  };
  return fields;
}

namespace internal {

// Records a version only for a browsercheck whose "script" param is a non-empty JSON string; any
// other check returns without touching the table. It runs on the caller's transaction, so the
// insert and the prune commit or roll back with the check write.
void recordScriptVersion(StoreInternal&, dialect::Tx& tx, std::string_view project, std::int64_t now,
                         const config::Check& check) {
  if (check.addon != "browsercheck") return;
  auto it = check.with.find("script");
  if (it == check.with.end() || it->second.kind() != base::JsonValue::Kind::kString) return;
  const std::string script(it->second.Text());
  if (script.empty()) return;
  const std::string sha = base::Sha256Hex(script);
  // Stays 0 when the check has no versions yet. The first version is then numbered 1, and the
  // prune below targets versions at or below a negative number, which deletes nothing.
  std::int64_t highest = 0;
  if (std::optional<dialect::Row> r = tx.QueryOne(
          "SELECT version, sha256 FROM browser_script_versions WHERE project = ? AND check_name = ? "
          "ORDER BY version DESC LIMIT 1",
          {project, check.name})) {
    if (r->Text(1) == sha) return;
    highest = r->Int(0);
  }
  tx.Exec(
      "INSERT INTO browser_script_versions (project, check_name, version, sha256, bytes, script, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {project, check.name, highest + 1, sha, static_cast<std::int64_t>(script.size()), script, now});
  // Keeps the newest kBrowserScriptVersionsKept versions: after version highest+1 is inserted,
  // every version at or below (highest+1) minus the keep count goes. With a keep count of 5 and
  // highest 7, version 8 is added and versions up to 3 are deleted, leaving 4 to 8.
  tx.Exec("DELETE FROM browser_script_versions WHERE project = ? AND check_name = ? AND version <= ?",
          {project, check.name, highest - (kBrowserScriptVersionsKept - 1)});
}

}  // namespace internal

// Newest first. The query skips the script column, so each entry's Script is empty and only the
// hash and byte count describe it.
std::vector<BrowserScriptVersion> Store::ListBrowserScriptVersions(std::string_view project,
                                                                   std::string_view check) {
  std::vector<BrowserScriptVersion> out;
  for (const dialect::Row& r :
       db_->Query("SELECT version, sha256, bytes, created_at FROM browser_script_versions "
                  "WHERE project = ? AND check_name = ? ORDER BY version DESC",
                  {project, check})) {
    out.push_back(BrowserScriptVersion{r.Int(0), r.Text(1), r.Int(2), "", r.Int(3)});
  }
  return out;
}

std::optional<BrowserScriptVersion> Store::GetBrowserScriptVersion(std::string_view project, std::string_view check,
                                                                   std::int64_t version) {
  std::optional<dialect::Row> r =
      db_->QueryOne("SELECT version, sha256, bytes, script, created_at FROM browser_script_versions "
                    "WHERE project = ? AND check_name = ? AND version = ?",
                    {project, check, version});
  // Also taken for a version the prune has already deleted.
  if (!r) return std::nullopt;
  return BrowserScriptVersion{r->Int(0), r->Text(1), r->Int(2), r->Text(3), r->Int(4)};
}

}  // namespace vn::store
