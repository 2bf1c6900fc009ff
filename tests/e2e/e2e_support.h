#ifndef QVN_TESTS_E2E_E2E_SUPPORT_H
#define QVN_TESTS_E2E_E2E_SUPPORT_H

// Small helpers the end-to-end tests share: JSON texts, PDU bytes and reading
// an engine's database and folders from outside the engine.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "e2e/engine_driver.h"
#include "file_helpers.h"
#include "qvn.h"
#include "sqlite_helpers.h"

namespace qvn_e2e {

using qvn_test::readFile;
using qvn_test::readFolder;
using qvn_test::writeFile;

// The text of one string member of a JSON object text, or nullopt.
inline std::optional<std::string> jsonMember(const std::string& json, const char* name) {
  cJSON* root = cJSON_Parse(json.c_str());
  std::optional<std::string> value;
  const cJSON* item = cJSON_GetObjectItem(root, name);
  if (cJSON_IsString(item)) value = item->valuestring;
  cJSON_Delete(root);
  return value;
}

// `text` as a JSON string literal, quotes included.
inline std::string jsonText(const std::string& text) {
  cJSON* item = cJSON_CreateString(text.c_str());
  char* printed = cJSON_PrintUnformatted(item);
  std::string result = printed;
  free(printed);
  cJSON_Delete(item);
  return result;
}

inline std::vector<uint8_t> bytesOf(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// The bytes that the test engine's methods answer as lower-case hex; a
// malformed text fails the test and reads as no bytes.
inline std::vector<uint8_t> bytesFromHex(const std::string& hex) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) break;
    bytes.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  if (bytes.size() * 2 != hex.size()) {
    ADD_FAILURE() << "not lower-case hex: " << hex;
    return {};
  }
  return bytes;
}

// The PDU type of a serialised QvanPDU whose first field is msgType.
inline int pduType(const std::vector<uint8_t>& pdu) {
  return pdu.size() >= 2 && pdu[0] == 0x08 ? pdu[1] : -1;
}

// The "freshOtsp" request line: Alice sends the first shares of `path`. It
// has no reply; its PDU leaves in a notification.
inline std::string freshOtspLine(int chatId, const std::string& path, int seqno) {
  return "{\"jsonrpc\":\"2.0\",\"method\":\"freshOtsp\",\"params\":{\"chatId\":" +
         std::to_string(chatId) + ",\"filePath\":" + jsonText(path) +
         "},\"seqno\":" + std::to_string(seqno) + "}";
}

// A notification to `chatId` with `seqNo` carrying a PDU of `type`. Call it
// inside ASSERT_NO_FATAL_FAILURE: it stops at a missing line.
inline void expectPduLine(const std::optional<Line>& line, int chatId, int seqNo, int type,
                          const char* typeName) {
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->chatId, chatId);
  EXPECT_EQ(line->seqNo, seqNo);
  ASSERT_GE(line->pdu.size(), 2u);
  EXPECT_EQ(line->pdu[0], 0x08);
  EXPECT_EQ(line->pdu[1], type) << typeName;
}

// Alice and Bob with their vaults, added to each other as peers.
inline void startAliceAndBob(EngineProcess& alice, int chatOnAlice, EngineProcess& bob,
                             int chatOnBob) {
  alice.startAndCreateVault("alice-id", "alice", "alice password");
  bob.startAndCreateVault("bob-id", "bob", "bob password");
  addPeers(alice, chatOnAlice, bob, chatOnBob);
}

inline std::string databasePath(const EngineProcess& engine) {
  return engine.workdir() + "/.quorvane/dbase/qvnchat.db";
}

// The engine's database opened read-only beside the running engine; waits a
// while for a write of the engine to end instead of failing at once. Null
// when it cannot be opened.
inline sqlite3* openDatabase(const EngineProcess& engine) {
  const std::string dbPath = databasePath(engine);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 2000);
  return db;
}

// Values of the first row `sql` yields for chatId (and key, when given), read
// with the test's own connection; nullopt when there is none.
inline std::optional<std::vector<std::string>> queryRow(const EngineProcess& engine,
                                                        const std::string& sql, int chatId,
                                                        const std::optional<std::string>& key) {
  std::optional<std::vector<std::string>> row;
  sqlite3* db = openDatabase(engine);
  if (db != nullptr) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_int(st, 1, chatId);
      if (key) sqlite3_bind_text(st, 2, key->c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) {
        row.emplace();
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
          row->push_back(qvn_test::columnBytes(st, i));
        }
      }
    } else {
      ADD_FAILURE() << sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return row;
}

// kdf_name, algo, ikm, salt, info of one stored recipe.
using Recipe = std::tuple<std::string, std::string, std::string, std::string, std::string>;

// The recipes of one chat in SentKdfs or ReceivedKdfs, in stored order.
inline std::vector<Recipe> readRecipes(const EngineProcess& engine, const std::string& table,
                                       int chatId) {
  std::vector<Recipe> recipes;
  sqlite3* db = openDatabase(engine);
  if (db == nullptr) {
    ADD_FAILURE() << "cannot open " << databasePath(engine);
    return recipes;
  }
  const std::string column = table == "SentKdfs" ? "recipient_id" : "sender_id";
  const std::string sql = "SELECT kdf_name, algo, ikm, salt, info FROM " + table + " WHERE " +
                          column + " = ? ORDER BY kdf_id;";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_int(stmt, 1, chatId);
    auto text = [stmt](int column) { return qvn_test::columnBytes(stmt, column); };
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      recipes.emplace_back(text(0), text(1), text(2), text(3), text(4));
    }
  } else {
    ADD_FAILURE() << sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return recipes;
}

// A chat's folder of key images ("sent" or "received") inside an engine.
inline std::filesystem::path imageFolder(const EngineProcess& engine, int chatId,
                                         const char* leaf) {
  return std::filesystem::path(engine.workdir()) / ".quorvane" / "chats" /
         std::to_string(chatId) / leaf;
}

// The worker stores what a delivered PDU carries a moment after delivery.
template <typename Predicate>
bool waitUntil(Predicate done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

}  // namespace qvn_e2e

#endif  // QVN_TESTS_E2E_E2E_SUPPORT_H
