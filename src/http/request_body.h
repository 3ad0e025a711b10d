// Request bodies: the body a handler reads, streamed off the stream through
// the request's parser, and the drain of what a handler left unread.  Used
// by the session (http_session.h) alone.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/byte_source.h"
#include "http/http_session.h"
#include "http/request_head.h"

namespace ferro {

// Unread body the server reads and drops to keep a connection alive.
constexpr std::size_t kMaxDrain = 256 * 1024;

// Writes all of `bytes`; false when the stream failed.
bool sendAll(SessionStream& stream, std::string_view bytes);

// The request body, read from the parser as the handler asks for it.
class BodyReader : public ByteSource {
 public:
  BodyReader(SessionStream& stream, ReadBuffer& buf, RequestParser& parser, bool continuePending)
      : stream_(stream), buf_(buf), parser_(parser), continuePending_(continuePending) {}

  // Sends "100 Continue" first if the client waits for it.
  Result<std::size_t> read(char* out, std::size_t n) override;

  bool failed() const { return !error_.empty(); }
  // Body bytes handed out so far.
  std::uint64_t bytesRead() const { return bytesRead_; }
  bool continuePending() const { return continuePending_; }

 private:
  // Beast's read_some with one check more; see the definition.
  void readSome(boost::beast::error_code& ec);
  // What a failed read of the body reports.
  std::string failureText(const boost::beast::error_code& ec) const;
  Error fail(std::string message) {
    error_ = std::move(message);
    return Error(error_);
  }

  SessionStream& stream_;
  ReadBuffer& buf_;
  RequestParser& parser_;
  bool continuePending_;
  std::uint64_t bytesRead_ = 0;
  std::string error_;
};

// Reads and drops what is left of the body; true when it ended in bounds
// (at most kMaxDrain bytes).
bool drainBody(SessionStream& stream, ReadBuffer& buf, RequestParser& parser);

}  // namespace ferro
