// The double-quoted literal form of a text for messages: escapes of control
// and non-printable characters, invalid UTF-8 as \x escapes.
#include "core/quote.h"

#include "core/ascii.h"
#include "core/unicode.h"

namespace ferro {

namespace {

constexpr std::size_t kLogTextLimit = 256;

// How much of `text` a log line shows: kLogTextLimit bytes at most, not
// ending inside a UTF-8 sequence.
std::size_t shownLength(std::string_view text) {
  if (text.size() <= kLogTextLimit) return text.size();
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // When the limit falls inside a multi-byte character (behind its lead
  // byte and at most three continuation bytes), that character is left out
  // whole; bytes that are not UTF-8 are cut where the limit falls.
  std::size_t lead = kLogTextLimit;
  for (int i = 0; i < 3 && lead > 0 && (byte(lead) & 0xC0) == 0x80; ++i) lead--;
  if (lead < kLogTextLimit && (byte(lead) & 0xC0) == 0xC0) return lead;
  return kLogTextLimit;
}

std::string leftOut(std::size_t bytes) {
  return " (" + std::to_string(bytes) + " more bytes not shown)";
}

}  // namespace

std::string quoteForLog(std::string_view text) {
  const std::size_t n = shownLength(text);
  std::string out = quote(text.substr(0, n));
  if (n < text.size()) out += leftOut(text.size() - n);
  return out;
}

std::string boundForLog(std::string_view text) {
  const std::size_t n = shownLength(text);
  if (n == text.size()) return std::string(text);
  return std::string(text.substr(0, n)) + "..." + leftOut(text.size() - n);
}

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
