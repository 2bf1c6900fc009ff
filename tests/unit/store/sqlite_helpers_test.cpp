// The tests read the store's blobs through one helper; a blob whose bytes
// hold a zero must come back whole.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "sqlite_helpers.h"

namespace {

struct BlobRow {
  const char* label;
  std::string bytes;
};

TEST(SqliteHelpers, ColumnBytesReadsBlobsByTheirLength) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // The cases put a zero byte first, inside, everywhere and nowhere, so a reader that stopped at
  // the first zero would fail all but the last.
  const BlobRow rows[] = {
      {"zero first", std::string("\0\x01points", 8)},
      {"zero inside", std::string("ab\0cd", 5)},
      {"only zeros", std::string(3, '\0')},
      {"no zero", "plain"},
  };
  for (const BlobRow& row : rows) {
    sqlite3_stmt* stmt = nullptr;
    // The second column is always SQL NULL, which tests how both readers handle NULL.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT ?, NULL;", -1, &stmt, nullptr), SQLITE_OK);
    // SQLITE_TRANSIENT makes SQLite copy the bytes when they are bound.
    sqlite3_bind_blob(stmt, 1, row.bytes.data(), static_cast<int>(row.bytes.size()),
                      SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(qvn_test::columnBytes(stmt, 0), row.bytes) << row.label;
    // SQL NULL reads as an empty string from columnBytes and as the given fallback from
    // columnBytesOr.
    EXPECT_EQ(qvn_test::columnBytes(stmt, 1), "") << row.label;
    EXPECT_EQ(qvn_test::columnBytesOr(stmt, 1, "NULL"), "NULL") << row.label;
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
}

}  // namespace
