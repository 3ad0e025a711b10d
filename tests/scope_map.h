// The store's listing as a map, for tests that compare whole listings.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/status.h"
#include "store/scope_listing.h"
#include "store/store.h"

namespace ferro::testing {

// Scope -> the scope's address texts, in row order.
using ScopeMap = std::unordered_map<std::string, std::vector<std::string>>;

inline ScopeMap toScopeMap(const ScopeListing& listing) {
  ScopeMap scopes;
  scopes.reserve(listing.size());
  for (std::size_t i = 0; i < listing.size(); ++i) {
    std::vector<std::string>& ips = scopes[std::string(listing.name(i))];
    listing.forEachAddress(i, [&ips](std::string_view ip) {
      ips.emplace_back(ip);
      return true;
    });
  }
  return scopes;
}

// store.AllIPs() as a map, with its error.
inline Result<ScopeMap> allIPsMap(Store& store) {
  Result<ScopeListing> listing = store.AllIPs();
  if (!listing) return listing.error();
  return toScopeMap(*listing);
}

}  // namespace ferro::testing
