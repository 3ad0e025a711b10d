// The known-IP endpoint, POST /v1/known-ips.
//
// Decodes the first JSON value of the body (json_reader.h), then for each
// item in order: an invalid address is skipped with the WARN line "skipping
// invalid IP <address>" (the address as sent, quoted), an empty scope with
// "skipping <address>: empty scope", and anything else is recorded through
// Store::UpsertIP under the canonical address text (ip_address.h).
// Answers 400 "invalid JSON body", 400 "empty list", 500 "internal error"
// (the store failed: one ERROR line, the request stops at that item, earlier
// items stay recorded), or 200 with no header and no body.  Holds no state between requests; safe
// to call from many threads.
#pragma once

#include "http/http_types.h"

namespace ferro {

class Store;

struct Api {
  Store& store;  // opened and closed by start-up, never here
  void handleV1KnownIP(ResponseWriter& w, Request& r);
};

// handleV1KnownIP of `a` as a handler for the router; `a` must outlive it.
Handler knownIPHandler(Api& a);

}  // namespace ferro
