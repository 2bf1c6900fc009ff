// Message records and the state machine's persisted state.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store_test_support.h"

namespace {

using store_test::countRows;
using store_test::engine;
using store_test::firstValue;
using store_test::LogCapture;

// Each case passes one value as all three flags and another as both the session timeout and the
// request count. Any nonzero flag, 7 or -1, is stored as 1, while the counts are stored as given,
// negatives included.
TEST(StoreMessages, FlagsAreNormalisedAndCountsStoredAsGiven) {
  struct Case {
    int msgId;
    int flag;
    int counts;
    std::string storedFlags;  // sent_quorvane_protected, can_download, can_forward
    bool protectedAnswer;
  };
  for (const auto& row : std::vector<Case>{
           {1, 7, -3, "111", true},
           {2, -1, 0, "111", true},
           {3, 0, 42, "000", false},
       }) {
    SCOPED_TRACE("msgId " + std::to_string(row.msgId));
    ASSERT_EQ(engine().insertMessagesTB(row.msgId, 1601, 99, "text", "file", "/m", "f.txt",
                                        row.counts, row.flag, row.flag, row.counts, "",
                                        row.flag),
              QVN_SUCCESS);
    const std::string where =
        " FROM Messages WHERE chat_id = 1601 AND msg_id = " + std::to_string(row.msgId) + ";";
    EXPECT_EQ(firstValue("SELECT sent_quorvane_protected || can_download || can_forward" + where),
              row.storedFlags);
    EXPECT_EQ(firstValue("SELECT file_session_timeout" + where), std::to_string(row.counts));
    EXPECT_EQ(firstValue("SELECT num_peer_splitkeys_requests" + where),
              std::to_string(row.counts));
    // The protected answer follows the stored flag, so it is true for 7 and -1 and false for 0.
    EXPECT_EQ(engine().sentMessageProtectedTB(1601, row.msgId), row.protectedAnswer);
  }
}

TEST(StoreMessages, EmptyTypeIsStoredAsEmptyText) {
  ASSERT_EQ(engine().insertMessagesTB(1, 1602, 1, "", "", "", "", 0, 0, 0, 0, "", 0), QVN_SUCCESS);
  EXPECT_EQ(firstValue("SELECT message_type FROM Messages WHERE chat_id = 1602;"), "");
  // A new message row starts with is_deleted at 0.
  EXPECT_EQ(firstValue("SELECT is_deleted FROM Messages WHERE chat_id = 1602;"), "0");
}

TEST(StoreMessages, SamePairTwiceKeepsTwoRowsAndAnswersFromTheFirst) {
  ASSERT_EQ(engine().insertMessagesTB(5, 1603, 1, "t", "file", "", "", 0, 0, 0, 0, "", 1),
            QVN_SUCCESS);
  // The same chat and message id a second time adds a second row. The protected answer still comes
  // from the first row, which has the flag set, even though this row does not.
  ASSERT_EQ(engine().insertMessagesTB(5, 1603, 1, "t", "file", "", "", 0, 0, 0, 0, "", 0),
            QVN_SUCCESS);
  EXPECT_EQ(countRows("Messages", "chat_id = 1603"), 2);
  EXPECT_TRUE(engine().sentMessageProtectedTB(1603, 5));
}

TEST(StoreMessages, UnknownMessageIsNotProtected) {
  LogCapture log;
  EXPECT_FALSE(engine().sentMessageProtectedTB(1604, 77));
  EXPECT_TRUE(log.contains("TB: [sentMessageProtectedTB] Zero row found for chatId: 1604 msgId 77"));
}

TEST(StoreMessages, DeleteRemovesOnlyThatChat) {
  ASSERT_EQ(engine().insertMessagesTB(1, 1605, 1, "", "file", "", "", 0, 0, 0, 0, "", 1),
            QVN_SUCCESS);
  ASSERT_EQ(engine().insertMessagesTB(1, 1606, 1, "", "file", "", "", 0, 0, 0, 0, "", 1),
            QVN_SUCCESS);
  EXPECT_EQ(engine().deletePeerMessagesTB(1605), QVN_SUCCESS);
  EXPECT_EQ(countRows("Messages", "chat_id = 1605"), 0);
  EXPECT_EQ(countRows("Messages", "chat_id = 1606"), 1);
  // Deleting a chat that has no messages still reports success.
  EXPECT_EQ(engine().deletePeerMessagesTB(1607), QVN_SUCCESS);
}

// The only test in this program that writes the state row.
TEST(StoreState, FreshDatabaseHasNoStateThenOneRowIsReplaced) {
  int state = 0;
  // With no state row yet, the getter returns QVN_FAILURE and leaves the output at 0.
  EXPECT_EQ(engine().getGetQvnStateTB(state), QVN_FAILURE);
  EXPECT_EQ(state, 0);

  ASSERT_EQ(engine().updateQvnStateTB(QVN_STATE_WAITING_FOR_ACTION), QVN_SUCCESS);
  EXPECT_EQ(engine().getGetQvnStateTB(state), QVN_SUCCESS);
  EXPECT_EQ(state, QVN_STATE_WAITING_FOR_ACTION);
  ASSERT_EQ(engine().updateQvnStateTB(QVN_STATE_INIT), QVN_SUCCESS);
  // state is preset to 9, so the read must overwrite it for the check to pass.
  state = 9;
  EXPECT_EQ(engine().getGetQvnStateTB(state), QVN_SUCCESS);
  EXPECT_EQ(state, QVN_STATE_INIT);
  // The second update replaced the state row instead of adding one, and the system column holds
  // "quorvane".
  EXPECT_EQ(countRows("qvnstate", "1 = 1"), 1);
  EXPECT_EQ(firstValue("SELECT system FROM qvnstate;"), "quorvane");
}

}  // namespace
