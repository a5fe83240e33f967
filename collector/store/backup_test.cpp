// The SQLite store's backup, in temporary folders.
#include "collector/store/backup.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>

#include "collector/store/store_test_support.h"

namespace netcheck::collector {
namespace {

std::string integrityCheck(const std::string& path) {
  sqlite3* db = nullptr;
  std::string answer;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        db, "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
          static_cast<std::string*>(out)->append(values[0] ? values[0] : "");
          return 0;
        },
        &answer, nullptr);
  }
  sqlite3_close_v2(db);
  return answer;
}

// The folder's entries but the store's own files.
std::vector<std::string> otherFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    if (!name.starts_with("records.db")) names.push_back(name);
  }
  return names;
}

// The copy, taken while the store is open and its latest records may sit
// in the write-ahead log only, holds every record and replaces an older
// copy in one rename.
TEST(BackupTest, CopiesEveryRecordOfAnOpenStore) {
  TestStore test = openTestStore("sqlite");
  ASSERT_EQ(test.Error, "");
  for (int i = 0; i < 50; ++i) ASSERT_EQ(test.Store->add(sampleRecord("一中")).Error, "");
  const std::string target = test.Dir + "/copy.db";
  ASSERT_EQ(backupSQLiteStore(test.Dir + "/records.db", target).Error, "");
  ASSERT_EQ(test.Store->add(sampleRecord("二中")).Error, "");
  const BackupResult again = backupSQLiteStore(test.Dir + "/records.db", target);
  ASSERT_EQ(again.Error, "");
  EXPECT_EQ(again.Bytes, static_cast<std::int64_t>(std::filesystem::file_size(target)));
  EXPECT_EQ(otherFiles(test.Dir), std::vector<std::string>{"copy.db"});
  struct stat status {};
  ASSERT_EQ(stat(target.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  EXPECT_EQ(integrityCheck(target), "ok");
  OpenedStore copy = openStore("sqlite:" + target);
  ASSERT_EQ(copy.Error, "");
  EXPECT_EQ(copy.Store->countRecords().Count, 51);
  const RecordList latest = copy.Store->list({});
  ASSERT_EQ(latest.Error, "");
  ASSERT_FALSE(latest.Records.empty());
  EXPECT_EQ(latest.Records.front().Data.School, "二中");
}

// A store that is not there or not a database, or a folder that cannot be
// written, gives an error naming the file and leaves no file behind.
TEST(BackupTest, FailuresNameTheFileAndLeaveNothing) {
  TestStore test = makeTestDatabase("sqlite");
  ASSERT_EQ(test.Error, "");
  const std::string missing = test.Dir + "/records.db";
  BackupResult result = backupSQLiteStore(missing, test.Dir + "/copy.db");
  EXPECT_NE(result.Error.find("cannot open " + missing), std::string::npos) << result.Error;

  const std::string notADatabase = test.Dir + "/notes.txt";
  std::FILE* file = std::fopen(notADatabase.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fputs("not a database, but long enough to look like one might be in there\n", file);
  std::fclose(file);
  result = backupSQLiteStore(notADatabase, test.Dir + "/copy.db");
  EXPECT_EQ(result.Error, "cannot copy " + notADatabase + ": file is not a database");
  EXPECT_EQ(otherFiles(test.Dir), std::vector<std::string>{"notes.txt"});

  TestStore store = openTestStore("sqlite");
  ASSERT_EQ(store.Error, "");
  result = backupSQLiteStore(store.Dir + "/records.db", test.Dir + "/no-such-folder/copy.db");
  EXPECT_NE(result.Error.find("cannot make " + test.Dir + "/no-such-folder/copy.db.tmp-"),
            std::string::npos)
      << result.Error;
}

}  // namespace
}  // namespace netcheck::collector
