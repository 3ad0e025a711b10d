// Reader for the request body of POST /v1/known-ips.
//
// Reads exactly one JSON value from a byte stream and stops there: once the
// value is complete no further byte is requested, so a client that keeps its
// connection open after the body is never waited for.  Leading whitespace
// (space, tab, LF, CR) is skipped; what follows the value is never examined.
//
// The value must be an array of objects or nulls, or null (no items).  Keys
// "ip", "scope" and "last_seen" are matched exactly or under Unicode simple
// case folding; their values must be strings or null (null keeps the field);
// the last member wins.  Other members are skipped whatever they hold, but
// must still be valid JSON.  Strings decode the JSON escapes; an unpaired
// surrogate escape and every byte of invalid UTF-8 become U+FFFD.
//
// Refusal is all-or-nothing: a syntax error, a truncated or unreadable body,
// a byte-order mark, a raw control character in a string, nesting deeper
// than 10000 arrays/objects (the top-level array counts) or a value of the
// wrong type refuses the whole body, and no item is returned.
#pragma once

#include <string>
#include <vector>

#include "core/byte_source.h"
#include "core/status.h"

namespace ferro {

struct V1KnownIP {
  std::string IP;
  std::string Scope;
  std::string LastSeen;  // decoded and never used
};

// The items of the first JSON value of `body` (null gives no items), or an
// error when the value is refused.
Result<std::vector<V1KnownIP>> decodeKnownIPs(ByteSource& body);

}  // namespace ferro
