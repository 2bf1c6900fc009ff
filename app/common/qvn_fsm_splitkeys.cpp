// Handlers of the split-key exchange between an owner and its recipients:
// first shares, renewal, revocation and its undoing, deletion notices,
// forwarded revocation and chat deletion by the peer. They run on the worker
// thread, one event at a time.

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "QuorvaneProtocol.pb.h"
#include "qvn.h"
#include "qvn_crypto.h"
#include "qvn_errcode.h"
#include "qvn_fsm.h"
#include "qvn_logging.h"
#include "qvn_si.h"

namespace {

// Same as qvn_material's notify but takes a plain int code; payload must be non-null, which
// acceptEvent checks before any call here.
void notify(SystemInstance& si, const EventPayload* payload, int code, const std::string& bytes) {
  si.invokeAppMsgCallback(payload->chatId, code, 0, bytes, payload->seqno);
}

// Refuses a null event or a chat id of zero or below, and logs the handler name passed in, which
// callers give as __func__.
bool acceptEvent(const EventPayload* payload, const char* handler) {
  if (payload == nullptr || payload->chatId <= 0) {
    QVN_LOG(1, "%s refused: no event or invalid chat id", handler);
    return false;
  }
  return true;
}

// Also needs a decoded PDU whose message type is in types; the revocation handler, for one, passes
// both REVOKED and UNDO_REVOKED.
bool acceptPdu(const EventPayload* payload, const QvanPDU* pdu, const char* handler,
               std::initializer_list<int> types) {
  if (!acceptEvent(payload, handler)) return false;
  if (pdu == nullptr || std::find(types.begin(), types.end(), pdu->msgtype()) == types.end()) {
    QVN_LOG(1, "%s refused: unexpected PDU", handler);
    return false;
  }
  return true;
}

}  // namespace

void qvn_cb_peer_otsp_splitkeys(SystemInstance& si, EventPayload* payload) {
  if (!acceptEvent(payload, __func__)) return;
  QvanPDU pdu;
  // Decodes the payload itself rather than taking a PDU, so a parse failure is reported here.
  if (!pdu.ParseFromString(payload->pdu)) {
    QVN_LOG(1, "Failed to parse qvanPdu from byte stream");
    notify(si, payload, QVN_APP_STATUS_FAILED, "");
    return;
  }
  // The insert's status is ignored, so a row that is not written is neither logged nor reported;
  // the row starts ACTIVE, the two permissions are stored as 1 or 0, and the access time is first
  // passed through qvnClampAccessTime.
  const PeerSplitKeysPtsResponse& resp = pdu.splitkeysresp();
  (void)si.insertReceivedSplitKeysTB(payload->chatId, resp.filename(), resp.hash().data(),
                                     resp.kdfs(), QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE, 4,
                                     resp.splitkeyspts().data(), resp.allowdownload() ? 1 : 0,
                                     resp.allowforward() ? 1 : 0,
                                     qvnClampAccessTime(resp.accesstime()));
}

void qvn_cb_peer_received_splitkeys_request(SystemInstance& si, EventPayload* payload,
                                            QvanPDU* pdu) {
  if (!acceptPdu(payload, pdu, __func__, {QVN_PDU_MSG_TYPE_SPLITKEYS_REQUEST})) return;
  const int chatId = payload->chatId;
  const std::string fileName = pdu->splitkeysreq().filename();
  const std::string fileHash = pdu->splitkeysreq().hash().data();

  // The setting is read for the record only; it decides nothing.
  std::string notification = "false";
  // An exception while reading the setting ends the handler with no reply to the peer; a false
  // return only logs and keeps the default "false".
  try {
    if (!si.getConfig("notify_on_access", notification)) {
      QVN_LOG(4, "Unable to access notify_on_access configuration");
    }
  } catch (const std::exception& e) {
    QVN_LOG(1, "Exception accessing notify_on_access configuration: %s", e.what());
    return;
  }

  QVN_LOG(4, "Peer [%d] fHash [%s]", chatId, fileHash.c_str());

  std::string kdfName;
  std::string myPoints;
  bool revoked = false;
  bool canDownload = false;
  bool canForward = false;
  int accessTime = 0;
  // Reads only the recipe name, this side's points, the revoked flag and the three permissions;
  // std::nullopt skips the other columns, and std::ref lets the call fill the locals.
  qvn_status_t status = si.getSentSplitKeysForFilehashTB(
      chatId, fileHash, std::ref(kdfName), std::nullopt, std::ref(myPoints), std::nullopt,
      std::nullopt, std::ref(revoked), std::ref(canDownload), std::ref(canForward),
      std::ref(accessTime));
  // Zeroes myPoints on every path out of the handler below, early returns included; it is declared
  // right after the lookup that fills it.
  struct WipePoints {
    std::string& text;
    ~WipePoints() {
      if (!text.empty()) sodium_memzero(&text[0], text.size());
    }
  } wipePoints{myPoints};

  // With no share record for this hash, the peer gets a DELETED PDU with the file name and hash,
  // which qvn_cb_peer_received_splitkeys_deleted turns into a DELETED state.
  if (status == QVN_NATIVE_DB_ZERO_ROW_FOUND) {
    QvanPDU deleted;
    deleted.set_msgtype(QVN_PDU_MSG_TYPE_SPLITKEYS_DELETED);
    deleted.mutable_splitkeysresp()->set_filename(fileName);
    deleted.mutable_splitkeysresp()->mutable_hash()->set_data(fileHash);
    std::string bytes;
    if (!deleted.SerializeToString(&bytes)) {
      QVN_LOG(1, "Failed to serialize PDU to byte stream.");
      notify(si, payload, QVN_APP_STATUS_FAILED, "");
      return;
    }
    notify(si, payload, QVN_APP_STATUS_PEER_SPLITKEYS_DELETED, bytes);
    return;
  }
  // A failed lookup is not a deletion: the recipient would lose access for good.
  if (status != QVN_SUCCESS) {
    QVN_LOG(1, "Share record lookup failed (%d) for peer %d", static_cast<int>(status), chatId);
    return;
  }
  // A revoked share gets no reply at all, only a log line.
  if (revoked) {
    QVN_LOG(4, "Peer %d is requesting for revoked file %s", chatId, fileHash.c_str());
    return;
  }

  QvanPDU response;
  response.set_msgtype(QVN_PDU_MSG_TYPE_SPLITKEYS_RESPONSE);
  QVN_LOG(4, "A valid shared secret request by peer %d", chatId);
  PeerSplitKeysPtsResponse* resp = response.mutable_splitkeysresp();
  resp->set_filename(fileName);
  resp->mutable_hash()->set_data(fileHash);

  std::string kdfPath, algo, ikm, salt, info;
  // The recipe is looked up in SentKdfs under the name stored with the share; without it no reply
  // is sent.
  if (si.getaKdfsTB(chatId, "SentKdfs", kdfName, kdfPath, algo, ikm, salt, info) != QVN_SUCCESS) {
    QVN_LOG(1, "Key recipe %s not found for peer %d; no response sent", kdfName.c_str(), chatId);
    return;
  }
  resp->set_kdfs(kdfName);

  QvnCrypto crypto;
  QvnKey key{};
  QvnKey nonce{};
  // Key and nonce come from the recipe's images and texts; encryptData's result is ignored, and
  // both values are zeroed straight after use.
  if (!crypto.deriveShareKeyPair(kdfPath, ikm, salt, info, key, nonce)) {
    QVN_LOG(1, "Key images of recipe %s cannot be hashed; no response sent", kdfName.c_str());
    return;
  }
  (void)crypto.encryptData(myPoints, ENCRYPT_SPLITKEYS_PTS, resp->mutable_splitkeyspts(), key,
                           nonce);
  sodium_memzero(key.data(), key.size());
  sodium_memzero(nonce.data(), nonce.size());

  // The reply carries the owner's current permissions, which the receiving side writes over its
  // own record's.
  resp->set_allowdownload(canDownload);
  resp->set_allowforward(canForward);
  resp->set_accesstime(accessTime);
  std::string bytes;
  if (!response.SerializeToString(&bytes)) {
    QVN_LOG(1, "Failed to serialize PDU to byte stream.");
    notify(si, payload, QVN_APP_STATUS_FAILED, "");
    return;
  }
  notify(si, payload, QVN_APP_STATUS_PEER_SPLITKEYS_RESPONSE, bytes);
}

void qvn_cb_peer_received_splitkeys_response(SystemInstance& si, EventPayload* payload,
                                             QvanPDU* pdu) {
  if (!acceptPdu(payload, pdu, __func__, {QVN_PDU_MSG_TYPE_SPLITKEYS_RESPONSE})) return;
  const int chatId = payload->chatId;
  const PeerSplitKeysPtsResponse& resp = pdu->splitkeysresp();
  std::string fileHash = resp.hash().data();
  QVN_LOG(4, "fileName: %s FileHash: %s", resp.filename().c_str(), fileHash.c_str());

  // A response for a hash with no received record is dropped before anything is updated.
  if (si.getReceivedSplitKeysTB(chatId, "", std::ref(fileHash)) != QVN_SUCCESS) {
    QVN_LOG(1, "Invalid shared secret request by peer %d", chatId);
    return;
  }
  (void)si.updateReceivedSplitKeysFileAttributesTB(chatId, fileHash, resp.allowdownload() ? 1 : 0,
                                                   resp.allowforward() ? 1 : 0,
                                                   qvnClampAccessTime(resp.accesstime()));
  // Empty points mark the share BLOCKED and any points mark it ACTIVE, so a later response with
  // points undoes a block.
  const std::string& points = resp.splitkeyspts().data();
  (void)si.updateReceivedSplitKeysStateTB(chatId, fileHash,
                                          points.empty()
                                              ? QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED
                                              : QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE);
  // Cuts the recipe name at its first NUL byte; with none, find returns npos and the whole name is
  // kept, so "kdf_A_1\0x" becomes "kdf_A_1".
  const std::string kdfName = resp.kdfs().substr(0, resp.kdfs().find('\0'));
  (void)si.updateReceivedSplitKeysTB(chatId, fileHash, kdfName, points);
}

void qvn_cb_peer_received_splitkeys_deleted(SystemInstance& si, EventPayload* payload,
                                            QvanPDU* pdu) {
  // Marks DELETED the record keyed by the hash in the PDU's response part; the update's status is
  // ignored.
  if (!acceptPdu(payload, pdu, __func__, {QVN_PDU_MSG_TYPE_SPLITKEYS_DELETED})) return;
  (void)si.updateReceivedSplitKeysStateTB(payload->chatId, pdu->splitkeysresp().hash().data(),
                                          QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_DELETED);
  QVN_LOG(4, "Peer deleted file and hence the split keys are deleted too %d", payload->chatId);
}

void qvn_cb_peer_received_splitkeys_revoked(SystemInstance& si, EventPayload* payload,
                                            QvanPDU* pdu) {
  if (!acceptPdu(payload, pdu, __func__,
                 {QVN_PDU_MSG_TYPE_SPLITKEYS_REVOKED, QVN_PDU_MSG_TYPE_SPLITKEYS_UNDO_REVOKED})) {
    return;
  }
  const int chatId = payload->chatId;
  // Both revoke and undo carry the hash in the PDU's request part.
  const std::string fileHash = pdu->splitkeysreq().hash().data();

  // Undoing only restores this engine's own record to ACTIVE; forward recipients are not told.
  if (pdu->msgtype() == QVN_PDU_MSG_TYPE_SPLITKEYS_UNDO_REVOKED) {
    (void)si.updateReceivedSplitKeysStateTB(chatId, fileHash,
                                            QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE);
    QVN_LOG(4, "Restore access for fileHash : %s", fileHash.c_str());
    return;
  }

  QVN_LOG(4, "Owner %d revoked file access %s", chatId, fileHash.c_str());
  // Forward recipients are told first, then this engine's record and relay state are marked
  // REVOKED.
  std::vector<int> forwardIds;
  // Those that could be read are still told, and this engine still revokes.
  if (si.getForwardReceipientIdsTB(chatId, fileHash, forwardIds) != QVN_SUCCESS) {
    QVN_LOG(1, "Forward recipients of file %s could not all be read\n", fileHash.c_str());
  }
  // One forward recipient that cannot be told must not keep the others, or
  // this engine's own revocation, from happening.
  for (int id : forwardIds) {
    QvanPDU revoke;
    revoke.set_msgtype(QVN_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REVOKED);
    revoke.mutable_splitkeysreq()->mutable_hash()->set_data(fileHash);
    std::string bytes;
    if (!revoke.SerializeToString(&bytes)) {
      QVN_LOG(1, "Failed to serialize PDU to byte stream.");
      // The forward recipient's id goes in the third callback argument, both for a failure and for
      // the revocation PDU below.
      si.invokeAppMsgCallback(chatId, QVN_APP_STATUS_FAILED, id, "", payload->seqno);
      continue;
    }
    si.invokeAppMsgCallback(chatId, QVN_APP_STATUS_FORWARD_SPLITKEYS_REVOKED, id, bytes,
                            payload->seqno);
    QVN_LOG(4, "Peer %d is requesting for revoked file %s", id, fileHash.c_str());
  }
  (void)si.updateReceivedSplitKeysStateTB(chatId, fileHash,
                                          QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED);
  (void)si.updateRecipientForwardRelayStateTB(chatId, 0, fileHash,
                                              QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED);
  QVN_LOG(4, "Access revoked for fileHash : %s", fileHash.c_str());
}

void qvn_cb_peer_forwarded_splitkeys_revoked(SystemInstance& si, EventPayload* payload,
                                             QvanPDU* pdu) {
  // Marks REVOKED the record this engine got by forwarding from the chat that sent this PDU, keyed
  // by the file hash.
  if (!acceptPdu(payload, pdu, __func__, {QVN_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REVOKED})) return;
  const std::string fileHash = pdu->splitkeysreq().hash().data();
  QVN_LOG(4, "Forwarder %d revoked file access %s", payload->chatId, fileHash.c_str());
  (void)si.updateForwardRecipientSplitKeysStateTB(payload->chatId, fileHash,
                                                  QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED);
  QVN_LOG(4, "Access revoked for fileHash : %s", fileHash.c_str());
}

void qvn_cb_delete_chat(SystemInstance& si, EventPayload* payload) {
  // The status of the deletion is ignored, and nothing is reported back to the app.
  if (!acceptEvent(payload, __func__)) return;
  (void)si.deleteChatRoom(payload->chatId);
}
