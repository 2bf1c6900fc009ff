// Vault creation and the peer-add handshake: each side draws its key images
// and two recipes, keeps them as sent material and stores the peer's as
// received material.
#include <string>
#include <vector>

#include "QuorvaneProtocol.pb.h"
#include "qvn_fsm.h"
#include "qvn_fsm_material.h"
#include "qvn_logging.h"

using namespace qvn_material;

namespace {

// Returns true for an empty string as well, since the loop never runs; the six characters tested
// are the ones isspace treats as blank in the C locale, so a user id of "" or "  " is refused
// alike.
bool isBlank(const std::string& text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r') return false;
  }
  return true;
}

// Serializes the answer and hands the bytes to the app with QVN_APP_STATUS_SEND_PEER_PDU for
// delivery; if serialization fails, only a failure is reported and nothing is sent.
void sendAcceptance(SystemInstance& si, EventPayload* payload, const QvanPDU& answer) {
  std::string bytes;
  if (!answer.SerializeToString(&bytes)) {
    QVN_LOG(1, "Failed to serialize PDU to byte stream.");
    notify(si, payload, QVN_APP_STATUS_FAILED, "");
    return;
  }
  QVN_LOG(4, "New peer added response sent: %d\n", payload->chatId);
  notify(si, payload, QVN_APP_STATUS_SEND_PEER_PDU, bytes);
}

}  // namespace

qvn_states_t qvn_cb_create_vault(qvn_states_t state, qvn_events_t event, SystemInstance& si,
                                 EventPayload* payload, qvn_status_t* status) {
  (void)status;
  // A refused event leaves the machine in the state it was in, so a wrong event in INIT stays in
  // INIT.
  if (state != QVN_STATE_INIT || event != QVN_EVENT_CREATE_VAULT || payload == nullptr ||
      isBlank(payload->mID)) {
    QVN_LOG(1, "Refused event [%d] in current state [%d]\n", event, state);
    return state;
  }

  // An existing user_id marks a complete profile, so nothing is overwritten; the app is told the
  // user exists and the machine moves on to waiting.
  if (si.hasConfig("user_id")) {
    QVN_LOG(4, "%s [%s] profile exists\n", payload->mName.c_str(), payload->mID.c_str());
    si.invokeAppMsgCallback(0, QVN_APP_STATUS_USER_ALREADY_EXISTS, 0, "", payload->seqno);
    return QVN_STATE_WAITING_FOR_ACTION;
  }

  // "user_id" goes last: its presence is what marks the profile complete.
  std::string hashed;
  const char* failedKey = nullptr;
  // The password is hashed before any key is written, and the chain stops at the first failing
  // step; keys written before it stay, but without user_id the profile is incomplete,
  // hasConfig("user_id") stays false, and returning QVN_STATE_INIT lets the create event run
  // again.
  if (!si.hashPassword(payload->pCode, hashed)) {
    failedKey = "password";
  } else if (si.setConfig("username", payload->mName) != QVN_SUCCESS) {
    failedKey = "username";
  } else if (si.setConfig("password", hashed) != QVN_SUCCESS) {
    failedKey = "password";
  } else if (si.setConfig("user_id", payload->mID) != QVN_SUCCESS) {
    failedKey = "user_id";
  }
  if (failedKey != nullptr) {
    QVN_LOG(1, "Unable to write profile key [%s]\n", failedKey);
    si.invokeAppMsgCallback(0, QVN_APP_STATUS_VAULT_FAILED, 0, "", payload->seqno);
    return QVN_STATE_INIT;
  }
  QVN_LOG(4, "%s [%s] profile created\n", payload->mName.c_str(), payload->mID.c_str());
  si.invokeAppMsgCallback(0, QVN_APP_STATUS_VAULT_IS_READY, 0, "", payload->seqno);
  return QVN_STATE_WAITING_FOR_ACTION;
}

qvn_states_t qvn_cb_add_new_peer(qvn_states_t state, qvn_events_t event, SystemInstance& si,
                                 EventPayload* payload, qvn_status_t* status) {
  (void)status;
  // Only WAITING_FOR_ACTION takes an add; past this check every outcome, success or failure,
  // returns WAITING_FOR_ACTION.
  if (state != QVN_STATE_WAITING_FOR_ACTION || event != QVN_EVENT_ADD_NEW_PEER ||
      payload == nullptr || payload->chatId <= 0) {
    QVN_LOG(1, "Refused event [%d] in current state [%d]\n", event, state);
    return state;
  }
  const int chatId = payload->chatId;
  // A chat id already held gets no new batch; the app is told the peer was already added.
  if (si.chatExist(chatId)) {
    notify(si, payload, QVN_APP_STATUS_PEER_ALREADY_ADDED, "");
    QVN_LOG(1, "Peer %s [%d] already added\n", payload->mName.c_str(), chatId);
    return QVN_STATE_WAITING_FOR_ACTION;
  }
  if (si.setChat(chatId, QVN_CHAT_TYPE_SINGLE, payload->mName) != QVN_SUCCESS) {
    return QVN_STATE_WAITING_FOR_ACTION;
  }

  QvanPDU request;
  request.set_msgtype(QVN_PDU_MSG_TYPE_PEER_ADD_REQUEST);
  // Uses the default RowWrites::kUnchecked, so a row the store fails to write does not stop the
  // request; the epoch from si.getEpoch() names this batch's images and recipes.
  if (!generateOwnMaterial(si, payload, chatId, payload->mName, si.getEpoch(), request)) {
    return QVN_STATE_WAITING_FOR_ACTION;
  }

  std::string bytes;
  if (!request.SerializeToString(&bytes)) {
    QVN_LOG(1, "Failed to serialize QvanPDU to byte stream.");
    notify(si, payload, QVN_APP_STATUS_FAILED, "");
    return QVN_STATE_WAITING_FOR_ACTION;
  }
  QVN_LOG(4, "New peer added Request sent: %d\n", chatId);
  notify(si, payload, QVN_APP_STATUS_SEND_PEER_PDU, bytes);
  return QVN_STATE_WAITING_FOR_ACTION;
}

void qvn_cb_peer_received_add_request(SystemInstance& si, EventPayload* payload) {
  if (payload == nullptr || payload->chatId <= 0) {
    QVN_LOG(1, "Refused add request for chat [%d]\n", payload == nullptr ? 0 : payload->chatId);
    return;
  }
  // The request is checked before the chat is stored, so a refused request
  // leaves no half-added chat behind.
  QvanPDU received;
  if (!decodePdu(si, payload, received) || !checkPeerNames(si, payload, received, RecipeImages::kSamePduOrReceived)) return;
  if (si.setChat(payload->chatId, QVN_CHAT_TYPE_SINGLE, payload->mName) != QVN_SUCCESS) return;
  if (!storeReceivedMaterial(si, payload, received)) return;

  QvanPDU answer;
  answer.set_msgtype(QVN_PDU_MSG_TYPE_PEER_ADD_ACCEPTED);
  if (!generateOwnMaterial(si, payload, payload->chatId, payload->mName, si.getEpoch(), answer)) {
    return;
  }
  sendAcceptance(si, payload, answer);
}

// Unlike a first request, the chat is not stored again and no new batch is drawn; only the peer's
// material is stored before answering.
void qvn_cb_peer_received_add_request_existing_peer(SystemInstance& si, EventPayload* payload) {
  if (payload == nullptr || payload->chatId <= 0) {
    QVN_LOG(1, "Refused add request for chat [%d]\n", payload == nullptr ? 0 : payload->chatId);
    return;
  }
  const int chatId = payload->chatId;
  QvanPDU received;
  if (!decodePdu(si, payload, received) || !checkPeerNames(si, payload, received, RecipeImages::kSamePduOrReceived)) return;
  if (!storeReceivedMaterial(si, payload, received)) return;

  // A repeated request is answered with everything ever sent to this chat.
  QvanPDU answer;
  answer.set_msgtype(QVN_PDU_MSG_TYPE_PEER_ADD_ACCEPTED);
  // Lookup statuses are ignored, so a failed or empty lookup sends an answer without that part of
  // the material.
  std::vector<std::string> paths;
  (void)si.getKgmsForPeerTB(chatId, paths);
  for (const std::string& path : paths) addImage(si, answer, path);

  std::vector<std::string> names, algos, ikms, salts, infos;
  (void)si.getKdfsForPeerTB(chatId, names, algos, ikms, salts, infos);
  // The loop stops at the shortest of the five lists, so lists of unequal length are never indexed
  // past their end; three names with two salts send two recipes.
  for (size_t i = 0; i < names.size() && i < algos.size() && i < ikms.size() && i < salts.size() &&
                     i < infos.size();
       ++i) {
    KdfCollection* kdf = answer.add_kdf_collection();
    kdf->set_kdf_name(names[i]);
    kdf->set_alo(algos[i]);
    kdf->set_ikm(ikms[i]);
    kdf->set_salt(salts[i]);
    kdf->set_info(infos[i]);
  }
  sendAcceptance(si, payload, answer);
}

// Each step runs only if the one before it succeeded, and each reports its own failure; true once
// the PDU decodes, its names pass and its images are written, even if a row was not.
bool qvn_cb_received_peer_add_accepted(SystemInstance& si, EventPayload* payload) {
  if (payload == nullptr || payload->chatId <= 0) {
    QVN_LOG(1, "Refused add acceptance for chat [%d]\n", payload == nullptr ? 0 : payload->chatId);
    return false;
  }
  QvanPDU received;
  return decodePdu(si, payload, received) && checkPeerNames(si, payload, received, RecipeImages::kSamePduOrReceived) &&
         storeReceivedMaterial(si, payload, received);
}
