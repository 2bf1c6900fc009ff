// The owner's engine protects a file for a peer, sends the peer its first
// shares, revokes and restores access; the test carries the PDUs to the
// peer's engine as the chat application would.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "e2e/engine_driver.h"

namespace fs = std::filesystem;

namespace {

using qvn_e2e::EngineProcess;
using qvn_e2e::Line;

constexpr int kPeerSplitkeysRevoked = 22;
constexpr int kPeerOtspSplitkeys = 23;
constexpr int kPeerSplitkeysDeleted = 32;
constexpr int kPeerSplitkeysUndoRevoked = 33;

constexpr int kStateActive = 1;
constexpr int kStateRevoked = 3;

constexpr int kChatOnAlice = 12;
constexpr int kChatOnBob = 21;

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The text of one string member of a JSON object text, or nullopt.
std::optional<std::string> jsonMember(const std::string& json, const char* name) {
  cJSON* root = cJSON_Parse(json.c_str());
  std::optional<std::string> value;
  const cJSON* item = cJSON_GetObjectItem(root, name);
  if (cJSON_IsString(item)) value = item->valuestring;
  cJSON_Delete(root);
  return value;
}

std::string jsonText(const std::string& text) {
  cJSON* item = cJSON_CreateString(text.c_str());
  char* printed = cJSON_PrintUnformatted(item);
  std::string result = printed;
  free(printed);
  cJSON_Delete(item);
  return result;
}

std::vector<uint8_t> bytesOf(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// One row of an engine's database, read by the test with its own connection.
struct Row {
  std::vector<std::string> columns;
};

std::optional<Row> queryRow(const EngineProcess& engine, const std::string& sql, int chatId,
                            const std::string& key) {
  const std::string dbPath = engine.workdir() + "/.quorvane/dbase/qvnchat.db";
  sqlite3* db = nullptr;
  std::optional<Row> row;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_int(st, 1, chatId);
      sqlite3_bind_text(st, 2, key.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) {
        row.emplace();
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
          const unsigned char* text = sqlite3_column_text(st, i);
          row->columns.push_back(text ? reinterpret_cast<const char*>(text) : "");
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

// Bob's worker handles delivered PDUs one at a time, in order, without a
// reply. Reading his database while he writes could make his write fail
// (the engine sets no busy timeout), so the test first waits until he has
// handled everything delivered so far: a renewal request for a file he does
// not hold is answered at once with a deletion notice (notification 32).
void waitUntilHandled(EngineProcess& engine, int chatId, int seqno) {
  const std::string unknownHash(64, '0');
  engine.deliver(chatId, bytesOf(std::string("\x08\x05\x22\x44\x12\x42\x0a\x40", 8) + unknownHash),
                 "alice", seqno);
  std::optional<Line> answered = engine.waitNotification(kPeerSplitkeysDeleted);
  ASSERT_TRUE(answered.has_value()) << "the peer's worker did not answer the barrier request";
  EXPECT_EQ(answered->seqNo, seqno);
}

const char* kReceivedRecord =
    "SELECT file_hash, kdf_name, state, can_download, can_forward, access_time, "
    "senders_share_points FROM ReceivedSplitKeys WHERE sender_id = ? AND file_name = ?;";
const char* kSentRecord =
    "SELECT file_hash, kdf_name, revoked FROM SentSplitKeys WHERE recipient_id = ? AND "
    "file_name = ?;";

// Two engines that have added each other, and a folder of Alice's with one
// plain file in it.
class ProtectE2E : public ::testing::Test {
 protected:
  ProtectE2E() : alice("alice"), bob("bob") {}

  void SetUp() override {
    alice.startAndCreateVault("alice-id", "alice", "alice password");
    bob.startAndCreateVault("bob-id", "bob", "bob password");
    qvn_e2e::addPeers(alice, kChatOnAlice, bob, kChatOnBob);
    outbox = alice.workdir() + "/outbox";
    fs::create_directories(outbox);
    writeFile(outbox + "/report.pdf", content);
  }

  std::string encrypt(int seqno, bool deleteInputFile = false) {
    std::string params =
        "{\"chatId\":" + std::to_string(kChatOnAlice) + ",\"filePath\":" + jsonText(outbox) +
        ",\"fileName\":\"report.pdf\",\"deleteInputFile\":" + (deleteInputFile ? "true" : "false") +
        "}";
    Line reply = alice.call("encryptFile", params, seqno);
    EXPECT_FALSE(reply.isError) << reply.text;
    std::optional<std::string> path = jsonMember(reply.result, "encryptedFile");
    EXPECT_TRUE(path.has_value()) << reply.text;
    return path.value_or("");
  }

  std::string revoke(const std::string& fileName, int seqno) {
    return alice.callResult(
        "revokeMsg",
        "{\"chatId\":" + std::to_string(kChatOnAlice) + ",\"fileName\":" + jsonText(fileName) + "}",
        seqno);
  }

  EngineProcess alice;
  EngineProcess bob;
  std::string outbox;
  const std::string content = std::string("%PDF-1.4 protected bytes\n") + std::string(5000, 'z');
};

TEST_F(ProtectE2E, OwnerProtectsAndDeliversFirstShares) {
  const std::string path = encrypt(100);
  ASSERT_FALSE(path.empty());
  const std::string containerName = fs::path(path).filename();
  const std::string prefix = "report_c" + std::to_string(kChatOnAlice);
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(outbox));
  EXPECT_EQ(containerName.substr(0, prefix.size()), prefix);
  EXPECT_EQ(containerName.size(), prefix.size() + 5 + std::string(".pdf.qvn").size());
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(readFile(outbox + "/report.pdf"), content) << "the plain file stays when not asked";

  std::optional<Row> sent = queryRow(alice, kSentRecord, kChatOnAlice, containerName);
  ASSERT_TRUE(sent.has_value()) << "Alice's share record";
  const std::string hash = sent->columns[0];
  const std::string kdfName = sent->columns[1];
  EXPECT_EQ(hash.size(), 64u);

  EXPECT_EQ(alice.callResult("setFileAttributes",
                             "{\"chatId\":" + std::to_string(kChatOnAlice) +
                                 ",\"outgoing\":1,\"allowDownload\":1,\"allowForward\":0,"
                                 "\"accessTime\":30,\"qvnFilename\":" +
                                 jsonText(path) + "}",
                             101),
            "File attributes assigned");

  alice.takeNotifications();
  alice.sendLine("{\"jsonrpc\":\"2.0\",\"method\":\"freshOtsp\",\"params\":{\"chatId\":" +
                 std::to_string(kChatOnAlice) + ",\"filePath\":" + jsonText(path) +
                 "},\"seqno\":102}");
  std::optional<Line> otsp = alice.waitNotification(kPeerOtspSplitkeys);
  ASSERT_TRUE(otsp.has_value());
  EXPECT_EQ(otsp->chatId, kChatOnAlice);
  EXPECT_EQ(otsp->seqNo, 0);
  ASSERT_GE(otsp->pdu.size(), 2u);
  EXPECT_EQ(otsp->pdu[0], 0x08);
  EXPECT_EQ(otsp->pdu[1], 8) << "PEER_OTSP_SPLITKEYS";

  bob.deliver(kChatOnBob, otsp->pdu, "alice", 103);
  waitUntilHandled(bob, kChatOnBob, 104);
  // Written by Bob's split-key handler.
  std::optional<Row> received = queryRow(bob, kReceivedRecord, kChatOnBob, containerName);
  ASSERT_TRUE(received.has_value()) << "Bob's received record (peer's OTSP handler)";
  EXPECT_EQ(received->columns[0], hash);
  EXPECT_EQ(received->columns[1], kdfName);
  EXPECT_EQ(std::stoi(received->columns[2]), kStateActive);
  EXPECT_EQ(received->columns[3], "1");
  EXPECT_EQ(received->columns[4], "0");
  EXPECT_EQ(received->columns[5], "30");
  EXPECT_FALSE(received->columns[6].empty()) << "the owner's enciphered points";
}

// Needs the peer's opening of a received container as well.
TEST_F(ProtectE2E, PeerOpensTheContainerWithTheFirstShares) {
  const std::string path = encrypt(110);
  ASSERT_FALSE(path.empty());
  const std::string containerName = fs::path(path).filename();
  alice.callResult("setFileAttributes",
                   "{\"chatId\":" + std::to_string(kChatOnAlice) +
                       ",\"outgoing\":1,\"allowDownload\":1,\"allowForward\":1,"
                       "\"accessTime\":60,\"qvnFilename\":" +
                       jsonText(containerName) + "}",
                   111);
  alice.sendLine("{\"jsonrpc\":\"2.0\",\"method\":\"freshOtsp\",\"params\":{\"chatId\":" +
                 std::to_string(kChatOnAlice) + ",\"filePath\":" + jsonText(path) +
                 "},\"seqno\":112}");
  std::optional<Line> otsp = alice.waitNotification(kPeerOtspSplitkeys);
  ASSERT_TRUE(otsp.has_value());
  bob.deliver(kChatOnBob, otsp->pdu, "alice", 113);
  waitUntilHandled(bob, kChatOnBob, 115);
  ASSERT_TRUE(queryRow(bob, kReceivedRecord, kChatOnBob, containerName).has_value());

  // The chat application carries the container like any file.
  const std::string inbox = bob.workdir() + "/inbox";
  fs::create_directories(inbox);
  fs::copy_file(path, inbox + "/" + containerName);
  Line reply =
      bob.call("decryptFile",
               "{\"chatId\":" + std::to_string(kChatOnBob) + ",\"filePath\":" + jsonText(inbox) +
                   ",\"fileName\":" + jsonText(containerName) + ",\"direction\":0}",
               114);
  ASSERT_FALSE(reply.isError) << reply.text;
  std::optional<std::string> opened = jsonMember(reply.result, "decryptedFile");
  ASSERT_TRUE(opened.has_value()) << reply.text;
  EXPECT_EQ(*opened, inbox + "/" + containerName.substr(0, containerName.size() - 4));
  EXPECT_EQ(readFile(*opened), content);
}

TEST_F(ProtectE2E, SameContentAgainRestoresAccessBeforeTheReply) {
  const std::string first = encrypt(120);
  ASSERT_FALSE(first.empty());
  std::optional<Row> sent = queryRow(alice, kSentRecord, kChatOnAlice, fs::path(first).filename());
  ASSERT_TRUE(sent.has_value());
  const std::string hash = sent->columns[0];
  alice.takeNotifications();

  const std::string second = encrypt(121, true);
  EXPECT_EQ(second, first);
  // Kept while waiting for the reply, so written before it.
  std::vector<Line> before = alice.takeNotifications();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].messageType, kPeerSplitkeysUndoRevoked);
  EXPECT_EQ(before[0].chatId, kChatOnAlice);
  EXPECT_EQ(before[0].seqNo, 0);
  EXPECT_EQ(before[0].pdu, bytesOf(std::string("\x08\x17\x22\x44\x12\x42\x0a\x40", 8) + hash));
  EXPECT_FALSE(fs::exists(outbox + "/report.pdf")) << "removed: its container exists";
  EXPECT_TRUE(fs::exists(first));
  size_t containers = 0;
  for (const auto& entry : fs::directory_iterator(outbox)) {
    if (entry.path().extension() == ".qvn") ++containers;
  }
  EXPECT_EQ(containers, 1u);
}

TEST_F(ProtectE2E, RevokeByNameOrHashAndRestore) {
  const std::string path = encrypt(130);
  ASSERT_FALSE(path.empty());
  const std::string containerName = fs::path(path).filename();
  std::optional<Row> sent = queryRow(alice, kSentRecord, kChatOnAlice, containerName);
  ASSERT_TRUE(sent.has_value());
  const std::string hash = sent->columns[0];
  alice.sendLine("{\"jsonrpc\":\"2.0\",\"method\":\"freshOtsp\",\"params\":{\"chatId\":" +
                 std::to_string(kChatOnAlice) + ",\"filePath\":" + jsonText(path) +
                 "},\"seqno\":131}");
  std::optional<Line> otsp = alice.waitNotification(kPeerOtspSplitkeys);
  ASSERT_TRUE(otsp.has_value());
  bob.deliver(kChatOnBob, otsp->pdu, "alice", 132);
  waitUntilHandled(bob, kChatOnBob, 138);
  ASSERT_TRUE(queryRow(bob, kReceivedRecord, kChatOnBob, containerName).has_value());
  alice.takeNotifications();

  const std::vector<uint8_t> revokePdu =
      bytesOf(std::string("\x08\x07\x22\x44\x12\x42\x0a\x40", 8) + hash);
  // The client names the container (with its folder) or gives the hash.
  for (const std::string& name : {path, hash}) {
    EXPECT_EQ(revoke(name, 133), "true") << name;
    std::vector<Line> before = alice.takeNotifications();
    ASSERT_EQ(before.size(), 1u) << name;
    EXPECT_EQ(before[0].messageType, kPeerSplitkeysRevoked) << name;
    EXPECT_EQ(before[0].chatId, kChatOnAlice) << name;
    EXPECT_EQ(before[0].pdu, revokePdu) << name;
  }
  sent = queryRow(alice, kSentRecord, kChatOnAlice, containerName);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->columns[2], "1");

  bob.deliver(kChatOnBob, revokePdu, "alice", 134);
  waitUntilHandled(bob, kChatOnBob, 139);
  std::optional<Row> received = queryRow(bob, kReceivedRecord, kChatOnBob, containerName);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(std::stoi(received->columns[2]), kStateRevoked) << "Bob's revocation handler";

  // A name that no record holds: the answer stays "true", nothing is sent.
  EXPECT_EQ(revoke("nothing-like-it.pdf.qvn", 135), "true");
  EXPECT_TRUE(alice.settle(std::chrono::milliseconds(300)).empty());

  // Protecting the same content again restores access.
  EXPECT_EQ(encrypt(136), path);
  std::optional<Line> restore = alice.waitNotification(kPeerSplitkeysUndoRevoked);
  ASSERT_TRUE(restore.has_value());
  sent = queryRow(alice, kSentRecord, kChatOnAlice, containerName);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->columns[2], "0");
  bob.deliver(kChatOnBob, restore->pdu, "alice", 137);
  waitUntilHandled(bob, kChatOnBob, 140);
  received = queryRow(bob, kReceivedRecord, kChatOnBob, containerName);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(std::stoi(received->columns[2]), kStateActive) << "Bob's restore handler";
}

TEST_F(ProtectE2E, UnknownChatGetsNoContainer) {
  Line reply = alice.call("encryptFile",
                          "{\"chatId\":99,\"filePath\":" + jsonText(outbox) +
                              ",\"fileName\":\"report.pdf\",\"deleteInputFile\":true}",
                          140);
  EXPECT_EQ(jsonMember(reply.result, "encryptedFile"), std::optional<std::string>(""));
  EXPECT_EQ(readFile(outbox + "/report.pdf"), content);
}

}  // namespace
