// Writes every tenant migration text, byte for byte, into a directory:
// NN.sqlite.sql and NN.postgres.sql for each version NN, and
// project_tables.txt with the project tables one per line, in order. Used by
// check_tenant_schema.py to apply the compiled-in texts to real databases.
//
//   tenant_migrations_dump /tmp/tenant-migrations

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "store/tenant_migrations.h"

namespace {

bool writeFile(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  for (const auto& m : vn::store::allStoreMigrations()) {
    char stem[32];
    std::snprintf(stem, sizeof stem, "%02lld", static_cast<long long>(m.version));
    if (!writeFile(dir / (std::string(stem) + ".sqlite.sql"), m.sql) ||
        !writeFile(dir / (std::string(stem) + ".postgres.sql"), m.postgres_sql)) {
      std::fprintf(stderr, "%s: cannot write version %s into %s\n", argv[0], stem, dir.c_str());
      return 1;
    }
  }
  std::string tables;
  for (std::string_view t : vn::store::projectTables()) {
    tables.append(t);
    tables.push_back('\n');
  }
  if (!writeFile(dir / "project_tables.txt", tables)) {
    std::fprintf(stderr, "%s: cannot write project_tables.txt into %s\n", argv[0], dir.c_str());
    return 1;
  }
  std::printf("%zu\n", vn::store::allStoreMigrations().size());
  return 0;
}
