// The chat, configuration, message, protection and access-state methods
// against the real engine and store of this test program.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>

#include "qvn_apis.h"
#include "sqlite_helpers.h"

namespace {

// Builds one request line with params spliced in as raw JSON; seqno defaults to 1, the seqno that
// ok and kInvalid assume by default.
std::string request(const std::string& method, const std::string& params, int seqno = 1) {
  return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params +
         R"(,"seqno":)" + std::to_string(seqno) + "}";
}

// Expected success reply built with the service's own builder, so the comparison follows its exact
// formatting.
std::string ok(const std::string& result, int seqno = 1) {
  return createSuccessResponse(result, seqno);
}

// Built with seqno 1, so it matches only requests sent with the default seqno.
const std::string kInvalid = createErrorResponse(ErrorCode::INVALID_PARAMS,
                                                 "One or more parameters are invalid", 1);

// A request line and the exact reply expected for it.
struct Case {
  const char* what;
  std::string line;
  std::string reply;
};

// Sends each case through handle_request; EXPECT_EQ lets the remaining cases run after a mismatch,
// and the case name and line are printed to identify it.
void runCases(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    EXPECT_EQ(handle_request(c->line), c->reply) << "case: " << c->what << "\nline: " << c->line;
  }
}

// A chat that finished its handshake (ready) and is or is not blocked.
void makeChat(int chatId, bool ready, bool blocked) {
  // An ASSERT in this void helper only leaves the helper, so callers go on and a failed setup
  // shows up again in their own checks.
  SystemInstance& engine = SystemInstance::getInstance();
  ASSERT_EQ(engine.setChat(chatId, QVN_CHAT_TYPE_SINGLE, "peer"), QVN_SUCCESS);
  // ready maps to protection value 1 and blocked to blocking value 1, each 0 otherwise.
  ASSERT_EQ(engine.updateChatProtection(chatId, ready ? 1 : 0), QVN_SUCCESS);
  ASSERT_EQ(engine.updateChatBlocking(chatId, blocked ? 1 : 0), QVN_SUCCESS);
}

// Chat 94001 is never created here, so questions about it answer false rather than an error, while
// a member of the wrong JSON type draws kInvalid; "Chat-Version" is found in the header but
// "chat-version" is not, and isMsgQuorvaneProtected without msgId answers false.
TEST(ChatMethods, ParameterChecksAndAnswersForUnknownChats) {
  const Case cases[] = {
      {"isChatClient found", request("isChatClient", R"({"mimeHeader":"From: a\nChat-Version: 1.0\n"})"),
       ok(R"({"isChatClient":"true"})")},
      {"isChatClient lower case", request("isChatClient", R"({"mimeHeader":"chat-version: 1.0"})"),
       ok(R"({"isChatClient":"false"})")},
      {"isChatClient number", request("isChatClient", R"({"mimeHeader":1})"), kInvalid},
      {"setConfiguration empty value", request("setConfiguration", R"({"key":"k1","value":""})"),
       ok("true")},
      {"setConfiguration number value", request("setConfiguration", R"({"key":"k1","value":3})"),
       kInvalid},
      {"isPeerAdded unknown", request("isPeerAdded", R"({"chatId":94001})"), ok("false")},
      {"isPeerAdded string id", request("isPeerAdded", R"({"chatId":"94001"})"), kInvalid},
      {"isChatQuorvaneProtected unknown", request("isChatQuorvaneProtected", R"({"chatId":94001})"),
       ok("false")},
      {"isChatQuorvaneProtected true id", request("isChatQuorvaneProtected", R"({"chatId":true})"),
       kInvalid},
      {"deleteChat unknown", request("deleteChat", R"({"chatId":94001})"), ok("false")},
      {"isMsgQuorvaneProtected unknown", request("isMsgQuorvaneProtected", R"({"chatId":94001,"msgId":"x"})"),
       ok("false")},
      {"isMsgQuorvaneProtected without msgId", request("isMsgQuorvaneProtected", R"({"chatId":94001})"),
       ok("false")},
      {"addMessage string chatId", request("addMessage", R"({"chatId":"1","fileName":"f"})"), kInvalid},
      {"addMessage without fileName", request("addMessage", R"({"chatId":1})"), kInvalid},
  };
  runCases(std::begin(cases), std::end(cases));
}

// Only a ready, unblocked chat counts as protected, while isPeerAdded still reports a chat whose
// handshake is not done.
TEST(ChatMethods, ProtectionFollowsReadyAndBlocked) {
  makeChat(94101, true, false);
  makeChat(94102, true, true);
  makeChat(94103, false, false);
  const Case cases[] = {
      {"ready", request("isChatQuorvaneProtected", R"({"chatId":94101})"), ok("true")},
      {"ready but blocked", request("isChatQuorvaneProtected", R"({"chatId":94102})"), ok("false")},
      {"handshake not done", request("isChatQuorvaneProtected", R"({"chatId":94103})"), ok("false")},
      {"known chat", request("isPeerAdded", R"({"chatId":94103})"), ok("true")},
  };
  runCases(std::begin(cases), std::end(cases));
}

// deleteChat answers false and keeps a chat that is not ready, but removes a ready one even when
// it is blocked.
TEST(ChatMethods, DeleteChatRemovesOnlyReadyChats) {
  makeChat(94201, true, true);
  makeChat(94202, false, false);
  EXPECT_EQ(handle_request(request("deleteChat", R"({"chatId":94202})")), ok("false"));
  EXPECT_EQ(handle_request(request("isPeerAdded", R"({"chatId":94202})")), ok("true"));
  EXPECT_EQ(handle_request(request("deleteChat", R"({"chatId":94201})")), ok("true"));
  EXPECT_EQ(handle_request(request("isPeerAdded", R"({"chatId":94201})")), ok("false"));
}

// The second call overwrites the first with an empty value; value starts as "unchanged" so that
// getConfig's overwrite with "" is visible.
TEST(ChatMethods, SetConfigurationStoresThePair) {
  EXPECT_EQ(handle_request(request("setConfiguration", R"({"key":"svc-key","value":"one"})")),
            ok("true"));
  EXPECT_EQ(handle_request(request("setConfiguration", R"({"key":"svc-key","value":""})")),
            ok("true"));
  std::string value = "unchanged";
  EXPECT_TRUE(SystemInstance::getInstance().getConfig("svc-key", value));
  EXPECT_EQ(value, "");
}

// Unchecked members are coerced: fromId 2.9 is stored as 2, canDownload true as 1, canForward
// "yes" as 0 and msgText 5 as empty text, and sentQuorvaneProtected 1 makes the message count as
// protected even though chat 94301 was never created.
TEST(ChatMethods, AddMessageReadsUncheckedMembersByTheReadingRules) {
  EXPECT_EQ(handle_request(request(
                "addMessage",
                R"({"chatId":94301,"fileName":"a.txt","msgId":71,"fromId":2.9,"canDownload":true,)"
                R"("canForward":"yes","msgText":5,"sentQuorvaneProtected":1})")),
            ok("Message added to the TB"));
  EXPECT_EQ(handle_request(request("isMsgQuorvaneProtected", R"({"chatId":94301,"msgId":71})")),
            ok("true"));

  sqlite3* db = nullptr;
  // The row is read back through a separate read-only connection to the engine's database file.
  ASSERT_EQ(sqlite3_open_v2(SystemInstance::getInstance().getDatabasePath().c_str(), &db,
                            SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT from_id, can_download, can_forward, message_text FROM "
                               "Messages WHERE chat_id = 94301 AND msg_id = 71",
                               -1, &statement, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(statement, 0), 2);
  EXPECT_EQ(sqlite3_column_int(statement, 1), 1);
  EXPECT_EQ(sqlite3_column_int(statement, 2), 0);
  EXPECT_EQ(qvn_test::columnBytes(statement, 3), "");
  // The statement is finalized before sqlite3_close, which otherwise reports the connection busy
  // and leaves it open.
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

// Runs `sql` on the engine's database through a connection of the test's own,
// for example to add a trigger that makes the store refuse one write.
void runOnDatabase(const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(SystemInstance::getInstance().getDatabasePath().c_str(), &db,
                            SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  char* error = nullptr;
  // SQLite's own message is printed on failure when it set one.
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error ? error : "") << "\nsql: " << sql;
  // sqlite3_free accepts a null pointer, so this runs whether or not an error was set.
  sqlite3_free(error);
  sqlite3_close(db);
}

// A trigger aborts inserts for chat 94901 only, so addMessage answers Internal error (code 5) with
// the request's seqno 8 and stores nothing; after the trigger is dropped the same line succeeds.
TEST(ChatMethods, AddMessageTheStoreRefusesIsAnErrorReply) {
  // ASSERT_NO_FATAL_FAILURE ends the test if the helper's ASSERT failed, instead of running on
  // without the trigger.
  ASSERT_NO_FATAL_FAILURE(runOnDatabase(
      "CREATE TRIGGER refuse_94901 BEFORE INSERT ON Messages WHEN NEW.chat_id = 94901 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  const std::string add =
      request("addMessage", R"({"chatId":94901,"fileName":"a.txt","msgId":5,"sentQuorvaneProtected":1})", 8);
  EXPECT_EQ(handle_request(add),
            R"({"jsonrpc":"2.0","seqNo":8,"error":{"code":5,"message":"Internal error"}})");
  EXPECT_EQ(handle_request(request("isMsgQuorvaneProtected", R"({"chatId":94901,"msgId":5})")),
            ok("false"));
  // The trigger is dropped so later requests on the shared database are not refused.
  ASSERT_NO_FATAL_FAILURE(runOnDatabase("DROP TRIGGER refuse_94901;"));
  EXPECT_EQ(handle_request(add), ok("Message added to the TB", 8));
}

// When the store refuses to delete this chat's messages, deleteChat on a ready chat answers false
// rather than an error reply.
TEST(ChatMethods, DeleteChatWhoseDeletionFailsAnswersFalse) {
  makeChat(94902, true, false);
  ASSERT_EQ(handle_request(request("addMessage", R"({"chatId":94902,"fileName":"a.txt","msgId":1})")),
            ok("Message added to the TB"));
  ASSERT_NO_FATAL_FAILURE(runOnDatabase(
      "CREATE TRIGGER refuse_94902 BEFORE DELETE ON Messages WHEN OLD.chat_id = 94902 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  EXPECT_EQ(handle_request(request("deleteChat", R"({"chatId":94902})")), ok("false"));
  ASSERT_NO_FATAL_FAILURE(runOnDatabase("DROP TRIGGER refuse_94902;"));
}

// deleteInputFile must be a boolean and allowDownload a number, accessTime must lie in 0 to
// 71582788 inclusive, outgoing 0 is accepted, and a valid freshOtsp request writes no reply, shown
// by the empty expected string.
TEST(FileMethods, ParameterChecks) {
  // setFileAttributes on chat 94401 for "a.qvn" with the other members given.
  auto attributes = [](const std::string& members) {
    // chatId comes first and qvnFilename last, with the given members between them.
    return request("setFileAttributes",
                   R"({"chatId":94401,)" + members + R"(,"qvnFilename":"a.qvn"})");
  };
  const Case cases[] = {
      {"encryptFile deleteInputFile as a number",
       request("encryptFile", R"({"chatId":94401,"filePath":".","fileName":"a","deleteInputFile":1})"),
       kInvalid},
      {"encryptFile unknown chat",
       request("encryptFile", R"({"chatId":94401,"filePath":".","fileName":"a","deleteInputFile":true})"),
       ok(R"({"encryptedFile":""})")},
      {"freshOtsp valid", request("freshOtsp", R"({"chatId":94401,"filePath":"a.qvn"})"), ""},
      {"freshOtsp numeric chat as string", request("freshOtsp", R"({"chatId":"1","filePath":"a"})"),
       kInvalid},
      {"revokeMsg unknown chat", request("revokeMsg", R"({"chatId":94401,"fileName":"x/y.qvn"})"),
       ok("false")},
      {"revokeMsg number name", request("revokeMsg", R"({"chatId":94401,"fileName":7})"), kInvalid},
      {"setFileAttributes outgoing 0",
       attributes(R"("outgoing":0,"allowDownload":1,"allowForward":0,"accessTime":5)"),
       ok("File attributes assigned")},
      {"setFileAttributes allowDownload true",
       attributes(R"("outgoing":1,"allowDownload":true,"allowForward":0,"accessTime":5)"),
       kInvalid},
      {"setFileAttributes accessTime below 0",
       attributes(R"("outgoing":1,"allowDownload":1,"allowForward":0,"accessTime":-1)"),
       kInvalid},
      {"setFileAttributes accessTime above the largest",
       attributes(R"("outgoing":1,"allowDownload":1,"allowForward":0,"accessTime":71582789)"),
       kInvalid},
      {"setFileAttributes largest accessTime",
       attributes(R"("outgoing":1,"allowDownload":1,"allowForward":0,"accessTime":71582788)"),
       ok("File attributes assigned")},
      {"decryptFile direction true",
       request("decryptFile", R"({"chatId":94401,"filePath":".","fileName":"a.qvn","direction":true})"),
       kInvalid},
      {"getFileAccessState fileName number",
       request("getFileAccessState", R"({"chatId":94401,"fileName":1,"outgoing":1})"), kInvalid},
  };
  runCases(std::begin(cases), std::end(cases));
}

// The sent record is stored under the bare file name while the request passes a folder path in
// front of it, and the update still reaches that record; outgoing 7 is accepted as well.
TEST(FileMethods, SetFileAttributesUpdatesTheNamedSentRecord) {
  const int chatId = 94501;
  SystemInstance& engine = SystemInstance::getInstance();
  const std::string name = "report_c94501abcde.pdf.qvn";
  ASSERT_EQ(engine.insertSentSplitKeysTB(chatId, name, std::string(64, 'b'), "kdf",
                                         1000000000000000000ull, "1,2;", "1,2;"),
            QVN_SUCCESS);
  EXPECT_EQ(handle_request(request(
                "setFileAttributes",
                R"({"chatId":94501,"outgoing":7,"allowDownload":1,"allowForward":0,"accessTime":42,)"
                R"("qvnFilename":"/some/folder/report_c94501abcde.pdf.qvn"})")),
            ok("File attributes assigned"));
  // Each starts opposite to its expected value, so an output left untouched fails.
  bool canDownload = false, canForward = true;
  int accessTime = -1;
  // std::nullopt skips the fields not wanted and std::ref binds the three outputs.
  ASSERT_EQ(engine.getSentSplitKeysTB(chatId, name, std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt, std::nullopt, std::nullopt, std::ref(canDownload),
                                      std::ref(canForward), std::ref(accessTime)),
            QVN_SUCCESS);
  EXPECT_TRUE(canDownload);
  EXPECT_FALSE(canForward);
  EXPECT_EQ(accessTime, 42);
}

TEST(FileMethods, AccessStateWords) {
  const int chatId = 94601;
  SystemInstance& engine = SystemInstance::getInstance();
  struct Received {
    const char* name;
    int state;
  };
  // Received states 1 to 5, expected below as active, requested, revoked, blocked and invalid
  // state.
  const Received received[] = {{"r1.qvn", 1}, {"r2.qvn", 2}, {"r3.qvn", 3}, {"r4.qvn", 4}, {"r5.qvn", 5}};
  int n = 0;
  for (const Received& r : received) {
    // char('0' + n++) ends the 63 'c' with '0' to '4', giving each record its own 64-character
    // hash.
    ASSERT_EQ(engine.insertReceivedSplitKeysTB(chatId, r.name, std::string(63, 'c') + char('0' + n++),
                                               "kdf", r.state, 4, "1,2;", 1, 1, 5),
              QVN_SUCCESS);
  }
  ASSERT_EQ(engine.insertSentSplitKeysTB(chatId, "s1.qvn", std::string(64, 'd'), "kdf",
                                         1000000000000000000ull, "1,2;", "1,2;"),
            QVN_SUCCESS);
  ASSERT_EQ(engine.insertSentSplitKeysTB(chatId, "s2.qvn", std::string(64, 'e'), "kdf",
                                         1000000000000000000ull, "1,2;", "1,2;"),
            QVN_SUCCESS);
  // s2 is marked revoked through its hash.
  ASSERT_EQ(engine.updateSentSplitKeysRevokedTB(chatId, std::string(64, 'e'), true), QVN_SUCCESS);

  // A request on chat 94601 with the other members given.
  auto ask = [](const std::string& members) {
    return request("getFileAccessState", R"({"chatId":94601,)" + members + "}");
  };
  // Wraps a state word in the expected {"fileAccessState":"..."} reply.
  auto state = [](const char* word) { return ok(std::string(R"({"fileAccessState":")") + word + "\"}"); };
  // outgoing 1 or true looks up received records and 0 or a missing member sent ones; a missing
  // record or an empty name gives "invalid state", and the name is matched as given, so "x/s1.qvn"
  // finds nothing.
  const Case cases[] = {
      {"received active", ask(R"("fileName":"r1.qvn","outgoing":1)"), state("active")},
      {"received requested", ask(R"("fileName":"r2.qvn","outgoing":1)"), state("requested")},
      {"received revoked", ask(R"("fileName":"r3.qvn","outgoing":1)"), state("revoked")},
      {"received blocked", ask(R"("fileName":"r4.qvn","outgoing":1)"), state("blocked")},
      {"received deleted", ask(R"("fileName":"r5.qvn","outgoing":1)"), state("invalid state")},
      {"no received record", ask(R"("fileName":"none.qvn","outgoing":1)"), state("invalid state")},
      {"sent active", ask(R"("fileName":"s1.qvn","outgoing":0)"), state("active")},
      {"sent revoked", ask(R"("fileName":"s2.qvn","outgoing":0)"), state("revoked")},
      {"outgoing missing reads as sent", ask(R"("fileName":"s2.qvn")"), state("revoked")},
      {"outgoing true reads as received", ask(R"("fileName":"r2.qvn","outgoing":true)"),
       state("requested")},
      {"no sent record", ask(R"("fileName":"none.qvn","outgoing":0)"), state("invalid state")},
      {"empty name", ask(R"("fileName":"","outgoing":0)"), state("invalid state")},
      {"name is not reduced", ask(R"("fileName":"x/s1.qvn","outgoing":0)"), state("invalid state")},
  };
  runCases(std::begin(cases), std::end(cases));
  // The forward variant answers exactly the same.
  for (const Case& c : cases) {
    std::string line = c.line;
    // 18 is the length of "getFileAccessState"; only the method name changes, keeping params and
    // the expected reply.
    line.replace(line.find("getFileAccessState"), 18, "getFileForwardAccessState");
    EXPECT_EQ(handle_request(line), c.reply) << "forward case: " << c.what;
  }
}

// revokeMsg answers true for a ready chat even when no record has that name, and false for a chat
// that is not ready.
TEST(FileMethods, RevokeMsgAnswersTrueForAReadyChatEvenWithoutARecord) {
  makeChat(94701, true, false);
  makeChat(94702, false, false);
  EXPECT_EQ(handle_request(request("revokeMsg", R"({"chatId":94701,"fileName":"dir/none.qvn"})")),
            ok("true"));
  EXPECT_EQ(handle_request(request("revokeMsg", R"({"chatId":94702,"fileName":"none.qvn"})")),
            ok("false"));
}

}  // namespace
