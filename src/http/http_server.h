// The HTTP/1.x server: the listening thread and its report queue.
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

#include "core/env.h"
#include "core/status.h"
#include "http/http_types.h"

namespace ferro {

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
  // Stops accepting at once (the connections already queued on the
  // listening socket at that instant are taken in one pass, and served if a
  // request has arrived on them), closes idle connections and waits for
  // requests in progress until `deadline`; "context deadline exceeded" if it
  // passes first.
  virtual Status Shutdown(std::chrono::steady_clock::time_point deadline) = 0;
};

// Observation points in the server's work, empty in the service.
struct ServerSeams {
  // On the listening thread, right after each accepted connection.
  std::function<void()> accepted;
  // On a connection's thread, each time a read has taken bytes off its socket.
  std::function<void()> afterRead;
  // On a connection's thread, right after it gave freed memory back to the
  // system after a large request.
  std::function<void()> memoryReturned;
  // On a connection's thread, when its idle socket has become readable and
  // before the connection is marked active: the moment a stop can still
  // find it idle with a request waiting.
  std::function<void()> readable;
};

struct ServerOptions {
  std::function<void()> onListening;  // called once the socket listens
  // Called just before onListening with the port actually bound (useful
  // with port 0).
  std::function<void(int port)> boundPort;
  // Starts the listening thread and every connection's thread; must outlive
  // the server.
  Env* env = &Env::real();
  ServerSeams seams;
};

struct RunningServer {
  std::shared_ptr<Server> server;
  std::shared_ptr<ReportQueue> reports;
};

// Serves every request through `handler`; the server knows no route and no
// endpoint (start-up composes the router, the access log and the endpoint).
RunningServer runServer(const std::string& address, Handler handler, ServerOptions options = {});

}  // namespace ferro
