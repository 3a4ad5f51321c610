# Writes a C++ source that holds every entry of DIR (top level) as a name and its bytes, so the
# program carries its migration files instead of reading them from disk.
file(GLOB entries RELATIVE ${DIR} ${DIR}/*)
list(SORT entries)
set(body "")
foreach(name ${entries})
  if(IS_DIRECTORY ${DIR}/${name})
    string(APPEND body "    {\"${name}\", true, {}},\n")
  else()
    file(READ ${DIR}/${name} hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    string(APPEND body "    {\"${name}\", false, std::string({${bytes}})},\n")
  endif()
endforeach()
file(WRITE ${OUT}.tmp "// Generated at build time from src/db/migrations. Do not edit.
#include \"db/migrations.h\"

namespace lurvik::db {

const std::vector<MigrationFile>& EmbeddedMigrations() {
  static const std::vector<MigrationFile> files = {
${body}  };
  return files;
}

}  // namespace lurvik::db
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
