// Handlers of the forwarding relay: a file that the relay received from its
// owner is forwarded into a third chat, whose engine asks the owner for
// access through the relay. Each engine plays one role per file: owner,
// relay or forward recipient. They run on the worker thread, one event at a
// time.

#include <sodium.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "QuorvaneProtocol.pb.h"
#include "qvn.h"
#include "qvn_errcode.h"
#include "qvn_forward.h"
#include "qvn_fsm.h"
#include "qvn_fsm_material.h"
#include "qvn_logging.h"
#include "qvn_si.h"

using qvn_material::notify;

namespace {

bool hasChat(const EventPayload* payload, const char* handler) {
  if (payload != nullptr && payload->chatId > 0) return true;
  QVN_LOG(1, "%s refused: no event or invalid chat id", handler);
  return false;
}

bool parseEventPdu(SystemInstance& si, const EventPayload* payload, QvanPDU& pdu) {
  if (pdu.ParseFromString(payload->pdu)) return true;
  QVN_LOG(1, "Failed to parse PDU from byte stream");
  notify(si, payload, QVN_APP_STATUS_FAILED, "");
  return false;
}

// The relay passes a PDU on: the notification names the chat it arrived on
// and, as its forward target, the chat the PDU must go to.
void relay(SystemInstance& si, const EventPayload* payload, int code, int targetChatId,
           const std::string& bytes) {
  si.invokeAppMsgCallback(payload->chatId, code, targetChatId, bytes, payload->seqno);
}

// ---- At the owner ----

// The relayed request: who asks for which file.
struct ForwardRequest {
  std::string fileName;
  std::string fileHash;
  std::string recipientId;
  std::string recipientName;
};

// The owner's record of the file as sent to the relay chat.
struct SentFile {
  std::string kdfName;
  std::string sharePoints;  // the owner's four points, in plain
  int64_t expiry = 0;
  bool revoked = false;
  bool canForward = false;
  int accessTime = 0;
};

// Answers go to the chat the request came on, with its number.
bool serializeAnswer(SystemInstance& si, const EventPayload* payload, const QvanPDU& answer,
                     std::string& bytes) {
  return qvn_forward::serializeAnswer(si, payload->chatId, payload->seqno, answer, bytes);
}

bool sendAnswer(SystemInstance& si, const EventPayload* payload, const QvanPDU& answer) {
  return qvn_forward::sendAnswer(si, payload->chatId, payload->seqno, answer);
}

void sendRefusal(SystemInstance& si, const EventPayload* payload, const ForwardRequest& request) {
  (void)sendAnswer(si, payload,
                   qvn_forward::buildAnswer(QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_BLOCKED,
                                            request.fileName, request.fileHash));
}

// The grant, serialised. Never built from missing key material: that is
// logged and reported, and the caller records nothing.
bool serializeGrant(SystemInstance& si, const EventPayload* payload, const ForwardRequest& request,
                    const SentFile& file, std::string& bytes) {
  QvanPDU grant;
  if (!qvn_forward::buildGrant(si, payload->chatId, request.fileName, request.fileHash,
                               file.kdfName, file.sharePoints, file.accessTime, grant)) {
    notify(si, payload, QVN_APP_STATUS_FAILED, "");
    return false;
  }
  return serializeAnswer(si, payload, grant, bytes);
}

void answerAtOnce(SystemInstance& si, const EventPayload* payload, const ForwardRequest& request,
                  const SentFile& file) {
  const int chatId = payload->chatId;
  const char* name = request.recipientName.c_str();
  const char* id = request.recipientId.c_str();
  int32_t state = QVN_SPLITKEYS_STATE_TYPE_NONE;
  const bool known = si.isRecipientExistForwardOwnerTB(chatId, request.recipientId,
                                                       request.fileHash, state) == QVN_SUCCESS;
  if (known) {
    QVN_LOG(4, "A recipient %s(%s) exists", name, id);
    if (state == QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED ||
        state == QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED ||
        state == QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_DELETED) {
      QVN_LOG(4, "Forwarded peer %s(%s) is revoked/blocked", name, id);
      sendRefusal(si, payload, request);
      return;
    }
    // A known recipient is renewed only once the relay's own access to the
    // file has run out.
    if (!si.isExpired(file.expiry)) {
      QVN_LOG(4, "Invalid request by peer %s(%s)", name, id);
      return;
    }
    QVN_LOG(4, "Access time [%d] expired for peer %s(%s), renewing", file.accessTime, name, id);
  } else {
    QVN_LOG(4, "A valid shared secret request by forwarded peer %s(%s)", name, id);
  }

  std::string bytes;
  if (!serializeGrant(si, payload, request, file, bytes)) return;
  if (known) {
    (void)si.updateForwardOwnerFileAttributesTB(chatId, request.recipientId, request.fileHash,
                                                file.accessTime, false, false);
    QVN_LOG(4, "Revert via %d forward SK request for %s(%s)", chatId, name, id);
    qvn_forward::notifyAnswer(si, payload->chatId, payload->seqno, bytes);
  } else {
    qvn_forward::notifyAnswer(si, payload->chatId, payload->seqno, bytes);
    (void)si.insertForwardOwnerTB(chatId, request.recipientId, request.recipientName,
                                  request.fileName, request.fileHash, file.kdfName, 4,
                                  file.sharePoints, QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE,
                                  false, false, file.accessTime);
    QVN_LOG(4, "Revert via %d forward SK request for %s(%s)", chatId, name, id);
  }
}

// The owner decides later: the request waits in the owner's records and
// nothing is sent now.
void answerLater(SystemInstance& si, const EventPayload* payload, const ForwardRequest& request,
                 const SentFile& file) {
  const int chatId = payload->chatId;
  const char* name = request.recipientName.c_str();
  const char* id = request.recipientId.c_str();
  QVN_LOG(4, "User notification is enabled");
  int32_t state = QVN_SPLITKEYS_STATE_TYPE_NONE;
  if (si.isRecipientExistForwardOwnerTB(chatId, request.recipientId, request.fileHash, state) ==
      QVN_SUCCESS) {
    QVN_LOG(4, "A recipient %s(%s) exists", name, id);
    (void)si.updateForwardOwnerStateTB(chatId, request.fileHash,
                                       QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_WAITING_OWNER_ACTION);
  } else {
    QVN_LOG(4, "A new recipient %s(%s) added", name, id);
    (void)si.insertForwardOwnerTB(chatId, request.recipientId, request.recipientName,
                                  request.fileName, request.fileHash, file.kdfName, 4,
                                  file.sharePoints,
                                  QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_WAITING_OWNER_ACTION, false,
                                  false, file.accessTime);
  }
}

void answerForwardRequest(SystemInstance& si, const EventPayload* payload,
                          const ForwardRequest& request, qvn_status_t lookup,
                          const SentFile& file, const std::string& notifySetting) {
  if (qvn_forward::answerUngrantable(si, payload->chatId, payload->seqno,
                                     lookup == QVN_NATIVE_DB_ZERO_ROW_FOUND, file.revoked,
                                     file.canForward, request.fileName, request.fileHash)) {
    return;
  }
  if (notifySetting == "false") {
    answerAtOnce(si, payload, request, file);
  } else {
    answerLater(si, payload, request, file);
  }
}

// ---- At the relay and the forward recipient ----

// The owner's grant (type 17) or refusal (type 19), as the relay passes it
// down to the forward recipient (type 18 or 20).
void passAnswerDown(SystemInstance& si, EventPayload* payload, bool granted) {
  QvanPDU received;
  if (!parseEventPdu(si, payload, received)) return;
  const int chatId = payload->chatId;
  const PeerSplitKeysPtsResponse& in = received.splitkeysresp();
  const std::string& fileHash = in.hash().data();

  QvanPDU relayed;
  relayed.set_msgtype(granted ? QVN_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_RESPONSE
                              : QVN_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_BLOCKED);
  PeerSplitKeysPtsResponse* out = relayed.mutable_splitkeysresp();
  out->set_filename(in.filename());
  out->mutable_hash()->set_data(fileHash);
  if (granted) {
    out->set_kdfs(in.kdfs());
    out->mutable_splitkeyspts()->set_data(in.splitkeyspts().data());
    out->set_allowdownload(in.allowdownload());
    out->set_allowforward(in.allowforward());
    out->set_accesstime(qvnClampAccessTime(in.accesstime()));
  }
  std::string bytes;
  if (!relayed.SerializeToString(&bytes)) {
    QVN_LOG(1, "Failed to serialize PDU to byte stream.");
    return;
  }

  // The owner answers requests in the order they went up: the answer is the
  // one the longest-waiting recipient asked for, and nobody else's.
  int recipientChat = 0;
  if (si.getWaitingForwardRelayTB(chatId, fileHash, recipientChat) == QVN_SUCCESS) {
    (void)si.updateRecipientForwardRelayStateTB(
        0, recipientChat, fileHash, QVN_SPLITKEYS_STATE_TYPE_RELAY_SPLITKEY_TO_RECIPIENT);
    relay(si, payload, QVN_APP_STATUS_RELAY_BACKWARD_SPLITKEYS_RESPONSE, recipientChat, bytes);
  } else {
    QVN_LOG(1, "No forward request waits for the answer to file %s from chat %d",
            fileHash.c_str(), chatId);
  }
  if (granted) {
    QVN_LOG(4,
            "getForwardRelayTB: recipientChatId [%d] payload->chatId [%d] peerId [%d] hash [%s] "
            "SK [%s]",
            0, chatId, recipientChat, fileHash.c_str(), in.splitkeyspts().data().c_str());
  } else {
    QVN_LOG(4,
            "Relay is punting Blocked messaged from owner to recipientChatId [%d] payload->chatId "
            "[%d] peerId [%d]",
            0, chatId, recipientChat);
  }
}

// The forwarded file opens only under the recipe the set-up names: one the
// set-up brings and stores, or one the chat received before.
bool willHoldRecipe(SystemInstance& si, int chatId, const QvanPDU& setUp, bool storesMaterial) {
  const std::string& name = setUp.splitkeysresp().kdfs();
  if (storesMaterial) {
    for (const KdfCollection& kdf : setUp.kdf_collection()) {
      if (kdf.kdf_name() == name) return true;
    }
  }
  std::string path, algo, ikm, salt, info;
  return si.getaKdfsTB(chatId, "ReceivedKdfs", name, path, algo, ikm, salt, info) == QVN_SUCCESS;
}

// The owner's answer as it reaches the forward recipient; its record is
// addressed by the relay chat and the file's hash alone.
void storeOwnerAnswer(SystemInstance& si, EventPayload* payload, bool granted) {
  QvanPDU received;
  if (!parseEventPdu(si, payload, received)) return;
  const int chatId = payload->chatId;
  const PeerSplitKeysPtsResponse& answer = received.splitkeysresp();
  const std::string& fileHash = answer.hash().data();
  QVN_LOG(4, "fileName: %s FileHash: %s", answer.filename().c_str(), fileHash.c_str());

  int state = QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED;
  if (granted) {
    const std::string& points = answer.splitkeyspts().data();
    (void)si.updateForwardRecipientSplitKeysFileAttributesTB(
        chatId, fileHash, answer.allowdownload() ? 1 : 0, answer.allowforward() ? 1 : 0,
        qvnClampAccessTime(answer.accesstime()), answer.kdfs(), points);
    if (!points.empty()) state = QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE;
  }
  (void)si.updateForwardRecipientSplitKeysStateTB(chatId, fileHash, state);
}

}  // namespace

bool qvn_cb_received_forward_peer_add_accepted(SystemInstance& si, EventPayload* payload) {
  if (!hasChat(payload, __func__)) return false;
  QvanPDU received;
  if (!qvn_material::decodePdu(si, payload, received)) return false;
  const PeerSplitKeysPtsResponse& setUp = received.splitkeysresp();
  const bool carriesMaterial = setUp.peermsg() != QVN_PEER_MSG_TYPE_KDF_ALREADY_SHARED;
  if (!willHoldRecipe(si, payload->chatId, received, carriesMaterial)) {
    QVN_LOG(1, "Refused forward set-up from Peer [%d]: key recipe %s is not held\n",
            payload->chatId, setUp.kdfs().c_str());
    notify(si, payload, QVN_APP_STATUS_FAILED, "");
    return false;
  }
  // Without the note that the recipe was shared before, the PDU carries the
  // recipe and its images; they are checked whole before anything is written.
  // They come from the owner's engine into the chat with the relay, so their
  // names may be those of the relay's own material here.
  if (carriesMaterial &&
      (!qvn_material::checkPeerNames(si, payload, received,
                                     qvn_material::RecipeImages::kSamePdu) ||
       !qvn_material::checkNameClashes(si, payload, received) ||
       !qvn_material::storeReceivedMaterial(si, payload, received))) {
    return false;
  }
  return si.insertForwardRecipientTB(setUp.ownerid(), payload->chatId, setUp.filename(),
                                     setUp.hash().data(), setUp.kdfs(),
                                     QVN_SPLITKEYS_STATE_TYPE_NONE, 4, "", 0, false,
                                     false) == QVN_SUCCESS;
}

void qvn_cb_received_forward_sk_request(SystemInstance& si, EventPayload* payload) {
  if (!hasChat(payload, __func__)) return;
  QvanPDU received;
  if (!parseEventPdu(si, payload, received)) return;
  const int chatId = payload->chatId;
  const PeerSplitKeysPtsRequest& in = received.splitkeysreq();
  const std::string& fileHash = in.hash().data();

  QvanPDU relayed;
  relayed.set_msgtype(QVN_PDU_MSG_TYPE_RELAY_FORWARD_SPLITKEYS_REQUEST);
  PeerSplitKeysPtsRequest* out = relayed.mutable_splitkeysreq();
  out->set_filename(in.filename());
  out->mutable_hash()->set_data(fileHash);
  out->set_forid(in.forid());
  out->set_forname(in.forname());
  std::string bytes;
  if (!relayed.SerializeToString(&bytes)) {
    QVN_LOG(1, "Failed to serialize PDU to byte stream.");
    return;
  }

  // Only a file this engine forwarded into the chat is asked about.
  int ownerChat = 0;
  if (si.getForwardRelayTB(0, chatId, fileHash, std::ref(ownerChat)) != QVN_SUCCESS) return;
  (void)si.stampForwardRelayRequestTB(chatId, fileHash);
  (void)si.updateRecipientForwardRelayStateTB(0, chatId, fileHash,
                                              QVN_SPLITKEYS_STATE_TYPE_RELAY_SPLITKEY_TO_OWNER);
  relay(si, payload, QVN_APP_STATUS_RELAY_FORWARD_SPLITKEYS_REQUEST, ownerChat, bytes);
}

void qvn_cb_received_relay_forward_sk_request(SystemInstance& si, EventPayload* payload,
                                              QvanPDU* qvanPdu) {
  if (!hasChat(payload, __func__)) return;
  if (qvanPdu == nullptr ||
      qvanPdu->msgtype() != QVN_PDU_MSG_TYPE_RELAY_FORWARD_SPLITKEYS_REQUEST) {
    QVN_LOG(1, "%s refused: unexpected PDU", __func__);
    return;
  }
  const PeerSplitKeysPtsRequest& in = qvanPdu->splitkeysreq();
  const ForwardRequest request{in.filename(), in.hash().data(), in.forid(), in.forname()};

  // The store answers a missing key with false; nothing on this road throws.
  std::string notifySetting = "false";
  if (!si.getConfig("notify_forward_access", notifySetting)) {
    QVN_LOG(4, "Unable to access notify_forward_access configuration");
  }

  SentFile file;
  const qvn_status_t lookup = si.getSentSplitKeysForFilehashTB(
      payload->chatId, request.fileHash, std::ref(file.kdfName), std::nullopt,
      std::ref(file.sharePoints), std::nullopt, std::ref(file.expiry), std::ref(file.revoked),
      std::nullopt, std::ref(file.canForward), std::ref(file.accessTime));
  answerForwardRequest(si, payload, request, lookup, file, notifySetting);
  if (!file.sharePoints.empty()) sodium_memzero(&file.sharePoints[0], file.sharePoints.size());
}

void qvn_cb_received_relay_back_forward_sk_request(SystemInstance& si, EventPayload* payload) {
  if (!hasChat(payload, __func__)) return;
  passAnswerDown(si, payload, true);
}

void qvn_cb_owner_relay_forward_blocked(SystemInstance& si, EventPayload* payload) {
  if (!hasChat(payload, __func__)) return;
  passAnswerDown(si, payload, false);
}

void qvn_cb_received_relay_back_forward_sk_response(SystemInstance& si, EventPayload* payload) {
  if (!hasChat(payload, __func__)) return;
  storeOwnerAnswer(si, payload, true);
}

void qvn_cb_relay_recipient_forward_blocked(SystemInstance& si, EventPayload* payload) {
  if (!hasChat(payload, __func__)) return;
  storeOwnerAnswer(si, payload, false);
}
