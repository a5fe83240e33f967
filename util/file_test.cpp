#include "util/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace netcheck {
namespace {

namespace fs = std::filesystem;

// Only a regular file is read; a FIFO without a writer, a device or a
// directory gives nothing, and opening the FIFO does not wait for a writer.
TEST(ReadRegularFile, ReadsRegularFilesOnly) {
  char pattern[] = "/tmp/netcheck-file-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  std::ofstream(dir / "resolv.conf") << "nameserver 192.0.2.53\n";
  std::ofstream(dir / "empty").flush();
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "fifo", dir / "link-to-fifo");

  struct Case {
    std::string Path;
    std::optional<std::string> Want;
  };
  const Case cases[] = {
      {dir / "resolv.conf", "nameserver 192.0.2.53\n"},
      {dir / "empty", ""},
      {dir / "missing", std::nullopt},
      {dir / "fifo", std::nullopt},
      {dir / "link-to-fifo", std::nullopt},
      {dir, std::nullopt},
      {"/dev/null", std::nullopt},
      {"/dev/zero", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(readRegularFile(c.Path.c_str()), c.Want) << c.Path;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace netcheck
