// The libpq wrapper: connecting, statements with text parameters, results,
// notifications, and the connection string as logs may show it.
#include "sync/pg_conn.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <charconv>
#include <cstring>

namespace ferro::pg {

namespace {

// Null becomes empty text; trailing spaces and line feeds go first, then inner line feeds turn
// into spaces, so ERROR:  x, a line feed, DETAIL:  y and a line feed become ERROR:  x DETAIL:  y.
std::string trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  // libpq puts "ERROR:  " and a line feed before details; one line reads better.
  for (char& c : s) {
    if (c == '\n') c = ' ';
  }
  return s;
}

struct OptionsFree {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};
using Options = std::unique_ptr<PQconninfoOption, OptionsFree>;

// A string libpq cannot parse gives a null Options; the parse error text is freed and dropped, so
// callers only see the null.
Options parseConninfo(const std::string& conninfo) {
  char* err = nullptr;
  Options opts(PQconninfoParse(conninfo.c_str(), &err));
  if (err != nullptr) PQfreemem(err);
  return opts;
}

}  // namespace

void Rows::Clear::operator()(pg_result* r) const { PQclear(r); }

int Rows::count() const { return res_ ? PQntuples(res_.get()) : 0; }

// The length comes from libpq rather than a terminator; a NULL field reads as empty text, which
// isNull tells apart.
std::string_view Rows::text(int row, int col) const {
  const char* v = PQgetvalue(res_.get(), row, col);
  return {v, static_cast<size_t>(PQgetlength(res_.get(), row, col))};
}

bool Rows::isNull(int row, int col) const { return PQgetisnull(res_.get(), row, col) != 0; }

// Text that from_chars cannot read, such as a NULL field's empty text, leaves v at 0.
int64_t Rows::int64At(int row, int col) const {
  std::string_view t = text(row, col);
  int64_t v = 0;
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

// Commands that report no row count give empty text here, and so 0.
int64_t Rows::affected() const {
  const char* t = res_ ? PQcmdTuples(res_.get()) : "";
  int64_t v = 0;
  std::from_chars(t, t + std::strlen(t), v);
  return v;
}

void Conn::Finish::operator()(pg_conn* c) const { PQfinish(c); }

Result<std::unique_ptr<Conn>> Conn::connect(const std::string& conninfo, const char* appName) {
  // expand_dbname lets "dbname" carry a whole connection string or URI; the
  // fallback name applies only where the string names none.
  const char* keys[] = {"dbname", "fallback_application_name", nullptr};
  const char* values[] = {conninfo.c_str(), appName, nullptr};
  pg_conn* raw = PQconnectdbParams(keys, values, 1);
  if (raw == nullptr) return Error("cannot connect to the shared database: out of memory");
  // Wrapped before the status check so a failed connection is still released by Finish when the
  // error is returned.
  std::unique_ptr<Conn> conn(new Conn(raw));
  if (PQstatus(raw) != CONNECTION_OK) {
    return Error(
        fmt::format("cannot connect to the shared database: {}", trimmed(PQerrorMessage(raw))));
  }
  return conn;
}

Conn::~Conn() = default;

Error Conn::lastError(std::string_view what) const {
  return Error(fmt::format("{}: {}", what, trimmed(PQerrorMessage(conn_.get()))));
}

Status Conn::exec(const char* sql) {
  Rows r(PQexec(conn_.get(), sql));
  // A null result counts as a fatal error; both result kinds pass, so a statement returning rows
  // also succeeds and its rows are dropped.
  const ExecStatusType st = r.res_ ? PQresultStatus(r.res_.get()) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return lastError("shared database");
  return Ok();
}

Result<Rows> Conn::query(const char* sql, const std::vector<Param>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  // An empty Param becomes SQL NULL; the pointers stay valid because params outlives the call.
  for (const Param& p : params) values.push_back(p ? p->c_str() : nullptr);
  // Parameters and results go as text, with types left for the server to infer.
  Rows r(PQexecParams(conn_.get(), sql, static_cast<int>(values.size()), nullptr, values.data(),
                      nullptr, nullptr, 0));
  const ExecStatusType st = r.res_ ? PQresultStatus(r.res_.get()) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return lastError("shared database");
  return r;
}

int Conn::socket() const { return PQsocket(conn_.get()); }

// Reads what has arrived without blocking and drains every pending notification, so several pushes
// elsewhere yield one true; a failed read becomes an error, which the wait loop in run treats like
// a wake-up.
Result<bool> Conn::takeNotifications() {
  if (PQconsumeInput(conn_.get()) == 0) return lastError("shared database");
  bool any = false;
  while (PGnotify* n = PQnotifies(conn_.get())) {
    any = true;
    PQfreemem(n);
  }
  return any;
}

bool Conn::broken() const { return PQstatus(conn_.get()) == CONNECTION_BAD; }

std::string conninfoForLog(const std::string& conninfo) {
  Options opts = parseConninfo(conninfo);
  if (!opts) return "(unreadable connection string)";
  std::string out;
  // Only options the string itself sets have a value; password and options whose display character
  // holds '*' are skipped, so host=db user=app password=s logs as host=db user=app.
  for (const PQconninfoOption* o = opts.get(); o->keyword != nullptr; ++o) {
    if (o->val == nullptr || o->val[0] == '\0') continue;
    // Debug options ("D") are secrets such as the password; never shown.
    if (std::strcmp(o->keyword, "password") == 0 || std::strchr(o->dispchar, '*') != nullptr) {
      continue;
    }
    if (!out.empty()) out += ' ';
    out += fmt::format("{}={}", o->keyword, o->val);
  }
  return out.empty() ? "(defaults)" : out;
}

// An unparsable string counts as having no password.
bool conninfoHasPassword(const std::string& conninfo) {
  Options opts = parseConninfo(conninfo);
  if (!opts) return false;
  for (const PQconninfoOption* o = opts.get(); o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr && o->val[0] != '\0') {
      return true;
    }
  }
  return false;
}

// Builds a PostgreSQL array literal with every element quoted and quotes and backslashes escaped:
// a"b and c give {"a\"b","c"}; no values give {}.
std::string textArray(const std::vector<std::string_view>& values) {
  std::string out = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : values[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

// The same literal for integers, without quotes: 1 and -2 give {1,-2}.
std::string int64Array(const std::vector<int64_t>& values) {
  std::string out = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(values[i]);
  }
  out += '}';
  return out;
}

}  // namespace ferro::pg
