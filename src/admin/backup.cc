// backup FILE: the refusal of the database's own files, the copy into a
// temporary file, the rename.
#include "admin/backup.h"

#include <sys/stat.h>

#include "admin/replace_file.h"
#include "store/known_ip_table.h"

namespace ferro::admin {

namespace {

constexpr unsigned kBackupMode = 0600;

bool sameFile(const struct stat& a, const std::string& path) {
  struct stat b;
  return ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Renaming over the live database (or its log) would cut the service off
// from its own data.
Status refuseLiveFiles(const std::string& target, const std::string& dbFile) {
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) return Ok();
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (sameFile(st, dbFile + suffix)) {
      return Error(target + " is the database's own file " + dbFile + suffix);
    }
  }
  return Ok();
}

}  // namespace

Status backupDatabase(KnownIPTable& table, const std::string& target) {
  if (Status s = refuseLiveFiles(target, table.fileName()); !s) return s;
  Result<FileReplacement> file = FileReplacement::create(target);
  if (!file) return file.error();
  if (Status s = table.backupTo(file->tempPath()); !s) return s;
  return file->commit(kBackupMode);
}

}  // namespace ferro::admin
