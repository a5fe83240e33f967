#include "probe-dns/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "util/file.h"
#include "util/text.h"

namespace netcheck::probedns {
namespace {

namespace fs = std::filesystem;

// An output folder of its own for each test, under the test's temporary folder.
class WriteKnotFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "probe-dns-output-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void plant(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.insert(entry.path().filename());
    return out;
  }
  struct stat info(const std::string& name) const {
    struct stat out {};
    EXPECT_EQ(stat((dir_ + "/" + name).c_str(), &out), 0) << name;
    return out;
  }

  std::string dir_;
};

// A missing file is made and a changed one replaced, both mode 0644 whatever
// the umask; a file whose bytes stay is not touched (same inode, same mtime,
// set an hour back so that a rewrite would show even on a coarse clock).
TEST_F(WriteKnotFilesTest, MakesMissingReplacesChangedLeavesTheSame) {
  plant("knot.conf", "same\n");
  plant("probe.zone", "old zone\n");
  const struct timespec hourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "/knot.conf").c_str(), hourAgo, 0), 0);
  const struct stat same = info("knot.conf");
  const mode_t oldMask = umask(077);

  const std::vector<KnotFile> files = {
      {"knot.conf", "same\n"}, {"probe.zone", "new zone\n"}, {"geoip.conf", "geoip\n"}};
  WriteResult written = writeKnotFiles(dir_, files);
  umask(oldMask);

  EXPECT_EQ(written.error, "");
  EXPECT_EQ(written.Changed, 2u);
  EXPECT_EQ(names(), (std::set<std::string>{"knot.conf", "probe.zone", "geoip.conf"}));
  for (const KnotFile& file : files) {
    EXPECT_EQ(readFile((dir_ + "/" + file.Name).c_str()), file.Text) << file.Name;
    EXPECT_EQ(info(file.Name).st_mode & 07777, 0644u) << file.Name;
  }
  EXPECT_EQ(info("knot.conf").st_ino, same.st_ino);
  EXPECT_EQ(info("knot.conf").st_mtim.tv_sec, same.st_mtim.tv_sec);

  // The same files again: nothing to do.
  const struct stat zone = info("probe.zone");
  written = writeKnotFiles(dir_, files);
  EXPECT_EQ(written.error, "");
  EXPECT_EQ(written.Changed, 0u);
  EXPECT_EQ(info("probe.zone").st_ino, zone.st_ino);
}

// A file that cannot be written or cannot take its place fails the whole
// write: an error naming it, and every old file as it was, the ones before
// it in the list too, without temporary files left behind. A folder in a
// file's place stops root as well as anyone.
TEST_F(WriteKnotFilesTest, FailureLeavesTheOldFiles) {
  struct Case {
    std::string Blocked;    // made a folder
    std::string WantError;  // % for the folder; the words for EISDIR follow
  };
  const Case cases[] = {
      {"geoip.conf", "cannot replace %/geoip.conf: "},
      {"whoami.zone", "cannot replace %/whoami.zone: "},
      {".whoami.zone.new", "cannot write %/.whoami.zone.new: "},
  };
  const std::vector<KnotFile> files = {
      {"geoip.conf", "new geoip\n"}, {"probe.zone", "new zone\n"}, {"whoami.zone", "whoami\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Blocked);
    fs::remove_all(dir_);
    ASSERT_TRUE(fs::create_directory(dir_));
    plant("probe.zone", "old zone\n");
    if (c.Blocked != "geoip.conf") plant("geoip.conf", "old geoip\n");
    ASSERT_TRUE(fs::create_directory(dir_ + "/" + c.Blocked));
    const std::set<std::string> before = names();

    WriteResult written = writeKnotFiles(dir_, files);

    std::string wantError = c.WantError;
    wantError.replace(wantError.find('%'), 1, dir_);
    wantError += systemErrorText(EISDIR);
    EXPECT_EQ(written.error, wantError);
    EXPECT_EQ(written.Changed, 0u);
    EXPECT_EQ(names(), before);
    EXPECT_EQ(readFile((dir_ + "/probe.zone").c_str()), "old zone\n");
    if (c.Blocked != "geoip.conf") {
      EXPECT_EQ(readFile((dir_ + "/geoip.conf").c_str()), "old geoip\n");
    }
  }
}

}  // namespace
}  // namespace netcheck::probedns
