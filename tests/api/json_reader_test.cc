/*
 * Tests decodeKnownIPs, which reads a JSON array of known-IP items from a ByteSource. decode()
 * runs each body once as a whole and again in small chunks, and requires every chunking to give
 * the same result. FailingSource stands in for a connection that breaks. The cases cover the
 * accepted and refused grammar, the nesting limit, never reading past a complete value, bodies
 * larger than the read buffer, peak memory and read errors. Decoded lists are compared through
 * show(), so a mismatch prints as readable text.
 */
#include "api/json_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Set when the build uses AddressSanitizer or ThreadSanitizer, whether GCC's predefined macros or
// clang's __has_feature reveal it.
#define JSON_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define JSON_TEST_SANITIZED 1
#endif
#endif

namespace ferro {
namespace {

#ifdef JSON_TEST_SANITIZED
// Lets the memory test skip, because a sanitizer's own allocations swamp the resident-size figures
// it measures.
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

using Items = std::vector<V1KnownIP>;

// Builds an expected item. The empty defaults stand for fields the body left out or set to null.
V1KnownIP item(std::string ip, std::string scope = "", std::string lastSeen = "") {
  return V1KnownIP{std::move(ip), std::move(scope), std::move(lastSeen)};
}

// Flattens any list whose items have IP, Scope and LastSeen into "{ip|scope|last}" runs. Expected
// Items and decoded KnownIPLists then compare as strings, and gtest prints a readable diff.
template <class List>
std::string show(const List& items) {
  std::string out;
  for (const auto& it : items) out += "{" + it.IP + "|" + it.Scope + "|" + it.LastSeen + "}";
  return out;
}

// Hands out its bytes in the given chunks, then reports the end of the body.
// Any read after the final chunk when `blockAtEnd` is set counts as waiting
// for bytes that a client holding its connection open would never send.
class ChunkedSource : public ByteSource {
 public:
  // A chunk of 0 means no cap: each read fills as much of the caller's buffer as remains.
  ChunkedSource(std::string data, std::size_t chunk, bool blockAtEnd = false)
      : data_(std::move(data)), chunk_(chunk), blockAtEnd_(blockAtEnd) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    // The end is reported as a 0-byte read. With blockAtEnd every such read is counted, so the
    // count shows how often the decoder asked again once the body was used up.
    if (pos_ == data_.size()) {
      if (blockAtEnd_) ++readsPastEnd;
      return std::size_t{0};
    }
    // Caps by chunk first and then by what remains. For example, 10 bytes with chunk 7 and n 4096
    // come back as 7, then 3, then 0.
    if (chunk_ != 0 && n > chunk_) n = chunk_;
    n = std::min(n, data_.size() - pos_);
    data_.copy(buf, n, pos_);
    pos_ += n;
    return n;
  }
  int readsPastEnd = 0;

 private:
  std::string data_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
  bool blockAtEnd_;
};

// Returns its prefix, at most n bytes per read, and then an error on every later read, counting
// each one.
class FailingSource : public ByteSource {
 public:
  explicit FailingSource(std::string prefix) : prefix_(std::move(prefix)) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (prefix_.empty()) {
      ++errors;
      return Error("connection reset by peer");
    }
    n = std::min(n, prefix_.size());
    prefix_.copy(buf, n);
    prefix_.erase(0, n);
    return n;
  }
  int errors = 0;

 private:
  std::string prefix_;
};

// Decodes with several chunkings; all must agree.
Result<KnownIPList> decode(const std::string& body) {
  // The unchunked decoding is the reference. Chunks of 1, 2 and 7 split escapes, multi-byte
  // characters and literals at every offset and must match it in both success and items.
  Result<KnownIPList> whole = [&] {
    ChunkedSource src(body, 0);
    return decodeKnownIPs(src);
  }();
  for (std::size_t chunk : {1u, 2u, 7u}) {
    ChunkedSource src(body, chunk);
    Result<KnownIPList> got = decodeKnownIPs(src);
    EXPECT_EQ(got.has_value(), whole.has_value()) << "chunk " << chunk << " body " << body;
    if (got && whole) {
      EXPECT_EQ(show(*got), show(*whole)) << "chunk " << chunk;
    }
  }
  // Mismatches are non-fatal expectations, so the caller still checks the reference result itself.
  return whole;
}

struct Accepted {
  std::string name;
  std::string body;
  Items want;
};

TEST(JSONReader, AcceptedBodies) {
  // UTF-8 encoding of U+FFFD, the replacement character put in for undecodable input.
  const std::string kFFFD = "\xEF\xBF\xBD";
  // Only the first value counts and anything after it is ignored. Among duplicate members the last
  // non-null one wins. Keys match ip, scope and last_seen under case folding, including long s to
  // s but not dotless or dotted i. Each byte of an invalid UTF-8 sequence becomes its own U+FFFD,
  // so truncated E2 82 yields two. Each unpaired surrogate becomes one.
  const std::vector<Accepted> cases = {
      {"null", "null", {}},
      {"empty array", "[]", {}},
      {"whitespace", " \t\r\n[ \t\r\n{ \"ip\" : \"1\" , \"scope\" : \"a\" } ]", {item("1", "a")}},
      {"two items", R"([{"ip":"192.0.2.10","scope":"mail"},{"ip":"2001:DB8::0:1","scope":"mail","last_seen":"2024-05-01T10:00:00Z"}])",
       {item("192.0.2.10", "mail"), item("2001:DB8::0:1", "mail", "2024-05-01T10:00:00Z")}},
      {"null element and empty object", "[null,{}]", {item(""), item("")}},
      {"trailing garbage", R"([{"ip":"1","scope":"a"}]garbage{[)", {item("1", "a")}},
      {"second value ignored", "null null", {}},
      {"null then bytes", "nullx", {}},
      {"last member wins", R"([{"ip":"1","ip":"2"}])", {item("2")}},
      {"null keeps field", R"([{"ip":"1","ip":null,"scope":null}])", {item("1")}},
      {"last_seen null", R"([{"last_seen":null}])", {item("")}},
      {"folded keys", R"([{"IP":"1","SCOPE":"a","Last_Seen":"x"},{"Ip":"2","sCoPe":"b","LAST_SEEN":"y"}])",
       {item("1", "a", "x"), item("2", "b", "y")}},
      {"long s folds to s", "[{\"\xC5\xBF" "cope\":\"a\",\"la\\u017Ft_\\u017Feen\":\"b\"}]", {item("", "a", "b")}},
      {"escaped key", R"([{"\u0069\u0070":"1","sc\u006fpe":"a"}])", {item("1", "a")}},
      {"dotless i and dotted I do not fold to i", "[{\"\xC4\xB1p\":\"1\",\"\xC4\xB0P\":\"2\"}]", {item("")}},
      {"near keys ignored", R"([{"ip ":"1","i":"2","ipp":"3","scopes":"4","last-seen":"5"}])", {item("")}},
      {"unknown values of every type",
       R"([{"n":-0.5e+10,"m":12345678901234567890123456789,"z":0,"e":1E-2,"t":true,"f":false,"u":null,)"
       R"("s":"\"\\\/\b\f\n\r\t\u00e9","o":{"a":[1,{"b":[]},[[]]],"c":{}},"a":[],"ip":"1"}])",
       {item("1")}},
      {"unknown string with raw invalid UTF-8 is fine", "[{\"x\":\"\xFF\xC3\",\"ip\":\"1\"}]", {item("1")}},
      {"escapes", R"([{"ip":"\"\\\/\b\f\n\r\t"}])", {item("\"\\/\b\f\n\r\t")}},
      {"unicode escapes", R"([{"ip":"\u0041\u00e9\u20AC\u0000"}])", {item(std::string("A\xC3\xA9\xE2\x82\xAC\0", 7))}},
      {"surrogate pair", R"([{"ip":"\uD83D\uDE00"}])", {item("\xF0\x9F\x98\x80")}},
      {"lone high surrogate", R"([{"ip":"\uD800x"}])", {item(kFFFD + "x")}},
      {"lone low surrogate", R"([{"ip":"\uDC00"}])", {item(kFFFD)}},
      {"high then non-surrogate escape", R"([{"ip":"\uD800\u0041"}])", {item(kFFFD + "A")}},
      {"high then other escape", R"([{"ip":"\uD800\n"}])", {item(kFFFD + "\n")}},
      {"high high low", R"([{"ip":"\uD800\uD83D\uDE00"}])", {item(kFFFD + "\xF0\x9F\x98\x80")}},
      {"valid UTF-8 kept", "[{\"ip\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\"}]",
       {item("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD")}},
      {"each invalid byte is U+FFFD", "[{\"ip\":\"a\xFF" "b\xC3(\xE2\x82" "c\xED\xA0\x80\xC0\xAF\xF4\x90\x80\x80\x80\"}]",
       {item("a" + kFFFD + "b" + kFFFD + "(" + kFFFD + kFFFD + "c" + kFFFD + kFFFD + kFFFD + kFFFD + kFFFD +
             kFFFD + kFFFD + kFFFD + kFFFD + kFFFD)}},
      {"truncated sequence before quote", "[{\"ip\":\"\xE2\x82\"}]", {item(kFFFD + kFFFD)}},
      {"invalid UTF-8 in key before matching", "[{\"i\xFFp\":\"1\",\"\xFF\":\"2\"}]", {item("")}},
      {"DEL and high bytes allowed raw", "[{\"ip\":\"\x7F\"}]", {item("\x7F")}},
  };
  // SCOPED_TRACE names the case in any failure. The ASSERT ends the whole test at the first body
  // that is refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<KnownIPList> got = decode(c.body);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(show(*got), show(c.want));
  }
}

// A body is refused for these: an empty body, a top value other than an array or null, a BOM, \v
// or \f used as whitespace, truncation, elements other than objects or null, and known fields that
// are neither string nor null. Syntax errors refuse it too, even inside skipped members or after
// good items.
TEST(JSONReader, RefusedBodies) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"whitespace only", " \t\r\n"},
      {"object", "{}"},
      {"string", "\"x\""},
      {"number", "5"},
      {"true", "true"},
      {"BOM", "\xEF\xBB\xBF[]"},
      {"vertical tab is not whitespace", "\v[]"},
      {"form feed is not whitespace", "\f[]"},
      {"truncated array", "["},
      {"truncated item", R"([{"ip":"1")"},
      {"truncated string", R"([{"ip":"1)"},
      {"truncated null", "nul"},
      {"misspelt null", "nulL"},
      {"number element", R"([{"ip":"1","scope":"a"},5])"},
      {"string element", R"(["x"])"},
      {"array element", "[[]]"},
      {"true element", "[true]"},
      {"ip number", R"([{"ip":5}])"},
      {"scope true", R"([{"scope":true}])"},
      {"last_seen number", R"([{"ip":"1","scope":"a","last_seen":5}])"},
      {"folded key object", R"([{"IP":{}}])"},
      {"trailing comma in array", "[{},]"},
      {"trailing comma in object", R"([{"ip":"1",}])"},
      {"missing comma", "[{} {}]"},
      {"missing colon", R"([{"ip" "1"}])"},
      {"unquoted key", R"([{ip:"1"}])"},
      {"single quotes", "[{'ip':'1'}]"},
      {"raw tab in string", "[{\"ip\":\"a\tb\"}]"},
      {"raw newline in skipped string", "[{\"x\":\"a\nb\"}]"},
      {"raw NUL in key", std::string("[{\"\0\":1}]", 9)},
      {"bad escape", R"([{"ip":"\x41"}])"},
      {"short unicode escape", R"([{"ip":"\u12"}])"},
      {"non-hex unicode escape", R"([{"ip":"\u12G4"}])"},
      {"bad escape after high surrogate", R"([{"ip":"\uD800\u12"}])"},
      {"bad escape in skipped string", R"([{"x":"\q"}])"},
      {"leading zero", R"([{"x":01}])"},
      {"leading plus", R"([{"x":+1}])"},
      {"bare minus", R"([{"x":-}])"},
      {"empty fraction", R"([{"x":1.}])"},
      {"empty exponent", R"([{"x":1e}])"},
      {"leading dot", R"([{"x":.5}])"},
      {"hex number", R"([{"x":0x10}])"},
      {"NaN", R"([{"x":NaN}])"},
      {"Infinity", R"([{"x":Infinity}])"},
      {"capital True", R"([{"x":True}])"},
      {"bad nested literal", R"([{"x":[nul]}])"},
      {"unbalanced nested", R"([{"x":[}]}])"},
      {"bad nested key", R"([{"x":{1:2}}])"},
      {"trailing comma nested", R"([{"x":[1,]}])"},
      {"fault behind good items", R"([{"ip":"1","scope":"a"},{"ip":"2","scope":"a"},{"x":-}])"},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    Result<KnownIPList> got = decode(body);
    // The streamed message is evaluated only when the expectation fails, that is, when got holds a
    // value, so *got is never read on an error.
    EXPECT_FALSE(got.has_value()) << show(*got);
  }
}

TEST(JSONReader, NestingLimitCountsEveryLevel) {
  // At most 10000 levels; the top-level array and the element object are
  // levels 1 and 2.
  constexpr int kDepthLimit = 10000;
  // The body's depth is extra + 2, counting the outer array and the element object. So
  // nested(9998) reaches exactly 10000 and nested(9999) reaches 10001.
  auto nested = [](int extra) {
    return R"([{"x":)" + std::string(extra, '[') + std::string(extra, ']') + "}]";
  };
  EXPECT_TRUE(decode(nested(kDepthLimit - 2)).has_value());
  EXPECT_FALSE(decode(nested(kDepthLimit - 1)).has_value());

  // "[{" is levels 1 and 2. The loop adds 9998 objects, for i from 2 through 9999, reaching depth
  // 10000. The string then closes them all.
  std::string objects = "[{";
  for (int i = 2; i < kDepthLimit; ++i) objects += "\"k\":{";
  objects += std::string(kDepthLimit - 2, '}') + "}]";
  EXPECT_TRUE(decode(objects).has_value());

  // Depth is released when a container closes: many siblings are fine.
  std::string wide = R"([{"x":[)";
  // 30000 sibling empty arrays at depth 4. If depth were not released on each close, this would
  // pass the limit three times over.
  for (int i = 0; i < 3 * kDepthLimit; ++i) wide += i ? ",[]" : "[]";
  wide += "]}]";
  EXPECT_TRUE(decode(wide).has_value());

  // Deep top-level nesting is refused, never walked off the stack.
  EXPECT_FALSE(decode(std::string(100000, '[')).has_value());
}

// After the value is complete nothing more is requested: a client that keeps
// its connection open must get its answer without sending anything further.
TEST(JSONReader, NeverReadsPastTheValue) {
  // Each body ends on its last byte. The truncated UTF-8 and the lone surrogate finish right at a
  // closing quote, so the decoder must settle them without reading ahead.
  const std::vector<std::string> bodies = {
      "[]", "null", " [ ] ", R"([{"ip":"1","scope":"a"}])", "[null]",
      "[{\"x\":\"\xC3\"}]",  // truncated UTF-8 right before the closing quote
      "[{\"ip\":\"\xF0\x9F\x98\"}]", R"([{"ip":"\uD800"}])", R"([{"x":[1,2.5e3,{"y":-0}]}])",
  };
  for (const auto& body : bodies) {
    for (std::size_t chunk : {0u, 1u, 3u}) {
      SCOPED_TRACE(body + " chunk " + std::to_string(chunk));
      // blockAtEnd counts any read made after the final byte. Zero means the decoder stopped on
      // the closing bracket or the last letter of null.
      ChunkedSource src(body, chunk, /*blockAtEnd=*/true);
      Result<KnownIPList> got = decodeKnownIPs(src);
      EXPECT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(src.readsPastEnd, 0);
    }
  }
}

// 20000 items with raw and escaped multi-byte text. Chunks of 1 and of 4093, which is not a power
// of two, move the chunk boundaries through every kind of token.
TEST(JSONReader, LargeBodyAcrossBufferRefills) {
  // Several times the internal buffer, with multi-byte characters and escapes
  // straddling every possible chunk boundary.
  std::string body = "[";
  Items want;
  for (int i = 0; i < 20000; ++i) {
    if (i) body += ",";
    std::string scope = "s\xC3\xA9" + std::to_string(i);
    body += R"({"ip":"10.0.)" + std::to_string(i % 256) + R"(.1","scope":"s\u00e9)" + std::to_string(i) +
            R"(","pad":"\uD83D\uDE00\u0041"})";
    want.push_back(item("10.0." + std::to_string(i % 256) + ".1", scope));
  }
  body += "]";
  for (std::size_t chunk : {0u, 1u, 4093u}) {
    ChunkedSource src(body, chunk);
    Result<KnownIPList> got = decodeKnownIPs(src);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(show(*got), show(want));
  }
}

// The resident memory a call of fn adds at its peak, or nullopt where the
// kernel does not let a process reset its peak.
std::optional<long> peakGrowthKiB(const std::function<void()>& fn) {
  // Parses the kB figure after the named field of /proc/self/status; std::stol skips the padding.
  // A missing field gives -1.
  auto field = [](const char* name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind(name, 0) == 0) return std::stol(line.substr(std::strlen(name)));
    }
    return -1L;
  };
  // Writing 5 to clear_refs asks the Linux kernel to reset VmHWM to the current resident size.
  std::ofstream reset("/proc/self/clear_refs");
  reset << "5" << std::flush;  // the peak starts again from what is resident now
  // Where the file cannot be opened or written, the stream is in a failed state and no peak can be
  // measured.
  if (!reset) return std::nullopt;
  const long before = field("VmRSS:");
  fn();
  // The difference between the peak during fn and the resident size just before, both in KiB.
  return field("VmHWM:") - before;
}

// Decoded items are held packed: the list never takes more bytes than the
// body did, whatever the items look like, and decoding a body of B bytes
// costs at most 2 B + 1 MiB at its peak (tiny items would otherwise cost
// dozens of times their text).
TEST(JSONReader, ItemsTakeNoMoreMemoryThanTheirText) {
  if (kSanitizedBuild) GTEST_SKIP() << "a sanitizer's own memory hides the peak";
  // 2 << 20 is 2 MiB. Each repeated body is built until it is at least this long.
  constexpr std::size_t kSize = 2 << 20;
  // Appends the item and a comma until the target size is reached, then turns the final comma into
  // the closing bracket.
  auto repeated = [&](std::string_view item) {
    std::string body = "[";
    while (body.size() < kSize) body.append(item).append(",");
    body.back() = ']';
    return body;
  };
  const std::string bigText(kSize, 'a');
  const std::string badBytes(kSize, '\xFF');
  // Each element carries 9000 nested arrays. That stays under the depth limit but forces deep
  // nesting state over and over across about 2 MiB.
  std::string deep = "[";
  while (deep.size() < kSize) deep += R"({"ip":"1","x":)" + std::string(9000, '[') + std::string(9000, ']') + "},";
  deep.back() = ']';
  struct Case {
    std::string name;
    std::string body;
  };
  const Case cases[] = {
      {"empty objects", repeated("{}")},
      {"nulls", repeated("null")},
      {"empty strings", repeated(R"({"ip":"","scope":"","last_seen":""})")},
      {"fields set twice", repeated(R"({"ip":"1","ip":"2"})")},
      {"one large address", R"([{"ip":")" + bigText + R"("}])"},
      {"invalid bytes, each decoded to U+FFFD", R"([{"scope":")" + badBytes + R"("}])"},
      {"unpaired surrogates", repeated(R"({"ip":"\uD800"})")},
      {"a large skipped member", R"([{"x":")" + bigText + R"("}])"},
      {"a large key", R"([{")" + bigText + R"(":"1"}])"},
      {"deep nesting", deep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t packed = 0;
    std::size_t items = 0;
    // An ASSERT inside the lambda returns only from the lambda. items then stays 0, and the
    // EXPECT_GT below reports the failure.
    std::optional<long> grew = peakGrowthKiB([&] {
      StringSource src(c.body);
      Result<KnownIPList> got = decodeKnownIPs(src);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      packed = got->packedBytes();
      items = got->size();
    });
    EXPECT_GT(items, 0u);
    // packedBytes is the decoded list's own measure of its storage, required to be no more than
    // the body's length.
    EXPECT_LE(packed, c.body.size());
    // GTEST_SKIP returns from the whole test, so where the peak cannot be reset, only the first
    // case's size checks run.
    if (!grew) GTEST_SKIP() << "the peak of resident memory cannot be reset here";
    // The bound is 2 B in KiB plus 1024. A body just over 2 MiB (2097152 bytes) allows about 4096
    // + 1024 = 5120 KiB.
    EXPECT_LE(*grew, static_cast<long>(2 * c.body.size() / 1024 + 1024)) << "KiB";
  }
}

TEST(JSONReader, ReadErrorRefuses) {
  // The prefixes are nothing, an opened array and a complete item with no closing bracket. Each
  // must fail after exactly one error.
  for (const std::string prefix : {"", "[", R"([{"ip":"1","scope":"a"})"}) {
    FailingSource src(prefix);
    EXPECT_FALSE(decodeKnownIPs(src).has_value()) << prefix;
    EXPECT_EQ(src.errors, 1) << "a failed source is not asked again";
  }
  // Nor is one that has ended, even in the middle of a number.
  for (const std::string body : {"[{\"x\":1", "[{\"x\":1.", "[{\"x\":-", "[{\"x\":1e"}) {
    // Each body ends in the middle of a number, so the decoder has to read once past the end to
    // learn that the number stopped. That is one counted read, and it must be refused without
    // asking again.
    ChunkedSource src(body, 0, /*blockAtEnd=*/true);
    EXPECT_FALSE(decodeKnownIPs(src).has_value()) << body;
    EXPECT_EQ(src.readsPastEnd, 1) << body;
  }
  // An error after the value is complete is never seen.
  FailingSource done(R"([{"ip":"1"}])");
  // The prefix holds the whole value, so the error that would follow it is never reached.
  EXPECT_TRUE(decodeKnownIPs(done).has_value());
}

}  // namespace
}  // namespace ferro
