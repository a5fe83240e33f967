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

  std::string linkOf(const std::string& name) const {
    std::error_code error;
    return fs::read_symlink(dir_ + "/" + name, error).string();
  }
  std::string text(const std::string& name) const {
    return readFile((dir_ + "/" + name).c_str()).value_or("(none)");
  }

  const std::vector<KnotFile> old_ = {{"knot.conf", "old conf\n"},
                                      {"probe.zone", "old zone\n"},
                                      {"whoami.zone", "old whoami\n"},
                                      {"geoip.conf", "old geoip\n"}};
  const std::vector<KnotFile> new_ = {{"knot.conf", "old conf\n"},
                                      {"probe.zone", "new zone\n"},
                                      {"whoami.zone", "old whoami\n"},
                                      {"geoip.conf", "new geoip\n"}};
  const std::set<std::string> names_ = {"knot.conf", "probe.zone", "whoami.zone", "geoip.conf"};

  std::set<std::string> namesAnd(std::initializer_list<std::string> more) const {
    std::set<std::string> out = names_;
    out.insert(more);
    return out;
  }
  void expectFiles(const std::vector<KnotFile>& files) const {
    for (const KnotFile& file : files) {
      EXPECT_EQ(text(file.Name), file.Text) << file.Name;
      EXPECT_EQ(linkOf(file.Name), "current/" + file.Name);
    }
  }
};

// Each name is a link through `current` into the set's folder; the files
// are mode 0644 and the folder 0755 whatever the umask. The same bytes again
// move nothing (the link, the files' inodes and times stay, set an hour back
// so that a rewrite would show even on a coarse clock); one file changed
// brings a whole new set, and the old one and a half set a killed run left
// are removed.
TEST_F(WriteKnotFilesTest, SwitchesTheWholeSetAtOnce) {
  const mode_t oldMask = umask(077);
  WriteResult written = writeKnotFiles(dir_, old_);
  umask(oldMask);
  EXPECT_EQ(written.Error, "");
  EXPECT_EQ(written.Changed, 4u);
  EXPECT_EQ(names(), namesAnd({"current", ".set-1"}));
  EXPECT_EQ(linkOf("current"), ".set-1");
  expectFiles(old_);
  for (const std::string& name : names_) EXPECT_EQ(info(name).st_mode & 07777, 0644u) << name;
  EXPECT_EQ(info(".set-1").st_mode & 07777, 0755u);

  const struct timespec hourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "/.set-1/probe.zone").c_str(), hourAgo, 0), 0);
  const struct stat zone = info("probe.zone");
  struct stat current {};
  ASSERT_EQ(lstat((dir_ + "/current").c_str(), &current), 0);
  ASSERT_TRUE(fs::create_directory(dir_ + "/.set-2"));
  plant(".set-2/knot.conf", "half\n");

  written = writeKnotFiles(dir_, old_);
  EXPECT_EQ(written.Error, "");
  EXPECT_EQ(written.Changed, 0u);
  EXPECT_EQ(names(), namesAnd({"current", ".set-1"}));
  struct stat same {};
  ASSERT_EQ(lstat((dir_ + "/current").c_str(), &same), 0);
  EXPECT_EQ(same.st_ino, current.st_ino);
  EXPECT_EQ(info("probe.zone").st_ino, zone.st_ino);
  EXPECT_EQ(info("probe.zone").st_mtim.tv_sec, zone.st_mtim.tv_sec);

  written = writeKnotFiles(dir_, new_);
  EXPECT_EQ(written.Error, "");
  EXPECT_EQ(written.Changed, 2u);
  EXPECT_EQ(names(), namesAnd({"current", ".set-2"}));
  EXPECT_EQ(linkOf("current"), ".set-2");
  expectFiles(new_);
}

// Plain files in the names, as a run before the set layout left them, are
// taken into a set as they are (the same inodes when the bytes stay), then
// replaced as any set; anything else in a name's place is replaced.
TEST_F(WriteKnotFilesTest, TakesOverPlainFiles) {
  for (const KnotFile& file : old_) plant(file.Name, file.Text);
  const struct stat conf = info("knot.conf");
  WriteResult written = writeKnotFiles(dir_, old_);
  EXPECT_EQ(written.Error, "");
  EXPECT_EQ(written.Changed, 0u);
  EXPECT_EQ(names(), namesAnd({"current", ".set-1"}));
  expectFiles(old_);
  EXPECT_EQ(info("knot.conf").st_ino, conf.st_ino);

  fs::remove_all(dir_);
  ASSERT_TRUE(fs::create_directory(dir_));
  plant("knot.conf", "old conf\n");
  plant("probe.zone", "old zone\n");
  // A FIFO is not read (no writer would ever come), only replaced.
  ASSERT_EQ(mkfifo((dir_ + "/whoami.zone").c_str(), 0644), 0);
  written = writeKnotFiles(dir_, new_);
  EXPECT_EQ(written.Error, "");
  EXPECT_EQ(written.Changed, 3u);
  EXPECT_EQ(names(), namesAnd({"current", ".set-2"}));
  expectFiles(new_);
}

// A failure at any step leaves the names giving the old set whole, with no
// new set folder or temporary link left behind: before anything is made (a
// folder in a name's place), at the new set's folder (a plain file in the
// way of its name) and at the switch (a folder in the way of the new link's
// temporary name). A folder stops root as well as anyone.
TEST_F(WriteKnotFilesTest, FailureLeavesTheOldSet) {
  struct Case {
    std::string Blocked;
    bool Folder;        // a folder in the way; else a plain file
    std::string Error;  // % for the output folder
  };
  const Case cases[] = {
      {"geoip.conf", true, "cannot replace %/geoip.conf: is a directory"},
      {".set-2", false, "cannot make %/.set-2: file exists"},
      {".current.new", true, "cannot make %/.current.new: is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Blocked);
    fs::remove_all(dir_);
    ASSERT_TRUE(fs::create_directory(dir_));
    ASSERT_EQ(writeKnotFiles(dir_, old_).Error, "");
    fs::remove(dir_ + "/" + c.Blocked);
    if (c.Folder) {
      ASSERT_TRUE(fs::create_directory(dir_ + "/" + c.Blocked));
      plant(c.Blocked + "/file", "in the way\n");
    } else {
      plant(c.Blocked, "in the way\n");
    }
    const std::set<std::string> before = names();

    WriteResult written = writeKnotFiles(dir_, new_);

    std::string error = c.Error;
    error.replace(error.find('%'), 1, dir_);
    EXPECT_EQ(written.Error, error);
    EXPECT_EQ(written.Changed, 0u);
    EXPECT_EQ(names(), before);
    EXPECT_EQ(linkOf("current"), ".set-1");
    for (const KnotFile& file : old_) {
      if (file.Name != c.Blocked) {
        EXPECT_EQ(text(file.Name), file.Text) << file.Name;
      }
    }
  }
}

// Taking over plain files stops half way when one name cannot become a
// link: every name still gives its old bytes, and no set of the new bytes
// is made.
TEST_F(WriteKnotFilesTest, FailureTakingOverPlainFilesKeepsTheirBytes) {
  for (const KnotFile& file : old_) plant(file.Name, file.Text);
  ASSERT_TRUE(fs::create_directory(dir_ + "/.whoami.zone.new"));
  plant(".whoami.zone.new/file", "in the way\n");

  WriteResult written = writeKnotFiles(dir_, new_);

  EXPECT_EQ(written.Error, "cannot make " + dir_ + "/.whoami.zone.new: is a directory");
  EXPECT_EQ(written.Changed, 0u);
  EXPECT_EQ(names(), namesAnd({"current", ".set-1", ".whoami.zone.new"}));
  for (const KnotFile& file : old_) EXPECT_EQ(text(file.Name), file.Text) << file.Name;
}

}  // namespace
}  // namespace netcheck::probedns
