// A group made by the test engine (no request of the product makes one) and
// joined by a product engine, the test carrying the invitation between them.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QuorvaneProtocol.pb.h"
#include "e2e/e2e_support.h"

namespace {

using namespace qvn_e2e;

std::string groupParams(int chatId, const std::string& chatName) {
  return "{\"chatId\":" + std::to_string(chatId) + ",\"chatName\":" + jsonText(chatName) + "}";
}

std::string chatParams(int chatId) { return "{\"chatId\":" + std::to_string(chatId) + "}"; }

std::vector<std::string> chatRow(const EngineProcess& engine, int chatId) {
  return queryRow(engine, "SELECT type, name, am_i_admin FROM chats WHERE chat_id = ?;", chatId,
                  std::nullopt)
      .value_or(std::vector<std::string>{});
}

std::string countOf(const EngineProcess& engine, const std::string& table,
                    const std::string& column, int chatId) {
  auto row = queryRow(engine, "SELECT COUNT(*) FROM " + table + " WHERE " + column + " = ?;",
                      chatId, std::nullopt);
  return row ? row->front() : "<none>";
}

// A notification to `chatId` with `seqNo` and no PDU. Call it inside
// ASSERT_NO_FATAL_FAILURE: it stops at a missing line.
void expectLineWithoutPdu(const std::optional<Line>& line, int chatId, int seqNo) {
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->chatId, chatId);
  EXPECT_EQ(line->seqNo, seqNo);
  EXPECT_TRUE(line->pdu.empty());
}

TEST(GroupE2E, MemberJoinsTheGroupTheAdministratorMade) {
  EngineProcess alice("group-admin", testEnginePath());
  EngineProcess bob("group-member");
  alice.startAndCreateVault("alice-id", "alice", "alice password");
  bob.startAndCreateVault("bob-id", "bob", "bob password");
  const int groupOnAlice = 51;
  const int groupOnBob = 77;

  const std::vector<uint8_t> invitation =
      bytesFromHex(alice.callResult("testAddNewGroup", groupParams(groupOnAlice, "Book club"), 10));
  ASSERT_EQ(pduType(invitation), QVN_PDU_MSG_TYPE_GROUP_ADD_REQUEST);
  EXPECT_EQ(chatRow(alice, groupOnAlice), (std::vector<std::string>{"2", "Book club", "1"}));
  EXPECT_EQ(alice.callResult("isChatQuorvaneProtected", chatParams(groupOnAlice), 11), "true");

  bob.deliver(groupOnBob, invitation, "Our book club", 12);
  ASSERT_NO_FATAL_FAILURE(expectLineWithoutPdu(
      bob.waitNotification(QVN_APP_STATUS_GROUP_ADD_ACCEPTED), groupOnBob, 12));
  EXPECT_TRUE(bob.settle().empty()) << "no other notification";
  EXPECT_TRUE(alice.settle().empty()) << "creating a group notifies nothing";

  EXPECT_EQ(chatRow(bob, groupOnBob), (std::vector<std::string>{"2", "Our book club", "0"}));
  EXPECT_EQ(bob.callResult("isChatQuorvaneProtected", chatParams(groupOnBob), 13), "true");

  const auto aliceSent = readFolder(imageFolder(alice, groupOnAlice, "sent"));
  EXPECT_GE(aliceSent.size(), 2u);
  EXPECT_LE(aliceSent.size(), 5u);
  EXPECT_EQ(readFolder(imageFolder(bob, groupOnBob, "received")), aliceSent);
  EXPECT_EQ(countOf(bob, "ReceivedKgms", "sender_id", groupOnBob), std::to_string(aliceSent.size()));
  const std::vector<Recipe> recipes = readRecipes(alice, "SentKdfs", groupOnAlice);
  EXPECT_EQ(recipes.size(), 2u);
  EXPECT_EQ(readRecipes(bob, "ReceivedKdfs", groupOnBob), recipes);

  // The same chat again: answered "25" and nothing is written.
  EXPECT_EQ(bytesFromHex(alice.callResult("testAddNewGroup", groupParams(groupOnAlice, "Book club"), 14)),
            bytesOf("25"));
  EXPECT_EQ(readFolder(imageFolder(alice, groupOnAlice, "sent")), aliceSent);
  EXPECT_EQ(readRecipes(alice, "SentKdfs", groupOnAlice), recipes);
  EXPECT_EQ(countOf(alice, "chats", "chat_id", groupOnAlice), "1");
  EXPECT_EQ(countOf(alice, "SentKgms", "recipient_id", groupOnAlice),
            std::to_string(aliceSent.size()));
}

// An invitation with thousands of tiny images fits a request line, but no
// engine sends more than a batch: it is refused before a file is written,
// and the next event does not wait behind it.
TEST(GroupE2E, OversizedInvitationIsRefusedAndTheNextEventAnswered) {
  EngineProcess bob("group-oversized");
  bob.startAndCreateVault("bob-id", "bob", "bob password");
  const int invitationChat = 61;
  const int nextChat = 62;

  QvanPDU invitation;
  invitation.set_msgtype(QVN_PDU_MSG_TYPE_GROUP_ADD_REQUEST);
  for (int i = 0; i < 14000; ++i) {
    KgmCollection* kgm = invitation.add_kgm_collection();
    kgm->set_kgm_name(std::to_string(i));
    kgm->set_data("x");
  }
  const std::string serialized = invitation.SerializeAsString();
  const std::vector<uint8_t> pdu(serialized.begin(), serialized.end());
  // The "pdu" array spends each byte's decimal digits and a comma; the rest
  // of the produceEvent line is a few hundred characters. The engine parses
  // lines of up to 1 MiB.
  size_t arrayLength = 2;
  for (uint8_t byte : pdu) arrayLength += std::to_string(byte).size() + 1;
  ASSERT_LT(arrayLength + 512, size_t{1} << 20);

  bob.deliver(invitationChat, pdu, "crowd", 21);
  ASSERT_NO_FATAL_FAILURE(
      expectLineWithoutPdu(bob.waitNotification(QVN_APP_STATUS_FAILED), invitationChat, 21));

  bob.produceEvent(QVN_EVENT_ADD_NEW_PEER, nextChat, "carol", {}, "", "", 22);
  std::optional<Line> request = bob.waitNotification(QVN_APP_STATUS_SEND_PEER_PDU);
  ASSERT_NO_FATAL_FAILURE(
      expectPduLine(request, nextChat, 22, QVN_PDU_MSG_TYPE_PEER_ADD_REQUEST, "PEER_ADD_REQUEST"));

  EXPECT_TRUE(readFolder(imageFolder(bob, invitationChat, "received")).empty());
  EXPECT_EQ(countOf(bob, "chats", "chat_id", invitationChat), "0");
  EXPECT_EQ(countOf(bob, "ReceivedKgms", "sender_id", invitationChat), "0");
}

// The product's request surface stays as it was: it makes no group.
TEST(GroupE2E, ProductEngineDoesNotServeTheTestMethod) {
  EngineProcess engine("group-product");
  Line reply = engine.call("testAddNewGroup", groupParams(5, "team"), 3);
  EXPECT_TRUE(reply.isError);
  EXPECT_EQ(reply.errorCode, 4);
  EXPECT_EQ(reply.errorMessage, "Method not found");
  EXPECT_EQ(reply.seqNo, 3);
}

}  // namespace
