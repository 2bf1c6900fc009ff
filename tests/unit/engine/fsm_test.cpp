// The state machine's table, step_state and the PDU dispatcher's roads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "QuorvaneProtocol.pb.h"
#include "qvn_fsm.h"
#include "qvn_si.h"
#include "unit/engine/engine_test_support.h"

namespace {

using namespace qvn_engine_test;

std::string pduOfType(int msgType) {
  QvanPDU pdu;
  pdu.set_msgtype(msgType);
  return pdu.SerializeAsString();
}

// Fixture that drives step_state directly and reads back the stored state, the log lines and the
// notifications the engine sent.
class FsmTest : public StateMachineTest {
 protected:
  // Builds one event payload with the peer name fixed to "peer" and hands it to step_state; the
  // defaults give an empty PDU, sequence number 0 and an empty mID. It returns step_state's status
  // unchanged.
  qvn_status_t run(int eventType, int chatId, const std::string& pdu = "", int seqno = 0,
                   const std::string& mID = "") {
    EventPayload payload;
    payload.mID = mID;
    payload.eventType = eventType;
    payload.chatId = chatId;
    payload.mName = "peer";
    payload.pdu = pdu;
    payload.seqno = seqno;
    return step_state(&payload);
  }

  // Starts at -1, and the getter's status is ignored, so a test compares whatever value the getter
  // leaves in the variable.
  int persistedState() {
    int state = -1;
    (void)si.getGetQvnStateTB(state);
    return state;
  }
};

// The expected table is zero-initialised, so every cell not set below must be null in the real
// table. That leaves six handlers in all, and DEINIT, ABORT and SHUTDOWN share qvn_cb_deinit.
TEST_F(FsmTest, TableHoldsExactlySixCells) {
  event_handler expected[QVN_STATE_LAST][QVN_EVENT_LAST] = {};
  expected[QVN_STATE_INIT][QVN_EVENT_CREATE_VAULT] = qvn_cb_create_vault;
  expected[QVN_STATE_WAITING_FOR_ACTION][QVN_EVENT_DEINIT] = qvn_cb_deinit;
  expected[QVN_STATE_WAITING_FOR_ACTION][QVN_EVENT_ABORT] = qvn_cb_deinit;
  expected[QVN_STATE_WAITING_FOR_ACTION][QVN_EVENT_SHUTDOWN] = qvn_cb_deinit;
  expected[QVN_STATE_WAITING_FOR_ACTION][QVN_EVENT_ADD_NEW_PEER] = qvn_cb_add_new_peer;
  expected[QVN_STATE_WAITING_FOR_ACTION][QVN_EVENT_RECEIVED_PEER_PDU] = qvn_cb_parse_received_pdu;
  for (int state = 0; state < QVN_STATE_LAST; ++state) {
    for (int event = 0; event < QVN_EVENT_LAST; ++event) {
      EXPECT_EQ(transitions[state][event], expected[state][event])
          << "state " << state << " event " << event;
    }
  }
}

// Tries every event from -1 to 12 that has no handler, in both states, including values past the
// table's edge.
TEST_F(FsmTest, EventsWithoutCellAreRefusedWithoutEffect) {
  struct Row {
    int state;
    int event;
  };
  std::vector<Row> rows;
  for (int event = -1; event <= 12; ++event) {
    if (event != QVN_EVENT_CREATE_VAULT) rows.push_back({QVN_STATE_INIT, event});
    // The waiting state's handled events run without gaps from DEINIT to RECEIVED_PEER_PDU. With
    // DEINIT at 2 and RECEIVED_PEER_PDU at 6, as the logs below show, the waiting rows are -1, 0,
    // 1 and 7 to 12.
    if (event < QVN_EVENT_DEINIT || event > QVN_EVENT_RECEIVED_PEER_PDU) {
      rows.push_back({QVN_STATE_WAITING_FOR_ACTION, event});
    }
  }
  const int chatId = newChatId();
  for (const Row& row : rows) {
    SCOPED_TRACE("state " + std::to_string(row.state) + " event " + std::to_string(row.event));
    // Both the stored state and the in-memory state are set, because step_state picks the cell
    // from the stored value.
    ASSERT_EQ(si.updateQvnStateTB(row.state), QVN_SUCCESS);
    si.current_state = static_cast<qvn_states_t>(row.state);
    // A refused event logs at level 1, leaves both states as they were and sends nothing to the
    // app.
    EXPECT_EQ(run(row.event, chatId), QVN_INCORRECT_REQUEST_IN_THIS_STATE);
    EXPECT_TRUE(logged(1, "Incorrect event [" + std::to_string(row.event) + "] in current state [" +
                              std::to_string(row.state) + "]"));
    EXPECT_EQ(si.current_state, row.state);
    EXPECT_EQ(persistedState(), row.state);
    EXPECT_TRUE(takeNotifications().empty());
  }
  // None of the refused events may create the chat as a side effect.
  EXPECT_FALSE(si.chatExist(chatId));
}

// Stored values 2, 7 and -1 name no row of the table. Even CREATE_VAULT (event 1), which INIT
// accepts, is refused, and the log shows the stored number rather than the in-memory INIT.
TEST_F(FsmTest, PersistedStateOutsideTableHasNoCell) {
  for (int damaged : {2, 7, -1}) {
    SCOPED_TRACE(damaged);
    ASSERT_EQ(si.updateQvnStateTB(damaged), QVN_SUCCESS);
    si.current_state = QVN_STATE_INIT;
    EXPECT_EQ(run(QVN_EVENT_CREATE_VAULT, 0), QVN_INCORRECT_REQUEST_IN_THIS_STATE);
    EXPECT_TRUE(
        logged(1, "Incorrect event [1] in current state [" + std::to_string(damaged) + "]"));
    EXPECT_EQ(si.current_state, QVN_STATE_INIT);
    EXPECT_TRUE(takeNotifications().empty());
  }
  // Puts a valid state back in the store after the damaged values.
  ASSERT_EQ(si.updateQvnStateTB(QVN_STATE_WAITING_FOR_ACTION), QVN_SUCCESS);
}

// A new process whose store says the vault exists goes straight to work.
TEST_F(FsmTest, PersistedWaitingStateIsLoadedOnFirstEvent) {
  const int chatId = newChatId();
  ASSERT_EQ(si.setChat(chatId, QVN_CHAT_TYPE_SINGLE, "peer"), QVN_SUCCESS);
  ASSERT_EQ(si.updateQvnStateTB(QVN_STATE_WAITING_FOR_ACTION), QVN_SUCCESS);
  si.current_state = QVN_STATE_INIT;
  // PEER_ADD_COMPLETE on a known single chat returns QVN_FAILURE, yet it still reports
  // PEER_ADD_CONCLUDED with the event's sequence number 9.
  EXPECT_EQ(
      run(QVN_EVENT_RECEIVED_PEER_PDU, chatId, pduOfType(QVN_PDU_MSG_TYPE_PEER_ADD_COMPLETE), 9),
      QVN_FAILURE);
  // Waiting is state 1 and RECEIVED_PEER_PDU is event 6.
  EXPECT_TRUE(logged(4, "Current event [6] in current state [1]"));
  EXPECT_EQ(si.current_state, QVN_STATE_WAITING_FOR_ACTION);
  auto notes = takeNotifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].statusCode, QVN_APP_STATUS_PEER_ADD_CONCLUDED);
  EXPECT_EQ(notes[0].seqNo, 9);
}

// ABORT and SHUTDOWN reach the same handler as DEINIT, but here they return QVN_FAILURE, stay in
// the waiting state and write no "Incoming event" line. The setConfig call succeeding afterwards
// shows the store is still usable.
TEST_F(FsmTest, AbortAndShutdownKeepTheStoreOpen) {
  for (int event : {QVN_EVENT_ABORT, QVN_EVENT_SHUTDOWN}) {
    SCOPED_TRACE(event);
    si.current_state = QVN_STATE_WAITING_FOR_ACTION;
    EXPECT_EQ(run(event, 0), QVN_FAILURE);
    EXPECT_EQ(si.current_state, QVN_STATE_WAITING_FOR_ACTION);
    EXPECT_FALSE(loggedContaining("Incoming event"));
    EXPECT_EQ(si.setConfig("fsm_probe", std::to_string(event)), QVN_SUCCESS);
    EXPECT_TRUE(takeNotifications().empty());
  }
}

TEST_F(FsmTest, SystemDeinitOnlyLogs) {
  EXPECT_EQ(qvn_system_deinit(), QVN_SUCCESS);
  EXPECT_TRUE(logged(4, "System de-initialization is done."));
}

// Closing the store is for good, so it runs in a child process; the engine
// must keep answering events there without touching the closed connection.
TEST_F(FsmTest, DeinitClosesStoreAndEngineKeepsAnswering) {
  const int chatId = newChatId();
  ASSERT_EQ(si.setChat(chatId, QVN_CHAT_TYPE_SINGLE, "peer"), QVN_SUCCESS);
  // Each check in the child exits with its own code from 10 to 17, so a failure names the step
  // that broke. std::_Exit ends the child without running destructors or atexit handlers.
  EXPECT_EXIT(
      {
        int failed = 0;
        si.current_state = QVN_STATE_WAITING_FOR_ACTION;
        if (run(QVN_EVENT_DEINIT, 0) != QVN_FAILURE)
          failed = 10;
        else if (!logged(4, "Current state [1] Incoming event [2]"))
          failed = 11;
        else if (si.current_state != QVN_STATE_INIT)
          failed = 12;
        else if (si.chatExist(chatId))
          failed = 13;
        else if (run(QVN_EVENT_RECEIVED_PEER_PDU, chatId, pduOfType(3)) !=
                 QVN_INCORRECT_REQUEST_IN_THIS_STATE)
          failed = 14;
        else if (run(QVN_EVENT_CREATE_VAULT, 0, "", 0, "someone") != QVN_FAILURE)
          failed = 15;
        else if (si.current_state != QVN_STATE_INIT)
          failed = 16;
        else {
          // The failed CREATE_VAULT is reported as VAULT_FAILED on chat 0, since the event carried
          // no chat.
          auto notes = takeNotifications();
          if (notes.size() != 1 || notes[0].chatId != 0 ||
              notes[0].statusCode != QVN_APP_STATUS_VAULT_FAILED)
            failed = 17;
        }
        std::_Exit(failed);
      },
      ::testing::ExitedWithCode(0), "");
  // The store was closed only in the child, so the parent still holds the chat.
  EXPECT_TRUE(si.chatExist(chatId));
}

// One expected outcome for a PDU type on a chat the store already holds. protectedAfter and
// blockedAfter are the ready and blocked values getChatStatus must return afterwards.
struct KnownChatRow {
  int msgType;
  int chatType;
  int level;
  std::string log;   // empty: the "Invalid request" line
  int notification;  // -1: none
  int protectedAfter;
  int blockedAfter;
};

// Each row gets a fresh chat. For example, type 3 starts unprotected and must end ready 1 with
// notification 11, and type 4 must end ready 0, blocked 1 with notification 13. Type 10 logs an
// error at level 1 on chat type 1 but only level 4 on chat type 2.
TEST_F(FsmTest, DispatchForKnownChat) {
  const std::vector<KnownChatRow> rows = {
      {3, 1, 4, "Received PDU msg: QVN_PDU_MSG_TYPE_PEER_ADD_COMPLETE", 11, 1, 0},
      {4, 1, 4, "Received PDU msg: QVN_PDU_MSG_TYPE_PEER_ADD_BLOCKED", 13, 0, 1},
      {10, 1, 1,
       "Received PDU msg: QVN_PDU_MSG_TYPE_GROUP_ADD_REQUEST for incorrect existing chat group", -1,
       1, 0},
      {10, 2, 4, "Received PDU msg: QVN_PDU_MSG_TYPE_GROUP_ADD_REQUEST for existing group", -1, 1,
       0},
      {0, 1, 1, "", -1, 1, 0},
      {12, 1, 1, "", -1, 1, 0},
      {13, 1, 1, "", -1, 1, 0},
      // A bare set-up names no key recipe the chat holds: refused as a failure.
      {14, 1, 4, "Received PDU msg: QVN_PDU_MSG_TYPE_FORWARD_PEER_ADD_REQUEST", 1, 1, 0},
      {15, 1, 4, "Received PDU msg: QVN_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REQUEST", -1, 1, 0},
      {17, 1, 4, "Received PDU msg: QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST", -1, 1, 0},
      {18, 1, 4, "Received PDU msg: QVN_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_RESPONSE", -1, 1, 0},
      {19, 1, 4, "Received PDU msg: QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_BLOCKED", -1, 1, 0},
      {20, 1, 4, "Received PDU msg: QVN_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_BLOCKED", -1, 1, 0},
      {21, 1, 1, "", -1, 1, 0},
      {24, 1, 1, "", -1, 1, 0},
      {99, 1, 1, "", -1, 1, 0},
      {-5, 1, 1, "", -1, 1, 0},
  };
  for (const KnownChatRow& row : rows) {
    const int chatId = newChatId();
    SCOPED_TRACE("type " + std::to_string(row.msgType) + " chat type " +
                 std::to_string(row.chatType));
    ASSERT_EQ(si.setGroupChat(chatId, static_cast<qvn_chat_types_t>(row.chatType), "peer", false),
              QVN_SUCCESS);
    // Start protected, so an unwanted change shows.
    ASSERT_EQ(si.updateChatProtection(chatId, row.msgType == 3 ? 0 : 1), QVN_SUCCESS);
    si.current_state = QVN_STATE_WAITING_FOR_ACTION;
    // The status is ignored; only the effects are checked. Sequence number 33 must come back in
    // any notification.
    run(QVN_EVENT_RECEIVED_PEER_PDU, chatId, pduOfType(row.msgType), 33);

    // Every dispatch for a known chat first logs the peer as present, whatever the type.
    EXPECT_TRUE(logged(4, "Peer peer [" + std::to_string(chatId) + "] is present"));
    const std::string text = row.log.empty() ? "Invalid request [" + std::to_string(row.msgType) +
                                                   "] from Peer [" + std::to_string(chatId) + "]"
                                             : row.log;
    EXPECT_TRUE(logged(row.level, text)) << text;
    auto notes = takeNotifications();
    if (row.notification < 0) {
      EXPECT_TRUE(notes.empty());
    } else {
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_EQ(notes[0].chatId, chatId);
      EXPECT_EQ(notes[0].statusCode, row.notification);
      // Notifications from these roads carry no forward target and no PDU.
      EXPECT_EQ(notes[0].fwdToChatId, 0);
      EXPECT_TRUE(notes[0].pdu.empty());
      EXPECT_EQ(notes[0].seqNo, 33);
    }
    int ready = -1, blocked = -1;
    ASSERT_EQ(si.getChatStatus(chatId, ready, blocked), QVN_SUCCESS);
    EXPECT_EQ(ready, row.protectedAfter);
    EXPECT_EQ(blocked, row.blockedAfter);
    EXPECT_EQ(si.current_state, QVN_STATE_WAITING_FOR_ACTION);
  }
}

// From a chat the store does not hold only a peer's add request or a group
// invitation is taken.
TEST_F(FsmTest, UnknownChatAcceptsOnlyAddRequests) {
  // Types 3, 4 and 14 are handled for a known chat, but here they are refused. No chat record is
  // left behind, so getChatStatus fails.
  for (int msgType : {0, 2, 3, 4, 5, 8, 14, 23}) {
    const int chatId = newChatId();
    SCOPED_TRACE(msgType);
    run(QVN_EVENT_RECEIVED_PEER_PDU, chatId, pduOfType(msgType));
    EXPECT_TRUE(logged(1, "Invalid request [" + std::to_string(msgType) + "] from Peer [" +
                              std::to_string(chatId) + "]"));
    EXPECT_TRUE(takeNotifications().empty());
    EXPECT_FALSE(si.chatExist(chatId));
    int ready = -1, blocked = -1;
    EXPECT_EQ(si.getChatStatus(chatId, ready, blocked), QVN_FAILURE);
  }
}

TEST_F(FsmTest, UndecodablePduIsReportedFailed) {
  const int chatId = newChatId();
  ASSERT_EQ(si.setChat(chatId, QVN_CHAT_TYPE_SINGLE, "peer"), QVN_SUCCESS);
  // Bytes that do not parse as a QvanPDU are reported to the app as FAILED with the event's
  // sequence number, and the machine stays waiting.
  run(QVN_EVENT_RECEIVED_PEER_PDU, chatId, std::string("\xff\xff\xff", 3), 17);
  EXPECT_TRUE(logged(1, "Failed to parse qvanPdu from byte stream"));
  auto notes = takeNotifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].chatId, chatId);
  EXPECT_EQ(notes[0].statusCode, QVN_APP_STATUS_FAILED);
  EXPECT_TRUE(notes[0].pdu.empty());
  EXPECT_EQ(notes[0].seqNo, 17);
  EXPECT_EQ(si.current_state, QVN_STATE_WAITING_FOR_ACTION);
}

TEST_F(FsmTest, EmptyPduIsTypeZeroAndInvalid) {
  const int chatId = newChatId();
  ASSERT_EQ(si.setChat(chatId, QVN_CHAT_TYPE_SINGLE, "peer"), QVN_SUCCESS);
  // Unlike the undecodable bytes above, an empty string parses as a PDU of type 0. That type is
  // invalid, so it is logged and nothing is sent.
  run(QVN_EVENT_RECEIVED_PEER_PDU, chatId, "");
  EXPECT_TRUE(logged(1, "Invalid request [0] from Peer [" + std::to_string(chatId) + "]"));
  EXPECT_TRUE(takeNotifications().empty());
}

TEST_F(FsmTest, ReceivedPduWithoutChatIdIsRefused) {
  // Chat ids 0 and -4 are refused before the PDU is read: no "Received PDU msg" line, no
  // notification and no chat created, even for an add request.
  for (int chatId : {0, -4}) {
    SCOPED_TRACE(chatId);
    run(QVN_EVENT_RECEIVED_PEER_PDU, chatId, pduOfType(QVN_PDU_MSG_TYPE_PEER_ADD_REQUEST));
    EXPECT_TRUE(takeNotifications().empty());
    EXPECT_FALSE(si.chatExist(chatId));
    EXPECT_FALSE(loggedContaining("Received PDU msg"));
    EXPECT_EQ(si.current_state, QVN_STATE_WAITING_FOR_ACTION);
  }
}

}  // namespace
