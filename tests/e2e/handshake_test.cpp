// Two real engines add each other as peers, the test carrying the PDUs
// between them as the chat application would.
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

// Builds the JSON parameters of a request that names only a chat, e.g. chatParams(41) gives
// {"chatId":41}.
std::string chatParams(int chatId) { return "{\"chatId\":" + std::to_string(chatId) + "}"; }

TEST(HandshakeE2E, TwoEnginesAddEachOtherAndShareKeyMaterial) {
  EngineProcess alice("alice");
  EngineProcess bob("bob");
  alice.startAndCreateVault("alice-id", "alice", "alice password");
  bob.startAndCreateVault("bob-id", "bob", "bob password");
  // Each engine names the conversation by its own chat id (41 on Alice, 73 on Bob), so every PDU
  // is delivered under the receiving engine's id, never the sender's.
  const int chatOnAlice = 41;
  const int chatOnBob = 73;

  // Alice opens the exchange; her request PDU only leaves the engine inside a SEND_PEER_PDU
  // notification, which the test then hands to Bob under his chat id with sequence number 12.
  alice.produceEvent(QVN_EVENT_ADD_NEW_PEER, chatOnAlice, "bob", {}, "", "", 11);
  std::optional<Line> request = alice.waitNotification(QVN_APP_STATUS_SEND_PEER_PDU);
  ASSERT_NO_FATAL_FAILURE(expectPduLine(request, chatOnAlice, 11, 1, "PEER_ADD_REQUEST"));

  bob.deliver(chatOnBob, request->pdu, "alice", 12);
  std::optional<Line> accepted = bob.waitNotification(QVN_APP_STATUS_SEND_PEER_PDU);
  ASSERT_NO_FATAL_FAILURE(expectPduLine(accepted, chatOnBob, 12, 2, "PEER_ADD_ACCEPTED"));

  // Alice's answer to Bob's acceptance is not a SEND_PEER_PDU but a completion notification; its
  // PDU must still reach Bob before his side is done.
  alice.deliver(chatOnAlice, accepted->pdu, "bob", 13);
  std::optional<Line> complete = alice.waitNotification(QVN_APP_STATUS_PEER_ADD_COMPLETE);
  ASSERT_TRUE(complete.has_value());
  EXPECT_EQ(complete->chatId, chatOnAlice);
  EXPECT_EQ(complete->pdu, (std::vector<uint8_t>{8, 3}));

  // Bob's conclusion carries no PDU, so after this step nothing is left to carry.
  bob.deliver(chatOnBob, complete->pdu, "alice", 14);
  std::optional<Line> concluded = bob.waitNotification(QVN_APP_STATUS_PEER_ADD_CONCLUDED);
  ASSERT_TRUE(concluded.has_value());
  EXPECT_EQ(concluded->chatId, chatOnBob);
  EXPECT_TRUE(concluded->pdu.empty());

  EXPECT_EQ(alice.callResult("isChatQuorvaneProtected", chatParams(chatOnAlice), 20), "true");
  EXPECT_EQ(bob.callResult("isChatQuorvaneProtected", chatParams(chatOnBob), 21), "true");

  // Each side writes between two and five images; what one engine sent must arrive byte for byte
  // in the other engine's received folder.
  auto aliceSent = readFolder(imageFolder(alice, chatOnAlice, "sent"));
  auto bobSent = readFolder(imageFolder(bob, chatOnBob, "sent"));
  EXPECT_GE(aliceSent.size(), 2u);
  EXPECT_LE(aliceSent.size(), 5u);
  EXPECT_GE(bobSent.size(), 2u);
  EXPECT_LE(bobSent.size(), 5u);
  EXPECT_EQ(readFolder(imageFolder(bob, chatOnBob, "received")), aliceSent);
  EXPECT_EQ(readFolder(imageFolder(alice, chatOnAlice, "received")), bobSent);

  // Each side records two recipes, and the peer's ReceivedKdfs rows must equal them.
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
  // Runs the whole four-PDU exchange with chat 5 on Alice and chat 6 on Bob.
  qvn_e2e::addPeers(alice, 5, bob, 6);
  EXPECT_EQ(alice.callResult("isChatQuorvaneProtected", chatParams(5), 30), "true");
  EXPECT_EQ(bob.callResult("isChatQuorvaneProtected", chatParams(6), 31), "true");
  // Chat 6 exists only on Bob; the same id asked of Alice answers "false", so protection is kept
  // per engine and per chat id.
  EXPECT_EQ(alice.callResult("isChatQuorvaneProtected", chatParams(6), 32), "false");
}

// Once the vault exists the creation event has no cell: it is refused without
// an answer. Folders made for a chat are closed to other users.
TEST(HandshakeE2E, RepeatedVaultEventRefusedAndChatFoldersPrivate) {
  EngineProcess alice("alice");
  alice.startAndCreateVault("alice-id", "alice", "pw");
  // A second vault-creation event with another id and password arrives after the vault already
  // exists.
  alice.produceEvent(1, 0, "alice", {}, "other-id", "pw2", 41);
  // The refusal is silent, so the test can only check that nothing with that code arrives within a
  // bounded 800 ms wait.
  EXPECT_FALSE(alice.waitNotification(5, std::chrono::milliseconds(800)).has_value());

  // Adding a peer creates the chat's folders; waiting for the request notification makes sure they
  // exist before their permissions are read.
  alice.produceEvent(QVN_EVENT_ADD_NEW_PEER, 9, "bob", {}, "", "", 42);
  ASSERT_TRUE(alice.waitNotification(QVN_APP_STATUS_SEND_PEER_PDU).has_value());
  // With an error code, a missing folder gives unknown permissions instead of throwing; masked
  // with perms::all they never equal owner_all, so the check fails.
  std::error_code ec;
  auto mode = fs::status(imageFolder(alice, 9, "sent"), ec).permissions();
  // Masking with perms::all drops the special bits; exactly owner_all means no group or other
  // access.
  EXPECT_EQ(mode & fs::perms::all, fs::perms::owner_all);
  mode = fs::status(fs::path(alice.workdir()) / ".quorvane" / "chats", ec).permissions();
  EXPECT_EQ(mode & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
