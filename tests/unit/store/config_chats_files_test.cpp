// Configuration, chat, file and key-material records.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store_test_support.h"

namespace {

using store_test::countRows;
using store_test::engine;
using store_test::firstValue;
using store_test::LogCapture;

// ---- Configuration ----

TEST(StoreConfig, ReplacingAKeyKeepsOneRowWithTheNewValue) {
  // Writing the same key twice replaces the value rather than adding a row, as the count below
  // checks.
  ASSERT_EQ(engine().setConfig("cfg-replace", "first"), QVN_SUCCESS);
  ASSERT_EQ(engine().setConfig("cfg-replace", "second"), QVN_SUCCESS);
  // The preset differs from both written values, so the check shows that getConfig overwrote it.
  std::string value = "preset";
  EXPECT_TRUE(engine().getConfig("cfg-replace", value));
  EXPECT_EQ(value, "second");
  EXPECT_EQ(countRows("config", "keyname = 'cfg-replace'"), 1);
  EXPECT_TRUE(engine().hasConfig("cfg-replace"));
}

TEST(StoreConfig, MissingKeyLeavesThePreset) {
  // On a missing key getConfig returns false and leaves the output alone, so a caller can preset a
  // default such as "false".
  std::string value = "false";
  EXPECT_FALSE(engine().getConfig("cfg-never-written", value));
  EXPECT_EQ(value, "false");
  EXPECT_FALSE(engine().hasConfig("cfg-never-written"));
}

TEST(StoreConfig, TextIsStoredUpToItsFirstZeroByte) {
  // The length argument keeps the zero byte and "def" inside the std::string; reading back "abc"
  // shows that the store keeps text only up to that byte.
  const std::string withZero("abc\0def", 7);
  ASSERT_EQ(engine().setConfig("cfg-zero", withZero), QVN_SUCCESS);
  std::string value;
  ASSERT_TRUE(engine().getConfig("cfg-zero", value));
  EXPECT_EQ(value, "abc");
}

// ---- Chats ----

TEST(StoreChats, ExistingChatReportsTypeAndName) {
  ASSERT_EQ(engine().setChat(1101, QVN_CHAT_TYPE_SINGLE, "alice"), QVN_SUCCESS);
  int type = -1;
  std::string name = "unset";
  // The three-argument chatExist fills type and name; the one-argument form only answers whether
  // the chat exists.
  EXPECT_TRUE(engine().chatExist(1101, type, name));
  EXPECT_EQ(type, QVN_CHAT_TYPE_SINGLE);
  EXPECT_EQ(name, "alice");
  EXPECT_TRUE(engine().chatExist(1101));
  // || concatenates in SQL, so "10" means on_quorvane_app is 1 and am_i_admin is 0 for a chat made
  // by setChat.
  EXPECT_EQ(firstValue("SELECT on_quorvane_app || am_i_admin FROM chats WHERE chat_id = 1101;"),
            "10");
}

TEST(StoreChats, UnknownChatLeavesOutputs) {
  int type = -1;
  std::string name = "unset";
  // An unknown chat returns false and QVN_FAILURE without writing any output, so the presets
  // survive.
  EXPECT_FALSE(engine().chatExist(1102, type, name));
  EXPECT_EQ(type, -1);
  EXPECT_EQ(name, "unset");
  int ready = 7, blocked = 8;
  EXPECT_EQ(engine().getChatStatus(1102, ready, blocked), QVN_FAILURE);
  EXPECT_EQ(ready, 7);
  EXPECT_EQ(blocked, 8);
}

TEST(StoreChats, FlagsAreNormalisedAndReadBack) {
  // setGroupChat with true stores am_i_admin as 1.
  ASSERT_EQ(engine().setGroupChat(1103, QVN_CHAT_TYPE_GROUP, "group", true), QVN_SUCCESS);
  // Protection 5 and blocking -2 both read back as 1, and protection 0 reads back as 0, so these
  // nonzero values are stored as 1.
  ASSERT_EQ(engine().updateChatProtection(1103, 5), QVN_SUCCESS);
  ASSERT_EQ(engine().updateChatBlocking(1103, -2), QVN_SUCCESS);
  int ready = 0, blocked = 0;
  ASSERT_EQ(engine().getChatStatus(1103, ready, blocked), QVN_SUCCESS);
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(blocked, 1);
  EXPECT_EQ(firstValue("SELECT am_i_admin FROM chats WHERE chat_id = 1103;"), "1");
  ASSERT_EQ(engine().updateChatProtection(1103, 0), QVN_SUCCESS);
  ASSERT_EQ(engine().getChatStatus(1103, ready, blocked), QVN_SUCCESS);
  EXPECT_EQ(ready, 0);
}

TEST(StoreChats, UpdatesOfAnUnknownChatSucceedAndChangeNothing) {
  // Updates and deletes that match no row still return success, and none of them creates the row.
  EXPECT_EQ(engine().updateChatProtection(1104, 1), QVN_SUCCESS);
  EXPECT_EQ(engine().updateChatBlocking(1104, 1), QVN_SUCCESS);
  EXPECT_EQ(engine().deleteChat(1104), QVN_SUCCESS);
  EXPECT_EQ(countRows("chats", "chat_id = 1104"), 0);
}

TEST(StoreChats, DeleteRemovesEveryRowOfTheChatOnly) {
  ASSERT_EQ(engine().setChat(1105, QVN_CHAT_TYPE_SINGLE, "twice"), QVN_SUCCESS);
  // A second setChat with the same id adds another row rather than replacing the first, so chat_id
  // is not unique in chats.
  ASSERT_EQ(engine().setChat(1105, QVN_CHAT_TYPE_SINGLE, "twice"), QVN_SUCCESS);
  ASSERT_EQ(engine().setChat(1106, QVN_CHAT_TYPE_SINGLE, "other"), QVN_SUCCESS);
  EXPECT_EQ(countRows("chats", "chat_id = 1105"), 2);
  LogCapture log;
  EXPECT_EQ(engine().deleteChat(1105), QVN_SUCCESS);
  // deleteChat logs one line per call, not one per removed row.
  EXPECT_EQ(log.count("TB: Delete peer [1105]"), 1);
  EXPECT_EQ(countRows("chats", "chat_id = 1105"), 0);
  EXPECT_EQ(countRows("chats", "chat_id = 1106"), 1);
}

// ---- Files ----

TEST(StoreFiles, DuplicateIsFoundByHashAndKeepsTheFirstContainer) {
  // The last argument, 7, reads back as direction 1 below.
  ASSERT_EQ(engine().insertFilesTB(1201, "f1201.txt", "hash1201", "/in/f1201.txt",
                                   "/out/f1201_c1201abcde.txt.qvn", 7),
            QVN_SUCCESS);
  EXPECT_TRUE(engine().isFileDuplicateTB(1201, "hash1201"));
  std::string qvnPath = "unset";
  // getFileTB finds the record by chat and hash and returns the stored container path.
  EXPECT_EQ(engine().getFileTB(1201, "hash1201", qvnPath), QVN_SUCCESS);
  EXPECT_EQ(qvnPath, "/out/f1201_c1201abcde.txt.qvn");
  // The stored direction is read straight from the Files table, not through the store's getters.
  EXPECT_EQ(firstValue("SELECT direction FROM Files WHERE recipient_id = 1201;"), "1");

  std::string appPath, qvn;
  int direction = -1;
  // This reader finds the record by chat and file name instead of by hash.
  EXPECT_EQ(engine().getFilePathDirectionTB(1201, "f1201.txt", appPath, qvn, direction),
            QVN_SUCCESS);
  EXPECT_EQ(appPath, "/in/f1201.txt");
  EXPECT_EQ(qvn, "/out/f1201_c1201abcde.txt.qvn");
  EXPECT_EQ(direction, 1);
}

TEST(StoreFiles, ANameAlreadyRecordedIsIgnoredForAnyChat) {
  ASSERT_EQ(engine().insertFilesTB(1202, "same1202.txt", "hashA", "/a", "/a.qvn", 1),
            QVN_SUCCESS);
  // A second record with a name already in Files returns success yet adds nothing, even for
  // another chat, so hashB is never stored for 1203.
  EXPECT_EQ(engine().insertFilesTB(1203, "same1202.txt", "hashB", "/b", "/b.qvn", 1),
            QVN_SUCCESS);
  EXPECT_EQ(countRows("Files", "file_name = 'same1202.txt'"), 1);
  EXPECT_FALSE(engine().isFileDuplicateTB(1203, "hashB"));
}

TEST(StoreFiles, MissingRecordsLeaveOutputs) {
  LogCapture log;
  // A missing record makes isFileDuplicateTB false and logs a zero-row line; the getters return
  // QVN_FAILURE and leave their outputs as preset.
  EXPECT_FALSE(engine().isFileDuplicateTB(1204, "nohash"));
  EXPECT_TRUE(log.contains("TB: [isFileDuplicateTB] Zero row found"));
  std::string qvnPath = "unset";
  EXPECT_EQ(engine().getFileTB(1204, "nohash", qvnPath), QVN_FAILURE);
  EXPECT_EQ(qvnPath, "unset");
  std::string appPath = "a", qvn = "q";
  int direction = 9;
  EXPECT_EQ(engine().getFilePathDirectionTB(1204, "none", appPath, qvn, direction), QVN_FAILURE);
  EXPECT_EQ(appPath + qvn + std::to_string(direction), "aq9");
}

TEST(StoreFiles, DeletesRemoveOnlyTheirRows) {
  ASSERT_EQ(engine().insertFilesTB(1205, "d1.txt", "h1", "/1", "/1.qvn", 1), QVN_SUCCESS);
  ASSERT_EQ(engine().insertFilesTB(1205, "d2.txt", "h2", "/2", "/2.qvn", 1), QVN_SUCCESS);
  ASSERT_EQ(engine().insertFilesTB(1206, "d3.txt", "h1", "/3", "/3.qvn", 1), QVN_SUCCESS);
  // Deleting by chat and hash leaves 1206's record with the same hash h1, and also 1205's other
  // file.
  EXPECT_EQ(engine().deleteFileFormFileTB(1205, "h1"), QVN_SUCCESS);
  EXPECT_EQ(countRows("Files", "recipient_id = 1205"), 1);
  EXPECT_EQ(engine().deleteFilesForPeerTB(1205), QVN_SUCCESS);
  EXPECT_EQ(countRows("Files", "recipient_id = 1205"), 0);
  EXPECT_EQ(countRows("Files", "recipient_id = 1206"), 1);
  // Deletes for a chat with no records still succeed.
  EXPECT_EQ(engine().deleteFilesForPeerTB(1207), QVN_SUCCESS);
  EXPECT_EQ(engine().deleteFileFormFileTB(1207, "none"), QVN_SUCCESS);
}

// ---- Key images and recipes ----

TEST(StoreKeyMaterial, ListReadersAppendInInsertionOrder) {
  ASSERT_EQ(engine().insertSentKgmsTB(1301, "1_1.png", "/k/1_1.png"), QVN_SUCCESS);
  ASSERT_EQ(engine().insertSentKgmsTB(1301, "1_2.png", "/k/1_2.png"), QVN_SUCCESS);
  // The readers append to the vectors they are given rather than clearing them, so "already" stays
  // first.
  std::vector<std::string> paths{"already"};
  EXPECT_EQ(engine().getKgmsForPeerTB(1301, paths), QVN_SUCCESS);
  EXPECT_EQ(paths, (std::vector<std::string>{"already", "/k/1_1.png", "/k/1_2.png"}));

  ASSERT_EQ(engine().insertSentKdfsTB(1301, "kdfA", "/k/", "HKDF", "1_1.png", "1_2.png", "iA"),
            QVN_SUCCESS);
  // The second recipe swaps ikm and salt, so the checks below show that each column lands in its
  // own vector in insertion order.
  ASSERT_EQ(engine().insertSentKdfsTB(1301, "kdfB", "/k/", "HKDF", "1_2.png", "1_1.png", "iB"),
            QVN_SUCCESS);
  std::vector<std::string> names{"x"}, algos, ikms, salts, infos;
  LogCapture log;
  EXPECT_EQ(engine().getKdfsForPeerTB(1301, names, algos, ikms, salts, infos), QVN_SUCCESS);
  // This line is logged once per row read, so two recipes give two lines.
  EXPECT_EQ(log.count("TB: Requested user exists 1301"), 2);
  EXPECT_EQ(names, (std::vector<std::string>{"x", "kdfA", "kdfB"}));
  EXPECT_EQ(algos, (std::vector<std::string>{"HKDF", "HKDF"}));
  EXPECT_EQ(ikms, (std::vector<std::string>{"1_1.png", "1_2.png"}));
  EXPECT_EQ(salts, (std::vector<std::string>{"1_2.png", "1_1.png"}));
  EXPECT_EQ(infos, (std::vector<std::string>{"iA", "iB"}));

  std::vector<std::string> none{"kept"};
  std::vector<std::string> e1, e2, e3, e4;
  EXPECT_EQ(engine().getKgmsForPeerTB(1302, none), QVN_SUCCESS);
  // A chat with no rows still returns success and leaves every vector as it was.
  EXPECT_EQ(engine().getKdfsForPeerTB(1302, none, e1, e2, e3, e4), QVN_SUCCESS);
  EXPECT_EQ(none, std::vector<std::string>{"kept"});
  EXPECT_TRUE(e1.empty());
}

TEST(StoreKeyMaterial, RandomPicksAreRowsOfTheChat) {
  ASSERT_EQ(engine().insertSentKgmsTB(1303, "3_1.png", "/k/3_1.png"), QVN_SUCCESS);
  ASSERT_EQ(engine().insertSentKdfsTB(1303, "kdf1303", "/k/", "HKDF", "3_1.png", "3_2.png", "i"),
            QVN_SUCCESS);
  std::string kgmName, kgmPath;
  // With one row per table for 1303, the random pick can only be that row, which makes the result
  // fixed.
  EXPECT_EQ(engine().getRandomKgmsTB(1303, kgmName, kgmPath), QVN_SUCCESS);
  EXPECT_EQ(kgmName + "|" + kgmPath, "3_1.png|/k/3_1.png");
  std::string name, path, algo, ikm, salt, info;
  EXPECT_EQ(engine().getRandomKdfsTB(1303, name, path, algo, ikm, salt, info), QVN_SUCCESS);
  EXPECT_EQ(name + "|" + path + "|" + algo + "|" + ikm + "|" + salt + "|" + info,
            "kdf1303|/k/|HKDF|3_1.png|3_2.png|i");

  std::string a = "a", b = "b", c = "c", d = "d", e = "e", f = "f";
  // For a chat with no rows, both random getters return QVN_FAILURE and leave all outputs as
  // preset.
  EXPECT_EQ(engine().getRandomKdfsTB(1304, a, b, c, d, e, f), QVN_FAILURE);
  EXPECT_EQ(a + b + c + d + e + f, "abcdef");
  EXPECT_EQ(engine().getRandomKgmsTB(1304, a, b), QVN_FAILURE);
  EXPECT_EQ(a + b, "ab");
}

TEST(StoreKeyMaterial, RecipeByNameSearchesTheNamedTableOnly) {
  ASSERT_EQ(engine().insertSentKdfsTB(1305, "sentKdf", "/sent/", "HKDF", "s1", "s2", "si"),
            QVN_SUCCESS);
  ASSERT_EQ(engine().insertReceivedKdfsTB(1305, "recvKdf", "/recv/", "HKDF", "r1", "r2", "ri"),
            QVN_SUCCESS);
  struct Case {
    std::string table;
    std::string kdfName;
    qvn_status_t status;
    std::string outputs;
  };
  // getaKdfsTB takes the table name. SentKdfs and ReceivedKdfs, spelt exactly, are accepted, and a
  // recipe named only in the other of the two gives the zero-row status. Each other table text
  // here, whether another table, a different case or appended SQL, is refused at prepare with a
  // logged reason.
  for (const auto& row : std::vector<Case>{
           {"SentKdfs", "sentKdf", QVN_SUCCESS, "/sent/|HKDF|s1|s2|si"},
           {"ReceivedKdfs", "recvKdf", QVN_SUCCESS, "/recv/|HKDF|r1|r2|ri"},
           {"SentKdfs", "recvKdf", QVN_NATIVE_DB_ZERO_ROW_FOUND, "p|a|k|s|n"},
           {"ReceivedKdfs", "sentKdf", QVN_NATIVE_DB_ZERO_ROW_FOUND, "p|a|k|s|n"},
           {"SentKgms", "sentKdf", QVN_NATIVE_DB_ERR_PREPARING_STATEMENT, "p|a|k|s|n"},
           {"sentkdfs", "sentKdf", QVN_NATIVE_DB_ERR_PREPARING_STATEMENT, "p|a|k|s|n"},
           {"SentKdfs WHERE 1=1; --", "sentKdf", QVN_NATIVE_DB_ERR_PREPARING_STATEMENT,
            "p|a|k|s|n"},
       }) {
    SCOPED_TRACE(row.table + " / " + row.kdfName);
    // Presets that must survive every row that does not succeed.
    std::string path = "p", algo = "a", ikm = "k", salt = "s", info = "n";
    LogCapture log;
    EXPECT_EQ(engine().getaKdfsTB(1305, row.table, row.kdfName, path, algo, ikm, salt, info),
              row.status);
    EXPECT_EQ(path + "|" + algo + "|" + ikm + "|" + salt + "|" + info, row.outputs);
    // Each failure status has its own log line, checked only for the rows that expect it.
    if (row.status == QVN_NATIVE_DB_ZERO_ROW_FOUND) {
      EXPECT_TRUE(log.contains("TB: Func [getaKdfsTB] Select query retuns no result"));
    }
    if (row.status == QVN_NATIVE_DB_ERR_PREPARING_STATEMENT) {
      EXPECT_TRUE(log.contains("TB: Failed in getaKdfsTB to prepare statement: not a recipe table"));
    }
  }
}

TEST(StoreKeyMaterial, PerChatDeletesRemoveOnlyThatChat) {
  for (int chat : {1306, 1307}) {
    // Both chats get one row in each of the four tables, so deleting 1306 must leave exactly one
    // row per table for 1307.
    ASSERT_EQ(engine().insertSentKgmsTB(chat, "k", "/k"), QVN_SUCCESS);
    ASSERT_EQ(engine().insertReceivedKgmsTB(chat, "k", "/k"), QVN_SUCCESS);
    ASSERT_EQ(engine().insertSentKdfsTB(chat, "n", "/", "a", "i", "s", "f"), QVN_SUCCESS);
    ASSERT_EQ(engine().insertReceivedKdfsTB(chat, "n", "/", "a", "i", "s", "f"), QVN_SUCCESS);
  }
  EXPECT_EQ(engine().deleteSentKgmsToPeerTB(1306), QVN_SUCCESS);
  EXPECT_EQ(engine().deleteReceivedKgmsForPeerTB(1306), QVN_SUCCESS);
  EXPECT_EQ(engine().deleteSentKdfsToPeerTB(1306), QVN_SUCCESS);
  EXPECT_EQ(engine().deleteReceivedKdfsForPeerTB(1306), QVN_SUCCESS);
  EXPECT_EQ(countRows("SentKgms", "recipient_id = 1306"), 0);
  EXPECT_EQ(countRows("ReceivedKgms", "sender_id = 1306"), 0);
  EXPECT_EQ(countRows("SentKdfs", "recipient_id = 1306"), 0);
  EXPECT_EQ(countRows("ReceivedKdfs", "sender_id = 1306"), 0);
  EXPECT_EQ(countRows("SentKgms", "recipient_id = 1307"), 1);
  EXPECT_EQ(countRows("ReceivedKgms", "sender_id = 1307"), 1);
  EXPECT_EQ(countRows("SentKdfs", "recipient_id = 1307"), 1);
  EXPECT_EQ(countRows("ReceivedKdfs", "sender_id = 1307"), 1);
}

}  // namespace
