// Schema migrations: SQL files compiled into the program, applied once each in byte order of
// their names, each file together with its record in schema_migrations in one transaction.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lurvik::db {

class Conn;

// One entry of the migrations directory as it was when the program was built.
struct MigrationFile {
  std::string name;
  bool isDir = false;
  std::string contents;
};

// The migrations directory shipped with the program.
const std::vector<MigrationFile>& EmbeddedMigrations();

// Creates schema_migrations when missing, then applies every not yet applied entry whose name
// ends in ".sql" (directories and other names are ignored), in ascending byte order of names. A
// failing file leaves nothing behind and fails with "migration NAME failed: CAUSE".
core::Status applyMigrations(Conn& conn, const std::vector<MigrationFile>& files);

// Whether schema_migrations records name.
core::Result<bool> migrationApplied(Conn& conn, std::string_view name);

}  // namespace lurvik::db
