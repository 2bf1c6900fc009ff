#ifndef QVN_DB_STATEMENT_H
#define QVN_DB_STATEMENT_H

// Private to the store (qvn_db*.cpp): one prepared statement that is
// finalised when it goes out of scope, with the typed binds and column reads
// the store uses.

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "qvn.h"
#include "qvn_logging.h"

class QvnStatement {
 public:
  QvnStatement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
    }
  }
  ~QvnStatement() { sqlite3_finalize(stmt_); }

  QvnStatement(const QvnStatement&) = delete;
  QvnStatement& operator=(const QvnStatement&) = delete;

  bool prepared() const { return stmt_ != nullptr; }

  void bindInt(int index, int value) { sqlite3_bind_int(stmt_, index, value); }
  void bindInt64(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
  void bindBool(int index, bool value) { sqlite3_bind_int(stmt_, index, value ? 1 : 0); }

  // Bound without a copy: the string must outlive the statement, so only
  // named objects bind (a temporary does not compile).
  void bindText(int index, const std::string& text) {
    sqlite3_bind_text(stmt_, index, text.c_str(), -1, SQLITE_STATIC);
  }
  void bindText(int index, std::string&& text) = delete;
  void bindBlob(int index, const std::string& bytes) {
    sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
  }
  void bindBlob(int index, std::string&& bytes) = delete;

  int step() { return sqlite3_step(stmt_); }

  int columnInt(int column) { return sqlite3_column_int(stmt_, column); }
  int64_t columnInt64(int column) { return sqlite3_column_int64(stmt_, column); }
  bool columnBool(int column) { return sqlite3_column_int(stmt_, column) != 0; }
  std::string columnText(int column) {
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    if (text == nullptr) return std::string();
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
  }
  // Share lists may hold zero bytes; an empty or NULL value leaves `out` as
  // the caller set it.
  void columnBlobIfAny(int column, std::string& out) {
    const void* bytes = sqlite3_column_blob(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    if (bytes != nullptr && size > 0) out.assign(static_cast<const char*>(bytes), size);
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Every store method holds the store mutex for its whole statement cycle and
// refuses without touching SQLite once the connection is gone.
#define QVN_STORE_LOCK_OR_RETURN(no_connection_result)                         \
  std::lock_guard<std::recursive_mutex> storeLock(storeMutex);                 \
  if (db == nullptr) {                                                         \
    QVN_LOG(QVN_LOG_ERROR, "TB: [%s] No database connection\n", __func__);     \
    return (no_connection_result);                                             \
  }

#define QVN_STORE_LOG_PREPARE_FAILED() \
  QVN_LOG(QVN_LOG_ERROR, "TB: Failed in %s to prepare statement: %s\n", __func__, sqlite3_errmsg(db))

#define QVN_STORE_LOG_EXEC_FAILED() \
  QVN_LOG(QVN_LOG_ERROR, "TB: [%s] Error executing query: %s\n", __func__, sqlite3_errmsg(db))

#define QVN_STORE_LOG_ZERO_ROW() QVN_LOG(QVN_LOG_WARNING, "TB: [%s] Zero row found\n", __func__)

#define QVN_STORE_PREPARE_OR_RETURN(statement)           \
  if (!(statement).prepared()) {                         \
    QVN_STORE_LOG_PREPARE_FAILED();                      \
    return QVN_NATIVE_DB_ERR_PREPARING_STATEMENT;        \
  }

#define QVN_STORE_STEP_WRITER_OR_RETURN(statement)       \
  if ((statement).step() != SQLITE_DONE) {               \
    QVN_STORE_LOG_EXEC_FAILED();                         \
    return QVN_NATIVE_DB_ERR_EXECUTING_STATEMENT;        \
  }

#endif  // QVN_DB_STATEMENT_H
