/*
 * Runs downloadFile and downloadPage against a real folder made with mkdtemp under /tmp, with a
 * "secret" file beside the served "dl" folder as a target that must stay out of reach. Each test
 * writes files into root_/dl, calls the handlers with requests from get(), and gathers streamed
 * bodies through body(), which calls More until a piece with no text. TearDown removes the whole
 * tree.
 */
#include "collector/web/download_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace netcheck::collector {
namespace {

namespace fs = std::filesystem;

// A downloads folder in /tmp, with a file beside it that must never be
// served, removed at the end.
class DownloadFolderTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/collector-downloads-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directory(root_ / "dl");
    folder_.Path = root_ / "dl";
    // The target of the "out" symbolic link in the second test.
    write(root_ / "secret", "outside the folder");
  }
  void TearDown() override { fs::remove_all(root_); }

  static void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static Request get(std::string range = {}, std::string ifNoneMatch = {}) {
    Request request;
    request.Method = "GET";
    // A host isPlainHost accepts, so the page's commands use it.
    request.Host = "collector.test:8080";
    request.Range = std::move(range);
    request.IfNoneMatch = std::move(ifNoneMatch);
    return request;
  }
  // The whole body, the later pieces included.
  static std::string body(Response& response) {
    std::string all = response.Body;
    if (!response.More) return all;
    // A piece with no text ends the loop, whether the part is done or cut off; a cut-off note is
    // not looked at here.
    for (BodyPiece piece = response.More(); !piece.Text.empty(); piece = response.More()) {
      all += piece.Text;
    }
    return all;
  }
  static std::string header(const Response& response, std::string_view name) {
    for (const auto& [key, value] : response.Headers) {
      if (key == name) return value;
    }
    return {};
  }

  fs::path root_;
  DownloadFolder folder_;
};

TEST_F(DownloadFolderTest, ServesAFileWholeByRangeAndNotAgainWhenTheClientHasIt) {
  std::string bytes;
  // 200000 bytes is more than three 65536-byte pieces, so streaming crosses several piece edges,
  // and the repeating alphabet makes a wrong offset show in the comparison.
  for (int i = 0; i < 200'000; ++i) bytes += static_cast<char>('a' + i % 26);
  write(root_ / "dl" / "build", bytes);

  Response whole = downloadFile(get(), folder_, "build");
  EXPECT_EQ(whole.Status, 200);
  EXPECT_EQ(whole.ContentType, "application/octet-stream");
  EXPECT_EQ(whole.ContentLength, bytes.size());
  EXPECT_EQ(whole.Body.size(), kDownloadPiece);  // the rest streamed
  EXPECT_EQ(body(whole), bytes);
  const std::string tag = header(whole, "ETag");
  EXPECT_FALSE(tag.empty());
  EXPECT_FALSE(header(whole, "Last-Modified").empty());

  Response part = downloadFile(get("bytes=70000-70009"), folder_, "build");
  EXPECT_EQ(part.Status, 206);
  EXPECT_EQ(header(part, "Content-Range"), "bytes 70000-70009/200000");
  EXPECT_EQ(body(part), bytes.substr(70000, 10));
  // A suffix range: the last 100000 bytes, 100000 to 199999.
  Response tail = downloadFile(get("bytes=-100000"), folder_, "build");
  EXPECT_EQ(tail.ContentLength, 100000u);
  EXPECT_EQ(body(tail), bytes.substr(100000));
  // A first byte equal to the size is past the end, so 416.
  Response past = downloadFile(get("bytes=200000-"), folder_, "build");
  EXPECT_EQ(past.Status, 416);
  EXPECT_EQ(header(past, "Content-Range"), "bytes */200000");

  // The ETag of the first answer, sent back as If-None-Match.
  Response unchanged = downloadFile(get({}, tag), folder_, "build");
  EXPECT_EQ(unchanged.Status, 304);
  EXPECT_EQ(unchanged.Body, "");
  EXPECT_FALSE(unchanged.More);
  Request head = get();
  head.Method = "HEAD";
  Response headOnly = downloadFile(head, folder_, "build");
  EXPECT_EQ(headOnly.Status, 200);
  EXPECT_EQ(headOnly.ContentLength, bytes.size());
  // HEAD keeps the full ContentLength but carries no body.
  EXPECT_EQ(headOnly.Body, "");
}

TEST_F(DownloadFolderTest, ServesNothingButRegularFilesDirectlyInTheFolder) {
  write(root_ / "dl" / "build", "x");
  // "out" points outside the folder and "inside" at a file within it; both must be refused since
  // openServed follows no link.
  fs::create_symlink(root_ / "secret", root_ / "dl" / "out");
  fs::create_symlink("build", root_ / "dl" / "inside");
  fs::create_directory(root_ / "dl" / "sub");
  write(root_ / "dl" / "sub" / "file", "x");
  write(root_ / "dl" / ".hidden", "x");
  // fstatat sees the FIFO is not a regular file, so it is refused before any open.
  ASSERT_EQ(mkfifo((root_ / "dl" / "fifo").c_str(), 0644), 0);
  for (std::string_view name :
       {"out", "inside", "sub", "sub/file", "../secret", "..", ".hidden", "fifo", "missing", ""}) {
    EXPECT_EQ(downloadFile(get(), folder_, name).Status, 404) << name;
  }
  EXPECT_EQ(downloadFile(get(), folder_, "build").Status, 200);

  const Response page = downloadPage(get(), folder_);
  EXPECT_NE(page.Body.find("<td>build</td>"), std::string::npos);
  for (std::string_view shown : {">out<", ">inside<", ">sub<", ">fifo<", ".hidden"}) {
    EXPECT_EQ(page.Body.find(shown), std::string::npos) << shown;
  }
  // A folder that does not exist gives 404 like a refused name.
  folder_.Path = root_ / "none";
  EXPECT_EQ(downloadFile(get(), folder_, "build").Status, 404);
}

TEST_F(DownloadFolderTest, ChecksumIsComputedOncePerFileVersion) {
  // SHA-256 of "abc".
  write(root_ / "dl" / "build", "abc");
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_NE(downloadPage(get(), folder_).Body.find(abc), std::string::npos);
  // The same version read again gives the kept digest, even were the bytes
  // changed under it without a new size or time.
  struct stat status {};
  ASSERT_EQ(stat((root_ / "dl" / "build").c_str(), &status), 0);
  // Same size, and the times are put back below; ofstream truncates the same file, so the inode
  // stays too and the cached version still matches.
  write(root_ / "dl" / "build", "abd");
  const struct timespec times[2] = {status.st_atim, status.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, (root_ / "dl" / "build").c_str(), times, 0), 0);
  EXPECT_NE(downloadPage(get(), folder_).Body.find(abc), std::string::npos);
  // A new version (another size) is computed again.
  write(root_ / "dl" / "build", "abcd");
  const std::string abcd = "88d4266fd4e6338d13b845fcf289579d209c897823b9217da3e161936f031589";
  EXPECT_NE(downloadPage(get(), folder_).Body.find(abcd), std::string::npos);
}

}  // namespace
}  // namespace netcheck::collector
