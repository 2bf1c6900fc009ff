// The owner's answers to a forward request.
#include "qvn_forward.h"

#include <sodium.h>

#include "QuorvaneProtocol.pb.h"
#include "qvn.h"
#include "qvn_crypto.h"
#include "qvn_logging.h"

namespace qvn_forward {

// Derives the share key pair from the relay chat's "SentKdfs" recipe `kdfName` and enciphers the
// owner's share points under it into a grant. False when the recipe is missing or its key images
// cannot be read; `grant` is then left as the caller passed it.
bool buildGrant(SystemInstance& si, int relayChatId, const std::string& fileName,
                const std::string& fileHash, const std::string& kdfName,
                const std::string& ownerSharePoints, int32_t accessTime, QvanPDU& grant) {
  std::string kdfPath, algo, ikm, salt, info;
  if (si.getaKdfsTB(relayChatId, "SentKdfs", kdfName, kdfPath, algo, ikm, salt, info) !=
      QVN_SUCCESS) {
    QVN_LOG(1, "Key recipe %s not found for peer %d; no grant built", kdfName.c_str(),
            relayChatId);
    return false;
  }
  QvnCrypto crypto;
  QvnKey key{};
  QvnKey nonce{};
  if (!crypto.deriveShareKeyPair(kdfPath, ikm, salt, info, key, nonce)) {
    QVN_LOG(1, "Key images of recipe %s cannot be hashed; no grant built", kdfName.c_str());
    return false;
  }
  // Cleared only after both checks pass, so a refusal never leaves a half-built grant.
  grant.Clear();
  grant.set_msgtype(QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST);
  PeerSplitKeysPtsResponse* response = grant.mutable_splitkeysresp();
  response->set_filename(fileName);
  response->mutable_hash()->set_data(fileHash);
  response->set_kdfs(kdfName);
  (void)crypto.encryptData(ownerSharePoints, ENCRYPT_SPLITKEYS_PTS,
                           response->mutable_splitkeyspts(), key, nonce);
  // The key pair is wiped once the points are enciphered; only the ciphertext leaves this method.
  sodium_memzero(key.data(), key.size());
  sodium_memzero(nonce.data(), nonce.size());
  // A grant built here never allows download or forwarding, whatever the owner's own record holds.
  response->set_allowdownload(false);
  response->set_allowforward(false);
  response->set_accesstime(accessTime);
  return true;
}

// A revoked answer carries the file name and hash in its request part; every other type carries
// them in its response part.
QvanPDU buildAnswer(int msgType, const std::string& fileName, const std::string& fileHash) {
  QvanPDU answer;
  answer.set_msgtype(msgType);
  if (msgType == QVN_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REVOKED) {
    answer.mutable_splitkeysreq()->set_filename(fileName);
    answer.mutable_splitkeysreq()->mutable_hash()->set_data(fileHash);
  } else {
    answer.mutable_splitkeysresp()->set_filename(fileName);
    answer.mutable_splitkeysresp()->mutable_hash()->set_data(fileHash);
  }
  return answer;
}

// On failure, the app is told QVN_APP_STATUS_FAILED with empty bytes before this returns false, so
// callers need not report it again.
bool serializeAnswer(SystemInstance& si, int relayChatId, int seqNo, const QvanPDU& answer,
                     std::string& bytes) {
  if (answer.SerializeToString(&bytes)) return true;
  QVN_LOG(1, "Failed to serialize PDU to byte stream.");
  si.invokeAppMsgCallback(relayChatId, QVN_APP_STATUS_FAILED, 0, "", seqNo);
  return false;
}

void notifyAnswer(SystemInstance& si, int relayChatId, int seqNo, const std::string& bytes) {
  si.invokeAppMsgCallback(relayChatId, QVN_APP_STATUS_REVERT_FORWARD_SPLITKEYS_REQUEST, 0, bytes,
                          seqNo);
}

// False only when serialisation fails, and that failure has already been reported to the app.
bool sendAnswer(SystemInstance& si, int relayChatId, int seqNo, const QvanPDU& answer) {
  std::string bytes;
  if (!serializeAnswer(si, relayChatId, seqNo, answer, bytes)) return false;
  notifyAnswer(si, relayChatId, seqNo, bytes);
  return true;
}

// Checks in order: no record, then revoked, then not forwardable. Revoked with canForward false
// gets the revoked answer. True when any of these applies, even if its answer could not be
// serialised; false means the request is grantable and nothing was sent.
bool answerUngrantable(SystemInstance& si, int relayChatId, int seqNo, bool noRecord,
                       bool revoked, bool canForward, const std::string& fileName,
                       const std::string& fileHash) {
  if (noRecord) {
    (void)sendAnswer(si, relayChatId, seqNo,
                     buildAnswer(QVN_PDU_MSG_TYPE_FORWARD_SPLITKEYS_DELETED, fileName, fileHash));
  } else if (revoked) {
    if (sendAnswer(si, relayChatId, seqNo,
                   buildAnswer(QVN_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REVOKED, fileName, fileHash))) {
      QVN_LOG(4, "Peer %d is requesting for revoked file %s", relayChatId, fileHash.c_str());
    }
  } else if (!canForward) {
    if (sendAnswer(si, relayChatId, seqNo,
                   buildAnswer(QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_BLOCKED, fileName,
                               fileHash))) {
      QVN_LOG(4, "Peer %d cannot have this file, as its non-forwardable %s", relayChatId,
              fileHash.c_str());
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace qvn_forward
