// The reader of the known-IP request body.  No general JSON library decodes
// by exactly these rules (stop right after the first value, fold-matched
// keys, U+FFFD for bad UTF-8 and lone surrogates, a nesting limit counted
// over the whole value), so this is a small hand-written reader for the one
// document shape we accept: the top array, its objects, their strings.  The
// members it does not use are skipped iteratively with an explicit stack, so
// a value nested 10000 deep costs a few kilobytes, not 10000 stack frames.
//
// The items are packed as they are decoded, straight into the list's one
// buffer (KnownIPList in json_reader.h): per item, one record per member
// whose key matched (a tag byte: 1 "ip", 2 "scope", 3 "last_seen"; the
// text's length as length_prefix.h writes it; the text), then a 0 byte.  A
// field set twice keeps both records and the later one wins when the item
// is unpacked.  A U+FFFD that replaces an invalid byte or an unpaired
// surrogate is packed as the one byte 0xFF, which valid UTF-8 never holds.
// So a record never takes more bytes than its member took in the body, an
// item without matched members takes one byte, and nothing is copied twice:
// a string is decoded into its record's place.

#include "api/json_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/ascii.h"
#include "core/length_prefix.h"
#include "core/unicode.h"

namespace ferro {

namespace {

// Tags of the packed records; 0 ends an item.
constexpr char kEndOfItem = 0;
constexpr char kTagIP = 1;
constexpr char kTagScope = 2;
constexpr char kTagLastSeen = 3;
// The packed stand-in for a U+FFFD the decoder put in.
constexpr char kPackedReplacement = '\xFF';
// Room left for a record's length before its text is known.
constexpr std::size_t kMaxPrefix = lengthPrefixBytes(~std::size_t{0});

// Where a decoded string goes.
class TextSink {
 public:
  virtual void append(const char* p, std::size_t n) = 0;
  // U+FFFD in place of an invalid byte or an unpaired surrogate.
  virtual void appendReplacement() = 0;

 protected:
  ~TextSink() = default;
};

// A member's key.  Only short keys can match (see matchKey), so it keeps
// just enough of a long one to tell it is long.
class KeyText final : public TextSink {
 public:
  static constexpr std::size_t kKept = 3 * 9 + 1;
  void clear() { text_.clear(); }
  void append(const char* p, std::size_t n) override {
    text_.append(p, std::min(n, kKept - std::min(kKept, text_.size())));
  }
  void appendReplacement() override { append("\xEF\xBF\xBD", 3); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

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

}  // namespace

// Packs the items into a list as the parser decodes them.
class KnownIPListWriter final : public TextSink {
 public:
  explicit KnownIPListWriter(KnownIPList& list) : list_(list), b_(list.bytes_) {}

  // Opens a record; its text follows through append(), then endField().
  void beginField(char tag) {
    start_ = b_.size();
    b_.push_back(tag);
    b_.extend(kMaxPrefix);
  }
  void append(const char* p, std::size_t n) override { b_.append(p, n); }
  void appendReplacement() override { b_.push_back(kPackedReplacement); }
  // Writes the record's length and moves its text up against it.
  void endField() {
    const std::size_t textAt = start_ + 1 + kMaxPrefix;
    const std::size_t len = b_.size() - textAt;
    auto* prefix = reinterpret_cast<unsigned char*>(b_.data() + start_ + 1);
    char* text = reinterpret_cast<char*>(writeLengthPrefix(prefix, len));
    std::memmove(text, b_.data() + textAt, len);
    b_.truncate(static_cast<std::size_t>(text - b_.data()) + len);
  }
  void endItem() {
    b_.push_back(kEndOfItem);
    list_.count_++;
  }

 private:
  KnownIPList& list_;
  GrowingBuffer& b_;
  std::size_t start_ = 0;
};

namespace {

class Parser {
 public:
  explicit Parser(ByteSource& src) : src_(src), buf_(new char[kBufSize]) {}

  Result<KnownIPList> run() {
    KnownIPList items;
    KnownIPListWriter writer(items);
    writer_ = &writer;
    if (!parseTop()) return Error(err_);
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

  bool parseTop() {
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
      if (!parseItem()) return false;
      writer_->endItem();
      c = peekNonSpace();
      if (c < 0) return false;
      ++pos_;
      if (c == ']') return true;  // complete: nothing more is read
      if (c != ',') return unexpected(c, "after array element");
    }
  }

  // One element of the top array: an object, or null (an item left empty).
  bool parseItem() {
    const int c = peekNonSpace();
    if (c == '{') return parseObject();
    if (c == 'n') return literal("null");
    if (c < 0) return false;
    return fail("array element is not an object or null");
  }

  bool parseObject() {
    ++pos_;  // '{'
    if (!enter()) return false;
    int c = peekNonSpace();
    if (c == '}') {
      ++pos_;
      --depth_;
      return true;
    }
    for (;;) {
      if (!parseMember(c)) return false;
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
  bool parseMember(int c) {
    if (c != '"') return unexpected(c, "looking for beginning of object key string");
    key_.clear();
    if (!scanString(&key_)) return false;
    c = peekNonSpace();
    if (c != ':') return unexpected(c, "after object key");
    ++pos_;
    switch (matchKey(key_.text())) {
      case Field::kIP: return readField(kTagIP);
      case Field::kScope: return readField(kTagScope);
      case Field::kLastSeen: return readField(kTagLastSeen);
      case Field::kNone: break;
    }
    return skipValue();
  }

  // A used member's value: a string is packed as a record with `tag`
  // (replacing the field when the item is unpacked), null keeps the field as
  // it was.
  bool readField(char tag) {
    const int c = peekNonSpace();
    if (c == '"') {
      writer_->beginField(tag);
      if (!scanString(writer_)) return false;  // the list is dropped with the refusal
      writer_->endField();
      return true;
    }
    if (c == 'n') return literal("null");
    if (c < 0) return false;
    return fail(fmt::format("value of key {:?} is not a string or null", key_.text()));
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

  // Checks the syntax of the string at pos_ without decoding it.
  bool skipString() { return scanString(nullptr); }

  // Consumes the string at pos_ (opening quote), appending its decoded text
  // to *out unless out is null.  Skipping looks at no byte >= 0x80: invalid
  // UTF-8 is not an error, only decoding replaces it.
  bool scanString(TextSink* out) {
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
  void takePlainRun(TextSink* out) {
    const char* p = buf_.get() + pos_;
    const char* e = buf_.get() + end_;
    const char* run = p;
    if (out != nullptr) {
      while (p < e && kPlain.plain[static_cast<unsigned char>(*p)]) ++p;
      out->append(run, static_cast<std::size_t>(p - run));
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
  bool takeEscape(TextSink* out) {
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
        out->appendReplacement();
        return true;
      }
    }
    std::string encoded;  // at most 4 bytes: no allocation
    unicode::appendUTF8(encoded, r);
    out->append(encoded.data(), encoded.size());
    return true;
  }

  // Copies one UTF-8 sequence starting at pos_ (a byte >= 0x80) into out, or
  // U+FFFD for its first byte if the sequence is not valid.  Continuation
  // bytes are only looked at one by one, so no byte past the closing quote
  // is ever requested.
  bool readUTF8(TextSink& out) {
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
      out.appendReplacement();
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
  KeyText key_;                     // the current member's key
  KnownIPListWriter* writer_ = nullptr;
  std::string err_;  // first failure; empty while all is well
};

}  // namespace

Result<KnownIPList> decodeKnownIPs(ByteSource& body) {
  Parser parser(body);
  return parser.run();
}

// ---- unpacking ----------------------------------------------------------------

KnownIPList::Iterator::Iterator(const KnownIPList* list, std::size_t at) : list_(list), at_(at) {
  if (at_ < list_->bytes_.size()) unpack();
}

KnownIPList::Iterator& KnownIPList::Iterator::operator++() {
  at_ = next_;
  if (at_ < list_->bytes_.size()) unpack();
  return *this;
}

void KnownIPList::Iterator::unpack() {
  item_.IP.clear();
  item_.Scope.clear();
  item_.LastSeen.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(list_->bytes_.data()) + at_;
  for (;;) {
    const char tag = static_cast<char>(*p++);
    if (tag == kEndOfItem) break;
    std::size_t len;
    p = readLengthPrefix(p, &len);
    std::string& field = tag == kTagIP ? item_.IP : tag == kTagScope ? item_.Scope : item_.LastSeen;
    field.clear();
    const std::string_view text(reinterpret_cast<const char*>(p), len);
    // Sized at once: a large field is not grown by doubling.
    field.reserve(len + 2 * static_cast<std::size_t>(
                                std::count(text.begin(), text.end(), kPackedReplacement)));
    for (std::size_t from = 0; from < text.size();) {
      const std::size_t mark = std::min(text.find(kPackedReplacement, from), text.size());
      field.append(text.substr(from, mark - from));
      if (mark < text.size()) field.append("\xEF\xBF\xBD");
      from = mark + 1;
    }
    p += len;
  }
  next_ =
      static_cast<std::size_t>(p - reinterpret_cast<const unsigned char*>(list_->bytes_.data()));
}

}  // namespace ferro
