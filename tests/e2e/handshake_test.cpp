// Two real engines add each other as peers, the test carrying the PDUs
// between them as the chat application would.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/engine_driver.h"

namespace fs = std::filesystem;

namespace {

using qvn_e2e::EngineProcess;
using qvn_e2e::Line;

constexpr int kAddNewPeer = 5;
constexpr int kSendPeerPdu = 8;
constexpr int kPeerAddComplete = 10;
constexpr int kPeerAddConcluded = 11;

// The bytes of every file in `dir`, by file name.
std::map<std::string, std::string> readFolder(const fs::path& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

fs::path imageFolder(const EngineProcess& engine, int chatId, const char* leaf) {
  return fs::path(engine.workdir()) / ".quorvane" / "chats" / std::to_string(chatId) / leaf;
}

using Recipe = std::tuple<std::string, std::string, std::string, std::string, std::string>;

// The recipes of one chat in one of the two recipe tables, in stored order.
std::vector<Recipe> readRecipes(const EngineProcess& engine, const std::string& table, int chatId) {
  std::vector<Recipe> recipes;
  const std::string dbPath = engine.workdir() + "/.quorvane/dbase/qvnchat.db";
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << dbPath;
    sqlite3_close(db);
    return recipes;
  }
  const std::string column = table == "SentKdfs" ? "recipient_id" : "sender_id";
  const std::string sql = "SELECT kdf_name, algo, ikm, salt, info FROM " + table + " WHERE " +
                          column + " = ? ORDER BY kdf_id;";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_int(stmt, 1, chatId);
    auto text = [stmt](int column) {
      const unsigned char* value = sqlite3_column_text(stmt, column);
      return value == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(value));
    };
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

std::string chatParams(int chatId) { return "{\"chatId\":" + std::to_string(chatId) + "}"; }

TEST(HandshakeE2E, TwoEnginesAddEachOtherAndShareKeyMaterial) {
  EngineProcess alice("alice");
  EngineProcess bob("bob");
  alice.startAndCreateVault("alice-id", "alice", "alice password");
  bob.startAndCreateVault("bob-id", "bob", "bob password");
  const int chatOnAlice = 41;
  const int chatOnBob = 73;

  alice.produceEvent(kAddNewPeer, chatOnAlice, "bob", {}, "", "", 11);
  std::optional<Line> request = alice.waitNotification(kSendPeerPdu);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->chatId, chatOnAlice);
  EXPECT_EQ(request->seqNo, 11);
  ASSERT_GE(request->pdu.size(), 2u);
  EXPECT_EQ(request->pdu[0], 0x08);
  EXPECT_EQ(request->pdu[1], 1) << "PEER_ADD_REQUEST";

  bob.deliver(chatOnBob, request->pdu, "alice", 12);
  std::optional<Line> accepted = bob.waitNotification(kSendPeerPdu);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->chatId, chatOnBob);
  EXPECT_EQ(accepted->seqNo, 12);
  ASSERT_GE(accepted->pdu.size(), 2u);
  EXPECT_EQ(accepted->pdu[0], 0x08);
  EXPECT_EQ(accepted->pdu[1], 2) << "PEER_ADD_ACCEPTED";

  alice.deliver(chatOnAlice, accepted->pdu, "bob", 13);
  std::optional<Line> complete = alice.waitNotification(kPeerAddComplete);
  ASSERT_TRUE(complete.has_value());
  EXPECT_EQ(complete->chatId, chatOnAlice);
  EXPECT_EQ(complete->pdu, (std::vector<uint8_t>{8, 3}));

  bob.deliver(chatOnBob, complete->pdu, "alice", 14);
  std::optional<Line> concluded = bob.waitNotification(kPeerAddConcluded);
  ASSERT_TRUE(concluded.has_value());
  EXPECT_EQ(concluded->chatId, chatOnBob);
  EXPECT_TRUE(concluded->pdu.empty());

  EXPECT_EQ(alice.callResult("isChatQuorvaneProtected", chatParams(chatOnAlice), 20), "true");
  EXPECT_EQ(bob.callResult("isChatQuorvaneProtected", chatParams(chatOnBob), 21), "true");

  auto aliceSent = readFolder(imageFolder(alice, chatOnAlice, "sent"));
  auto bobSent = readFolder(imageFolder(bob, chatOnBob, "sent"));
  EXPECT_GE(aliceSent.size(), 2u);
  EXPECT_LE(aliceSent.size(), 5u);
  EXPECT_GE(bobSent.size(), 2u);
  EXPECT_LE(bobSent.size(), 5u);
  EXPECT_EQ(readFolder(imageFolder(bob, chatOnBob, "received")), aliceSent);
  EXPECT_EQ(readFolder(imageFolder(alice, chatOnAlice, "received")), bobSent);

  auto aliceSentRecipes = readRecipes(alice, "SentKdfs", chatOnAlice);
  auto bobSentRecipes = readRecipes(bob, "SentKdfs", chatOnBob);
  EXPECT_EQ(aliceSentRecipes.size(), 2u);
  EXPECT_EQ(bobSentRecipes.size(), 2u);
  EXPECT_EQ(readRecipes(bob, "ReceivedKdfs", chatOnBob), aliceSentRecipes);
  EXPECT_EQ(readRecipes(alice, "ReceivedKdfs", chatOnAlice), bobSentRecipes);
}

// The driver's own helper runs the same exchange; later tests rely on it.
TEST(HandshakeE2E, AddPeersLeavesBothChatsProtected) {
  EngineProcess alice("alice");
  EngineProcess bob("bob");
  alice.startAndCreateVault("alice-id", "alice", "secret a");
  bob.startAndCreateVault("bob-id", "bob", "secret b");
  qvn_e2e::addPeers(alice, 5, bob, 6);
  EXPECT_EQ(alice.callResult("isChatQuorvaneProtected", chatParams(5), 30), "true");
  EXPECT_EQ(bob.callResult("isChatQuorvaneProtected", chatParams(6), 31), "true");
  EXPECT_EQ(alice.callResult("isChatQuorvaneProtected", chatParams(6), 32), "false");
}

// Once the vault exists the creation event has no cell: it is refused without
// an answer. Folders made for a chat are closed to other users.
TEST(HandshakeE2E, RepeatedVaultEventRefusedAndChatFoldersPrivate) {
  EngineProcess alice("alice");
  alice.startAndCreateVault("alice-id", "alice", "pw");
  alice.produceEvent(1, 0, "alice", {}, "other-id", "pw2", 41);
  EXPECT_FALSE(alice.waitNotification(5, std::chrono::milliseconds(800)).has_value());

  alice.produceEvent(kAddNewPeer, 9, "bob", {}, "", "", 42);
  ASSERT_TRUE(alice.waitNotification(kSendPeerPdu).has_value());
  std::error_code ec;
  auto mode = fs::status(imageFolder(alice, 9, "sent"), ec).permissions();
  EXPECT_EQ(mode & fs::perms::all, fs::perms::owner_all);
  mode = fs::status(fs::path(alice.workdir()) / ".quorvane" / "chats", ec).permissions();
  EXPECT_EQ(mode & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
