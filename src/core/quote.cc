// The double-quoted literal form of a text for messages: escapes of control
// and non-printable characters, invalid UTF-8 as \x escapes.
#include "core/quote.h"

#include "core/ascii.h"
#include "core/unicode.h"

namespace ferro {

namespace {


}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    unsigned char b = static_cast<unsigned char>(text[0]);
    char32_t c = b;
    std::size_t width = 1;
    if (b >= 0x80) c = unicode::decodeUTF8(text, &width);
    // A byte that starts no valid sequence is shown by itself.  A correctly
    // encoded U+FFFD is a character like any other (width 3).
    if (width == 1 && c == unicode::kReplacement) {
      out += "\\x";
      appendHex(out, b, 2);
      text.remove_prefix(1);
      continue;
    }
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (unicode::isPrint(c)) {
      out.append(text.data(), width);  // valid UTF-8: copied unchanged
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            appendHex(out, c, 2);
          } else if (c < 0x10000) {
            out += "\\u";
            appendHex(out, c, 4);
          } else {
            out += "\\U";
            appendHex(out, c, 8);
          }
      }
    }
    text.remove_prefix(width);
  }
  out.push_back('"');
  return out;
}

}  // namespace ferro
