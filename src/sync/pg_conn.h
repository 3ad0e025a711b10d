// A connection to PostgreSQL and the results of its statements, over libpq.
//
// libpq rather than libpqxx: the companion needs the connection's socket
// for its wait (notifications and the periodic pull on one poll), the
// password handling of libpq itself (~/.pgpass, PGPASSFILE, service files),
// and failures as values; libpqxx reports every failure by throwing and
// would only add a layer to catch at its edge.  libpq is Debian's own
// (libpq5), stable for decades, and this file is its one user.
//
// Every failure is an Error whose message is the server's or libpq's text,
// trimmed of its line feeds; a connection that broke reports broken() so the
// caller can reconnect.  Nothing here logs, and no message built here holds
// a password (libpq's own messages name host, port and user only).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

// libpq's handle types (libpq-fe.h declares them the same way).
struct pg_conn;
struct pg_result;

namespace ferro::pg {

// A statement's parameter: a text, or NULL.
using Param = std::optional<std::string>;

// The rows of one statement.  Cells are read as text (libpq's text format).
class Rows {
 public:
  Rows() = default;
  int count() const;
  std::string_view text(int row, int col) const;
  bool isNull(int row, int col) const;
  // The cell as a 64-bit integer; NULL and text that is not one read as 0.
  int64_t int64At(int row, int col) const;
  // Rows changed by an INSERT, UPDATE or DELETE (its command tag).
  int64_t affected() const;

 private:
  friend class Conn;
  struct Clear {
    void operator()(pg_result* r) const;
  };
  explicit Rows(pg_result* r) : res_(r) {}
  std::unique_ptr<pg_result, Clear> res_;
};

class Conn {
 public:
  // Connects with a libpq connection string or URI; the application name
  // defaults to `appName`.  Blocks until connected or failed.
  static Result<std::unique_ptr<Conn>> connect(const std::string& conninfo, const char* appName);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs `sql` (one or more statements, no parameters, no rows wanted).
  Status exec(const char* sql);
  // Runs one statement with parameters ($1, $2, ...) sent as text.
  Result<Rows> query(const char* sql, const std::vector<Param>& params = {});

  // The connection's socket, for poll(2); -1 when broken.
  int socket() const;
  // Reads what arrived on the socket and takes out every notification;
  // true when at least one came.  Fails when the connection broke.
  Result<bool> takeNotifications();
  // True once the server or the network ended the connection.
  bool broken() const;

 private:
  struct Finish {
    void operator()(pg_conn* c) const;
  };
  explicit Conn(pg_conn* c) : conn_(c) {}
  Error lastError(std::string_view what) const;
  std::unique_ptr<pg_conn, Finish> conn_;
};

// The connection string as it may be shown: what libpq reads from it, in
// keyword=value form, without the password (nor anything that is not
// understood).  A string libpq cannot read shows as "(unreadable
// connection string)".
std::string conninfoForLog(const std::string& conninfo);
// True when the connection string itself carries a password (which then
// shows in the process list of every user on the host).
bool conninfoHasPassword(const std::string& conninfo);

// A PostgreSQL array literal of texts ('{"a","b\"c"}'), for one parameter
// that carries many values.
std::string textArray(const std::vector<std::string_view>& values);
std::string int64Array(const std::vector<int64_t>& values);

}  // namespace ferro::pg
