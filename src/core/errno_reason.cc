// The operating system's reason for an errno value (strerror_r), first
// letter lowered.
#include "core/errno_reason.h"

#include <cstring>

namespace ferro {

std::string errnoReason(int err) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not live in buf.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace ferro
