// Chat deletion removes every record of one chat and its key-image folder,
// and nothing of any other chat.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "store_test_support.h"

namespace {

using store_test::countRows;
using store_test::engine;
using store_test::LogCapture;

namespace fs = std::filesystem;

// Gives one chat a row in every table that deleteChatRoom clears, links it to otherChat both ways
// in the forward tables, and makes its key-image folder with one file. ASSERT failures here return
// only from this helper, so the test carries on with partial data.
void populate(int chat, int otherChat) {
  SystemInstance& si = engine();
  const std::string tag = std::to_string(chat);
  ASSERT_EQ(si.setChat(chat, QVN_CHAT_TYPE_SINGLE, "peer" + tag), QVN_SUCCESS);
  ASSERT_EQ(si.insertSentKgmsTB(chat, "1_1.png", "/k"), QVN_SUCCESS);
  ASSERT_EQ(si.insertSentKdfsTB(chat, "kdf", "/k", "a", "i", "s", "n"), QVN_SUCCESS);
  ASSERT_EQ(si.insertSentSplitKeysTB(chat, "f" + tag + ".qvn", "h", "kdf", 1, "m", "a"),
            QVN_SUCCESS);
  ASSERT_EQ(si.insertReceivedKgmsTB(chat, "1_1.png", "/r"), QVN_SUCCESS);
  ASSERT_EQ(si.insertReceivedKdfsTB(chat, "kdf", "/r", "a", "i", "s", "n"), QVN_SUCCESS);
  ASSERT_EQ(si.insertReceivedSplitKeysTB(chat, "f", "h", "kdf", 1, 4, "p", 1, 1, 5), QVN_SUCCESS);
  ASSERT_EQ(si.insertMessagesTB(1, chat, 1, "", "file", "", "", 0, 0, 0, 0, "", 1), QVN_SUCCESS);
  ASSERT_EQ(si.insertFilesTB(chat, "plain" + tag + ".txt", "h", "/p", "/q", 1), QVN_SUCCESS);
  ASSERT_EQ(si.insertForwardOwnerTB(chat, "e@x", "E", "f", "h", "k", 4, "p", 1, true, true, 0),
            QVN_SUCCESS);
  // The chat as the owner end of a relay link, and as its recipient end.
  ASSERT_EQ(si.insertForwardRelayTB(chat, otherChat, "R", "f", "h", 0), QVN_SUCCESS);
  ASSERT_EQ(si.insertForwardRelayTB(otherChat, chat, "R", "f", "h", 0), QVN_SUCCESS);
  // The chat as the relay of a forwarded file, and only as its owner id.
  ASSERT_EQ(si.insertForwardRecipientTB(otherChat, chat, "f", "h", "k", 0, 4, "", 0, false, false),
            QVN_SUCCESS);
  ASSERT_EQ(si.insertForwardRecipientTB(chat, otherChat, "f", "h", "k", 0, 4, "", 0, false, false),
            QVN_SUCCESS);

  // The folder lives at <home>/chats/<chat id>, the path whose removal the test checks.
  const fs::path images = fs::path(si.getHomePath()) / "chats" / tag;
  fs::create_directories(images / "sent");
  fs::create_directories(images / "received");
  std::ofstream(images / "sent" / "1_1.png") << "png";
}

struct Keyed {
  std::string table;
  std::string column;
};

// Each pair names a table and the column that holds the deleted chat's id; rows matching it must
// all go, while rows for the other chat must stay.
const std::vector<Keyed> kRemovedByChat = {
    {"chats", "chat_id"},
    {"SentKgms", "recipient_id"},
    {"SentKdfs", "recipient_id"},
    {"SentSplitKeys", "recipient_id"},
    {"ReceivedKgms", "sender_id"},
    {"ReceivedKdfs", "sender_id"},
    {"ReceivedSplitKeys", "sender_id"},
    {"Messages", "chat_id"},
    {"Files", "recipient_id"},
    {"ForwardOwnerSplitKeys", "relay_chat_id"},
    {"ForwardRelaySplitKeys", "owner_chat_id"},
    {"ForwardRecipientSplitKeys", "relay_chat_id"},
};

TEST(StoreChatDeletion, RemovesEveryRecordOfTheChatAndItsFolderOnly) {
  // Populating both ids against each other puts rows naming 2002 beside those naming 2001 in every
  // table, so a delete that matched too widely would show.
  const int chat = 2001, other = 2002;
  populate(chat, other);
  populate(other, chat);
  const fs::path home(engine().getHomePath());

  // The capture starts just before the deletion, so only its log lines are checked below.
  LogCapture log;
  EXPECT_EQ(engine().deleteChatRoom(chat), QVN_SUCCESS);

  for (const auto& keyed : kRemovedByChat) {
    SCOPED_TRACE(keyed.table);
    EXPECT_EQ(countRows(keyed.table, keyed.column + " = " + std::to_string(chat)), 0);
    // The other chat keeps at least one row in each table, which shows the delete matched only
    // 2001.
    EXPECT_GE(countRows(keyed.table, keyed.column + " = " + std::to_string(other)), 1);
  }
  // What deletion leaves: links that name the chat only as the recipient end
  // or only as the owner id.
  // Both populate calls added this link.
  EXPECT_EQ(countRows("ForwardRelaySplitKeys", "recipient_chat_id = 2001 AND owner_chat_id = 2002"),
            2);
  // The deletion clears ForwardRecipientSplitKeys by relay_chat_id only, so this row, with 2001 as
  // owner and 2002 as relay, stays.
  EXPECT_EQ(countRows("ForwardRecipientSplitKeys", "owner_chat_id = 2001 AND relay_chat_id = 2002"),
            1);
  EXPECT_FALSE(fs::exists(home / "chats" / "2001"));
  // The other chat's image file must survive the folder removal.
  EXPECT_TRUE(fs::exists(home / "chats" / "2002" / "sent" / "1_1.png"));

  // The chat row goes first, the folder last; one "Done" line per store step.
  const std::vector<std::string> done = {
      "TB: Done deleteChat",
      "TB: Done deleteSentKgmsToPeerTB",
      "TB: Done deleteSentKdfsToPeerTB",
      "TB: Done deleteSentSplitKeysForPeerTB",
      "TB: Done deleteReceivedKgmsForPeerTB",
      "TB: Done deleteReceivedKdfsForPeerTB",
      "TB: Done deleteReceivedSplitKeysForPeerTB",
      "TB: Done deletePeerMessagesTB",
      "TB: Done deleteFilesForPeerTB",
      "TB: Done deleteForwardOwnerSplitKeysTB",
      "TB: Done deleteForwardRelaySplitKeysTB",
      "TB: Done deleteForwardRecipientSplitKeysForPeerTB",
      "Successfully deleted:",
  };
  // Markers are collected in log order, so the comparison checks both that each step logged once
  // and the order of the steps.
  std::vector<std::string> seen;
  for (const auto& line : log.lines()) {
    for (const auto& text : done) {
      if (line.find(text) != std::string::npos) seen.push_back(text);
    }
  }
  EXPECT_EQ(seen, done);
}

// An id with no rows and no folder still returns success; the missing folder is only logged.
TEST(StoreChatDeletion, UnknownChatSucceedsAndChangesNothing) {
  populate(2003, 2004);
  LogCapture log;
  EXPECT_EQ(engine().deleteChatRoom(2005), QVN_SUCCESS);
  EXPECT_TRUE(log.contains("Directory does not exist:"));
  // The populated chat 2003 keeps its row, its received split keys and its folder.
  EXPECT_EQ(countRows("chats", "chat_id = 2003"), 1);
  EXPECT_EQ(countRows("ReceivedSplitKeys", "sender_id = 2003"), 1);
  EXPECT_TRUE(fs::exists(fs::path(engine().getHomePath()) / "chats" / "2003"));
}

}  // namespace
