// The router in front of the known-IP endpoint.
//
// One route, POST /v1/known-ips, served by the handler given: a "*" target
// gets 400, an unclean path a 307 to its clean form, another method on the
// route 405 with Allow: POST, anything else 404.
#pragma once

#include "http/http_types.h"

namespace ferro {

Handler newRouter(Handler knownIPs);

}  // namespace ferro
