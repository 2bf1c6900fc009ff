// The protocol state machine: the table of handlers, step_state, the
// de-initialisation handler and the dispatcher of received peer PDUs.
#include "qvn_fsm.h"

#include <string>

#include "QuorvaneProtocol.pb.h"
#include "qvn_logging.h"

event_handler transitions[QVN_STATE_LAST][QVN_EVENT_LAST] = {};

void initialize_transitions() {
  transitions[QVN_STATE_INIT][QVN_EVENT_CREATE_VAULT] = qvn_cb_create_vault;
  transitions[QVN_STATE_WAITING_FOR_ACTION][QVN_EVENT_DEINIT] = qvn_cb_deinit;
  transitions[QVN_STATE_WAITING_FOR_ACTION][QVN_EVENT_ABORT] = qvn_cb_deinit;
  transitions[QVN_STATE_WAITING_FOR_ACTION][QVN_EVENT_SHUTDOWN] = qvn_cb_deinit;
  transitions[QVN_STATE_WAITING_FOR_ACTION][QVN_EVENT_ADD_NEW_PEER] = qvn_cb_add_new_peer;
  transitions[QVN_STATE_WAITING_FOR_ACTION][QVN_EVENT_RECEIVED_PEER_PDU] =
      qvn_cb_parse_received_pdu;
}

qvn_status_t step_state(EventPayload* payload) {
  if (payload == nullptr) {
    QVN_LOG(1, "Incorrect event [%d] in current state [%d]\n", -1,
            static_cast<int>(SystemInstance::getInstance().current_state));
    return QVN_INCORRECT_REQUEST_IN_THIS_STATE;
  }
  int event = payload->eventType;
  qvn_status_t status = QVN_FAILURE;
  SystemInstance& si = SystemInstance::getInstance();

  // The state is kept as a plain number until it is known to be one of the
  // table's rows: a damaged store row must never index the table.
  int state = static_cast<int>(si.current_state);
  if (si.current_state == QVN_STATE_INIT) {
    int persisted = QVN_STATE_INIT;
    (void)si.getGetQvnStateTB(persisted);
    state = persisted;
    if (state >= QVN_STATE_INIT && state < QVN_STATE_LAST) {
      si.current_state = static_cast<qvn_states_t>(state);
    }
  }

  event_handler cell = nullptr;
  if (state >= QVN_STATE_INIT && state < QVN_STATE_LAST && event >= QVN_EVENT_CREATE_NONE &&
      event < QVN_EVENT_LAST) {
    cell = transitions[state][event];
  }
  if (cell == nullptr) {
    QVN_LOG(1, "Incorrect event [%d] in current state [%d]\n", event, state);
    return QVN_INCORRECT_REQUEST_IN_THIS_STATE;
  }

  QVN_LOG(4, "Current event [%d] in current state [%d]\n", event, state);
  si.current_state = cell(static_cast<qvn_states_t>(state), static_cast<qvn_events_t>(event), si,
                          payload, &status);
  (void)si.updateQvnStateTB(static_cast<int>(si.current_state));
  return status;
}

qvn_status_t qvn_system_deinit() {
  QVN_LOG(4, "System de-initialization is done.");
  return QVN_SUCCESS;
}

qvn_states_t qvn_cb_deinit(qvn_states_t state, qvn_events_t event, SystemInstance& si,
                           EventPayload* payload, qvn_status_t* status) {
  (void)payload;
  (void)status;
  // ABORT and SHUTDOWN share this cell but must not close the store.
  if (event != QVN_EVENT_DEINIT) {
    QVN_LOG(1, "Refused event [%d] in current state [%d]\n", event, state);
    return state;
  }
  QVN_LOG(4, "Current state [%d] Incoming event [%d]\n", state, event);
  si.closeDatabase();
  return QVN_STATE_INIT;
}

namespace {

void notify(SystemInstance& si, const EventPayload* payload, qvn_app_status_t code,
            const std::string& bytes) {
  si.invokeAppMsgCallback(payload->chatId, code, 0, bytes, payload->seqno);
}

void logInvalidRequest(int msgType, int chatId) {
  QVN_LOG(1, "Invalid request [%d] from Peer [%d]\n", msgType, chatId);
}

// Sent once the peer's key material is stored: from now on the chat may carry
// protected files, and the peer learns it may mark its side protected too.
void completeHandshake(SystemInstance& si, EventPayload* payload) {
  (void)si.updateChatProtection(payload->chatId, 1);
  QvanPDU complete;
  complete.set_msgtype(QVN_PDU_MSG_TYPE_PEER_ADD_COMPLETE);
  std::string bytes;
  if (!complete.SerializeToString(&bytes)) {
    QVN_LOG(1, "Failed to serialize PDU to byte stream.");
    notify(si, payload, QVN_APP_STATUS_FAILED, "");
    return;
  }
  notify(si, payload, QVN_APP_STATUS_PEER_ADD_COMPLETE, bytes);
}

void dispatchKnownChat(SystemInstance& si, EventPayload* payload, QvanPDU& pdu, int chatType) {
  const int chatId = payload->chatId;
  const int msgType = pdu.msgtype();
  switch (msgType) {
    case QVN_PDU_MSG_TYPE_PEER_ADD_REQUEST:
      QVN_LOG(4, "Received PDU msg: QVN_PDU_MSG_TYPE_PEER_ADD_REQUEST when User Exists");
      qvn_cb_peer_received_add_request_existing_peer(si, payload);
      break;
    case QVN_PDU_MSG_TYPE_PEER_ADD_ACCEPTED:
      QVN_LOG(4, "Received PDU msg: QVN_PDU_MSG_TYPE_PEER_ADD_ACCEPTED");
      if (qvn_cb_received_peer_add_accepted(si, payload)) completeHandshake(si, payload);
      break;
    case QVN_PDU_MSG_TYPE_PEER_ADD_COMPLETE:
      QVN_LOG(4, "Received PDU msg: QVN_PDU_MSG_TYPE_PEER_ADD_COMPLETE");
      (void)si.updateChatProtection(chatId, 1);
      notify(si, payload, QVN_APP_STATUS_PEER_ADD_CONCLUDED, "");
      break;
    case QVN_PDU_MSG_TYPE_PEER_ADD_BLOCKED:
      QVN_LOG(4, "Received PDU msg: QVN_PDU_MSG_TYPE_PEER_ADD_BLOCKED");
      (void)si.updateChatProtection(chatId, 0);
      (void)si.updateChatBlocking(chatId, 1);
      notify(si, payload, QVN_APP_STATUS_PEER_BLOCKED, "");
      break;
    case QVN_PDU_MSG_TYPE_SPLITKEYS_REQUEST:
      QVN_LOG(4, "Received PDU msg: QVN_PDU_MSG_TYPE_SPLITKEYS_REQUEST");
      qvn_cb_peer_received_splitkeys_request(si, payload, &pdu);
      break;
    case QVN_PDU_MSG_TYPE_SPLITKEYS_RESPONSE:
      QVN_LOG(4, "Received PDU msg: QVN_PDU_MSG_TYPE_SPLITKEYS_RESPONSE");
      qvn_cb_peer_received_splitkeys_response(si, payload, &pdu);
      break;
    case QVN_PDU_MSG_TYPE_SPLITKEYS_REVOKED:
      QVN_LOG(4, "Received PDU msg: QVN_PDU_MSG_TYPE_SPLITKEYS_REVOKED");
      qvn_cb_peer_received_splitkeys_revoked(si, payload, &pdu);
      break;
    case QVN_PDU_MSG_TYPE_PEER_OTSP_SPLITKEYS:
      QVN_LOG(4, "Received PDU msg: QVN_PDU_MSG_TYPE_PEER_OTSP_SPLITKEYS");
      qvn_cb_peer_otsp_splitkeys(si, payload);
      break;
    case QVN_PDU_MSG_TYPE_DELETE_CHAT:
      QVN_LOG(4, "Received PDU msg: QVN_PDU_MSG_TYPE_DELETE_CHAT");
      qvn_cb_delete_chat(si, payload);
      break;
    case QVN_PDU_MSG_TYPE_GROUP_ADD_REQUEST:
      if (chatType == QVN_CHAT_TYPE_GROUP) {
        QVN_LOG(4, "Received PDU msg: QVN_PDU_MSG_TYPE_GROUP_ADD_REQUEST for existing group");
      } else {
        QVN_LOG(1,
                "Received PDU msg: QVN_PDU_MSG_TYPE_GROUP_ADD_REQUEST for incorrect existing chat "
                "group");
      }
      break;
    case QVN_PDU_MSG_TYPE_SPLITKEYS_DELETED:
      QVN_LOG(4, "Received PDU msg: QVN_PDU_MSG_TYPE_SPLITKEYS_DELETED");
      qvn_cb_peer_received_splitkeys_deleted(si, payload, &pdu);
      break;
    case QVN_PDU_MSG_TYPE_FORWARD_PEER_ADD_REQUEST:
      QVN_LOG(4, "Received PDU msg: QVN_PDU_MSG_TYPE_FORWARD_PEER_ADD_REQUEST");
      // Only a set-up whose material and record were stored protects the chat.
      if (qvn_cb_received_forward_peer_add_accepted(si, payload)) {
        (void)si.updateChatProtection(chatId, 1);
      }
      break;
    case QVN_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REQUEST:
      QVN_LOG(4, "Received PDU msg: QVN_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REQUEST");
      qvn_cb_received_forward_sk_request(si, payload);
      break;
    case QVN_PDU_MSG_TYPE_RELAY_FORWARD_SPLITKEYS_REQUEST:
      QVN_LOG(4, "Received PDU msg: QVN_PDU_MSG_TYPE_RELAY_FORWARD_SPLITKEYS_REQUEST");
      qvn_cb_received_relay_forward_sk_request(si, payload, &pdu);
      break;
    case QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST:
      QVN_LOG(4, "Received PDU msg: QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST");
      qvn_cb_received_relay_back_forward_sk_request(si, payload);
      break;
    case QVN_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_RESPONSE:
      QVN_LOG(4, "Received PDU msg: QVN_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_RESPONSE");
      qvn_cb_received_relay_back_forward_sk_response(si, payload);
      break;
    case QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_BLOCKED:
      QVN_LOG(4, "Received PDU msg: QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_BLOCKED");
      qvn_cb_owner_relay_forward_blocked(si, payload);
      break;
    case QVN_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_BLOCKED:
      QVN_LOG(4, "Received PDU msg: QVN_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_BLOCKED");
      qvn_cb_relay_recipient_forward_blocked(si, payload);
      break;
    case QVN_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REVOKED:
      QVN_LOG(4, "Received PDU msg: QVN_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REVOKED");
      qvn_cb_peer_forwarded_splitkeys_revoked(si, payload, &pdu);
      break;
    case QVN_PDU_MSG_TYPE_SPLITKEYS_UNDO_REVOKED:
      QVN_LOG(4, "Received PDU msg: QVN_PDU_MSG_TYPE_SPLITKEYS_REVOKED");
      qvn_cb_peer_received_splitkeys_revoked(si, payload, &pdu);
      break;
    default:
      // Also type 21: the owner's "no such file" has no handler here.
      logInvalidRequest(msgType, chatId);
      break;
  }
}

}  // namespace

qvn_states_t qvn_cb_parse_received_pdu(qvn_states_t state, qvn_events_t event, SystemInstance& si,
                                       EventPayload* payload, qvn_status_t* status) {
  (void)status;
  if (state != QVN_STATE_WAITING_FOR_ACTION || event != QVN_EVENT_RECEIVED_PEER_PDU ||
      payload == nullptr || payload->chatId <= 0) {
    QVN_LOG(1, "Refused event [%d] in current state [%d]\n", event, state);
    return state;
  }

  QvanPDU pdu;
  if (!pdu.ParseFromString(payload->pdu)) {
    QVN_LOG(1, "Failed to parse qvanPdu from byte stream");
    notify(si, payload, QVN_APP_STATUS_FAILED, "");
    return QVN_STATE_WAITING_FOR_ACTION;
  }

  int chatType = 0;
  std::string chatName;
  if (si.chatExist(payload->chatId, chatType, chatName)) {
    QVN_LOG(4, "Peer %s [%d] is present\n", payload->mName.c_str(), payload->chatId);
    dispatchKnownChat(si, payload, pdu, chatType);
  } else if (pdu.msgtype() == QVN_PDU_MSG_TYPE_PEER_ADD_REQUEST) {
    QVN_LOG(4, "Received PDU msg: QVN_PDU_MSG_TYPE_PEER_ADD_REQUEST");
    qvn_cb_peer_received_add_request(si, payload);
  } else {
    // A group request from an unknown chat included: groups are not joined here.
    logInvalidRequest(pdu.msgtype(), payload->chatId);
  }
  return QVN_STATE_WAITING_FOR_ACTION;
}
