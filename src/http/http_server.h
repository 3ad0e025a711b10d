// The HTTP/1.x server (Boost.Beast), the router and the access log.
//
// runServer returns at once; binding and listening happen on a background
// thread, which serves each accepted connection on a thread of its own
// (http_conn.h).  A failure to listen, or of the listening socket, arrives
// as the one error on the report queue, which is then closed; a graceful
// shutdown closes it with no error.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/http_types.h"
#include "core/status.h"

namespace ferro {

struct Api;

// A queue with room for one error.  The server's thread puts at most one
// error on it and then closes it.
class ReportQueue {
 public:
  ReportQueue();
  ~ReportQueue();
  ReportQueue(const ReportQueue&) = delete;
  ReportQueue& operator=(const ReportQueue&) = delete;

  void put(Error error);  // at most once, before close()
  void close();
  // Blocks until an error was put (returns it) or the queue is closed (returns nullopt).
  std::optional<Error> receive();
  // Readable as soon as receive() would not block (for poll(2)).
  int readyFd() const { return fd_; }

 private:
  int fd_;
  struct State;
  std::unique_ptr<State> state_;
};

class Server {
 public:
  virtual ~Server() = default;
  // Stops accepting at once, closes idle connections and waits for requests
  // in progress until `deadline`; "context deadline exceeded" if it passes first.
  virtual Status Shutdown(std::chrono::steady_clock::time_point deadline) = 0;
};

struct ServerOptions {
  std::function<void()> onListening;  // called once the socket listens
  // Called just before onListening with the port actually bound (useful
  // with port 0).
  std::function<void(int port)> boundPort;
};

struct ServerRun {
  std::shared_ptr<Server> server;
  std::shared_ptr<ReportQueue> reports;
};

ServerRun runServer(const std::string& address, Api& a, ServerOptions options = {});
// The same with any handler in place of withAccessLog(router) (tests).
ServerRun runServerWith(const std::string& address, Handler handler, ServerOptions options = {});

// The router with its one route, POST /v1/known-ips: a "*" target gets 400,
// an unclean path a 307 to its clean form, another method on the route 405
// with Allow: POST, anything else 404.
Handler newRouter(Api& a);
Handler newRouter(Handler knownIPs);
// Serves through next, then logs the access line: INFO below 400, WARN from 400.
Handler withAccessLog(Handler next);
// `peer - - "METHOD escaped-path[?query] PROTO" status`
std::string accessLogLine(const Request& r, int status);

struct StatusRecorder : ResponseWriter {
  explicit StatusRecorder(ResponseWriter& w) : inner(w) {}
  Headers& Header() override { return inner.Header(); }
  Status Write(std::string_view bytes) override { return inner.Write(bytes); }
  void WriteHeader(int code) override {
    status = code;
    inner.WriteHeader(code);
  }
  ResponseWriter& inner;
  int status = 200;
};

}  // namespace ferro
