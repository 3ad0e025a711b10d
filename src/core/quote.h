// Double-quoted literal form of a text (the "%q" form of log messages).
//
// A quote and a backslash get a backslash; \a \b \f \n \r \t \v print as such;
// other control bytes, 0x7F and bytes that are not valid UTF-8 print as \xHH;
// other non-printable code points as \uHHHH or \UHHHHHHHH (lower-case hex);
// printable ones (Unicode categories L, M, N, P, S and the ASCII space) as they are.
#pragma once

#include <string>
#include <string_view>

namespace ferro {

std::string quote(std::string_view text);

}  // namespace ferro
