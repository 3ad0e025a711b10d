// One SQLite connection: its set-up, the statement cache, the statements'
// calls and the error texts.
#include "store/sqlite_conn.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstring>
#include <span>
#include <utility>

#include "store/schema.h"

namespace ferro::sqlite {

namespace {

int openFlags(OpenMode mode) {
  constexpr int kCommon = SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
  switch (mode) {
    case OpenMode::kCreate: return kCommon | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    case OpenMode::kExisting: return kCommon | SQLITE_OPEN_READWRITE;
    case OpenMode::kReadOnly: return kCommon | SQLITE_OPEN_READONLY;
  }
  return kCommon | SQLITE_OPEN_READONLY;
}

}  // namespace

Error errorFor(sqlite3* db, int code) {
  const char* text = sqlite3_errstr(code);
  std::string message = text;
  if (db != nullptr) {
    const char* latest = sqlite3_errmsg(db);
    if (latest != nullptr && std::strcmp(latest, text) != 0) {
      message += ": ";
      message += latest;
    }
  }
  message += fmt::format(" ({})", code);
  if (code == SQLITE_BUSY) message += " (SQLITE_BUSY)";
  return Error(std::move(message));
}

// --- Stmt -------------------------------------------------------------------

Stmt::~Stmt() {
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

Status Stmt::bindText(int index, std::string_view value) {
  // An empty string_view may carry a null pointer, which SQLite would bind
  // as NULL; the table must only ever receive text.
  const char* data = value.data() != nullptr ? value.data() : "";
  int rc = sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return errorFor(conn_->handle(), rc);
  return Ok();
}

Status Stmt::bindInt64(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return errorFor(conn_->handle(), rc);
  return Ok();
}

Result<bool> Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return errorFor(conn_->handle(), rc);
}

Status Stmt::exec() {
  return forEachRow([] { return Status(Ok()); });
}

Result<std::optional<std::string_view>> Stmt::columnText(int col) const {
  // Every call into SQLite enters the connection's mutex, so the type is
  // asked only when there is no text: for a NULL, or when the conversion
  // ran out of memory (an empty value may also come without a pointer).
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  const int n = sqlite3_column_bytes(stmt_, col);
  using Text = std::optional<std::string_view>;
  if (p == nullptr) {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return Text();
    if (n != 0) return errorFor(conn_->handle(), SQLITE_NOMEM);
    return Text(std::string_view());
  }
  return Text(std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)));
}

int64_t Stmt::columnInt64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string_view Stmt::columnName(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return name != nullptr ? name : "";
}

int64_t Stmt::changes() const { return sqlite3_changes64(conn_->handle()); }

// --- Conn -------------------------------------------------------------------

// sqlite3_close_v2 never fails on a handle of ours: what is still open on
// it (nothing, as the statements go first) it finishes when released.
void Conn::CloseDb::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

void Conn::FinalizeStmt::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

Conn::Conn(DbHandle db) : db_(std::move(db)) {}

Conn::~Conn() = default;

Result<std::unique_ptr<Conn>> Conn::open(const std::string& filename, OpenMode mode) {
  sqlite3* raw = nullptr;
  const int flags = openFlags(mode);
  const int opened = sqlite3_open_v2(filename.c_str(), &raw, flags, nullptr);
  // Owned at once: a failed open may still have allocated a handle.
  DbHandle db(raw);
  if (opened != SQLITE_OK) return errorFor(db.get(), opened);
  if (int rc = sqlite3_extended_result_codes(db.get(), 1); rc != SQLITE_OK) {
    return errorFor(db.get(), rc);
  }
  const std::span<const char* const> setup =
      mode == OpenMode::kReadOnly ? std::span(kReaderSetupSQL) : std::span(kWriterSetupSQL);
  for (const char* sql : setup) {
    if (int rc = sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr); rc != SQLITE_OK) {
      return errorFor(db.get(), rc);
    }
  }
  return std::unique_ptr<Conn>(new Conn(std::move(db)));
}

std::string Conn::fileName() const {
  const char* name = sqlite3_db_filename(db_.get(), "main");
  return name != nullptr ? name : "";
}

Status Conn::execScript(const std::string& sql) {
  if (int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    return errorFor(db_.get(), rc);
  }
  return Ok();
}

Status inTransaction(Conn& conn, const std::function<Status()>& fn) {
  if (Status s = conn.execScript("BEGIN IMMEDIATE"); !s) return s;
  Status st = fn();
  if (st) st = conn.execScript("COMMIT");
  // A failed COMMIT may leave the transaction open (SQLITE_BUSY); either
  // way nothing of it may stay.
  if (!st && sqlite3_get_autocommit(conn.handle()) == 0) (void)conn.execScript("ROLLBACK");
  return st;
}

Result<Stmt> Conn::prepare(const char* sql) {
  for (auto& [text, stmt] : stmts_) {
    if (text == sql) return Stmt(this, stmt.get());
  }
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  if (rc != SQLITE_OK) return errorFor(db_.get(), rc);
  stmts_.emplace_back(sql, StmtHandle(raw));
  return Stmt(this, raw);
}

ConnLock::ConnLock(Conn& conn) : mu_(sqlite3_db_mutex(conn.handle())) { sqlite3_mutex_enter(mu_); }

ConnLock::~ConnLock() { sqlite3_mutex_leave(mu_); }

}  // namespace ferro::sqlite
