// Creating a group and accepting its invitation inside one engine: one chat
// id stands for the administrator's side, others for the members'.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "QuorvaneProtocol.pb.h"
#include "qvn_fsm.h"
#include "qvn_si.h"
#include "unit/engine/engine_test_support.h"

namespace fs = std::filesystem;

namespace {

using namespace qvn_engine_test;

// Test class for group creation and invitations. Its helpers read and alter the engine's database
// through a StoreReader, so each test checks the stored rows directly and not only the engine's
// answers.
class GroupTest : public EventTest {
 protected:
  // Delivers a PDU from a member's chat through the dispatcher.
  Notification deliver(int chatId, const std::string& pdu, const std::string& groupName = "team",
                       int seqno = 0) {
    // Sends the PDU as a QVN_EVENT_RECEIVED_PEER_PDU event. The group name and seqno given here
    // are what the member's row and the notification later show: deliver(7, bytes, "Our team", 9)
    // leads to a row "2|Our team|0" and seqNo 9.
    return expectOne(QVN_EVENT_RECEIVED_PEER_PDU, chatId, groupName, pdu, seqno);
  }

  // type, name and am_i_admin of the chat's first row, joined by "|".
  std::string chatRow(int chatId) {
    // SQLite's || joins the three columns. A group the caller created named "Book club" reads
    // "2|Book club|1", and a one-to-one chat with bob reads "1|bob|0". When a chat id has several
    // rows, only the first row returned is compared.
    return store.value(
        "SELECT type || '|' || name || '|' || am_i_admin FROM chats WHERE chat_id = ?;", chatId);
  }

  // Makes the store refuse inserts into `table` for one chat.
  void refuseInserts(const std::string& table, const std::string& column, int chatId) {
    // A BEFORE INSERT trigger whose RAISE(ABORT) makes SQLite reject the insert. The WHEN clause
    // limits it to rows whose column equals this chat id, so other chats keep writing. For
    // example, refuseInserts("SentKgms", "recipient_id", 7) creates trigger refuse_SentKgms_7.
    store.exec("CREATE TRIGGER refuse_" + table + "_" + std::to_string(chatId) +
               " BEFORE INSERT ON " + table + " WHEN NEW." + column +
               " = " + std::to_string(chatId) + " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }

  // Opened on the path the engine itself reports, so the counts and values read here are the rows
  // the engine wrote.
  StoreReader store{si.getDatabasePath()};
};

// A parse failure is recorded as a non-fatal test failure and the message is still returned. The
// caller's next check on msgtype then fails too, and the test keeps running.
QvanPDU parse(const std::string& bytes) {
  QvanPDU pdu;
  EXPECT_TRUE(pdu.ParseFromString(bytes));
  return pdu;
}

// Rebuilds the recipes a PDU carries, in PDU order, with fields in the order store.recipes gives
// them (name, alo, ikm, salt, info). This lets an invitation be compared with the stored rows
// element by element.
std::vector<Recipe> recipesOf(const QvanPDU& pdu) {
  std::vector<Recipe> recipes;
  for (const KdfCollection& kdf : pdu.kdf_collection()) {
    recipes.emplace_back(kdf.kdf_name(), kdf.alo(), kdf.ikm(), kdf.salt(), kdf.info());
  }
  return recipes;
}

// ---- The administrator's side ----

TEST_F(GroupTest, CreatingAGroupAnswersItsInvitation) {
  const int chat = newChatId();
  const std::string answer = si.qvn_add_new_group(chat, "Book club");
  QvanPDU invitation = parse(answer);
  EXPECT_EQ(invitation.msgtype(), QVN_PDU_MSG_TYPE_GROUP_ADD_REQUEST);
  // The success line is looked for at level 4; refusals in these tests are looked for at level 1.
  EXPECT_TRUE(logged(4, "New group added successfully: " + std::to_string(chat)));
  EXPECT_TRUE(takeNotifications().empty()) << "the caller delivers the invitation";
  // Type 2, the given name, and am_i_admin 1: the creating chat administers the group.
  EXPECT_EQ(chatRow(chat), "2|Book club|1");
  // Protection is 1 right after creation. A failed creation reads 0, and a member's refused
  // invitation reads -1.
  EXPECT_EQ(protection(chat), 1);

  // The administrator draws one batch into its sent folder; the bounds allow any batch size from 2
  // to 5 images.
  const auto sent = readFolder(chatFolder(chat, "sent"));
  ASSERT_GE(sent.size(), 2u);
  ASSERT_LE(sent.size(), 5u);
  // Keys the carried images by name so they can be compared with readFolder's name-to-bytes map;
  // the loop also checks that each one is typed image/png.
  std::map<std::string, std::string> carried;
  for (const KgmCollection& kgm : invitation.kgm_collection()) {
    EXPECT_EQ(kgm.mime_type(), "image/png");
    carried[kgm.kgm_name()] = kgm.data();
  }
  // Equal maps mean every image in the sent folder travels in the invitation with identical bytes,
  // and nothing else does.
  EXPECT_EQ(carried, sent);
  EXPECT_EQ(store.count("SentKgms", "recipient_id", chat), static_cast<int>(sent.size()));

  // Exactly two recipes are stored for the group, and the invitation carries the same two in the
  // same order.
  const std::vector<Recipe> recipes = store.recipes("SentKdfs", chat);
  ASSERT_EQ(recipes.size(), 2u);
  EXPECT_EQ(recipesOf(invitation), recipes);
  for (size_t i = 0; i < recipes.size(); ++i) {
    const auto& [kdfName, algo, ikm, salt, info] = recipes[i];
    // For i = 0 and 1 the recipe names are kdf_<epoch>_1 and kdf_<epoch>_2.
    EXPECT_TRUE(matchesEpochName(kdfName, "kdf_", "_" + std::to_string(i + 1))) << kdfName;
    // The group name stands where the peer's name stands in a one-to-one handshake.
    EXPECT_TRUE(matchesEpochName(algo, "Qvan_HKDF_Book club_")) << algo;
    EXPECT_TRUE(matchesEpochName(info, "Qvan_FooBar_Book club_")) << info;
    // ikm and salt each name an image of this batch, and neither names the batch's first image.
    EXPECT_EQ(sent.count(ikm), 1u) << ikm;
    EXPECT_EQ(sent.count(salt), 1u) << salt;
    EXPECT_FALSE(endsWith(ikm, "_1.png")) << ikm;
    EXPECT_FALSE(endsWith(salt, "_1.png")) << salt;
  }
}

// After a successful creation, a second call for the same chat and name answers the text "25"
// instead of a PDU.
TEST_F(GroupTest, SecondCreationAnswersAlreadyExistsAndWritesNothing) {
  const int chat = newChatId();
  ASSERT_EQ(parse(si.qvn_add_new_group(chat, "team")).msgtype(), QVN_PDU_MSG_TYPE_GROUP_ADD_REQUEST);
  // Snapshot taken after the first creation, so the second call is shown to add, remove or rewrite
  // no image.
  const auto sentBefore = readFolder(chatFolder(chat, "sent"));

  EXPECT_EQ(si.qvn_add_new_group(chat, "team"), "25");
  EXPECT_TRUE(logged(1, "Group team [" + std::to_string(chat) + "] already exists"));
  EXPECT_EQ(readFolder(chatFolder(chat, "sent")), sentBefore);
  // Still one chats row, the same image rows, and only the two recipe rows from the first
  // creation.
  EXPECT_EQ(store.count("chats", "chat_id", chat), 1);
  EXPECT_EQ(store.count("SentKgms", "recipient_id", chat), static_cast<int>(sentBefore.size()));
  EXPECT_EQ(store.count("SentKdfs", "recipient_id", chat), 2);
}

// The lookup finds the one-to-one chat first, so the group goes in beside it.
TEST_F(GroupTest, OneToOneChatGetsAGroupRowBesideIt) {
  const int chat = newChatId();
  ASSERT_EQ(si.setChat(chat, QVN_CHAT_TYPE_SINGLE, "bob"), QVN_SUCCESS);
  EXPECT_EQ(parse(si.qvn_add_new_group(chat, "team")).msgtype(), QVN_PDU_MSG_TYPE_GROUP_ADD_REQUEST);
  // The chat id now has two rows, the single chat of type 1 and the group of type 2; the next line
  // tells them apart by type.
  EXPECT_EQ(store.count("chats", "chat_id", chat), 2);
  EXPECT_EQ(store.value("SELECT am_i_admin FROM chats WHERE chat_id = ? AND type = 2;", chat), "1");
}

// The chat's own handshake may have drawn its batch in the second of the
// creation: the group is refused before anything is written, and not a byte
// of the images that key the chat's files changes.
TEST_F(GroupTest, CreationNeverReplacesKeyImagesOfItsSecond) {
  const int chat = newChatId();
  ASSERT_EQ(si.setChat(chat, QVN_CHAT_TYPE_SINGLE, "bob"), QVN_SUCCESS);
  const fs::path sent = chatFolder(chat, "sent");
  fs::create_directories(sent);
  // The clock cannot be fixed: every second the call may fall in holds a
  // full batch, each image with bytes of its own.
  const long now = std::stol(si.getEpoch());
  // Covers each second from one before to ten after the epoch read, with five images per second
  // (the largest batch allowed above): 60 files. Each file holds its own name, so any rewrite
  // shows.
  for (long epoch = now - 1; epoch <= now + 10; ++epoch) {
    for (int n = 1; n <= 5; ++n) {
      const std::string name = std::to_string(epoch) + "_" + std::to_string(n) + ".png";
      writeFile(sent / name, "chat's own image " + name);
    }
  }
  const auto before = readFolder(sent);

  // The answer is "1", and the group is refused before its row is written.
  EXPECT_EQ(si.qvn_add_new_group(chat, "team"), "1");
  bool refusalLogged = false;
  // The second the creation used is not known, so the refusal line is looked for under every epoch
  // written; || stops calling logged once one matches.
  for (long epoch = now - 1; epoch <= now + 10; ++epoch) {
    refusalLogged = refusalLogged ||
                    logged(1, "Key images of batch " + std::to_string(epoch) +
                                  " already exist for chat [" + std::to_string(chat) + "]");
  }
  EXPECT_TRUE(refusalLogged);
  EXPECT_EQ(readFolder(sent), before) << "every image byte-identical, no other file";
  EXPECT_EQ(store.count("chats", "chat_id", chat), 1) << "no group row";
  // The single chat's own row is untouched.
  EXPECT_EQ(chatRow(chat), "1|bob|0");
  EXPECT_EQ(store.count("SentKgms", "recipient_id", chat), 0);
  EXPECT_EQ(store.count("SentKdfs", "recipient_id", chat), 0);
  EXPECT_FALSE(logged(4, "New group added successfully: " + std::to_string(chat)));
  EXPECT_TRUE(takeNotifications().empty());
}

// For chat ids 0 and -3 the answer is an empty string, no row is written and no chat folder
// appears.
TEST_F(GroupTest, ChatIdBelowOneIsRefused) {
  for (int chat : {0, -3}) {
    SCOPED_TRACE(chat);
    EXPECT_EQ(si.qvn_add_new_group(chat, "team"), "");
    EXPECT_EQ(store.count("chats", "chat_id", chat), 0);
    std::error_code ec;
    // The error_code overload keeps exists from throwing when the path cannot be examined.
    EXPECT_FALSE(fs::exists(chatFolder(chat, ""), ec));
  }
}

// The store is closed for good in a child process: the group row cannot be
// written.
TEST_F(GroupTest, UnwrittenGroupRowAnswersEmpty) {
  const int chat = newChatId();
  // EXPECT_EXIT runs the block in a child process, so closing the database there leaves this
  // process's connection open for the count below. _Exit ends the child at once with 0 for an
  // empty answer and 1 otherwise. The empty pattern accepts any output.
  EXPECT_EXIT(
      {
        si.closeDatabase();
        std::_Exit(si.qvn_add_new_group(chat, "team").empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Read from the parent, which shares the database file: no group row reached it.
  EXPECT_EQ(store.count("chats", "chat_id", chat), 0);
}

// One way material can fail. arrange prepares the obstacle for a fresh chat id, and log builds the
// level-1 line expected for that chat.
struct CreationFailureRow {
  std::string label;
  std::function<void(int chat)> arrange;
  std::function<std::string(int chat)> log;
};

// Material that cannot be made or stored: "1", and the group stays
// unprotected, so no file is protected under recipes the members never got.
TEST_F(GroupTest, MaterialFailuresAnswerOneAndLeaveGroupUnprotected) {
  // Folder paths in these log lines end with "/", so the expected text appends one.
  auto sentFolder = [this](int chat) { return chatFolder(chat, "sent").string() + "/"; };
  auto rowsRefused = [](int chat) {
    return "Unable to store key material for chat [" + std::to_string(chat) + "]";
  };
  const std::vector<CreationFailureRow> rows = {
      {"sent folder cannot be created",
       [this](int chat) {
         // A plain file at the sent folder's path makes creating that folder fail.
         fs::create_directories(chatFolder(chat, ""));
         writeFile(chatFolder(chat, "sent"), "");
       },
       [&](int chat) { return "Unable to create " + sentFolder(chat); }},
      // Links on the names the next batches would take, pointing into a
      // folder that does not exist: no image of the name exists, yet no
      // image can be written.
      {"images cannot be written",
       [this](int chat) {
         // Dangling links named <epoch>_1.png for each second from now-1 to now+30 (32 links).
         // fs::exists follows them and reports false.
         fs::create_directories(chatFolder(chat, "sent"));
         const long now = std::stol(si.getEpoch());
         for (long epoch = now - 1; epoch <= now + 30; ++epoch) {
           fs::create_symlink(chatFolder(chat, "missing") / "image.png",
                              chatFolder(chat, "sent") / (std::to_string(epoch) + "_1.png"));
         }
       },
       [&](int chat) { return "Unable to create key images in " + sentFolder(chat); }},
      {"image rows refused",
       [this](int chat) { refuseInserts("SentKgms", "recipient_id", chat); }, rowsRefused},
      {"recipe rows refused",
       [this](int chat) { refuseInserts("SentKdfs", "recipient_id", chat); }, rowsRefused},
  };
  // Each row takes a new chat id, so one row's obstacle or trigger cannot reach the next.
  for (const CreationFailureRow& row : rows) {
    const int chat = newChatId();
    SCOPED_TRACE(row.label);
    row.arrange(chat);
    EXPECT_EQ(si.qvn_add_new_group(chat, "team"), "1");
    EXPECT_TRUE(logged(1, row.log(chat))) << row.log(chat);
    // The group row is written before the material, and a material failure leaves it in place.
    EXPECT_EQ(chatRow(chat), "2|team|1") << "the group row stays";
    // 0 rather than 1: the group is recorded but unprotected.
    EXPECT_EQ(protection(chat), 0);
    EXPECT_FALSE(logged(4, "New group added successfully: " + std::to_string(chat)));
    EXPECT_TRUE(takeNotifications().empty());
  }
}

// ---- A member's side ----

TEST_F(GroupTest, InvitationFromUnknownChatIsAccepted) {
  // admin and member are two chat ids of one engine. The invitation returned by the admin's
  // creation is delivered as a peer PDU on the member's chat.
  const int admin = newChatId(), member = newChatId();
  const std::string invitation = si.qvn_add_new_group(admin, "team");
  ASSERT_EQ(parse(invitation).msgtype(), QVN_PDU_MSG_TYPE_GROUP_ADD_REQUEST);

  Notification note = deliver(member, invitation, "Our team", 9);
  EXPECT_EQ(note.statusCode, QVN_APP_STATUS_GROUP_ADD_ACCEPTED);
  EXPECT_EQ(note.chatId, member);
  // The acceptance is forwarded to no other chat and sends no PDU back.
  EXPECT_EQ(note.fwdToChatId, 0);
  EXPECT_TRUE(note.pdu.empty());
  EXPECT_EQ(note.seqNo, 9);
  EXPECT_TRUE(logged(4, "Received PDU msg: QVN_PDU_MSG_TYPE_GROUP_ADD_REQUEST for a fresh group"));
  EXPECT_TRUE(logged(4, "New chat group added " + std::to_string(member) + " [Our team]"));

  // The member's row takes the delivered name "Our team", not the admin's "team", and am_i_admin
  // is 0.
  EXPECT_EQ(chatRow(member), "2|Our team|0");
  EXPECT_EQ(protection(member), 1);
  // The member's received folder holds exactly the admin's sent images, and its received recipes
  // equal the admin's sent recipes.
  EXPECT_EQ(readFolder(chatFolder(member, "received")), readFolder(chatFolder(admin, "sent")));
  EXPECT_EQ(store.recipes("ReceivedKdfs", member), store.recipes("SentKdfs", admin));
  EXPECT_EQ(store.count("ReceivedKgms", "sender_id", member),
            store.count("SentKgms", "recipient_id", admin));
  // kgm_path stores the received folder with a trailing "/", not a file path; only the first row's
  // value is compared.
  EXPECT_EQ(store.value("SELECT kgm_path FROM ReceivedKgms WHERE sender_id = ?;", member),
            chatFolder(member, "received").string() + "/");
  EXPECT_EQ(store.count("SentKgms", "recipient_id", member), 0) << "a member draws nothing";
}

// An invitation holding only its message type is still accepted. The group is recorded under
// deliver's default name "team" and protected, with no image or recipe rows.
TEST_F(GroupTest, InvitationWithoutMaterialIsAccepted) {
  QvanPDU empty;
  empty.set_msgtype(QVN_PDU_MSG_TYPE_GROUP_ADD_REQUEST);
  const int chat = newChatId();
  EXPECT_EQ(deliver(chat, empty.SerializeAsString()).statusCode, QVN_APP_STATUS_GROUP_ADD_ACCEPTED);
  EXPECT_EQ(chatRow(chat), "2|team|0");
  EXPECT_EQ(protection(chat), 1);
  EXPECT_EQ(store.count("ReceivedKgms", "sender_id", chat), 0);
  EXPECT_EQ(store.count("ReceivedKdfs", "sender_id", chat), 0);
}

// How a refusal row prepares the received folder before delivery; kNone leaves the disk alone, so
// only the names cause the refusal.
enum class Obstacle { kNone, kFolderIsAFile, kImageIsAFolder, kEarlierImage };

// Built with {names}, obstacle stays kNone; that is how every row from badNameRows is added.
struct RefusalRow {
  BadNameRow names;
  Obstacle obstacle = Obstacle::kNone;
};

// An invitation refused before the group is recorded: the chat stays unknown
// and unprotected, nothing is stored, and the member hears FAILED, not 26.
TEST_F(GroupTest, RefusedInvitationsLeaveNoGroup) {
  std::vector<RefusalRow> rows;
  for (const BadNameRow& names : badNameRows()) rows.push_back({names});
  // old.png is written to the received folder first, yet this row still expects the
  // invalid-image-name refusal. An image held from before does not make the name acceptable in an
  // invitation.
  rows.push_back({{"ikm received earlier, not in the PDU", "x_3.png", "old.png", "x_2.png"},
                  Obstacle::kEarlierImage});
  // The last two rows expect the line their disk failure logs, not the name refusal.
  rows.push_back({{"received folder cannot be created", "x_3.png", "x_2.png", "x_3.png"},
                  Obstacle::kFolderIsAFile});
  rows.push_back({{"image cannot be written", "x_3.png", "x_2.png", "x_3.png"},
                  Obstacle::kImageIsAFolder});
  for (const RefusalRow& row : rows) {
    const int chat = newChatId();
    SCOPED_TRACE(row.names.label);
    const fs::path received = chatFolder(chat, "received");
    // Default for name refusals; the folder and image obstacles replace it with their own line.
    std::string expectedLog =
        "Refused key material from Peer [" + std::to_string(chat) + "]: invalid image name";
    switch (row.obstacle) {
      case Obstacle::kNone:
        break;
      case Obstacle::kEarlierImage:
        fs::create_directories(received);
        writeFile(received / "old.png", "earlier");
        break;
      case Obstacle::kFolderIsAFile:
        // Only the parent is made, so the file sits exactly where the received folder must go.
        fs::create_directories(received.parent_path());
        writeFile(received, "");
        expectedLog = "Unable to create " + received.string() + "/";
        break;
      case Obstacle::kImageIsAFolder:
        // A folder at x_3.png, the name the row's image takes, makes writing that image fail.
        fs::create_directories(received / "x_3.png");
        expectedLog = "Error saving image file: " + received.string() + "/x_3.png";
        break;
    }
    const std::string bytes = pduWithNames(QVN_PDU_MSG_TYPE_GROUP_ADD_REQUEST, row.names);

    Notification note = deliver(chat, bytes, "team", 3);
    // A refused invitation answers FAILED with no PDU and keeps the delivered seqno.
    EXPECT_EQ(note.statusCode, QVN_APP_STATUS_FAILED);
    EXPECT_EQ(note.chatId, chat);
    EXPECT_TRUE(note.pdu.empty());
    EXPECT_EQ(note.seqNo, 3);
    EXPECT_TRUE(logged(1, expectedLog)) << expectedLog;
    EXPECT_FALSE(si.chatExist(chat)) << "no group recorded";
    // -1 marks a chat the engine does not know, unlike 0 for a recorded but unprotected group.
    EXPECT_EQ(protection(chat), -1);
    EXPECT_EQ(store.count("ReceivedKgms", "sender_id", chat), 0);
    EXPECT_EQ(store.count("ReceivedKdfs", "sender_id", chat), 0);
    std::error_code ec;
    // No row's image may end up as escape.png directly under the home path.
    EXPECT_FALSE(fs::exists(fs::path(si.getHomePath()) / "escape.png", ec));
    // Nor may it be a regular file where the row's name would place it, relative to the received
    // folder.
    EXPECT_FALSE(fs::is_regular_file(landingPath(received, row.names), ec));
    // Only rows without an obstacle expect no chat folder at all; the other rows created part of
    // it themselves.
    if (row.obstacle == Obstacle::kNone) {
      EXPECT_FALSE(fs::exists(chatFolder(chat, ""), ec)) << "nothing written";
    }
  }
}

// The dispatcher decodes first; the handler, called on its own, refuses
// undecodable bytes the same way before recording anything.
TEST_F(GroupTest, UndecodableInvitationRecordsNoGroup) {
  // The dispatcher refuses the bytes before the handler runs, so the handler is called here
  // directly and must return false.
  expectUndecodableRefused(
      [this](EventPayload* payload) {
        EXPECT_FALSE(qvn_cb_received_add_new_group_request(si, payload));
      },
      newChatId());
}

// notification -1 means no notification is expected. groupRecorded tells whether the chats row
// should exist afterwards.
struct StoreFailureRow {
  std::string table;
  std::string column;
  int notification;  // -1: none
  bool groupRecorded;
};

// The store refuses a write once the images are on disk: the group is not
// announced and stays unprotected.
TEST_F(GroupTest, StoreFailuresLeaveGroupUnprotected) {
  // A refused chats row ends with no notification and no group. Refused image or recipe rows
  // answer FAILED with the group row already written.
  const std::vector<StoreFailureRow> rows = {
      {"chats", "chat_id", -1, false},
      {"ReceivedKgms", "sender_id", QVN_APP_STATUS_FAILED, true},
      {"ReceivedKdfs", "sender_id", QVN_APP_STATUS_FAILED, true},
  };
  // One real invitation, from a chat no row uses, is reused for every row.
  QvanPDU invitation = parse(si.qvn_add_new_group(newChatId(), "team"));
  for (const StoreFailureRow& row : rows) {
    const int chat = newChatId();
    SCOPED_TRACE(row.table);
    refuseInserts(row.table, row.column, chat);
    // Each delivery starts from the waiting state, so a row does not depend on where the previous
    // one left the state machine.
    si.current_state = QVN_STATE_WAITING_FOR_ACTION;
    // run rather than deliver, since the chats row expects no notification at all.
    run(QVN_EVENT_RECEIVED_PEER_PDU, chat, "team", invitation.SerializeAsString(), 5);
    auto notes = takeNotifications();
    if (row.notification < 0) {
      EXPECT_TRUE(notes.empty());
    } else {
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_EQ(notes[0].statusCode, row.notification);
      EXPECT_TRUE(logged(1, "Unable to store key material for chat [" + std::to_string(chat) + "]"));
    }
    EXPECT_EQ(si.chatExist(chat), row.groupRecorded);
    // Below 1 covers both -1 for an unrecorded chat and 0 for a recorded but unprotected group.
    EXPECT_LT(protection(chat), 1);
    EXPECT_FALSE(logged(4, "New chat group added " + std::to_string(chat) + " [team]"));
  }
}

}  // namespace
