// Double-quoted literal form of a text, as messages show a text that came
// from outside (a path, a scope, a value typed on the command line).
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

// Client-supplied text in a log line.  A client may send megabytes of it
// (a scope, an address, a path), and a line may be written again on every
// publishing run, so a line shows at most the first 256 bytes
// (cut back to the start of a UTF-8 character) and then how many bytes it
// left out.  Stored data and files always keep the whole text.
// quote() of the shown part, then " (N more bytes not shown)" if cut.
std::string quoteForLog(std::string_view text);
// The shown part as it is, then "... (N more bytes not shown)" if cut.
std::string boundForLog(std::string_view text);

}  // namespace ferro
