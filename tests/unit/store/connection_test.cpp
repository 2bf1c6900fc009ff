// The connection's failure roads: closed, failed to open, statements that
// cannot be prepared or run. Each test closes or damages the database, so
// each runs in a process of its own (a "threadsafe" death test re-executes
// this program for the one test, in a fresh working directory), and the
// shared database of the other tests is never touched.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "store_test_support.h"

namespace {

using store_test::engine;
using store_test::LogCapture;

namespace fs = std::filesystem;

// Inside the child process gtest assertions do not reach the parent: collect
// the rows that failed, print them, and answer with the exit status.
class Checks {
 public:
  template <typename A, typename B>
  void equal(const std::string& what, const A& actual, const B& expected) {
    if (!(actual == expected)) {
      failures_ += what + ": got " + std::to_string(actual) + ", want " +
                   std::to_string(expected) + "\n";
    }
  }
  void that(const std::string& what, bool ok) {
    if (!ok) failures_ += what + "\n";
  }
  [[noreturn]] void finish() {
    std::fputs(failures_.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(failures_.empty() ? 0 : 1);
  }

 private:
  std::string failures_;
};

// Each child damages or closes its engine's store; it gets a store of its
// own, so the other tests of the program keep theirs.
SystemInstance& engineInOwnDirectory() {
  std::string dir = (fs::current_path() / "child-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr || chdir(dir.c_str()) != 0) std::_Exit(3);
  return engine();
}

class StoreConnectionDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

bool runSql(const std::string& sql, sqlite3* handle) {
  char* error = nullptr;
  bool ok = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
  sqlite3_free(error);
  return ok;
}

void closedConnectionChild() {
  Checks check;
  SystemInstance& si = engineInOwnDirectory();
  check.equal("setChat", si.setChat(1, QVN_CHAT_TYPE_SINGLE, "p"), QVN_SUCCESS);
  const fs::path images = fs::path(si.getHomePath()) / "chats" / "1";
  fs::create_directories(images);

  LogCapture log;
  si.closeDatabase();
  si.closeDatabase();
  check.equal("one close logged", log.count("Closed Database Successfully!"), 1);

  const qvn_status_t none = QVN_NATIVE_DB_CONNECTION_FAILED;
  std::string text = "kept";
  int number = 7;
  std::vector<std::string> list{"kept"};
  std::vector<int> ids{7};
  check.equal("setConfig", si.setConfig("k", "v"), none);
  check.that("getConfig false", !si.getConfig("k", text));
  check.that("hasConfig false", !si.hasConfig("k"));
  check.that("chatExist false", !si.chatExist(1));
  check.equal("getChatStatus", si.getChatStatus(1, number, number), none);
  check.equal("updateChatProtection", si.updateChatProtection(1, 1), none);
  check.equal("setChat", si.setChat(2, QVN_CHAT_TYPE_SINGLE, "p"), none);
  check.equal("insertFilesTB", si.insertFilesTB(1, "f", "h", "p", "q", 1), none);
  check.that("isFileDuplicateTB false", !si.isFileDuplicateTB(1, "h"));
  check.equal("getKgmsForPeerTB", si.getKgmsForPeerTB(1, list), none);
  check.equal("getaKdfsTB", si.getaKdfsTB(1, "SentKdfs", "k", text, text, text, text, text), none);
  check.equal("insertSentSplitKeysTB", si.insertSentSplitKeysTB(1, "f", "h", "k", 1, "m", "a"),
              none);
  check.equal("getSentSplitKeysTB", si.getSentSplitKeysTB(1, "f", text), none);
  check.equal("getReceivedSplitKeysTB", si.getReceivedSplitKeysTB(1, "f", std::nullopt, text),
              none);
  check.equal("updateReceivedSplitKeysStateTB", si.updateReceivedSplitKeysStateTB(1, "h", 3), none);
  check.equal("insertMessagesTB",
              si.insertMessagesTB(1, 1, 1, "", "", "", "", 0, 0, 0, 0, "", 1), none);
  check.that("sentMessageProtectedTB false", !si.sentMessageProtectedTB(1, 1));
  check.equal("updateQvnStateTB", si.updateQvnStateTB(1), none);
  check.equal("getGetQvnStateTB", si.getGetQvnStateTB(number), none);
  check.equal("updateForwardOwnerStateTB", si.updateForwardOwnerStateTB(1, "h", 1), none);
  check.equal("getForwardRelayTB", si.getForwardRelayTB(1, 0, "h", number), none);
  check.equal("getForwardReceipientIdsTB", si.getForwardReceipientIdsTB(1, "h", ids), none);
  check.equal("getOwnersForwardRecipientSplitKeysPointsTB",
              si.getOwnersForwardRecipientSplitKeysPointsTB(1, "h", number, text), none);
  check.that("outputs untouched", text == "kept" && number == 7 && list.size() == 1 &&
                                      ids.size() == 1);
  // Deleting a chat without a connection must not remove its images while
  // its records survive in the file.
  check.equal("deleteChatRoom", si.deleteChatRoom(1), none);
  check.that("image folder kept", fs::exists(images));
  si.initializeDatabaseSchema();
  check.that("schema refused", log.contains("Error creating tables:  no database connection"));
  check.finish();
}

TEST_F(StoreConnectionDeathTest, ClosedConnectionAnswersNoConnectionWithoutSqlite) {
  EXPECT_EXIT(closedConnectionChild(), ::testing::ExitedWithCode(0), "");
}

void failedOpenChild() {
  Checks check;
  SystemInstance& si = engineInOwnDirectory();
  si.closeDatabase();
  const std::string path = si.getDatabasePath();
  std::error_code ec;
  fs::remove(path, ec);
  fs::create_directory(path, ec);  // a directory cannot be opened as a database
  LogCapture log;
  check.equal("connectToDatabase", si.connectToDatabase(), QVN_NATIVE_DB_CONNECTION_FAILED);
  check.that("open error logged", log.contains("Error open DB "));
  // The failed handle was closed, so store methods see no connection at all.
  check.equal("setConfig", si.setConfig("k", "v"), QVN_NATIVE_DB_CONNECTION_FAILED);
  check.that("chatExist false", !si.chatExist(1));
  check.finish();
}

TEST_F(StoreConnectionDeathTest, FailedOpenLeavesNoConnection) {
  EXPECT_EXIT(failedOpenChild(), ::testing::ExitedWithCode(0), "");
}

void statementFailuresChild() {
  Checks check;
  SystemInstance& si = engineInOwnDirectory();
  check.equal("setChat", si.setChat(5, QVN_CHAT_TYPE_SINGLE, "p"), QVN_SUCCESS);
  check.equal("insertMessagesTB", si.insertMessagesTB(1, 5, 1, "", "", "", "", 0, 0, 0, 0, "", 1),
              QVN_SUCCESS);
  check.equal("insertForwardRecipientTB",
              si.insertForwardRecipientTB(9, 5, "f", "h", "k", 0, 4, "", 0, false, false),
              QVN_SUCCESS);
  const fs::path images = fs::path(si.getHomePath()) / "chats" / "5";
  fs::create_directories(images);

  sqlite3* other = nullptr;
  if (sqlite3_open(si.getDatabasePath().c_str(), &other) != SQLITE_OK) {
    check.that("second connection", false);
    check.finish();
  }
  check.that("drop tables", runSql("DROP TABLE Messages; DROP TABLE Files;", other));
  // The engine's connection notices the new schema at its next statement;
  // from then on statements on the dropped tables fail to prepare.
  check.that("chat still known", si.chatExist(5));

  LogCapture log;
  check.equal("insertMessagesTB prepare",
              si.insertMessagesTB(1, 5, 1, "", "", "", "", 0, 0, 0, 0, "", 1),
              QVN_NATIVE_DB_ERR_PREPARING_STATEMENT);
  check.that("prepare failure logged",
             log.contains("TB: Failed in insertMessagesTB to prepare statement: no such table"));
  check.that("sentMessageProtectedTB false when it cannot run", !si.sentMessageProtectedTB(5, 1));
  check.that("isFileDuplicateTB false", !si.isFileDuplicateTB(5, "h"));

  // Every step still runs; the first failure is the answer.
  check.equal("deleteChatRoom", si.deleteChatRoom(5), QVN_NATIVE_DB_ERR_PREPARING_STATEMENT);
  check.that("chat row gone", !si.chatExist(5));
  int minShare = -1;
  std::string points;
  check.equal("later step ran",
              si.getOwnersForwardRecipientSplitKeysPointsTB(5, "h", minShare, points),
              QVN_NATIVE_DB_ZERO_ROW_FOUND);
  check.that("images removed last", !fs::exists(images));

  // Another connection holding the file: statements fail to run at once.
  check.equal("setChat", si.setChat(6, QVN_CHAT_TYPE_SINGLE, "p"), QVN_SUCCESS);
  check.equal("insertSentKgmsTB", si.insertSentKgmsTB(6, "k", "/k"), QVN_SUCCESS);
  check.that("exclusive lock", runSql("BEGIN EXCLUSIVE;", other));
  check.equal("setConfig busy", si.setConfig("k", "v"), QVN_NATIVE_DB_ERR_EXECUTING_STATEMENT);
  check.that("execute failure logged", log.contains("TB: [setConfig] Error executing query:"));
  int ready = 3, blocked = 4;
  check.equal("getChatStatus busy", si.getChatStatus(6, ready, blocked),
              QVN_NATIVE_DB_ERR_EXECUTING_STATEMENT);
  check.that("status outputs untouched", ready == 3 && blocked == 4);
  std::string value = "kept";
  check.that("getConfig false", !si.getConfig("k", value) && value == "kept");
  std::vector<std::string> paths{"kept"};
  check.equal("list reader busy", si.getKgmsForPeerTB(6, paths), QVN_SUCCESS);
  check.that("list untouched", paths.size() == 1);
  check.that("release", runSql("ROLLBACK;", other));
  sqlite3_close(other);
  check.equal("after release", si.setConfig("k", "v"), QVN_SUCCESS);
  check.finish();
}

TEST_F(StoreConnectionDeathTest, StatementsThatCannotRunAnswerTheirStatus) {
  EXPECT_EXIT(statementFailuresChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
