// Atomic file replacement: the two temporary-name forms, the mode, what a
// dropped replacement removes, the descriptor handed over to another opener,
// and a directory in place of the target.
#include "core/file_replacement.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/file_system.h"

namespace ferro {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh directory from mkdtemp that is removed afterwards, so names() sees only
// files the test or the replacement created.
class FileReplacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ferro_replace_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Sorted so comparisons do not depend on directory iteration order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Returns all permission bits, setuid, setgid and sticky included, or 0 when stat fails, so a
  // missing file matches no expected mode.
  static unsigned modeOf(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  std::string dir_;
  // The same real FileSystem is handed to both factories.
  FileSystem& fs_ = FileSystem::real();
};

// Runs both factories against the same target t. The beside form names the temporary file t.tmp-
// plus six alphanumerics, and the numbered form uses digits plus ".tmp" in the given directory.
// The requested mode is applied exactly even under umask 077, which would strip the group and
// other bits. The target keeps its old content until commit, and afterwards only t remains. before
// carries the previous case's committed content forward.
TEST_F(FileReplacementTest, CommitReplacesTheTargetWithTheTemporaryFile) {
  { std::ofstream(path("t")) << "old"; }
  struct Case {
    const char* name;
    bool numbered;
    std::string tempPattern;
    unsigned mode;
  } cases[] = {
      {"beside the target", false, dir_ + "/t\\.tmp-[A-Za-z0-9]{6}", 0640},
      {"numbered in the directory", true, dir_ + "/[0-9]+\\.tmp", 0644},
  };
  std::string before = "old";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The restrictive umask covers only the creation call and is restored right after, before any
    // assertion can return early.
    const mode_t saved = ::umask(077);
    Result<FileReplacement> file = c.numbered ? FileReplacement::numbered(fs_, dir_, path("t"), c.mode)
                                              : FileReplacement::besideTarget(fs_, path("t"), c.mode);
    ::umask(saved);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    EXPECT_TRUE(std::regex_match(file->tempPath(), std::regex(c.tempPattern))) << file->tempPath();
    EXPECT_EQ(modeOf(file->tempPath()), c.mode);
    ASSERT_TRUE(file->append("new ").ok());
    ASSERT_TRUE(file->append(c.name).ok());
    EXPECT_EQ(read(path("t")), before);
    ASSERT_TRUE(file->commit().ok());
    before = std::string("new ") + c.name;
    EXPECT_EQ(read(path("t")), before);
    EXPECT_EQ(modeOf(path("t")), c.mode);
    EXPECT_EQ(names(), std::vector<std::string>{"t"});
  }
}

// Another opener writes the file while the replacement holds no descriptor
// of it; commit() opens it again to flush it.
TEST_F(FileReplacementTest, ClosedTemporaryFileIsWrittenByAnotherOpener) {
  Result<FileReplacement> file = FileReplacement::besideTarget(fs_, path("t"), 0600);
  ASSERT_TRUE(file.has_value());
  // After closeTemp, the loop over /proc/self/fd checks that no open descriptor of this process
  // still names the temporary path.
  ASSERT_TRUE(file->closeTemp().ok());
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(e.path(), ec).string(), file->tempPath());
  }
  { std::ofstream(file->tempPath()) << "written elsewhere"; }
  ASSERT_TRUE(file->commit().ok());
  EXPECT_EQ(read(path("t")), "written elsewhere");
  EXPECT_EQ(modeOf(path("t")), 0600u);
}

// Dropping an uncommitted replacement removes the temporary file and each
// temporary-path-plus-suffix given to alsoRemove, and nothing else. Five files exist before the
// drop: t, the temporary file and three suffixed files. Two remain afterwards, t and the "-other"
// file, which sorts after "t" because "t" is its prefix.
TEST_F(FileReplacementTest, DroppedReplacementRemovesItsFilesAndKeepsTheTarget) {
  { std::ofstream(path("t")) << "old"; }
  {
    Result<FileReplacement> file = FileReplacement::besideTarget(fs_, path("t"), 0600);
    ASSERT_TRUE(file.has_value());
    file->alsoRemove({"-journal", "-wal"});
    ASSERT_TRUE(file->append("half").ok());
    for (const char* suffix : {"-journal", "-wal", "-other"}) {
      std::ofstream(file->tempPath() + suffix) << "x";
    }
    EXPECT_EQ(names().size(), 5u);
    // Moved from: only the last owner removes.
    FileReplacement moved = std::move(*file);
  }
  EXPECT_EQ(read(path("t")), "old");
  ASSERT_EQ(names().size(), 2u);
  EXPECT_EQ(names()[0], "t");
  EXPECT_TRUE(names()[1].ends_with("-other")) << names()[1];
}

// The numbered form refuses a directory in place of the target as "file
// exists"; the other reports the system's reason.  The failed commit removes
// the temporary file at once.
TEST_F(FileReplacementTest, DirectoryInPlaceOfTheTargetFailsTheRename) {
  ASSERT_TRUE(fs::create_directory(path("d")));
  struct Case {
    bool numbered;
    std::string reason;
  } cases[] = {{true, "file exists"}, {false, "is a directory"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.numbered ? "numbered" : "beside the target");
    Result<FileReplacement> file = c.numbered ? FileReplacement::numbered(fs_, dir_, path("d"), 0644)
                                              : FileReplacement::besideTarget(fs_, path("d"), 0644);
    ASSERT_TRUE(file.has_value());
    const std::string temp = file->tempPath();
    Status st = file->commit();
    ASSERT_FALSE(st.ok());
    // The error names the temporary path, then the target, then the reason. names() shows the
    // temporary file is already gone and only d remains.
    EXPECT_EQ(st.error().message(), "rename " + temp + " " + path("d") + ": " + c.reason);
    EXPECT_EQ(names(), std::vector<std::string>{"d"});
  }
}

// Creating in a missing directory fails at open. The beside form reports its name pattern with "*"
// for the random part; the numbered form reports the concrete numbered path it tried.
TEST_F(FileReplacementTest, CreateFailureNamesTheTemporaryFile) {
  const std::string missing = path("no/t");
  Result<FileReplacement> beside = FileReplacement::besideTarget(fs_, missing, 0644);
  ASSERT_FALSE(beside.has_value());
  EXPECT_EQ(beside.error().message(), "open " + missing + ".tmp-*: no such file or directory");
  Result<FileReplacement> numbered = FileReplacement::numbered(fs_, path("no"), missing, 0644);
  ASSERT_FALSE(numbered.has_value());
  EXPECT_TRUE(std::regex_match(numbered.error().message(),
                               std::regex("open " + path("no") + "/[0-9]+\\.tmp: no such file or directory")))
      << numbered.error().message();
}

}  // namespace
}  // namespace ferro
