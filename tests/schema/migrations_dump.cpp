// Writes every compiled-in migration text, byte for byte, under a directory,
// so the schema checks in this folder can apply the exact texts the daemon
// runs to real databases:
//
//   DIR/control/NN.sqlite.sql, DIR/control/NN.postgres.sql  each control version NN
//   DIR/tenant/NN.sqlite.sql,  DIR/tenant/NN.postgres.sql   each tenant version NN
//   DIR/tenant/project_tables.txt                           the project tables, one a line, in order
//
//   migrations_dump /tmp/migrations

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "control/control_migrations.h"
#include "store/tenant_migrations.h"

namespace {

namespace fs = std::filesystem;

bool WriteFile(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (out) return true;
  std::fprintf(stderr, "migrations_dump: cannot write %s\n", path.c_str());
  return false;
}

// NN.sqlite.sql and NN.postgres.sql for each migration of `list` in `dir`.
bool WriteTexts(const fs::path& dir, const std::vector<vn::migrate::Migration>& list) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "migrations_dump: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
    return false;
  }
  for (const vn::migrate::Migration& m : list) {
    char stem[32];
    std::snprintf(stem, sizeof stem, "%02lld", static_cast<long long>(m.version));
    if (!WriteFile(dir / (std::string(stem) + ".sqlite.sql"), m.sql) ||
        !WriteFile(dir / (std::string(stem) + ".postgres.sql"), m.postgres_sql)) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  if (!WriteTexts(dir / "control", vn::control::controlMigrations())) return 1;
  if (!WriteTexts(dir / "tenant", vn::store::allStoreMigrations())) return 1;
  std::string tables;
  for (std::string_view t : vn::store::projectTables()) {
    tables.append(t);
    tables.push_back('\n');
  }
  return WriteFile(dir / "tenant" / "project_tables.txt", tables) ? 0 : 1;
}
