// Key material bounded by what an engine sends: a PDU that carries more key
// images or recipes than any engine puts into a PDU of its type is refused
// whole, through the dispatcher, before anything is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "QuorvaneProtocol.pb.h"
#include "qvn_fsm.h"
#include "qvn_si.h"
#include "unit/engine/engine_test_support.h"

namespace fs = std::filesystem;

namespace {

using namespace qvn_engine_test;

// What the store holds of the chat before the PDU arrives.
enum class Chat {
  kUnknown,      // never seen
  kKnown,        // a one-to-one chat the store holds
  kSentRequest,  // this side added the peer and waits for its acceptance
  kRelay,        // a protected one-to-one chat that forwards files to us
};

// One case: the PDU type, the chat state that arrange() sets up first, and how many key images and
// recipes materialPdu() puts in the PDU. recipeSharedBefore matters only for forward set-ups.
struct MaterialRow {
  std::string label;
  int msgType;
  Chat chat;
  int images;
  int recipes;
  bool recipeSharedBefore = false;  // a forward set-up's peerMsg 1
};

// SCOPED_TRACE prints a row through PrintToString, so a failing row shows its label, type and both
// counts.
std::ostream& operator<<(std::ostream& out, const MaterialRow& row) {
  return out << row.label << " (type " << row.msgType << ", " << row.images << " images, "
             << row.recipes << " recipes)";
}

// A PDU of the row's type with its images "b_1.png".. of one byte each and
// its recipes, each keyed with the first and the last image.
std::string materialPdu(const MaterialRow& row) {
  QvanPDU pdu;
  pdu.set_msgtype(row.msgType);
  for (int i = 1; i <= row.images; ++i) {
    KgmCollection* kgm = pdu.add_kgm_collection();
    kgm->set_kgm_name("b_" + std::to_string(i) + ".png");
    kgm->set_mime_type("image/png");
    kgm->set_data("x");
  }
  for (int i = 1; i <= row.recipes; ++i) {
    KdfCollection* kdf = pdu.add_kdf_collection();
    // Recipe names run kdf_1_1, kdf_1_2 and so on. The forward set-up's kdfs field "kdf_1_1"
    // therefore names the first recipe whenever the row has at least one.
    kdf->set_kdf_name("kdf_1_" + std::to_string(i));
    kdf->set_alo("algo");
    kdf->set_ikm("b_1.png");
    // The salt names the last image: with 3 images it is b_3.png, and with 1 image the ikm and the
    // salt name the same file.
    kdf->set_salt("b_" + std::to_string(row.images) + ".png");
    kdf->set_info("info");
  }
  // Only a forward set-up carries a split-key response body. It has a filename, hash, recipe name
  // and owner chat, but no points are set.
  if (row.msgType == QVN_PDU_MSG_TYPE_FORWARD_PEER_ADD_REQUEST) {
    PeerSplitKeysPtsResponse* setUp = pdu.mutable_splitkeysresp();
    setUp->set_filename("report.pdf.qvn");
    setUp->mutable_hash()->set_data(std::string(64, 'a'));
    setUp->set_kdfs("kdf_1_1");
    setUp->set_ownerid(newChatId());  // the owner's chat at the relay
    if (row.recipeSharedBefore) setUp->set_peermsg(QVN_PEER_MSG_TYPE_KDF_ALREADY_SHARED);
  }
  return pdu.SerializeAsString();
}

class MaterialBoundsTest : public EventTest {
 protected:
  // An ASSERT failing inside this void helper returns from it only, so every caller wraps the call
  // in ASSERT_NO_FATAL_FAILURE to stop the row.
  void arrange(const MaterialRow& row, int chat) {
    switch (row.chat) {
      case Chat::kUnknown:
        break;
      case Chat::kKnown:
        ASSERT_EQ(si.setChat(chat, QVN_CHAT_TYPE_SINGLE, "peer"), QVN_SUCCESS);
        break;
      case Chat::kSentRequest:
        // A sent request is made by running the add-peer event itself, which must answer with a
        // PDU for the app to send.
        ASSERT_EQ(expectOne(QVN_EVENT_ADD_NEW_PEER, chat, "peer").statusCode,
                  QVN_APP_STATUS_SEND_PEER_PDU);
        break;
      case Chat::kRelay:
        ASSERT_NO_FATAL_FAILURE(addProtectedChat(si, chat));
        break;
    }
  }

  // Runs the row's PDU through the dispatcher; the notifications it raised.
  std::vector<Notification> deliver(const MaterialRow& row, int chat, int seqno) {
    // The state is set before every delivery, so each row reaches the dispatcher from the same
    // state whatever the arrange step left.
    si.current_state = QVN_STATE_WAITING_FOR_ACTION;
    run(QVN_EVENT_RECEIVED_PEER_PDU, chat, "peer", materialPdu(row), seqno);
    return takeNotifications();
  }

  // The exact log line a refused row must produce. For chat 7 with 6 images and 2 recipes it reads
  // "Refused key material from Peer [7]: 6 images and 2 recipes, more than an engine sends".
  std::string refusal(const MaterialRow& row, int chat) {
    return "Refused key material from Peer [" + std::to_string(chat) + "]: " +
           std::to_string(row.images) + " images and " + std::to_string(row.recipes) +
           " recipes, more than an engine sends";
  }

  // Reads row counts straight from the engine's database file, independent of the engine's own
  // lookups.
  StoreReader store{si.getDatabasePath()};
};

TEST_F(MaterialBoundsTest, MoreThanAnEngineSendsIsRefusedWhole) {
  const int request = QVN_PDU_MSG_TYPE_PEER_ADD_REQUEST;
  const int acceptance = QVN_PDU_MSG_TYPE_PEER_ADD_ACCEPTED;
  const int invitation = QVN_PDU_MSG_TYPE_GROUP_ADD_REQUEST;
  const int setUp = QVN_PDU_MSG_TYPE_FORWARD_PEER_ADD_REQUEST;
  // Each row goes one over in a single count. Requests, acceptances and invitations carry 6 images
  // or 3 recipes where the accepted test passes 5 and 2. Forward set-ups carry 3 images or 2
  // recipes where it passes 2 and 1. The known-chat row pairs 2 images with 3 recipes, so only the
  // recipe count is over.
  const std::vector<MaterialRow> rows = {
      {"request from an unknown chat", request, Chat::kUnknown, 6, 2},
      {"request from an unknown chat", request, Chat::kUnknown, 5, 3},
      {"repeated request from a known chat", request, Chat::kKnown, 6, 2},
      {"repeated request from a known chat", request, Chat::kKnown, 2, 3},
      {"acceptance of our request", acceptance, Chat::kSentRequest, 6, 2},
      {"acceptance of our request", acceptance, Chat::kSentRequest, 5, 3},
      {"invitation from an unknown chat", invitation, Chat::kUnknown, 6, 2},
      {"invitation from an unknown chat", invitation, Chat::kUnknown, 5, 3},
      {"forward set-up on a relay chat", setUp, Chat::kRelay, 3, 1},
      {"forward set-up on a relay chat", setUp, Chat::kRelay, 2, 2},
      {"forward set-up of a recipe shared before", setUp, Chat::kRelay, 3, 1, true},
  };
  for (const MaterialRow& row : rows) {
    // A fresh chat id per row keeps one row's records, files and log lines from counting for
    // another.
    const int chat = newChatId();
    SCOPED_TRACE(::testing::PrintToString(row));
    ASSERT_NO_FATAL_FAILURE(arrange(row, chat));
    // Read before delivery so the refusal can be shown to leave the chat's protection exactly as
    // it was.
    const int protectionBefore = protection(chat);

    // The one notification must be a failure for this chat with no PDU to send, and it must echo
    // seqno 31.
    const std::vector<Notification> notes = deliver(row, chat, 31);
    EXPECT_EQ(notes.size(), 1u);
    for (const Notification& note : notes) {
      EXPECT_EQ(note.statusCode, QVN_APP_STATUS_FAILED);
      EXPECT_EQ(note.chatId, chat);
      EXPECT_TRUE(note.pdu.empty());
      EXPECT_EQ(note.seqNo, 31);
    }
    // The expected text is streamed on failure so the missing log line is visible in the output.
    EXPECT_TRUE(logged(1, refusal(row, chat))) << refusal(row, chat);

    // "Refused whole" means nothing at all is written: no received files, no image or recipe rows
    // for this sender, and no forward-recipient row keyed by this relay chat.
    EXPECT_TRUE(readFolder(chatFolder(chat, "received")).empty());
    EXPECT_EQ(store.count("ReceivedKgms", "sender_id", chat), 0);
    EXPECT_EQ(store.count("ReceivedKdfs", "sender_id", chat), 0);
    EXPECT_EQ(store.count("ForwardRecipientSplitKeys", "relay_chat_id", chat), 0);
    EXPECT_EQ(protection(chat), protectionBefore);
    // For an unknown chat the refusal must not create the chat or even its folder. The error_code
    // overload keeps fs::exists from throwing when the path is absent.
    if (row.chat == Chat::kUnknown) {
      EXPECT_FALSE(si.chatExist(chat)) << "no chat created";
      std::error_code ec;
      EXPECT_FALSE(fs::exists(chatFolder(chat, ""), ec)) << "nothing written";
    }
  }
}

// As many as an engine sends pass as they always did.
TEST_F(MaterialBoundsTest, AsManyAsAnEngineSendsIsAccepted) {
  // The forward set-up row uses -1 because it is expected to raise no notification at all.
  struct AcceptedRow {
    MaterialRow material;
    int notification;  // -1: none
  };
  const std::vector<AcceptedRow> rows = {
      {{"invitation from an unknown chat", QVN_PDU_MSG_TYPE_GROUP_ADD_REQUEST, Chat::kUnknown, 5,
        2},
       QVN_APP_STATUS_GROUP_ADD_ACCEPTED},
      {{"request from an unknown chat", QVN_PDU_MSG_TYPE_PEER_ADD_REQUEST, Chat::kUnknown, 5, 2},
       QVN_APP_STATUS_SEND_PEER_PDU},
      {{"forward set-up on a relay chat", QVN_PDU_MSG_TYPE_FORWARD_PEER_ADD_REQUEST, Chat::kRelay,
        2, 1},
       -1},
  };
  for (const AcceptedRow& row : rows) {
    const int chat = newChatId();
    SCOPED_TRACE(::testing::PrintToString(row.material));
    ASSERT_NO_FATAL_FAILURE(arrange(row.material, chat));

    const std::vector<Notification> notes = deliver(row.material, chat, 32);
    // A forward set-up answers nothing, yet it must store exactly one forward-recipient row for
    // the relay chat.
    if (row.notification < 0) {
      EXPECT_TRUE(notes.empty());
      EXPECT_EQ(store.count("ForwardRecipientSplitKeys", "relay_chat_id", chat), 1);
    } else {
      EXPECT_EQ(notes.size(), 1u);
      for (const Notification& note : notes) {
        EXPECT_EQ(note.statusCode, row.notification);
        EXPECT_EQ(note.seqNo, 32);
      }
    }
    // No row here may hit the refusal, checked by its fixed wording.
    EXPECT_FALSE(loggedContaining("more than an engine sends"));
    // Every image is written to the received folder and stored as a row, and every recipe is
    // stored as a row.
    EXPECT_EQ(readFolder(chatFolder(chat, "received")).size(),
              static_cast<size_t>(row.material.images));
    EXPECT_EQ(store.count("ReceivedKgms", "sender_id", chat), row.material.images);
    EXPECT_EQ(store.count("ReceivedKdfs", "sender_id", chat), row.material.recipes);
    // Protection is expected to be 0 after a peer request that is answered with a PDU, and 1 after
    // the invitation and the forward set-up.
    EXPECT_EQ(protection(chat), row.notification == QVN_APP_STATUS_SEND_PEER_PDU ? 0 : 1);
  }
}

}  // namespace
