// Vault creation and the peer-add handshake: each side draws its key images
// and two recipes, keeps them as sent material and stores the peer's as
// received material.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "QuorvaneProtocol.pb.h"
#include "qvn_fsm.h"
#include "qvn_logging.h"
#include "qvn_nft.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxPeerNameBytes = 255;

void notify(SystemInstance& si, const EventPayload* payload, qvn_app_status_t code,
            const std::string& bytes) {
  si.invokeAppMsgCallback(payload->chatId, code, 0, bytes, payload->seqno);
}

bool isBlank(const std::string& text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r') return false;
  }
  return true;
}

// A name a peer chose becomes a file inside the chat's received folder: it
// must not be able to point anywhere else.
bool isPlainFileName(const std::string& name) {
  if (name.empty() || name.size() > kMaxPeerNameBytes || name == "." || name == "..") return false;
  return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::string chatDirectory(SystemInstance& si, int chatId, const char* leaf) {
  return si.getHomePath() + "chats/" + std::to_string(chatId) + "/" + leaf + "/";
}

bool ensureDirectory(SystemInstance& si, EventPayload* payload, const std::string& dir) {
  bool created = false;
  if (!si.createPrivateDirectories(dir, created)) {
    QVN_LOG(1, "Unable to create %s", dir.c_str());
    notify(si, payload, QVN_APP_STATUS_FAILED, "");
    return false;
  }
  if (created) {
    QVN_LOG(4, "Directories created %s", dir.c_str());
  } else {
    QVN_LOG(4, "Directories already exist %s", dir.c_str());
  }
  return true;
}

bool decodePdu(SystemInstance& si, EventPayload* payload, QvanPDU& pdu) {
  if (pdu.ParseFromString(payload->pdu)) return true;
  QVN_LOG(1, "Failed to parse qvanRxPdu from byte stream");
  notify(si, payload, QVN_APP_STATUS_FAILED, "");
  return false;
}

// Every image name must be a plain file name, and every recipe must name
// images this chat will hold: those of the same PDU or ones received before.
// Checked before anything is written, so a refused PDU leaves no trace.
bool checkPeerNames(SystemInstance& si, EventPayload* payload, const QvanPDU& pdu) {
  const std::string receivedDir = chatDirectory(si, payload->chatId, "received");
  std::set<std::string> images;
  bool valid = true;
  for (const KgmCollection& kgm : pdu.kgm_collection()) {
    if (!isPlainFileName(kgm.kgm_name())) {
      valid = false;
      break;
    }
    images.insert(kgm.kgm_name());
  }
  auto isKnownImage = [&](const std::string& name) {
    if (!isPlainFileName(name)) return false;
    if (images.count(name) != 0) return true;
    std::error_code ec;
    return fs::is_regular_file(fs::path(receivedDir + name), ec);
  };
  for (int i = 0; valid && i < pdu.kdf_collection_size(); ++i) {
    const KdfCollection& kdf = pdu.kdf_collection(i);
    valid = isKnownImage(kdf.ikm()) && isKnownImage(kdf.salt());
  }
  if (!valid) {
    QVN_LOG(1, "Refused key material from Peer [%d]: invalid image name\n", payload->chatId);
    notify(si, payload, QVN_APP_STATUS_FAILED, "");
  }
  return valid;
}

// Writes the peer's images first and records rows only when all of them are
// on disk, so no recipe row ever names an image that is missing.
bool storeReceivedMaterial(SystemInstance& si, EventPayload* payload, const QvanPDU& pdu) {
  const int chatId = payload->chatId;
  const std::string receivedDir = chatDirectory(si, chatId, "received");
  if (!ensureDirectory(si, payload, receivedDir)) return false;
  for (const KgmCollection& kgm : pdu.kgm_collection()) {
    if (!si.saveImageToFile(receivedDir + kgm.kgm_name(), kgm.data())) {
      notify(si, payload, QVN_APP_STATUS_FAILED, "");
      return false;
    }
  }
  for (const KgmCollection& kgm : pdu.kgm_collection()) {
    (void)si.insertReceivedKgmsTB(chatId, kgm.kgm_name(), receivedDir);
  }
  for (const KdfCollection& kdf : pdu.kdf_collection()) {
    (void)si.insertReceivedKdfsTB(chatId, kdf.kdf_name(), receivedDir, kdf.alo(), kdf.ikm(),
                                  kdf.salt(), kdf.info());
  }
  return true;
}

void addImage(SystemInstance& si, QvanPDU& pdu, const std::string& path) {
  KgmCollection* kgm = pdu.add_kgm_collection();
  kgm->set_kgm_name(fs::path(path).filename().string());
  kgm->set_mime_type("image/png");
  std::vector<unsigned char> bytes = si.readImageFile(path);
  kgm->set_data(std::string(bytes.begin(), bytes.end()));
}

// Draws this side's images and recipes for the chat, records them as sent
// material and fills `pdu` with them. False when it failed and has reported
// the failure.
bool generateOwnMaterial(SystemInstance& si, EventPayload* payload, QvanPDU& pdu) {
  const int chatId = payload->chatId;
  const std::string& name = payload->mName;
  const std::string sentDir = chatDirectory(si, chatId, "sent");
  if (!ensureDirectory(si, payload, sentDir)) return false;

  QvnNFT nft;
  std::string batch;
  std::vector<std::string> images;
  if (nft.createNftBunch(batch, sentDir + si.getEpoch(), 2, 6)) {
    si.splitString(images, batch, ";");
  }
  // A recipe never takes the batch's first image, so fewer than two images
  // leave nothing to pick from.
  if (images.size() < 2) {
    QVN_LOG(1, "Unable to create key images in %s", sentDir.c_str());
    notify(si, payload, QVN_APP_STATUS_FAILED, "");
    return false;
  }
  for (const std::string& path : images) {
    (void)si.insertSentKgmsTB(chatId, fs::path(path).filename().string(), path);
  }

  const uint32_t last = static_cast<uint32_t>(images.size() - 1);
  std::vector<uint32_t> ikmPicks = nft.pickNftsFromRange(1, last, 2);
  std::vector<uint32_t> saltPicks = nft.pickNftsFromRange(1, last, 2);

  for (const std::string& path : images) addImage(si, pdu, path);

  for (size_t i = 0; i < 2 && i < ikmPicks.size() && i < saltPicks.size(); ++i) {
    const std::string kdfName = "kdf_" + si.getEpoch() + "_" + std::to_string(i + 1);
    const std::string algo = "Qvan_HKDF_" + name + "_" + si.getEpoch();
    const std::string ikm = fs::path(images[ikmPicks[i]]).filename().string();
    const std::string salt = fs::path(images[saltPicks[i]]).filename().string();
    const std::string info = "Qvan_FooBar_" + name + "_" + si.getEpoch();
    (void)si.insertSentKdfsTB(chatId, kdfName, sentDir, algo, ikm, salt, info);
    KdfCollection* kdf = pdu.add_kdf_collection();
    kdf->set_kdf_name(kdfName);
    kdf->set_alo(algo);
    kdf->set_ikm(ikm);
    kdf->set_salt(salt);
    kdf->set_info(info);
  }
  return true;
}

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
  if (state != QVN_STATE_INIT || event != QVN_EVENT_CREATE_VAULT || payload == nullptr ||
      isBlank(payload->mID)) {
    QVN_LOG(1, "Refused event [%d] in current state [%d]\n", event, state);
    return state;
  }

  if (si.hasConfig("user_id")) {
    QVN_LOG(4, "%s [%s] profile exists\n", payload->mName.c_str(), payload->mID.c_str());
    si.invokeAppMsgCallback(0, QVN_APP_STATUS_USER_ALREADY_EXISTS, 0, "", payload->seqno);
    return QVN_STATE_WAITING_FOR_ACTION;
  }

  // "user_id" goes last: its presence is what marks the profile complete.
  std::string hashed;
  const char* failedKey = nullptr;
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
  if (state != QVN_STATE_WAITING_FOR_ACTION || event != QVN_EVENT_ADD_NEW_PEER ||
      payload == nullptr || payload->chatId <= 0) {
    QVN_LOG(1, "Refused event [%d] in current state [%d]\n", event, state);
    return state;
  }
  const int chatId = payload->chatId;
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
  if (!generateOwnMaterial(si, payload, request)) return QVN_STATE_WAITING_FOR_ACTION;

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
  if (!decodePdu(si, payload, received) || !checkPeerNames(si, payload, received)) return;
  if (si.setChat(payload->chatId, QVN_CHAT_TYPE_SINGLE, payload->mName) != QVN_SUCCESS) return;
  if (!storeReceivedMaterial(si, payload, received)) return;

  QvanPDU answer;
  answer.set_msgtype(QVN_PDU_MSG_TYPE_PEER_ADD_ACCEPTED);
  if (!generateOwnMaterial(si, payload, answer)) return;
  sendAcceptance(si, payload, answer);
}

void qvn_cb_peer_received_add_request_existing_peer(SystemInstance& si, EventPayload* payload) {
  if (payload == nullptr || payload->chatId <= 0) {
    QVN_LOG(1, "Refused add request for chat [%d]\n", payload == nullptr ? 0 : payload->chatId);
    return;
  }
  const int chatId = payload->chatId;
  QvanPDU received;
  if (!decodePdu(si, payload, received) || !checkPeerNames(si, payload, received)) return;
  if (!storeReceivedMaterial(si, payload, received)) return;

  // A repeated request is answered with everything ever sent to this chat.
  QvanPDU answer;
  answer.set_msgtype(QVN_PDU_MSG_TYPE_PEER_ADD_ACCEPTED);
  std::vector<std::string> paths;
  (void)si.getKgmsForPeerTB(chatId, paths);
  for (const std::string& path : paths) addImage(si, answer, path);

  std::vector<std::string> names, algos, ikms, salts, infos;
  (void)si.getKdfsForPeerTB(chatId, names, algos, ikms, salts, infos);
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

bool qvn_cb_received_peer_add_accepted(SystemInstance& si, EventPayload* payload) {
  if (payload == nullptr || payload->chatId <= 0) {
    QVN_LOG(1, "Refused add acceptance for chat [%d]\n", payload == nullptr ? 0 : payload->chatId);
    return false;
  }
  QvanPDU received;
  return decodePdu(si, payload, received) && checkPeerNames(si, payload, received) &&
         storeReceivedMaterial(si, payload, received);
}
