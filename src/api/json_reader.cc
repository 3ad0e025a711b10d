// The reader of the known-IP request body.  No general JSON library decodes
// by exactly these rules (stop right after the first value, fold-matched
// keys, U+FFFD for bad UTF-8 and lone surrogates, a nesting limit counted
// over the whole value), so this is a small hand-written reader for the one
// document shape we accept: the top array, its objects, their strings.  The
// members it does not use are skipped iteratively with an explicit stack, so
// a value nested 10000 deep costs a few kilobytes, not 10000 stack frames.

#include "api/json_reader.h"

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <string_view>

#include "core/ascii.h"
#include "core/unicode.h"

namespace ferro {

namespace {

constexpr std::size_t kBufSize = 64 * 1024;

// Deepest nesting of arrays and objects that is accepted.
constexpr int kMaxJSONDepth = 10000;

// Bytes that a string may hold as they are: printable ASCII other than the
// quote and the backslash.  Everything else takes the slow path.
struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  }
};
constexpr PlainTable kPlain;

bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

enum class Field { kNone, kIP, kScope, kLastSeen };

// True when `key` equals `target` (lower-case ASCII) rune by rune after
// simple case folding.  `key` is valid UTF-8: the string decoder wrote it.
bool foldEquals(std::string_view key, std::string_view target) {
  std::size_t i = 0;
  for (char want : target) {
    if (i >= key.size()) return false;
    std::size_t len;
    char32_t r = unicode::decodeUTF8(key.substr(i), &len);
    if (unicode::foldIntoASCII(r) != static_cast<char32_t>(want)) return false;
    i += len;
  }
  return i == key.size();
}

Field matchKey(std::string_view key) {
  if (key == "ip") return Field::kIP;
  if (key == "scope") return Field::kScope;
  if (key == "last_seen") return Field::kLastSeen;
  // Every character that folds to an ASCII letter is at most 3 bytes long,
  // so longer keys cannot match.
  if (key.size() > 3 * 9) return Field::kNone;
  if (foldEquals(key, "ip")) return Field::kIP;
  if (foldEquals(key, "scope")) return Field::kScope;
  if (foldEquals(key, "last_seen")) return Field::kLastSeen;
  return Field::kNone;
}

class Parser {
 public:
  explicit Parser(ByteSource& src) : src_(src), buf_(new char[kBufSize]) {}

  Result<std::vector<V1KnownIP>> run() {
    std::vector<V1KnownIP> items;
    if (!parseTop(items)) return Error(err_);
    return items;
  }

 private:
  // ---- Input.  Invariant: bytes [pos_, end_) of buf_ are read but not yet
  // consumed.  More bytes are requested only when the parser cannot decide
  // without them, which is never the case once the value is complete.

  // Reads more bytes after end_, keeping the unconsumed ones.  False (and
  // the reason recorded) at the end of the body or on a read error.
  bool fill() {
    if (failed()) return false;  // the source is not asked again after its end or an error
    if (pos_ == end_) {
      consumedBefore_ += pos_;
      pos_ = end_ = 0;
    } else if (end_ == kBufSize) {
      consumedBefore_ += pos_;
      std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    Result<std::size_t> n = src_.read(buf_.get() + end_, kBufSize - end_);
    if (!n) return fail(fmt::format("reading body: {}", n.error().message()));
    if (*n == 0) return fail("unexpected end of JSON input");
    end_ += *n;
    return true;
  }

  // The byte k places after the next unconsumed one, or -1 (failure
  // recorded) if the body ends first.  k is at most a few bytes.
  int peekAt(std::size_t k) {
    while (end_ - pos_ <= k) {
      if (!fill()) return -1;
    }
    return static_cast<unsigned char>(buf_[pos_ + k]);
  }
  int peek() {
    if (pos_ == end_ && !fill()) return -1;
    return static_cast<unsigned char>(buf_[pos_]);
  }
  // The next byte that is not whitespace, not consumed; -1 at the end.
  int peekNonSpace() {
    for (;;) {
      while (pos_ < end_) {
        int c = static_cast<unsigned char>(buf_[pos_]);
        if (!isSpace(c)) return c;
        ++pos_;
      }
      if (!fill()) return -1;
    }
  }

  bool fail(std::string message) {
    if (err_.empty()) err_ = std::move(message);
    return false;
  }
  bool unexpected(int c, const char* context) {
    if (c < 0) return false;  // the end of the body, already recorded
    return fail(fmt::format("invalid character {:?} {} (offset {})", static_cast<char>(c), context,
                            consumedBefore_ + pos_));
  }

  // ---- Grammar.

  bool parseTop(std::vector<V1KnownIP>& items) {
    int c = peekNonSpace();
    if (c == 'n') return literal("null");
    if (c != '[') {
      if (c < 0) return false;
      return fail("JSON value is not an array or null");
    }
    ++pos_;
    if (!enter()) return false;
    c = peekNonSpace();
    if (c == ']') {
      ++pos_;  // complete: nothing more is read
      return true;
    }
    for (;;) {
      items.emplace_back();
      if (!parseItem(items.back())) return false;
      c = peekNonSpace();
      if (c < 0) return false;
      ++pos_;
      if (c == ']') return true;  // complete: nothing more is read
      if (c != ',') return unexpected(c, "after array element");
    }
  }

  // One element of the top array: an object, or null (an item left empty).
  bool parseItem(V1KnownIP& item) {
    const int c = peekNonSpace();
    if (c == '{') return parseObject(item);
    if (c == 'n') return literal("null");
    if (c < 0) return false;
    return fail("array element is not an object or null");
  }

  bool parseObject(V1KnownIP& item) {
    ++pos_;  // '{'
    if (!enter()) return false;
    int c = peekNonSpace();
    if (c == '}') {
      ++pos_;
      --depth_;
      return true;
    }
    for (;;) {
      if (!parseMember(c, item)) return false;
      c = peekNonSpace();
      if (c < 0) return false;
      ++pos_;
      if (c == '}') break;
      if (c != ',') return unexpected(c, "after object key:value pair");
      c = peekNonSpace();
    }
    --depth_;
    return true;
  }

  // One member of an item, whose key begins with `c`: a used key's value is
  // read into the item, any other value is skipped.
  bool parseMember(int c, V1KnownIP& item) {
    if (c != '"') return unexpected(c, "looking for beginning of object key string");
    if (!readString(key_)) return false;
    c = peekNonSpace();
    if (c != ':') return unexpected(c, "after object key");
    ++pos_;
    switch (matchKey(key_)) {
      case Field::kIP: return readField(item.IP);
      case Field::kScope: return readField(item.Scope);
      case Field::kLastSeen: return readField(item.LastSeen);
      case Field::kNone: break;
    }
    return skipValue();
  }

  // A used member's value: a string replaces `target`, null keeps it as it
  // was.
  bool readField(std::string& target) {
    const int c = peekNonSpace();
    if (c == '"') return readString(target);
    if (c == 'n') return literal("null");
    if (c < 0) return false;
    return fail(fmt::format("value of key {:?} is not a string or null", key_));
  }

  // Opens one array or object level.
  bool enter() {
    if (++depth_ > kMaxJSONDepth) return fail("exceeded max depth");
    return true;
  }

  // Where skipping a value stands: at a value, at an object's key, after a
  // value (inside a container or at the end), done, or failed (the reason
  // recorded).
  enum class Skip { kValue, kKey, kAfter, kDone, kFailed };

  // Skips one value of any type, checking its syntax.  Iterative: `stack_`
  // holds the kind ('[' or '{') of every container opened inside the value,
  // and each turn takes one step at the next byte that is not whitespace.
  bool skipValue() {
    const std::size_t base = stack_.size();
    Skip step = Skip::kValue;
    for (;;) {
      const int c = peekNonSpace();
      if (c < 0) return false;
      switch (step) {
        case Skip::kValue: step = skipValueStart(c); break;
        case Skip::kKey: step = skipKey(c); break;
        case Skip::kAfter: step = stack_.size() == base ? Skip::kDone : skipAfterElement(c); break;
        case Skip::kDone:
        case Skip::kFailed: break;
      }
      if (step == Skip::kDone) return true;
      if (step == Skip::kFailed) return false;
    }
  }

  // At the first byte `c` of a value: a container is opened (an empty one
  // passed whole), any other value passed.
  Skip skipValueStart(int c) {
    if (c != '[' && c != '{') return skipScalar(c) ? Skip::kAfter : Skip::kFailed;
    ++pos_;
    if (!enter()) return Skip::kFailed;
    if (peekNonSpace() == (c == '[' ? ']' : '}')) {
      ++pos_;
      --depth_;
      return Skip::kAfter;
    }
    stack_.push_back(static_cast<char>(c));
    return c == '[' ? Skip::kValue : Skip::kKey;
  }

  // A string, literal or number beginning with `c`.
  bool skipScalar(int c) {
    switch (c) {
      case '"': return skipString();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: break;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return skipNumber();
    return unexpected(c, "looking for beginning of value");
  }

  // An object's key, beginning with `c`, and its colon.
  Skip skipKey(int c) {
    if (c != '"') {
      unexpected(c, "looking for beginning of object key string");
      return Skip::kFailed;
    }
    if (!skipString()) return Skip::kFailed;
    c = peekNonSpace();
    if (c != ':') {
      unexpected(c, "after object key");
      return Skip::kFailed;
    }
    ++pos_;
    return Skip::kValue;
  }

  // After an element of the innermost open container, at `c`: a comma
  // leads to the next element, the closing bracket ends the container.
  Skip skipAfterElement(int c) {
    const bool array = stack_.back() == '[';
    if (c == ',') {
      ++pos_;
      return array ? Skip::kValue : Skip::kKey;
    }
    if (c != (array ? ']' : '}')) {
      unexpected(c, array ? "after array element" : "after object key:value pair");
      return Skip::kFailed;
    }
    ++pos_;
    stack_.pop_back();
    --depth_;
    return Skip::kAfter;
  }

  bool literal(std::string_view word) {
    for (char want : word) {
      int c = peek();
      if (c != static_cast<unsigned char>(want)) return unexpected(c, "in literal");
      ++pos_;
    }
    return true;
  }

  // RFC 8259: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  // Numbers are only ever skipped inside a container, so the byte after one
  // always belongs to the value and may be read.
  bool skipNumber() {
    int c = peek();
    if (c == '-') {
      ++pos_;
      c = peek();
    }
    if (c == '0') {
      ++pos_;
    } else if (c >= '1' && c <= '9') {
      skipDigits();
    } else {
      return unexpected(c, "in numeric literal");
    }
    c = peek();
    if (c == '.') {
      ++pos_;
      c = peek();
      if (c < '0' || c > '9') return unexpected(c, "after decimal point in numeric literal");
      skipDigits();
      c = peek();
    }
    if (c == 'e' || c == 'E') {
      ++pos_;
      c = peek();
      if (c == '+' || c == '-') {
        ++pos_;
        c = peek();
      }
      if (c < '0' || c > '9') return unexpected(c, "in exponent of numeric literal");
      skipDigits();
    }
    return !failed();
  }
  void skipDigits() {
    for (int c = peek(); c >= '0' && c <= '9'; c = peek()) ++pos_;
  }
  bool failed() const { return !err_.empty(); }

  // Checks and consumes the escape whose backslash is at pos_.  *out gets
  // the character it stands for (for \u the 16-bit unit, possibly half of a
  // surrogate pair, with *isU set).
  bool readEscape(char32_t* out, bool* isU) {
    int e = peekAt(1);
    *isU = false;
    switch (e) {
      case '"':
      case '\\':
      case '/': *out = static_cast<char32_t>(e); break;
      case 'b': *out = '\b'; break;
      case 'f': *out = '\f'; break;
      case 'n': *out = '\n'; break;
      case 'r': *out = '\r'; break;
      case 't': *out = '\t'; break;
      case 'u': {
        char32_t v = 0;
        for (std::size_t k = 2; k < 6; ++k) {
          int h = hexValue(peekAt(k));
          if (h < 0) {
            if (failed()) return false;
            pos_ += k;
            return unexpected(peek(), "in \\u hexadecimal character escape");
          }
          v = (v << 4) | static_cast<char32_t>(h);
        }
        *out = v;
        *isU = true;
        pos_ += 6;
        return true;
      }
      default:
        if (e < 0) return false;
        ++pos_;
        return unexpected(e, "in string escape code");
    }
    pos_ += 2;
    return true;
  }

  // True when the next six bytes are a \u escape of a low surrogate; then
  // they are consumed and its value stored.  Otherwise nothing is consumed
  // (a malformed escape there is refused when it is read in turn).
  bool takeLowSurrogate(char32_t* low) {
    if (peekAt(0) != '\\' || peekAt(1) != 'u') return false;
    char32_t v = 0;
    for (std::size_t k = 2; k < 6; ++k) {
      int h = hexValue(peekAt(k));
      if (h < 0) return false;
      v = (v << 4) | static_cast<char32_t>(h);
    }
    if (v < 0xDC00 || v > 0xDFFF) return false;
    *low = v;
    pos_ += 6;
    return true;
  }

  // Decodes the string at pos_ (opening quote) into `out`, replacing it.
  bool readString(std::string& out) {
    out.clear();
    return scanString(&out);
  }

  // Checks the syntax of the string at pos_ without decoding it.
  bool skipString() { return scanString(nullptr); }

  // Consumes the string at pos_ (opening quote), appending its decoded text
  // to *out unless out is null.  Skipping looks at no byte >= 0x80: invalid
  // UTF-8 is not an error, only decoding replaces it.
  bool scanString(std::string* out) {
    ++pos_;
    for (;;) {
      if (pos_ == end_ && !fill()) return false;
      takePlainRun(out);
      if (pos_ == end_) continue;
      const int c = static_cast<unsigned char>(buf_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!takeEscape(out)) return false;
        continue;
      }
      if (c < 0x20) return unexpected(c, "in string literal");
      if (!readUTF8(*out)) return false;  // out is set: skipping passed every byte >= 0x80
    }
  }

  // Consumes the buffered bytes from pos_ that need no decoding, appending
  // them to *out unless out is null (then bytes >= 0x80 are passed too).
  void takePlainRun(std::string* out) {
    const char* p = buf_.get() + pos_;
    const char* e = buf_.get() + end_;
    const char* run = p;
    if (out != nullptr) {
      while (p < e && kPlain.plain[static_cast<unsigned char>(*p)]) ++p;
      out->append(run, p);
    } else {
      while (p < e && (kPlain.plain[static_cast<unsigned char>(*p)] ||
                       static_cast<unsigned char>(*p) >= 0x80)) {
        ++p;
      }
    }
    pos_ = static_cast<std::size_t>(p - buf_.get());
  }

  // Consumes the escape at pos_, appending what it stands for to *out unless
  // out is null.  A \u escape of a high surrogate takes the low one that
  // follows it; a surrogate left unpaired becomes U+FFFD.
  bool takeEscape(std::string* out) {
    char32_t r;
    bool isU;
    if (!readEscape(&r, &isU)) return false;
    if (out == nullptr) return true;
    if (isU && r >= 0xD800 && r <= 0xDFFF) {
      char32_t low;
      if (r < 0xDC00 && takeLowSurrogate(&low)) {
        r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
      } else {
        if (failed()) return false;
        r = unicode::kReplacement;
      }
    }
    unicode::appendUTF8(*out, r);
    return true;
  }

  // Copies one UTF-8 sequence starting at pos_ (a byte >= 0x80) into out, or
  // U+FFFD for its first byte if the sequence is not valid.  Continuation
  // bytes are only looked at one by one, so no byte past the closing quote
  // is ever requested.
  bool readUTF8(std::string& out) {
    const int lead = static_cast<unsigned char>(buf_[pos_]);
    std::size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    std::size_t have = 1;
    if (end_ - pos_ >= 4) {
      have = want;
    } else {
      while (have < want) {
        int b = peekAt(have);
        if (b < 0) return false;
        if (b < 0x80 || b > 0xBF) break;
        ++have;
      }
    }
    std::size_t len;
    char32_t r = unicode::decodeUTF8(std::string_view(buf_.get() + pos_, have), &len);
    if (r == unicode::kReplacement && len == 1) {
      unicode::appendUTF8(out, unicode::kReplacement);
    } else {
      out.append(buf_.get() + pos_, len);
    }
    pos_ += len;
    return true;
  }

  ByteSource& src_;
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::size_t consumedBefore_ = 0;  // bytes dropped from the buffer so far
  int depth_ = 0;                   // open arrays and objects
  std::string stack_;               // kinds of the containers being skipped
  std::string key_;                 // scratch for the current member's key
  std::string err_;                 // first failure; empty while all is well
};

}  // namespace

Result<std::vector<V1KnownIP>> decodeKnownIPs(ByteSource& body) {
  Parser parser(body);
  return parser.run();
}

}  // namespace ferro
