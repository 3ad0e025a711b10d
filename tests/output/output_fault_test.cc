// Every file-system operation of a run failed in turn, and a power cut after
// every operation.
//
// A run over three scopes and two stale files is first recorded without
// faults; then for each position N the same run is repeated with the N-th
// operation failing (EIO, ENOSPC), on disk and in memory.  The error must
// name the operation, its path and the reason; each scope file must hold
// exactly what the rules for that step leave (complete old or complete new
// content, nothing after a failing scope changed), the cleaning must follow
// its own rules, and no temporary file or descriptor may be left.
//
// The power cut stops the run after operation N and throws away whatever no
// sync made durable.  Every scope file must then hold its complete old or new
// content, and a scope whose directory was flushed before the cut must keep
// its new content: this proves the order of the flushes.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errno_reason.h"
#include "fault_fs.h"
#include "output/output.h"
#include "output_test_util.h"
#include "scope_map.h"
#include "store/store.h"

namespace ferro {
namespace {

using namespace testing_output;

// Where the files of a run live: a scratch directory on disk, or memory.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual FileSystem& fs() = 0;
  virtual std::string root() const = 0;
  virtual void reset() = 0;  // the root, empty
  virtual void putDirectory(const std::string& path) = 0;
  virtual void putFile(const std::string& path, const std::string& content, unsigned mode) = 0;
  virtual std::optional<std::string> read(const std::string& path) const = 0;
  virtual unsigned mode(const std::string& path) const = 0;
  virtual std::vector<std::string> names(const std::string& dir) const = 0;
  virtual int openCount() const = 0;
};

class DiskBackend final : public Backend {
 public:
  FileSystem& fs() override { return FileSystem::real(); }
  std::string root() const override { return scratch_.path(); }
  void reset() override {
    for (const std::string& n : listNames(root())) std::filesystem::remove_all(scratch_ / n);
  }
  void putDirectory(const std::string& path) override { ::mkdir(path.c_str(), 0755); }
  void putFile(const std::string& path, const std::string& content, unsigned mode) override {
    writeFile(path, content, mode);
  }
  std::optional<std::string> read(const std::string& path) const override {
    if (!exists(path)) return std::nullopt;
    return readFile(path);
  }
  unsigned mode(const std::string& path) const override { return modeOf(path); }
  std::vector<std::string> names(const std::string& dir) const override { return listNames(dir); }
  int openCount() const override { return static_cast<int>(listNames("/proc/self/fd").size()); }

 private:
  ScratchDir scratch_;
};

class MemBackend final : public Backend {
 public:
  FileSystem& fs() override { return *mem_; }
  MemFileSystem& mem() { return *mem_; }
  std::string root() const override { return "/srv"; }
  void reset() override {
    mem_ = std::make_unique<MemFileSystem>();
    mem_->putDirectory(root());
  }
  void putDirectory(const std::string& path) override { mem_->putDirectory(path); }
  void putFile(const std::string& path, const std::string& content, unsigned mode) override {
    mem_->putFile(path, content, mode);
  }
  std::optional<std::string> read(const std::string& path) const override { return mem_->read(path); }
  unsigned mode(const std::string& path) const override { return mem_->modeOf(path).value_or(0); }
  std::vector<std::string> names(const std::string& dir) const override { return mem_->names(dir); }
  int openCount() const override { return mem_->openCount(); }

 private:
  std::unique_ptr<MemFileSystem> mem_;
};

const std::vector<std::string> kScopes = {"a", "b", "c"};  // the store's, in write order
const std::vector<std::string> kStale = {"gone.json", "zz.json"};

// An output directory that exists with an old file for every scope, two
// stale files (mode 0600, so that their new mode shows), a file and a
// directory the cleaning must leave alone; or one that is missing together
// with its parent.
struct Scenario {
  const char* name;
  bool existing;
  std::string outIn(const Backend& b) const { return b.root() + (existing ? "/out" : "/new/out"); }
};
const Scenario kScenarios[] = {{"existing directory", true}, {"missing directory", false}};

void prepare(Backend& b, const Scenario& sc) {
  b.reset();
  if (!sc.existing) return;
  const std::string out = sc.outIn(b);
  b.putDirectory(out);
  for (const std::string& s : kScopes) b.putFile(out + "/" + s + ".json", "old " + s + "\n", 0644);
  for (const std::string& n : kStale) b.putFile(out + "/" + n, "stale " + n + "\n", 0600);
  b.putFile(out + "/notes.txt", "notes\n", 0600);
  b.putDirectory(out + "/sub.json");
}

std::optional<std::string> oldContent(const Scenario& sc, const std::string& scope) {
  if (!sc.existing) return std::nullopt;
  return "old " + scope + "\n";
}

// What the rules leave after a failure of one operation.
struct Expected {
  std::string error;  // "" for success
  std::string cause;  // the kept cause of a stale file's error
  size_t scopesNew = kScopes.size();
  bool cleaned = true;
  size_t staleEmptied = kStale.size();
  std::string staleModeKept;  // a stale file whose mode change failed
};

class OutputFaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    storeDir_ = new ScratchDir;
    auto opened = Store::openStore(*storeDir_ / "known.db", Duration{3600 * kSecond.ns}, nullptr);
    ASSERT_TRUE(opened.has_value());
    store_ = opened->release();
    for (const auto& [ip, scope] : std::vector<std::pair<std::string, std::string>>{
             {"192.0.2.1", "a"}, {"192.0.2.2", "a"}, {"2001:db8::1", "b"}, {"2001:db8::2", "b"},
             {"2001:db8::3", "b"}, {"198.51.100.7", "c"}}) {
      ASSERT_TRUE(store_->UpsertIP(ip, scope).ok());
    }
    Result<testing::ScopeMap> all = testing::allIPsMap(*store_);
    ASSERT_TRUE(all.has_value());
    newContent_.clear();
    for (const auto& [scope, ips] : *all) {
      for (const std::string& ip : ips) newContent_[scope] += whitelistLine(ip);
    }
  }
  static void TearDownTestSuite() {
    (void)store_->Close();
    delete store_;
    delete storeDir_;
  }

  // The operations of a run without faults.
  static std::vector<FaultInjector::Op> recordRun(Backend& b, const Scenario& sc) {
    prepare(b, sc);
    FaultInjector inj(b.fs());
    FileSystemEnv env(inj);
    OutputWriter writer{sc.outIn(b), env};
    EXPECT_TRUE(writer.WriteAll(*store_).ok());
    return inj.trace();
  }

  static Expected expectFor(const std::vector<FaultInjector::Op>& trace, size_t n, int err,
                            const std::string& out);

  static inline ScratchDir* storeDir_ = nullptr;
  static inline Store* store_ = nullptr;
  static inline std::map<std::string, std::string> newContent_;
};

// Classifies operation n (0-based) of a fault-free trace: directory steps
// before the first temporary file, then one block per scope, then the
// cleaning, which begins with the opening of the directory it lists.
Expected OutputFaultTest::expectFor(const std::vector<FaultInjector::Op>& trace, size_t n, int err,
                                    const std::string& out) {
  size_t cleanStart = trace.size();
  for (size_t k = 1; k < trace.size(); ++k) {
    if (trace[k].kind == "listDirectory") cleanStart = k - 1;
  }
  size_t created = 0;  // temporary files created up to n: the scope's number + 1
  for (size_t k = 0; k <= n && k < cleanStart; ++k) created += trace[k].kind == "createExclusive";
  const FaultInjector::Op& op = trace[n];
  const std::string reason = errnoReason(err);
  Expected e;
  auto fail = [&](std::string word) { return word + " " + op.path + ": " + reason; };

  if (n >= cleanStart) {  // the cleaning; every scope is written
    if (op.kind == "openDirectory") {
      e.error = fail("open");
      e.staleEmptied = 0;
    } else if (op.kind == "listDirectory") {
      e.error = fail("readdirent");
      e.staleEmptied = 0;
    } else if (op.kind == "lstatKind") {
      e.error = fail("lstat");
      e.staleEmptied = 0;
    } else if (op.kind == "openTruncate") {
      const std::string name = op.path.substr(op.path.rfind('/') + 1);
      e.cause = fail("open");
      e.error = "error cleaning stale file " + name + ": " + e.cause;
      e.staleEmptied = static_cast<size_t>(std::find(kStale.begin(), kStale.end(), name) - kStale.begin());
    } else if (op.kind == "changeMode") {
      e.staleModeKept = op.path.substr(op.path.rfind('/') + 1);
    }  // closing the directory or a stale file: ignored
    return e;
  }
  if (created == 0) {  // creating the directory and setting its mode
    if (op.kind == "makeDirectory") e.error = fail("mkdir");
    if (op.kind == "changeModeAt") e.error = fail("chmod");
    if (!e.error.empty()) {
      e.scopesNew = 0;
      e.cleaned = false;
    }
    return e;  // a failed look at a level only leads to an attempt to create it
  }
  // The steps of a scope file's replacement that fail the run: operation word, and whether
  // the scope's new file is in place by then.
  struct Step {
    const char* kind;
    bool onTemp;  // the temporary file's descriptor, or the directory's
    const char* word;
    bool written;
  };
  static const Step kSteps[] = {
      {"createExclusive", true, "open", false}, {"changeMode", true, "chmod", false},
      {"write", true, "write", false},          {"sync", true, "sync", false},
      {"close", true, "close", false},          {"openDirectory", false, "open", true},
      {"sync", false, "sync", true},
  };
  const size_t scope = created - 1;
  const bool onTemp = op.path.ends_with(".tmp");
  for (const Step& step : kSteps) {
    if (op.kind == step.kind && onTemp == step.onTemp) {
      e.error = fail(step.word);
      e.scopesNew = step.written ? scope + 1 : scope;
    }
  }
  if (op.kind == "rename") {
    e.error = "rename " + op.path + " " + out + "/" + kScopes[scope] + ".json: " + reason;
    e.scopesNew = scope;
  }
  return e;  // looking at the target, closing the directory: ignored
}

struct FaultParam {
  bool onDisk;
  int err;
};

void PrintTo(const FaultParam& p, std::ostream* os) {
  *os << (p.onDisk ? "disk, " : "memory, ") << errnoReason(p.err);
}

class OutputFaultInjectionTest : public OutputFaultTest,
                                 public ::testing::WithParamInterface<FaultParam> {};

TEST_P(OutputFaultInjectionTest, EveryFailingOperationLeavesWhatTheRulesSay) {
  const FaultParam p = GetParam();
  std::unique_ptr<Backend> b;
  if (p.onDisk) {
    b = std::make_unique<DiskBackend>();
  } else {
    b = std::make_unique<MemBackend>();
  }
  int points = 0;
  for (const Scenario& sc : kScenarios) {
    const std::string out = sc.outIn(*b);
    const std::vector<FaultInjector::Op> trace = recordRun(*b, sc);
    ASSERT_GT(trace.size(), 20u);
    for (size_t n = 0; n < trace.size(); ++n) {
      SCOPED_TRACE(std::string(sc.name) + ", operation " + std::to_string(n + 1) + " " + trace[n].kind + " " +
                   trace[n].path);
      const Expected e = expectFor(trace, n, p.err, out);
      prepare(*b, sc);
      const int fdsBefore = b->openCount();
      FaultInjector inj(b->fs());
      inj.failAt(static_cast<long>(n + 1), p.err);
      FileSystemEnv env(inj);
      OutputWriter writer{out, env};
      Status st = writer.WriteAll(*store_);
      ++points;

      ASSERT_EQ(inj.trace()[n].kind, trace[n].kind);  // the run is repeatable
      if (e.error.empty()) {
        EXPECT_TRUE(st.ok()) << st.error().message();
      } else {
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message(), e.error);
        EXPECT_EQ(st.error().sysErrno(), p.err);
        if (!e.cause.empty()) {
          ASSERT_NE(st.error().cause(), nullptr);
          EXPECT_EQ(st.error().cause()->message(), e.cause);
        }
      }
      std::vector<std::string> wantNames;
      for (size_t i = 0; i < kScopes.size(); ++i) {
        const std::string path = out + "/" + kScopes[i] + ".json";
        if (i < e.scopesNew) {
          EXPECT_EQ(b->read(path), newContent_.at(kScopes[i])) << kScopes[i];
          EXPECT_EQ(b->mode(path), 0644u) << kScopes[i];
        } else {
          EXPECT_EQ(b->read(path), oldContent(sc, kScopes[i])) << kScopes[i];
        }
        if (b->read(path)) wantNames.push_back(kScopes[i] + ".json");
      }
      if (sc.existing) {
        for (size_t j = 0; j < kStale.size(); ++j) {
          const std::string path = out + "/" + kStale[j];
          const bool emptied = e.cleaned && j < e.staleEmptied;
          EXPECT_EQ(b->read(path), emptied ? "" : "stale " + kStale[j] + "\n") << kStale[j];
          EXPECT_EQ(b->mode(path), emptied && kStale[j] != e.staleModeKept ? 0644u : 0600u) << kStale[j];
        }
        EXPECT_EQ(b->read(out + "/notes.txt"), "notes\n");
        wantNames = {"a.json", "b.json", "c.json", "gone.json", "notes.txt", "sub.json", "zz.json"};
      }
      EXPECT_EQ(b->names(out), wantNames) << "a temporary file or other entry was left";
      EXPECT_EQ(b->openCount(), fdsBefore) << "a descriptor was left open";
    }
  }
  RecordProperty("failure_points", points);
  std::printf("%d failure points, each checked\n", points);
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, OutputFaultInjectionTest,
                         ::testing::Values(FaultParam{true, EIO}, FaultParam{true, ENOSPC},
                                           FaultParam{false, EIO}, FaultParam{false, ENOSPC}),
                         [](const auto& p) {
                           return std::string(p.param.onDisk ? "Disk" : "Memory") +
                                  (p.param.err == EIO ? "EIO" : "ENOSPC");
                         });

TEST_F(OutputFaultTest, PowerCutAfterAnyOperationKeepsCompleteFiles) {
  MemBackend b;
  int points = 0;
  for (const Scenario& sc : kScenarios) {
    const std::string out = sc.outIn(b);
    const std::vector<FaultInjector::Op> trace = recordRun(b, sc);
    // The flush of the directory that makes each scope's rename durable.
    std::vector<size_t> durableAt;
    for (size_t k = 0; k < trace.size(); ++k) {
      if (trace[k].kind == "sync" && trace[k].path == out) durableAt.push_back(k + 1);
    }
    ASSERT_EQ(durableAt.size(), kScopes.size());

    for (size_t n = 1; n <= trace.size(); ++n) {
      SCOPED_TRACE(std::string(sc.name) + ", cut after operation " + std::to_string(n) + " " +
                   trace[n - 1].kind + " " + trace[n - 1].path);
      prepare(b, sc);
      {
        FaultInjector inj(b.fs());
        inj.stopAfter(static_cast<long>(n));
        FileSystemEnv env(inj);
        OutputWriter writer{out, env};
        (void)writer.WriteAll(*store_);
      }
      b.mem().powerLoss();
      ++points;

      for (size_t i = 0; i < kScopes.size(); ++i) {
        const std::string path = out + "/" + kScopes[i] + ".json";
        const std::optional<std::string> got = b.read(path);
        const bool isNew = got == newContent_.at(kScopes[i]);
        EXPECT_TRUE(isNew || got == oldContent(sc, kScopes[i]))
            << kScopes[i] << " holds neither its old nor its new content: " << got.value_or("<missing>");
        if (isNew) {
          EXPECT_EQ(b.mode(path), 0644u) << kScopes[i];
        }
        // A directory that existed before the run keeps every flushed rename;
        // one the run created may vanish with everything in it, since its
        // parent is never flushed.
        if (sc.existing && n >= durableAt[i]) {
          EXPECT_TRUE(isNew) << kScopes[i] << " lost after its flush";
        }
      }
      if (sc.existing) {
        for (const std::string& name : kStale) {
          const std::optional<std::string> got = b.read(out + "/" + name);
          EXPECT_TRUE(got == "" || got == "stale " + name + "\n") << name;
        }
      }

      // The next start-up run repairs everything.
      FileSystemEnv env(b.fs());
      OutputWriter writer{out, env};
      ASSERT_TRUE(writer.WriteAll(*store_).ok());
      for (const std::string& s : kScopes) EXPECT_EQ(b.read(out + "/" + s + ".json"), newContent_.at(s));
      for (const std::string& name : b.names(out)) EXPECT_FALSE(name.ends_with(".tmp")) << name;
    }
  }
  RecordProperty("power_cut_points", points);
  std::printf("%d power-cut points, each checked\n", points);
}

}  // namespace
}  // namespace ferro
