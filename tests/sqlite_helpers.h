#ifndef QVN_TESTS_SQLITE_HELPERS_H
#define QVN_TESTS_SQLITE_HELPERS_H

// Reading the store's columns in tests, as the bytes they hold.
#include <sqlite3.h>

#include <cstddef>
#include <string>

namespace qvn_test {

// A column's value read by its length, never as a C string: a blob such as
// enciphered share points may hold a zero byte anywhere, its first included.
// SQL NULL reads as empty.
inline std::string columnBytes(sqlite3_stmt* stmt, int column) {
  const void* bytes = sqlite3_column_blob(stmt, column);
  if (bytes == nullptr) return std::string();
  return std::string(static_cast<const char*>(bytes),
                     static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

// As columnBytes, with SQL NULL read as `nullText`.
inline std::string columnBytesOr(sqlite3_stmt* stmt, int column, const std::string& nullText) {
  return sqlite3_column_type(stmt, column) == SQLITE_NULL ? nullText : columnBytes(stmt, column);
}

}  // namespace qvn_test

#endif  // QVN_TESTS_SQLITE_HELPERS_H
