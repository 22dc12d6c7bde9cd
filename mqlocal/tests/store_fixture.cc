/*
 * Builds, queries and damages SQLite store files directly, without going through the runtime under
 * test. Each helper opens its own connection or descriptor and closes it before returning, so they
 * share nothing but the file on disk. QueryDatabase is the base of the others: OverwritePage uses
 * it to empty the WAL and learn the page size, and RootPage to find a page worth damaging.
 */
#include "tests/store_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace mqlocal_test {

const char* const kEarliestReleaseSchema =
    "CREATE TABLE IF NOT EXISTS queues("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  name_key TEXT NOT NULL UNIQUE,"
    "  path TEXT NOT NULL,"
    "  label TEXT NOT NULL DEFAULT '',"
    "  created_time INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS messages("
    "  id INTEGER PRIMARY KEY,"
    "  priority INTEGER NOT NULL,"
    "  delivery INTEGER NOT NULL,"
    "  app_specific INTEGER NOT NULL,"
    "  body_type INTEGER NOT NULL,"
    "  sent_time INTEGER NOT NULL,"
    "  msg_id BLOB NOT NULL,"
    "  correlation_id BLOB NOT NULL,"
    "  label BLOB NOT NULL,"
    "  body BLOB NOT NULL);";

namespace {

sqlite3* OpenOrFail(const std::string& path) {
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file is a test failure, not a new empty database.
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << path;
  return db;
}

}  // namespace

void MakeDatabase(const std::string& path, const std::string& sql) {
  // O_EXCL makes an existing file fail the test, so a caller replacing a database unlinks it
  // first.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0) << path;
  close(fd);
  sqlite3* db = OpenOrFail(path);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

int64_t QueryDatabase(const std::string& path, const std::string& sql) {
  sqlite3* db = OpenOrFail(path);
  sqlite3_stmt* s = nullptr;
  int64_t value = 0;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
  int rc;
  bool first = true;
  // Stepping on past the first row lets a writing statement finish and brings out errors that come
  // later. Only the first statement in `sql` is run.
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    if (first) value = sqlite3_column_int64(s, 0);
    first = false;
  }
  EXPECT_EQ(rc, SQLITE_DONE) << sql << ": " << sqlite3_errmsg(db);
  sqlite3_finalize(s);
  sqlite3_close(db);
  return value;
}

void OverwritePage(const std::string& path, int64_t page, uint8_t byte) {
  EXPECT_EQ(QueryDatabase(path, "PRAGMA wal_checkpoint(TRUNCATE)"), 0) << "the WAL could not be emptied";
  int64_t page_size = QueryDatabase(path, "PRAGMA page_size");
  std::vector<uint8_t> garbage(size_t(page_size), byte);
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  // Pages count from 1: with 8192-byte pages, page 3 starts at byte 16384.
  EXPECT_EQ(pwrite(fd, garbage.data(), garbage.size(), off_t((page - 1) * page_size)), ssize_t(page_size));
  close(fd);
}

int64_t RootPage(const std::string& path, const std::string& name) {
  // An unknown name gives 0, which is no valid page number.
  return QueryDatabase(path, "SELECT rootpage FROM sqlite_master WHERE name = '" + name + "'");
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace mqlocal_test
