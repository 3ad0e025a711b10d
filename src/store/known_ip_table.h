// KnownIPTable: the service's table known_ips as programs beside the service
// (the admin tool) reach it, also while the service runs.
//
// open() never creates a database: a missing file is an error, never an
// empty new one.  It opens the first connection at once, so that a missing,
// unreadable or locked database is reported before any work starts, and
// (unless told not to) makes the checks of store/layout.h there: a file that
// is not this system's, of another layout version (an older one is brought
// up to date by starting the service) or with other tables is refused.  A table
// opened kReadOnly changes nothing in the file: its connections are opened
// read-only and keep the file's journal mode (a rollback-journal database
// stays one, and gets no "-wal" or "-shm" files).  On a WAL database SQLite
// needs those two files even to read: where they are missing it creates
// them (an empty log and its index) and, as it may not write the database,
// leaves them behind.  A table opened kReadWrite sets its connections up as
// the service does (WAL mode).
//
// Every statement is a transaction of its own (autocommit), so the write
// lock is never held longer than one statement; in WAL mode reads never wait
// for the service's writes.  A locked database is waited for up to the busy
// timeout of 5000 ms.  Errors read as the store's (store.h).  All operations
// are safe to call from many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "store/layout.h"

namespace ferro {

namespace sqlite {
class ConnectionPool;
}

class KnownIPTable {
 public:
  enum class Access { kReadOnly, kReadWrite };
  // kUnchecked is for `check`, which reports what the checks find.
  enum class Checks { kRefuseUnknown, kUnchecked };

  // One entry.  A NULL ip or scope, which only another program could have
  // written, reads as nullopt.
  struct Entry {
    std::optional<std::string_view> ip;  // valid during the callback only
    std::optional<std::string_view> scope;
    int64_t firstSeen = 0;  // Unix seconds
    int64_t lastSeen = 0;
  };

  // The figures of one scope (a NULL scope as nullopt).
  struct ScopeFigures {
    std::optional<std::string> scope;
    int64_t entries = 0;
    int64_t oldestReport = 0;      // the earliest first_seen: the oldest report on record
    int64_t newestReport = 0;      // the latest last_seen
    int64_t earliestLastSeen = 0;  // the entry that expires first
  };

  // `path` as the service takes it (the file name is the part before its
  // first "?").  A missing file fails with "open <file>: no such file or
  // directory".
  static Result<std::unique_ptr<KnownIPTable>> open(const std::string& path, Access access,
                                                    Checks checks = Checks::kRefuseUnknown);

  // One revocation record (scope "" stands for every scope).
  struct Revocation {
    std::string ip;
    std::string scope;
    int64_t issued = 0;
    std::optional<int64_t> until;  // nullopt: until lifted
  };

  // What unrevoke did: the scopes whose revocation it lifted ("" for every
  // scope); when it lifted nothing, the revocation of every scope that
  // covers the scope asked for, if there is one.
  struct Lifting {
    std::vector<std::string> lifted;
    std::optional<Revocation> coveredBy;
  };
  ~KnownIPTable();
  KnownIPTable(const KnownIPTable&) = delete;
  KnownIPTable& operator=(const KnownIPTable&) = delete;

  // The path of the main database file as SQLite resolved it.
  const std::string& fileName() const { return fileName_; }

  // Calls `each` for every entry (of `scope` only, when given), in byte
  // order of scope, then address; stops at the first failure, its own or
  // the callback's.
  Status forEachEntry(const std::optional<std::string>& scope,
                      const std::function<Status(const Entry&)>& each);

  // The figures of every scope with an entry, in byte order of scope.
  Result<std::vector<ScopeFigures>> scopeFigures();
  // The size of the database: pages in use times the page size.
  Result<int64_t> databaseBytes();
  // The size of the write-ahead log file; 0 when there is none.
  int64_t walBytes() const;

  // Revokes `ip` in `scope`, or in every scope without one, from `issued`
  // until `until` (nullopt: until lifted), in one transaction: deletes the
  // entries (the generation record goes up with them), and records the
  // revocation, replacing an earlier record of the same address and scope.
  // Returns the scopes whose entry was removed (a NULL scope as nullopt), in
  // byte order; also succeeds when there was none.  Needs kReadWrite.
  Result<std::vector<std::optional<std::string>>> revoke(const std::string& ip,
                                                         const std::optional<std::string>& scope,
                                                         int64_t issued,
                                                         std::optional<int64_t> until);
  // Lifts at `now` the revocation of `ip` in `scope` in force, or every one
  // of the address without a scope; the records stay, with the lifting time.
  // Lifting one scope under a revocation of every scope lifts nothing and
  // names that revocation.  Needs kReadWrite.
  Result<Lifting> unrevoke(const std::string& ip, const std::optional<std::string>& scope,
                           int64_t now);
  // Calls `each` for every revocation in force at `now`, by address, then
  // scope.
  Status forEachRevocation(int64_t now, const std::function<Status(const Revocation&)>& each);

  // A setting the service recorded ("ttl_seconds", "last_publish_ok",
  // "failed_publish_runs"); nullopt when it has none.
  Result<std::optional<int64_t>> setting(const char* key);
  // The generation record (store/expiry.h).
  Result<int64_t> generation();

  // SQLite's integrity check, then the identity, version and layout checks
  // of store/layout.h, each with what it found.
  Result<std::vector<Finding>> checkFile();

  // Copies the database into the file at `path`, which must exist and be
  // empty.  SQLite's backup API copies the pages in steps of
  // kBackupStepPages, all within one read transaction of the source: the
  // copy is the database as of one commit, and in WAL mode the service's
  // writes go on meanwhile (no write lock is taken on the source).
  // `progress`, when given, hears the pages copied and the pages in all
  // after each step.  The copy is then turned into a
  // self-contained file (rollback journal, no "-wal" to go with it) and must
  // pass "pragma integrity_check".  On failure the file at `path` is left
  // in any state, for the caller to remove.
  using BackupProgress = std::function<void(int copied, int total)>;
  static constexpr int kBackupStepPages = 1024;
  Status backupTo(const std::string& path, const BackupProgress& progress = nullptr);

 private:
  KnownIPTable(std::unique_ptr<sqlite::ConnectionPool> pool, std::string fileName);

  std::unique_ptr<sqlite::ConnectionPool> pool_;
  const std::string fileName_;
};

}  // namespace ferro
