#ifndef QVN_STORE_TEST_SUPPORT_H
#define QVN_STORE_TEST_SUPPORT_H

// Shared by the store tests: the engine singleton (one database per test
// process, so every test uses chat ids of its own), a second read-only
// connection to look at the file directly, and log capture.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qvn_si.h"
#include "sqlite_helpers.h"

namespace store_test {

inline SystemInstance& engine() { return SystemInstance::getInstance(); }

inline int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Expiry times are computed inside the call; allow the clock to tick once.
inline void expectAbout(int64_t actual, int64_t expected) {
  EXPECT_LE(std::llabs(actual - expected), 2) << actual << " vs " << expected;
}

// Runs a query on a connection of its own and returns the first column of
// every row as text ("NULL" for SQL NULL).
inline std::vector<std::string> queryColumn(const std::string& sql) {
  std::vector<std::string> values;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(engine().getDatabasePath().c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    ADD_FAILURE() << "cannot open the database for reading";
    sqlite3_close(handle);
    return values;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot prepare: " << sql << ": " << sqlite3_errmsg(handle);
  } else {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      values.push_back(qvn_test::columnBytesOr(stmt, 0, "NULL"));
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return values;
}

inline int countRows(const std::string& table, const std::string& where) {
  auto values = queryColumn("SELECT COUNT(*) FROM " + table + " WHERE " + where + ";");
  return values.empty() ? -1 : std::stoi(values[0]);
}

inline std::string firstValue(const std::string& sql) {
  auto values = queryColumn(sql);
  return values.empty() ? std::string("<no row>") : values[0];
}

// Points QVN_LOG_FILE at a fresh file for as long as the object lives.
class LogCapture {
 public:
  LogCapture() {
    static std::atomic<int> counter{0};
    path_ = "store-log-" + std::to_string(counter++) + ".txt";
    std::remove(path_.c_str());
    setenv("QVN_LOG_FILE", path_.c_str(), 1);
  }
  ~LogCapture() { unsetenv("QVN_LOG_FILE"); }

  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) result.push_back(line);
    return result;
  }
  // Lines whose message part (after the common prefix) contains `text`.
  int count(const std::string& text) const {
    int n = 0;
    for (const auto& line : lines()) {
      if (line.find(text) != std::string::npos) ++n;
    }
    return n;
  }
  bool contains(const std::string& text) const { return count(text) > 0; }

 private:
  std::string path_;
};

}  // namespace store_test

#endif  // QVN_STORE_TEST_SUPPORT_H
