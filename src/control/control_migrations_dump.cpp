// Writes every control migration text, byte for byte, into a directory:
// NN.sqlite.sql and NN.postgres.sql for each version NN. Used by
// check_control_schema.py to apply the compiled-in texts to real databases.
//
//   control_migrations_dump /tmp/control-migrations

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "control/control_migrations.h"

namespace {

bool writeFile(const std::filesystem::path& path, const std::string& text) {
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
  for (const auto& m : vn::control::controlMigrations()) {
    char stem[32];
    std::snprintf(stem, sizeof stem, "%02lld", static_cast<long long>(m.version));
    if (!writeFile(dir / (std::string(stem) + ".sqlite.sql"), m.sql) ||
        !writeFile(dir / (std::string(stem) + ".postgres.sql"), m.postgres_sql)) {
      std::fprintf(stderr, "%s: cannot write version %s into %s\n", argv[0], stem, dir.c_str());
      return 1;
    }
  }
  std::printf("%lld\n", static_cast<long long>(vn::control::KnownSchemaVersion()));
  return 0;
}
