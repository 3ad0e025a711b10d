// backup FILE: the refusal of the database's own files, the copy into a
// temporary file, the rename.
#include "admin/backup.h"

#include <sys/stat.h>

#include <string>
#include <utility>

#include "core/env.h"
#include "core/file_replacement.h"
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
      std::string msg = target;
      msg.append(" is the database's own file ").append(dbFile).append(suffix);
      return Error(std::move(msg));
    }
  }
  return Ok();
}

}  // namespace

Status backupDatabase(KnownIPTable& table, const std::string& target,
                      const std::function<void(int copied, int total)>& progress) {
  if (Status s = refuseLiveFiles(target, table.fileName()); !s) return s;
  Result<FileReplacement> file =
      FileReplacement::besideTarget(Env::real().fileSystem(), target, kBackupMode);
  if (!file) return file.error();
  // SQLite writes the copy and may leave its journal beside it; it must hold
  // the file's only descriptors.
  file->alsoRemove({"-journal", "-wal", "-shm"});
  if (Status s = file->closeTemp(); !s) return s;
  if (Status s = table.backupTo(file->tempPath(), progress); !s) return s;
  return file->commit();
}

}  // namespace ferro::admin
