// Whitelist output: line format, paths, atomic scope files, the rules of a
// run (order, skipped scopes, failures) and the emptying of stale files.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/path_clean.h"
#include "fault_fs.h"
#include "core/env.h"
#include "core/file_system.h"
#include "output/output.h"
#include "output/scope_file.h"
#include "output/stale.h"
#include "output_test_util.h"
#include "scope_map.h"
#include "store/scope_listing.h"
#include "store/store.h"
#include "thread_wait.h"

namespace ferro {

// Reaches the writer's run lock.
class OutputWriterTestPeer {
 public:
  // Hands a test the writer's private mu_ by reference, so RunsTakeTurns can hold it and make
  // WriteAll wait for it.
  static Mutex& runLock(OutputWriter& w) { return w.mu_; }
};

namespace {

using namespace testing_output;

// Expected line for 192.0.2.10. The frame around an empty address is 45 bytes, so this line is 45
// + 10 = 55 bytes.
const std::string kLine1 = R"({"pattern":"192.0.2.10","tag":"known","type":"equals"})" "\n";
// Expected line for 2001:db8::1, 45 + 11 = 56 bytes; together with kLine1 that makes the 111 bytes
// checked below.
const std::string kLine2 = R"({"pattern":"2001:db8::1","tag":"known","type":"equals"})" "\n";

// Sets the file-creation mask for a scope and restores it.
class UmaskGuard {
 public:
  // umask installs the new mask and returns the previous one, which the destructor puts back.
  explicit UmaskGuard(mode_t mask) : saved_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// The random number of every "/<digits>.tmp" replaced by N.
std::string maskTemp(std::string s) {
  // Steps past each ".tmp" found; when a number is replaced, pos is reset first so the += 4 still
  // lands just after ".tmp".
  for (size_t pos = 0; (pos = s.find(".tmp", pos)) != std::string::npos; pos += 4) {
    // start walks back over the digits in front of ".tmp"; for "/d/1234.tmp" it stops at the '1'.
    size_t start = pos;
    while (start > 0 && s[start - 1] >= '0' && s[start - 1] <= '9') --start;
    // Leaves the text alone when no digit precedes ".tmp", when the digits reach the start of the
    // string, or when no '/' comes before them: "a1.tmp" and "x.tmp" are not changed.
    if (start == pos || start == 0 || s[start - 1] != '/') continue;
    // "/d/1234.tmp" becomes "/d/N.tmp", so error messages can be compared whatever temporary
    // number was drawn.
    s.replace(start, pos - start, "N");
    // The replacement shortened the string; start + 1 is the '.' of ".tmp", and the loop's += 4
    // moves past it.
    pos = start + 1;
  }
  return s;
}

// One scope file written as a run writes it: from a listing of that scope
// with these addresses.
Status writeScope(Env& env, const std::string& dir, std::string_view scope,
                  const std::vector<std::string>& ips) {
  ScopeListing listing;
  for (const std::string& ip : ips) listing.add(ip, scope);
  // The listing is finished before it is handed to the writer.
  listing.finish();
  Result<std::size_t> lines = writeScopeFile(env, dir, listing, 0);
  if (!lines) return lines.error();
  // On success the writer reports one line per address given here.
  EXPECT_EQ(*lines, ips.size());
  return Ok();
}

// The logged lines without their date-and-time header ("[LEVEL] message").
std::string pattern(std::string_view address) {
  // Builds the full line and strips the fixed frame, leaving only the escaped address text.
  std::string line = whitelistLine(address);
  const std::string head = R"({"pattern":")";
  const std::string tail = R"(","tag":"known","type":"equals"})" "\n";
  // A line without the expected frame comes back as a marked string, so the comparison fails and
  // shows the whole line.
  if (!line.starts_with(head) || !line.ends_with(tail)) return "<bad frame: " + line + ">";
  return line.substr(head.size(), line.size() - head.size() - tail.size());
}

TEST(WhitelistLineTest, ExampleLinesMakeThe111ByteFile) {
  EXPECT_EQ(whitelistLine("192.0.2.10"), kLine1);
  EXPECT_EQ(whitelistLine("2001:db8::1"), kLine2);
  EXPECT_EQ((kLine1 + kLine2).size(), 111u);
  // An empty address still gets the full frame: the 45 bytes that every line adds to its address.
  EXPECT_EQ(whitelistLine("").size(), 45u);
}

TEST(WhitelistLineTest, EscapesLikeAnHTMLSafeJSONEncoder) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b\\c", R"(a\"b\\c)"},
      {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
      {std::string("\0\x01\x1f", 3), R"(\u0000\u0001\u001f)"},
      {"<a>&", R"(\u003ca\u003e\u0026)"},
      {"\x7f ~/'", "\x7f ~/'"},  // DEL, space, slash and apostrophe pass
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"(\u2028|\u2029)"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},  // a real U+FFFD stays
      {"\xff", R"(\ufffd)"},
      {"\xc3", R"(\ufffd)"},  // truncated at the end
      {"\xc3(", R"(\ufffd()"},
      {"\xc0\xaf", R"(\ufffd\ufffd)"},                      // overlong
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},            // surrogate
      {"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // above U+10FFFF
      {"\xe2\x82x", R"(\ufffd\ufffdx)"},
  };
  // Streaming `in` after the assertion names the failing input in the test output.
  for (const auto& [in, want] : cases) EXPECT_EQ(pattern(in), want) << in;
}

// Canonical addresses take a shortcut past the escaper; a byte that needs
// escaping anywhere in the text, also last, must still send it through.
TEST(WhitelistLineTest, ShortcutOnlyForTextsThatNeedNoEscaping) {
  // The last entries put the one byte that needs escaping at the very end, so a check that misses
  // the final byte would take the shortcut and skip the escaper.
  const std::pair<std::string, std::string> cases[] = {
      {"192.0.2.10", "192.0.2.10"},
      {"2001:db8::ff00:42:8329", "2001:db8::ff00:42:8329"},
      {"::ffff:7f00:1", "::ffff:7f00:1"},
      {" !#%~", " !#%~"},
      {"192.0.2.1\"", R"(192.0.2.1\")"},
      {"192.0.2.1\\", R"(192.0.2.1\\)"},
      {"2001:db8::1&", R"(2001:db8::1\u0026)"},
      {"2001:db8::1>", R"(2001:db8::1\u003e)"},
      {"10.0.0.1\n", R"(10.0.0.1\n)"},
      {"10.0.0.1\x7f", "10.0.0.1\x7f"},
      {"10.0.0.1\xc3", R"(10.0.0.1\ufffd)"},
      {"10.0.0.1\xe2\x80\xa8", R"(10.0.0.1\u2028)"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(pattern(in), want) << in;
}

TEST(OutputPathTest, CleansLexically) {
  // Inside an absolute path ".." stops at "/"; in a relative path the ".." beyond the start is
  // kept, as in "../../mno".
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"/", "/"},
      {"abc/", "abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"///abc", "/abc"},
      {"abc/./def/.", "abc/def"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/../../././../def", "../../def"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
  // joinPath cleans what it joins: a leading "./" is dropped, ".json" stays a plain name, and
  // "a/../b" becomes "b".
  EXPECT_EQ(joinPath("./", "office.json"), "office.json");
  EXPECT_EQ(joinPath("/srv/out/", ".json"), "/srv/out/.json");
  EXPECT_EQ(joinPath("a/../b", "c.json"), "b/c.json");
}

// Each test gets a fresh scratch directory. out_ lies inside it but is not created, so tests that
// need it call mkdir themselves.
class OutputTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Closes the store before the members are destroyed and scratch_ removes the directory that
    // holds the database.
    if (store_) (void)store_->Close();
  }

  // Opens a store in the scratch directory (not the output directory) that
  // holds exactly the given (address, scope) entries.
  Store& storeWith(const std::vector<std::pair<std::string, std::string>>& entries) {
    // The database sits in scratch_, outside out_, so that listing and cleaning out_ never see its
    // files. The store is opened with a seven-day duration.
    auto opened = Store::openStore(scratch_ / "known.db", Duration{7 * 24 * 3600 * kSecond.ns}, nullptr);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message());
    store_ = std::move(opened).value();
    for (const auto& [ip, scope] : entries) EXPECT_TRUE(store_->UpsertIP(ip, scope).ok());
    return *store_;
  }

  ScratchDir scratch_;
  // Initialised after scratch_ because it is declared after it: members are initialised in
  // declaration order.
  const std::string out_ = scratch_ / "out";
  OutputWriter writer_{out_};
  std::unique_ptr<Store> store_;
};

// --- writeScopeFile -------------------------------------------------------

TEST_F(OutputTest, ScopeFileIsReplacedByANewFileWithMode0644) {
  ASSERT_EQ(::mkdir(out_.c_str(), 0755), 0);
  // A 077 mask would give a new file 0600; the test expects 0644, so the writer has to set the
  // mode itself.
  UmaskGuard mask(077);
  ASSERT_TRUE(writeScope(Env::real(), out_, "office", {"192.0.2.10"}).ok());
  const std::string file = out_ + "/office.json";
  const ino_t first = inodeOf(file);

  // A reader that holds the old file keeps reading the old content.
  const int reader = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(writeScope(Env::real(), out_, "office", {"192.0.2.10", "2001:db8::1"}).ok());
  char buf[256];
  const ssize_t n = ::pread(reader, buf, sizeof buf, 0);
  ::close(reader);
  // A failed pread (n < 0) is read as empty text, so the comparison fails instead of building a
  // string of negative length.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), kLine1);

  EXPECT_EQ(readFile(file), kLine1 + kLine2);
  // A new inode shows the file was replaced by a rename and not rewritten in place.
  EXPECT_NE(inodeOf(file), first);
  EXPECT_EQ(modeOf(file), 0644u);
  // No temporary file is left beside the target.
  EXPECT_EQ(listNames(out_), std::vector<std::string>{"office.json"});
}

TEST_F(OutputTest, FailedScopeLeavesTargetAndNoTemporaryFile) {
  ASSERT_EQ(::mkdir(out_.c_str(), 0755), 0);
  writeFile(out_ + "/s.json", "old\n");
  // The "N" stands for the random temporary number, which maskTemp hides in the child's message.
  const std::string tmp = out_ + "/N.tmp";

  // Each case runs in a child so that limits and identities stay there.
  struct Case {
    const char* name;
    mode_t dirMode;  // 0555 also stops an unprivileged owner
    bool dropPrivileges;
    std::function<void()> setUp;
    std::string want;  // temporary number masked
  } cases[] = {
      {"write beyond the file size limit", 0755, false,
       [] {
         // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
         // child.
         std::signal(SIGXFSZ, SIG_IGN);
         // A 100-byte limit: ten 55-byte lines are 550 bytes, so the write fails partway through.
         rlimit lim{100, 100};
         ::setrlimit(RLIMIT_FSIZE, &lim);
       },
       "write " + tmp + ": file too large"},
      {"temporary file in a directory not writable", 0555, true, [] {},
       "open " + tmp + ": permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(out_.c_str(), c.dirMode), 0);
    std::optional<std::string> got = runInChild(
        [&] {
          c.setUp();
          Status st = writeScope(Env::real(), out_, "s", std::vector<std::string>(10, "192.0.2.10"));
          return st ? std::string("ok") : st.error().message();
        },
        c.dropPrivileges);
    ::chmod(out_.c_str(), 0755);
    if (!got) {
      GTEST_SKIP() << "cannot drop privileges to nobody (65534)";
    }
    EXPECT_EQ(maskTemp(*got), c.want);
    // After either failure the old target is untouched and the temporary file has been removed.
    EXPECT_EQ(readFile(out_ + "/s.json"), "old\n");
    EXPECT_EQ(listNames(out_), std::vector<std::string>{"s.json"});
  }
}

TEST_F(OutputTest, TemporaryNamesRunOutAfterTenThousandTries) {
  ASSERT_EQ(::mkdir(out_.c_str(), 0755), 0);
  writeFile(out_ + "/7.tmp", "");
  FaultInjector fs(FileSystem::real());
  // Every temporary name drawn is then 7.tmp, which already exists, so every exclusive create
  // fails.
  fs.fixTempNumber(7);
  FileSystemEnv env(fs);
  Status st = writeScope(env, out_, "s", {"192.0.2.10"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "createtemp " + out_ + "/*.tmp: file already exists");
  // The writer tries exactly 10000 times, each time on the same name, before it gives up.
  EXPECT_EQ(fs.trace().size(), 10000u);
  for (const FaultInjector::Op& op : fs.trace()) {
    ASSERT_EQ(op.kind + " " + op.path, "createExclusive " + out_ + "/7.tmp");
  }
  EXPECT_EQ(listNames(out_), std::vector<std::string>{"7.tmp"});
}

// --- cleanStale -----------------------------------------------------------

TEST_F(OutputTest, CleaningEmptiesOnlyStaleScopeFiles) {
  ASSERT_EQ(::mkdir(out_.c_str(), 0755), 0);
  // The current scopes are a, a/b and b. Any "<name>.json" whose name is not one of them is stale,
  // and ".json" counts as the empty scope.
  const std::vector<std::string> stale = {".json", "c.json", "d.json", "e.json"};
  // These are kept: a current scope, a suffix in other case, a file that does not end in ".json",
  // and a temporary file.
  const std::vector<std::string> kept = {"a.json", "b.json", "x.JSON", "x.json.bak",
                                         "notes.txt", "json", "123.tmp"};
  for (const std::string& n : stale) writeFile(out_ + "/" + n, "stale\n", 0600);
  writeFile(out_ + "/e.json", "", 0600);  // already empty: emptied again all the same
  for (const std::string& n : kept) writeFile(out_ + "/" + n, "keep " + n, 0600);
  // old.json is a directory: the cleaning skips it and leaves its contents alone.
  ASSERT_EQ(::mkdir((out_ + "/old.json").c_str(), 0700), 0);
  writeFile(out_ + "/old.json/f", "keep");

  LogCapture log(LogLevel::kDebug);
  ASSERT_TRUE(cleanStale(out_, {"a", "a/b", "b"}).ok());

  for (const std::string& n : stale) {
    EXPECT_EQ(readFile(out_ + "/" + n), "") << n;
    // A stale file is truncated and its mode is set to 0644, even though it was created 0600.
    EXPECT_EQ(modeOf(out_ + "/" + n), 0644u) << n;
  }
  for (const std::string& n : kept) {
    EXPECT_EQ(readFile(out_ + "/" + n), "keep " + n);
    EXPECT_EQ(modeOf(out_ + "/" + n), 0600u) << n;
  }
  EXPECT_EQ(readFile(out_ + "/old.json/f"), "keep");
  // Files are cleaned in byte order of their names, and each one gets a DEBUG line.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                      "[DEBUG] cleaned stale output file .json",
                                      "[DEBUG] cleaned stale output file c.json",
                                      "[DEBUG] cleaned stale output file d.json",
                                      "[DEBUG] cleaned stale output file e.json",
                                  }));
}

TEST_F(OutputTest, CleaningStopsAtTheFirstFileItCannotOpen) {
  ASSERT_EQ(::mkdir(out_.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((scratch_ / "elsewhere").c_str(), 0755), 0);
  writeFile(out_ + "/a.json", "stale\n");
  writeFile(out_ + "/z.json", "stale\n");

  // A link to a directory is not a directory entry: it is opened, and fails.
  ASSERT_EQ(::symlink((scratch_ / "elsewhere").c_str(), (out_ + "/old.json").c_str()), 0);
  // Files are cleaned in name order, so a.json is emptied before old.json fails and z.json is
  // never reached.
  Status st = cleanStale(out_, {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "error cleaning stale file old.json: open " + out_ + "/old.json: is a directory");
  // The outer error wraps the open error as its cause and keeps its errno, EISDIR.
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->message(), "open " + out_ + "/old.json: is a directory");
  EXPECT_EQ(st.error().sysErrno(), EISDIR);
  EXPECT_EQ(readFile(out_ + "/a.json"), "");
  EXPECT_EQ(readFile(out_ + "/z.json"), "stale\n");

  // A file the service may not write.
  ASSERT_EQ(::unlink((out_ + "/old.json").c_str()), 0);
  // Mode 0666 lets the unprivileged child write a.json and z.json; m.json at 0444 it cannot open
  // for writing.
  writeFile(out_ + "/a.json", "stale\n", 0666);
  writeFile(out_ + "/m.json", "stale\n", 0444);
  writeFile(out_ + "/z.json", "stale\n", 0666);
  // With privileges dropped the child is not root, so the 0444 mode of m.json holds for it.
  std::optional<std::string> got = runInChild([&] {
    Status s = cleanStale(out_, {});
    return s ? std::string("ok") : s.error().message();
  });
  if (!got) {
    GTEST_SKIP() << "cannot drop privileges to nobody (65534)";
  }
  EXPECT_EQ(*got, "error cleaning stale file m.json: open " + out_ + "/m.json: permission denied");
  EXPECT_EQ(readFile(out_ + "/a.json"), "");
  EXPECT_EQ(readFile(out_ + "/m.json"), "stale\n");
  EXPECT_EQ(readFile(out_ + "/z.json"), "stale\n");
}

TEST_F(OutputTest, CleaningADirectoryThatCannotBeListedFails) {
  // out_ was never created, so listing it fails with ENOENT.
  Status st = cleanStale(out_, {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "open " + out_ + ": no such file or directory");
}

// --- WriteAll -------------------------------------------------------------

TEST_F(OutputTest, RunWritesEveryScopeAndCreatesTheDirectory) {
  // With a 027 mask the parents p1 and p2 come out 0777 & ~027 = 0750, while the output directory
  // itself is set to 0755.
  OutputWriter writer{scratch_ / "p1/p2/out"};
  Store& store = storeWith({{"192.0.2.10", "office"}, {"2001:db8::1", "office"}, {"192.0.2.7", "lab"}});
  {
    UmaskGuard mask(027);
    ASSERT_TRUE(writer.WriteAll(store).ok());
  }
  EXPECT_EQ(modeOf(scratch_ / "p1"), 0750u);
  EXPECT_EQ(modeOf(scratch_ / "p1/p2"), 0750u);
  EXPECT_EQ(modeOf(writer.dir()), 0755u);
  EXPECT_EQ(readFile(writer.dir() + "/office.json"), kLine1 + kLine2);
  EXPECT_EQ(readFile(writer.dir() + "/lab.json"), whitelistLine("192.0.2.7"));
  EXPECT_EQ(modeOf(writer.dir() + "/office.json"), 0644u);
  EXPECT_EQ(listNames(writer.dir()), (std::vector<std::string>{"lab.json", "office.json"}));

  // An existing directory gets exactly 0755 again, on every run.
  ASSERT_EQ(::chmod(writer.dir().c_str(), 0700), 0);
  // The chmod to 0700 just above is undone by this run, which sets 0755 again.
  ASSERT_TRUE(writer.WriteAll(store).ok());
  EXPECT_EQ(modeOf(writer.dir()), 0755u);
}

TEST_F(OutputTest, SomethingInPlaceOfTheDirectoryStopsTheRun) {
  Store& store = storeWith({{"192.0.2.10", "office"}});
  writeFile(scratch_ / "file", "keep");
  // Both a file at the path and a file as its parent fail at the same mkdir, on scratch/file, with
  // ENOTDIR.
  const std::pair<std::string, std::string> cases[] = {
      {scratch_ / "file", "mkdir " + scratch_ / "file" + ": not a directory"},
      {scratch_ / "file/out", "mkdir " + scratch_ / "file" + ": not a directory"},
  };
  for (const auto& [dir, want] : cases) {
    OutputWriter w{dir};
    Status st = w.WriteAll(store);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), want);
    EXPECT_EQ(st.error().sysErrno(), ENOTDIR);
  }
  EXPECT_EQ(readFile(scratch_ / "file"), "keep");
  // Nothing beyond the file is created: only the store's database and its WAL and shared-memory
  // files are there.
  EXPECT_EQ(listNames(scratch_.path()),
            (std::vector<std::string>{"file", "known.db", "known.db-shm", "known.db-wal"}));
}

TEST_F(OutputTest, DirectoryOfAnotherUserStopsTheRunAtChmod) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to own a directory the child may not chmod";
  }
  ASSERT_EQ(::mkdir(out_.c_str(), 0755), 0);
  // Mode 0777 lets nobody write in out_, but only the owner (root) may chmod it, so the run fails
  // at chmod and not at a write.
  ASSERT_EQ(::chmod(out_.c_str(), 0777), 0);
  writeFile(out_ + "/old.json", "stale\n");
  const std::string dbDir = scratch_ / "db";
  // The child opens its own database here, so the directory must be writable by nobody.
  ASSERT_EQ(::mkdir(dbDir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dbDir.c_str(), 0777), 0);

  std::optional<std::string> got = runInChild([&] {
    auto store = Store::openStore(dbDir + "/child.db", Duration{3600 * kSecond.ns}, nullptr);
    if (!store) return "openStore: " + store.error().message();
    // The child uses its forked copy of writer_.
    Status st = writer_.WriteAll(**store);
    (void)(*store)->Close();
    return st ? std::string("ok") : st.error().message();
  });
  if (!got) {
    GTEST_SKIP() << "cannot drop privileges to nobody (65534)";
  }
  EXPECT_EQ(*got, "chmod " + out_ + ": operation not permitted");
  // The run stopped at chmod, before the cleaning: the stale file and the 0777 mode are left as
  // they were.
  EXPECT_EQ(readFile(out_ + "/old.json"), "stale\n");
  EXPECT_EQ(modeOf(out_), 0777u);
}

TEST_F(OutputTest, StoreFailureChangesNothing) {
  ASSERT_EQ(::mkdir(out_.c_str(), 0700), 0);
  writeFile(out_ + "/gone.json", "stale\n");
  Store& store = storeWith({{"192.0.2.10", "office"}});
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((scratch_ / "known.db").c_str(), &db), SQLITE_OK);
  // A second connection adds a row with a NULL address, which makes AllIPs fail.
  const char* insertNull = "INSERT INTO known_ips VALUES (NULL, 'office', 0, 0)";
  ASSERT_EQ(sqlite3_exec(db, insertNull, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  // Calling AllIPs directly gives the message the run is expected to pass on unchanged.
  Result<ScopeListing> direct = store.AllIPs();
  ASSERT_FALSE(direct.has_value());

  Status st = writer_.WriteAll(store);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), direct.error().message());
  // The directory mode stays 0700: the store is read before the directory is created or its mode
  // is changed.
  EXPECT_EQ(modeOf(out_), 0700u);
  EXPECT_EQ(listNames(out_), std::vector<std::string>{"gone.json"});
  EXPECT_EQ(readFile(out_ + "/gone.json"), "stale\n");

  OutputWriter missing{scratch_ / "missing"};
  EXPECT_FALSE(missing.WriteAll(store).ok());
  // When the store fails, a directory that does not exist yet is not created either.
  EXPECT_FALSE(exists(scratch_ / "missing"));
}

TEST_F(OutputTest, EmptyStoreEmptiesEveryScopeFile) {
  ASSERT_EQ(::mkdir(out_.c_str(), 0755), 0);
  for (const char* n : {"b.json", "a.json", ".json"}) writeFile(out_ + "/" + n, "stale\n");
  writeFile(out_ + "/123.tmp", "keep");
  Store& store = storeWith({});
  LogCapture log(LogLevel::kDebug);
  ASSERT_TRUE(writer_.WriteAll(store).ok());
  for (const char* n : {"b.json", "a.json", ".json"}) EXPECT_EQ(readFile(out_ + "/" + n), "") << n;
  EXPECT_EQ(readFile(out_ + "/123.tmp"), "keep");
  // ".json" comes first because '.' sorts before 'a' in byte order.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                      "[DEBUG] cleaned stale output file .json",
                                      "[DEBUG] cleaned stale output file a.json",
                                      "[DEBUG] cleaned stale output file b.json",
                                  }));
}

// Scopes B, a and ab run in that byte order; a directory in place of one
// target stops the writing there, and the cleaning still runs with every
// scope.  A link to a directory named m.json makes the cleaning fail.
TEST_F(OutputTest, FailingScopeStopsLaterScopesButNotTheCleaning) {
  struct Case {
    std::string failing;  // scope whose target is a directory, or ""
    bool brokenCleaning;
  } cases[] = {{"B", false}, {"a", false}, {"ab", true}, {"", true}, {"", false}};
  // "B" (0x42) sorts before "a" (0x61), and "a" sorts before "ab" because it is a prefix of it.
  const std::vector<std::string> order = {"B", "a", "ab"};
  Store& store = storeWith({{"192.0.2.1", "a"}, {"192.0.2.2", "ab"}, {"192.0.2.3", "B"}});
  const std::string linked = scratch_ / "linked";
  ASSERT_EQ(::mkdir(linked.c_str(), 0755), 0);

  for (const Case& c : cases) {
    SCOPED_TRACE("failing " + c.failing + (c.brokenCleaning ? ", broken cleaning" : ""));
    // Each case starts from a fresh output directory.
    std::filesystem::remove_all(out_);
    ASSERT_EQ(::mkdir(out_.c_str(), 0755), 0);
    for (const std::string& s : order) {
      if (s == c.failing) {
        // A directory at the target makes the rename of the finished temporary file fail.
        ASSERT_EQ(::mkdir((out_ + "/" + s + ".json").c_str(), 0755), 0);
      } else {
        writeFile(out_ + "/" + s + ".json", "old\n");
      }
    }
    writeFile(out_ + "/c.json", "stale\n");
    writeFile(out_ + "/z.json", "stale\n");
    if (c.brokenCleaning) {
      // m.json sorts between c.json and z.json, so a failed cleaning empties c.json and leaves
      // z.json.
      ASSERT_EQ(::symlink(linked.c_str(), (out_ + "/m.json").c_str()), 0);
    }

    Status st = writer_.WriteAll(store);

    bool reached = false;
    for (const std::string& s : order) {
      // Scopes before the failing one get their new line; the failing one and those after keep
      // "old\n". With failing "" no scope is ever reached, so all are written.
      reached = reached || s == c.failing;
      if (s == c.failing) continue;
      // The expected line is built from the first address the store lists for scope s.
      const std::string want = reached ? "old\n" : whitelistLine(testing::allIPsMap(store)->at(s)[0]);
      EXPECT_EQ(readFile(out_ + "/" + s + ".json"), want) << s;
    }
    // c.json is emptied in every case: the cleaning runs even after a scope has failed.
    EXPECT_EQ(readFile(out_ + "/c.json"), "");
    EXPECT_EQ(readFile(out_ + "/z.json"), c.brokenCleaning ? "stale\n" : "");
    // No temporary file is left, even after a rename has failed.
    EXPECT_TRUE(tempNames(out_).empty());
    if (!c.failing.empty()) {
      ASSERT_FALSE(st.ok());
      const std::string target = out_ + "/" + c.failing + ".json";
      // The error reported is the rename of the temporary file onto the directory.
      EXPECT_EQ(maskTemp(st.error().message()), "rename " + out_ + "/N.tmp " + target + ": file exists");
    } else if (c.brokenCleaning) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(),
                "error cleaning stale file m.json: open " + out_ + "/m.json: is a directory");
    } else {
      EXPECT_TRUE(st.ok()) << st.error().message();
    }
  }
}

// Scopes that cannot be a file name in the directory are skipped with a WARN
// line; they still count as current for the cleaning.
TEST_F(OutputTest, UnwritableScopeNamesAreSkipped) {
  // 300 bytes, plus ".json", is longer than the directory allows for a name.
  const std::string longScope(300, 'L');
  const std::string nulScope("x\0y", 3);
  ASSERT_EQ(::mkdir(out_.c_str(), 0755), 0);
  // If the NUL cut the path short it would write to "x"; the test checks that x keeps its content.
  writeFile(out_ + "/x", "keep");  // what a path cut at the NUL would name
  // A client may send a scope of any size: the line quotes its start only.
  const std::string hugeScope = "a/" + std::string(100000, 'x');
  Store& store = storeWith({{"192.0.2.1", "a"}, {"192.0.2.2", "a/b"}, {"192.0.2.3", nulScope},
                            {"192.0.2.4", longScope}, {"192.0.2.5", "c"}, {"192.0.2.6", hugeScope}});
  LogCapture log(LogLevel::kDebug);
  ASSERT_TRUE(writer_.WriteAll(store).ok());

  EXPECT_EQ(listNames(out_), (std::vector<std::string>{"a.json", "c.json", "x"}));
  EXPECT_EQ(readFile(out_ + "/x"), "keep");
  EXPECT_EQ(readFile(out_ + "/c.json"), whitelistLine("192.0.2.5"));
  // Warnings come in byte order of scope. Quotes are cut at 256 bytes: 300 - 256 = 44 bytes not
  // shown, and "a/" plus 254 x's leaves 100002 - 256 = 99746. A NUL is shown as \x00.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "[WARN] no output file written for scope \"" + longScope.substr(0, 256) +
                    "\" (44 more bytes not shown) because its file name is longer than the directory allows",
                R"([WARN] no output file written for scope "a/b" because it contains a path separator)",
                "[WARN] no output file written for scope \"a/" + std::string(254, 'x') +
                    "\" (99746 more bytes not shown) because it contains a path separator",
                R"([WARN] no output file written for scope "x\x00y" because it contains a NUL byte)",
            }));
}

TEST_F(OutputTest, RunsTakeTurns) {
  Store& store = storeWith({{"192.0.2.10", "office"}});
  // The lock is taken before the thread starts, so WriteAll has to wait for it.
  std::unique_lock<Mutex> held(OutputWriterTestPeer::runLock(writer_));
  Status result = Error("not run");
  std::atomic<pid_t> runner{0};
  std::thread run([&] {
    // The thread publishes its id so that waitUntilBlocked can check that this thread is waiting.
    runner = testing::thisThreadId();
    result = writer_.WriteAll(store);
  });
  while (runner.load() == 0) std::this_thread::yield();
  // The run is inside WriteAll, waiting for the lock, and has written nothing.
  EXPECT_TRUE(testing::waitUntilBlocked(runner.load()));
  EXPECT_FALSE(exists(out_));
  // An address stored while the run waits is in the file it writes: the run
  // reads the table only once it holds the lock.
  ASSERT_TRUE(store.UpsertIP("2001:db8::1", "office").ok());
  // Releasing the lock lets the waiting run go ahead; it then reads a table that already holds
  // both addresses.
  held.unlock();
  run.join();
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(readFile(out_ + "/office.json"), kLine1 + kLine2);
}

}  // namespace
}  // namespace ferro
