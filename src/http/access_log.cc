// The access log: one line per request that reached the router, written
// after the handler so the handler's own lines come first.
#include "http/access_log.h"

#include <string>

#include "core/logger.h"
#include "core/quote.h"

namespace ferro {

std::string accessLogLine(const Request& r, int status) {
  std::string target = r.path;
  if (r.hasQuery) {
    target += '?';
    target += r.rawQuery;
  }
  // Method and target come from the client, up to a whole head's size: a
  // long one is cut short (quote.h).
  return fmt::format("{} - - \"{} {} {}\" {}", r.remoteAddr, boundForLog(r.method),
                     boundForLog(target), r.proto, status);
}

Handler withAccessLog(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    StatusRecorder rec(w);
    next(rec, r);
    // The line goes in as an argument, never as the format: a "%" or "{}"
    // in a path prints unchanged.
    if (rec.status < 400) {
      logger().Infof("{}", accessLogLine(r, rec.status));
    } else {
      logger().Warnf("{}", accessLogLine(r, rec.status));
    }
  };
}

}  // namespace ferro
