// The known-IP endpoint: decodes a report list and records each valid item
// in the store.
#include "api/known_ip_api.h"

#include <string>
#include <string_view>

#include "api/json_reader.h"
#include "core/ip_address.h"
#include "core/logger.h"
#include "core/quote.h"
#include "store/store.h"

namespace ferro {

namespace {

// A scope is any text the client chose.  Printed unchanged it could carry a
// line feed and forge log lines, so one holding control bytes is printed in
// its quoted form instead; every ordinary scope prints as sent.  Either way
// a long one is cut short (quote.h).
std::string scopeForLog(std::string_view scope) {
  for (char c : scope) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return quoteForLog(scope);
  }
  return boundForLog(scope);
}

}  // namespace

void Api::handleV1KnownIP(ResponseWriter& w, Request& r) {
  StringSource noBody("");
  Result<std::vector<V1KnownIP>> items = decodeKnownIPs(r.body != nullptr ? *r.body : noBody);
  if (!items) {
    writePlainError(w, "invalid JSON body", 400);
    return;
  }
  if (items->empty()) {
    writePlainError(w, "empty list", 400);
    return;
  }
  for (const V1KnownIP& item : *items) {
    // The address is checked before the scope, so an item wrong in both
    // gets only the address line.  Log lines show the address as sent.
    std::optional<IPBytes> ip = parseIP(item.IP);
    if (!ip) {
      logger().Warnf("skipping invalid IP {}", quoteForLog(item.IP));
      continue;
    }
    if (item.Scope.empty()) {
      logger().Warnf("skipping {}: empty scope", boundForLog(item.IP));
      continue;
    }
    const std::string address = canonicalText(*ip);
    UpsertOutcome outcome = UpsertOutcome::kStored;
    Status st = store.UpsertIP(address, item.Scope, &outcome);
    if (!st) {
      logger().Errorf("upsert failed for {} {}: {}", boundForLog(item.IP), scopeForLog(item.Scope),
                      st.error());
      writePlainError(w, "internal error", 500);
      return;
    }
    if (outcome == UpsertOutcome::kRevoked) {
      // The canonical text: the form the operator revoked.
      logger().Warnf("skipping {} for scope {}: the address is revoked", address,
                     scopeForLog(item.Scope));
    }
  }
  w.WriteHeader(200);
}

Handler knownIPHandler(Api& a) {
  return [&a](ResponseWriter& w, Request& r) { a.handleV1KnownIP(w, r); };
}

}  // namespace ferro
