// The owner's engine protects a file for a peer, sends the peer its first
// shares, revokes and restores access; the test carries the PDUs to the
// peer's engine as the chat application would.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"

namespace fs = std::filesystem;

namespace {

using namespace qvn_e2e;

// Each engine names the chat by its own id. Alice's requests and records use 12; Bob's deliveries
// and records use 21.
constexpr int kChatOnAlice = 12;
constexpr int kChatOnBob = 21;

using Row = std::vector<std::string>;

// Bob's worker handles delivered PDUs one at a time, in order, without a
// reply. Reading his database while he writes could make his write fail
// (the engine sets no busy timeout), so the test first waits until he has
// handled everything delivered so far: a renewal request for a file he does
// not hold is answered at once with a deletion notice (notification 32).
void waitUntilHandled(EngineProcess& engine, int chatId, int seqno) {
  const std::string unknownHash(64, '0');
  // The barrier goes behind every PDU delivered earlier on this chat. The worker takes them one at
  // a time and in order, so its answer means all of those are handled.
  engine.deliver(chatId, bytesOf(std::string("\x08\x05\x22\x44\x12\x42\x0a\x40", 8) + unknownHash),
                 "alice", seqno);
  std::optional<Line> answered = engine.waitNotification(QVN_APP_STATUS_PEER_SPLITKEYS_DELETED);
  // A failed ASSERT here only leaves this helper, so callers that go on must check for fatal
  // failures themselves.
  ASSERT_TRUE(answered.has_value()) << "the peer's worker did not answer the barrier request";
  EXPECT_EQ(answered->seqNo, seqno);
}

// The tests read these columns by index. The placeholders bind the chat id first, then the
// container's bare file name rather than its path.
const char* kReceivedRecord =
    "SELECT file_hash, kdf_name, state, can_download, can_forward, access_time, "
    "senders_share_points FROM ReceivedSplitKeys WHERE sender_id = ? AND file_name = ?;";
// Column 2, revoked, reads "1" after a revocation and "0" after a restore.
const char* kSentRecord =
    "SELECT file_hash, kdf_name, revoked FROM SentSplitKeys WHERE recipient_id = ? AND "
    "file_name = ?;";

// Two engines that have added each other, and a folder of Alice's with one
// plain file in it.
class ProtectE2E : public ::testing::Test {
 protected:
  ProtectE2E() : alice("alice"), bob("bob") {}

  void SetUp() override {
    startAliceAndBob(alice, kChatOnAlice, bob, kChatOnBob);
    // The outbox sits inside Alice's working directory, and encryptFile writes the container
    // beside the plain file.
    outbox = alice.workdir() + "/outbox";
    fs::create_directories(outbox);
    writeFile(outbox + "/report.pdf", content);
  }

  // Returns "" when the reply lacks encryptedFile. EXPECT failures don't stop the caller, so tests
  // check for an empty path.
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

  // Alice sends the first shares of the container at `path`; Bob has stored
  // them on return.
  void sendFirstShares(const std::string& path, int requestSeq, int deliverSeq, int barrierSeq) {
    alice.sendLine(freshOtspLine(kChatOnAlice, path, requestSeq));
    std::optional<Line> otsp = alice.waitNotification(QVN_APP_STATUS_PEER_OTSP_SPLITKEYS);
    ASSERT_TRUE(otsp.has_value());
    // Only the notification's PDU is carried to Bob, as the chat application would carry it.
    bob.deliver(kChatOnBob, otsp->pdu, "alice", deliverSeq);
    waitUntilHandled(bob, kChatOnBob, barrierSeq);
    // Bob's record is keyed by his chat id and the container's bare file name.
    const std::string containerName = fs::path(path).filename().string();
    ASSERT_TRUE(queryRow(bob, kReceivedRecord, kChatOnBob, containerName).has_value());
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
  // The name is the prefix, then five characters, then ".pdf.qvn". With chat 12 that is 10 + 5 + 8
  // = 23 characters.
  EXPECT_EQ(containerName.size(), prefix.size() + 5 + std::string(".pdf.qvn").size());
  EXPECT_TRUE(fs::exists(path));
  // deleteInputFile is false here, so the plain file must be untouched.
  EXPECT_EQ(readFile(outbox + "/report.pdf"), content) << "the plain file stays when not asked";

  std::optional<Row> sent = queryRow(alice, kSentRecord, kChatOnAlice, containerName);
  ASSERT_TRUE(sent.has_value()) << "Alice's share record";
  const std::string hash = (*sent)[0];
  const std::string kdfName = (*sent)[1];
  EXPECT_EQ(hash.size(), 64u);

  // The attributes are set before the shares are requested. Bob's record later shows download 1,
  // forward 0 and access time 30.
  EXPECT_EQ(alice.callResult("setFileAttributes",
                             "{\"chatId\":" + std::to_string(kChatOnAlice) +
                                 ",\"outgoing\":1,\"allowDownload\":1,\"allowForward\":0,"
                                 "\"accessTime\":30,\"qvnFilename\":" +
                                 jsonText(path) + "}",
                             101),
            "File attributes assigned");

  // Clears earlier notifications so they can't be mistaken for this request's.
  alice.takeNotifications();
  alice.sendLine(freshOtspLine(kChatOnAlice, path, 102));
  std::optional<Line> otsp = alice.waitNotification(QVN_APP_STATUS_PEER_OTSP_SPLITKEYS);
  ASSERT_NO_FATAL_FAILURE(expectPduLine(otsp, kChatOnAlice, 0, 8, "PEER_OTSP_SPLITKEYS"));

  bob.deliver(kChatOnBob, otsp->pdu, "alice", 103);
  waitUntilHandled(bob, kChatOnBob, 104);
  // Written by Bob's split-key handler.
  std::optional<Row> received = queryRow(bob, kReceivedRecord, kChatOnBob, containerName);
  ASSERT_TRUE(received.has_value()) << "Bob's received record (peer's OTSP handler)";
  EXPECT_EQ((*received)[0], hash);
  EXPECT_EQ((*received)[1], kdfName);
  // The state column is compared as a number; the flags and the access time are compared as text.
  EXPECT_EQ(std::stoi((*received)[2]), QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE);
  EXPECT_EQ((*received)[3], "1");
  EXPECT_EQ((*received)[4], "0");
  EXPECT_EQ((*received)[5], "30");
  EXPECT_FALSE((*received)[6].empty()) << "the owner's enciphered points";
}

// Needs the peer's opening of a received container as well.
TEST_F(ProtectE2E, PeerOpensTheContainerWithTheFirstShares) {
  const std::string path = encrypt(110);
  ASSERT_FALSE(path.empty());
  const std::string containerName = fs::path(path).filename();
  // Unlike the first test, qvnFilename is the bare container name here, and the result is not
  // checked.
  alice.callResult("setFileAttributes",
                   "{\"chatId\":" + std::to_string(kChatOnAlice) +
                       ",\"outgoing\":1,\"allowDownload\":1,\"allowForward\":1,"
                       "\"accessTime\":60,\"qvnFilename\":" +
                       jsonText(containerName) + "}",
                   111);
  // Seqno 114 is left free for the decryptFile call below.
  ASSERT_NO_FATAL_FAILURE(sendFirstShares(path, 112, 113, 115));

  // The chat application carries the container like any file.
  const std::string inbox = bob.workdir() + "/inbox";
  fs::create_directories(inbox);
  // Bob opens a copy in his own inbox, as if he had received it. Alice's container stays where it
  // was.
  fs::copy_file(path, inbox + "/" + containerName);
  Line reply =
      bob.call("decryptFile",
               "{\"chatId\":" + std::to_string(kChatOnBob) + ",\"filePath\":" + jsonText(inbox) +
                   ",\"fileName\":" + jsonText(containerName) + ",\"direction\":0}",
               114);
  ASSERT_FALSE(reply.isError) << reply.text;
  std::optional<std::string> opened = jsonMember(reply.result, "decryptedFile");
  ASSERT_TRUE(opened.has_value()) << reply.text;
  // The opened name drops the trailing ".qvn" and stays in the inbox: report_c12abcde.pdf.qvn
  // opens as report_c12abcde.pdf.
  EXPECT_EQ(*opened, inbox + "/" + containerName.substr(0, containerName.size() - 4));
  EXPECT_EQ(readFile(*opened), content);
}

TEST_F(ProtectE2E, SameContentAgainRestoresAccessBeforeTheReply) {
  const std::string first = encrypt(120);
  ASSERT_FALSE(first.empty());
  std::optional<Row> sent = queryRow(alice, kSentRecord, kChatOnAlice, fs::path(first).filename().string());
  ASSERT_TRUE(sent.has_value());
  const std::string hash = (*sent)[0];
  alice.takeNotifications();

  // Same content, with deleteInputFile set: the existing container's path comes back instead of a
  // new one.
  const std::string second = encrypt(121, true);
  EXPECT_EQ(second, first);
  // Kept while waiting for the reply, so written before it.
  std::vector<Line> before = alice.takeNotifications();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].messageType, QVN_APP_STATUS_PEER_SPLITKEYS_UNDO_REVOKED);
  EXPECT_EQ(before[0].chatId, kChatOnAlice);
  // seqNo 0: the note is not tied to the encryptFile request that caused it.
  EXPECT_EQ(before[0].seqNo, 0);
  // Eight fixed bytes, then the 64-character hash from Alice's record.
  EXPECT_EQ(before[0].pdu, bytesOf(std::string("\x08\x17\x22\x44\x12\x42\x0a\x40", 8) + hash));
  EXPECT_FALSE(fs::exists(outbox + "/report.pdf")) << "removed: its container exists";
  EXPECT_TRUE(fs::exists(first));
  size_t containers = 0;
  // Exactly one container in the outbox shows that the second call reused the first.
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
  const std::string hash = (*sent)[0];
  ASSERT_NO_FATAL_FAILURE(sendFirstShares(path, 131, 132, 138));
  alice.takeNotifications();

  // Both forms of the name must yield exactly this PDU: eight fixed bytes, then the hash.
  const std::vector<uint8_t> revokePdu =
      bytesOf(std::string("\x08\x07\x22\x44\x12\x42\x0a\x40", 8) + hash);
  // The client names the container (with its folder) or gives the hash.
  for (const std::string& name : {path, hash}) {
    // Both calls reuse seqno 133. Revoking an already revoked container by its hash still writes
    // one notice.
    EXPECT_EQ(revoke(name, 133), "true") << name;
    std::vector<Line> before = alice.takeNotifications();
    ASSERT_EQ(before.size(), 1u) << name;
    EXPECT_EQ(before[0].messageType, QVN_APP_STATUS_PEER_SPLITKEYS_REVOKED) << name;
    EXPECT_EQ(before[0].chatId, kChatOnAlice) << name;
    EXPECT_EQ(before[0].pdu, revokePdu) << name;
  }
  sent = queryRow(alice, kSentRecord, kChatOnAlice, containerName);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ((*sent)[2], "1");

  // Bob receives the revocation only once, though Alice wrote two notices.
  bob.deliver(kChatOnBob, revokePdu, "alice", 134);
  waitUntilHandled(bob, kChatOnBob, 139);
  std::optional<Row> received = queryRow(bob, kReceivedRecord, kChatOnBob, containerName);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(std::stoi((*received)[2]), QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED) << "Bob's revocation handler";

  // A name that no record holds: the answer stays "true", nothing is sent.
  EXPECT_EQ(revoke("nothing-like-it.pdf.qvn", 135), "true");
  // Nothing at all is written within 300 ms for the unknown name.
  EXPECT_TRUE(alice.settle(std::chrono::milliseconds(300)).empty());

  // Protecting the same content again restores access.
  EXPECT_EQ(encrypt(136), path);
  std::optional<Line> restore = alice.waitNotification(QVN_APP_STATUS_PEER_SPLITKEYS_UNDO_REVOKED);
  ASSERT_TRUE(restore.has_value());
  sent = queryRow(alice, kSentRecord, kChatOnAlice, containerName);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ((*sent)[2], "0");
  bob.deliver(kChatOnBob, restore->pdu, "alice", 137);
  // Barrier seqnos 138, 139 and 140 stay apart from the delivery seqnos 132, 134 and 137.
  waitUntilHandled(bob, kChatOnBob, 140);
  received = queryRow(bob, kReceivedRecord, kChatOnBob, containerName);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(std::stoi((*received)[2]), QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE) << "Bob's restore handler";
}

// Chat 99 was never added. The reply carries an empty encryptedFile, and the plain file is kept
// despite deleteInputFile.
TEST_F(ProtectE2E, UnknownChatGetsNoContainer) {
  Line reply = alice.call("encryptFile",
                          "{\"chatId\":99,\"filePath\":" + jsonText(outbox) +
                              ",\"fileName\":\"report.pdf\",\"deleteInputFile\":true}",
                          140);
  EXPECT_EQ(jsonMember(reply.result, "encryptedFile"), std::optional<std::string>(""));
  EXPECT_EQ(readFile(outbox + "/report.pdf"), content);
}

}  // namespace
