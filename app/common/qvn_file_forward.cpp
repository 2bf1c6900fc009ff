// Forwarding a protected file to a third chat: the relay copies a received
// container for the other chat and sets that chat's engine up; the relay or
// the forward recipient opens the forwarded container; the owner decides on
// a forward request that waited for its decision.
#include "qvn_file_forward.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "QuorvaneBlob.pb.h"
#include "QuorvaneProtocol.pb.h"
#include "qvn.h"
#include "qvn_crypto.h"
#include "qvn_errcode.h"
#include "qvn_file_open.h"
#include "qvn_file_place.h"
#include "qvn_forward.h"
#include "qvn_logging.h"
#include "qvn_si.h"
#include "qvn_splitkeys.h"

namespace fs = std::filesystem;

namespace {

// Words returned in place of a plaintext path, so the chat application can tell why a forwarded
// container did not open; the open path in qvn_file_open.cpp returns the same words for directly
// received containers.
constexpr const char kRequesting[] = "SPLITKEYS_REQUESTING";
constexpr const char kRequested[] = "SPLITKEYS_REQUESTED";
constexpr const char kExpired[] = "SPLITKEYS_EXPIRED";
constexpr const char kRevoked[] = "SPLITKEYS_REVOKED";
constexpr const char kDeleted[] = "SPLITKEYS_DELETED";
constexpr const char kDenied[] = "SPLITKEYS_DENIED";
// Returned only to the relay, when the owner's expiry for the container the relay originally
// received has passed; unlike the recipient road, no renewal is requested.
constexpr const char kDisappearing[] = "FORWARD_DISAPPEARING_MESSAGES";

// Random characters in a forward copy's name, and in a temporary name.
constexpr int kCopyRandomLength = 5;
// A collision with an existing temporary name only costs another attempt, up to kNameAttempts.
constexpr int kTemporaryRandomLength = 12;
// Attempts at a name that no file holds yet.
constexpr int kNameAttempts = 16;

// The interface declares these operations const; the store and the
// notification callback they use belong to the same, only, instance.
SystemInstance& engineOf(const SystemInstance& si) { return const_cast<SystemInstance&>(si); }

// An absent sequence number is passed to invokeAppMsgCallback as 0.
int requestNumber(std::optional<unsigned int> seqNo) { return static_cast<int>(seqNo.value_or(0)); }

// The owner's share-point text, wiped when the decision ends.
struct WipedText {
  WipedText() = default;
  // Copies are deleted so the points live in exactly one object, and that object's destructor
  // wipes them.
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  // sodium_memzero is used so the wipe cannot be dropped as a dead store; an empty text has
  // nothing to wipe.
  ~WipedText() {
    if (!text.empty()) sodium_memzero(&text[0], text.size());
  }
  std::string text;
};

// Copies `source` to a fresh temporary file in `dir`, synced to disk. Its
// path, or "" with `error` set and nothing left behind.
std::string copyToTemporary(SystemInstance& si, const std::string& source, const std::string& dir,
                            int& error) {
  // One error_code is reused by every copy and remove call; only the copy failure's value is
  // reported.
  std::error_code ec;
  // Each attempt draws a new random name; after kNameAttempts collisions the result is "" with
  // error EEXIST.
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    // Short whatever the container's name, so it always fits the folder.
    const std::string temporary = dir + "/.qvnfwd." + si.genUUID(kTemporaryRandomLength) + ".tmp";
    // copy_options::none makes copy_file fail with file_exists when the name is taken, instead of
    // overwriting it, so a collision is detected rather than clobbering another file.
    if (!fs::copy_file(source, temporary, fs::copy_options::none, ec)) {
      if (ec == std::errc::file_exists) continue;
      error = ec.value();
      // Removes whatever a failed copy may have left under the temporary name.
      fs::remove(temporary, ec);
      return "";
    }
    // The copy is flushed before the caller renames it, so a crash cannot expose a named copy with
    // missing content.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CLOEXEC);
    // error is 0 only when both open and fsync succeed; otherwise it is errno from whichever call
    // failed.
    error = fd >= 0 && ::fsync(fd) == 0 ? 0 : errno;
    // close runs after errno was captured, so its own errno cannot replace the reported one.
    if (fd >= 0) ::close(fd);
    if (error == 0) return temporary;
    fs::remove(temporary, ec);
    return "";
  }
  error = EEXIST;
  return "";
}

// Copies `source` into `dir` under a fresh forward name for the target chat,
// through a temporary file renamed without replacing anything (a name taken
// meanwhile draws another). The copy's name, or "" with nothing left behind.
std::string copyForForward(SystemInstance& si, const std::string& source, const std::string& dir,
                           const std::string& fileName, int targetChatId) {
  int error = 0;
  // On failure, temporary is "" and error holds the reason, which falls straight through to the
  // log below.
  const std::string temporary = copyToTemporary(si, source, dir, error);
  if (!temporary.empty()) {
    // Each attempt builds a new name from a new random part, so a name taken between attempts
    // draws another instead of being replaced.
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      const std::string name =
          qvn_forward::forwardCopyName(fileName, targetChatId, si.genUUID(kCopyRandomLength));
      // renameNoReplace yields 0 or an errno value; EEXIST means the target name already exists.
      error = qvn_files::renameNoReplace(temporary, dir + "/" + name);
      if (error == 0) {
        // Syncing the directory makes the rename itself durable, not just the file content.
        qvn_files::syncDirectory(dir);
        QVN_LOG(4, "File copied successfully: %s\n", name.c_str());
        return name;
      }
      // Any error other than a name collision ends the attempts at once.
      if (error != EEXIST) break;
    }
    // The temporary copy is removed on every failure path after it was made, so nothing is left in
    // `dir`.
    std::error_code ignored;
    fs::remove(temporary, ignored);
  }
  QVN_LOG(1, "Error copying file: %s\n", std::strerror(error));
  return "";
}

// Recipe names are unique per engine only to the second, so a recipe sent to
// the target chat under this name may be another engine's: it is the same
// recipe only with the same texts and the same image bytes.
bool sameRecipeAndImages(SystemInstance& si, const qvn_open::Recipe& sent,
                         const qvn_open::Recipe& received) {
  if (!qvn_open::sameRecipeTexts(sent, received)) return false;
  // ikm and salt name image files inside each recipe's kgmPath. Each is read from both folders and
  // compared byte for byte.
  for (const std::string& image : {received.ikm, received.salt}) {
    const std::vector<unsigned char> bytes = si.readImageFile(received.kgmPath + image);
    // An image that reads as empty counts as a mismatch, so two unreadable images never pass as
    // the same recipe.
    if (bytes.empty() || bytes != si.readImageFile(sent.kgmPath + image)) return false;
  }
  return true;
}

// The serialised answer, or nothing after the failure was logged and
// reported to the chat application.

}  // namespace

namespace qvn_forward {

std::string forwardCopyName(const std::string& fileName, int targetChatId,
                            const std::string& randomPart) {
  // The split is at the first dot: "a.pdf.qvn" gives prefix "a" and suffix ".pdf.qvn", so the chat
  // tag lands before every extension.
  const size_t dot = fileName.find('.');
  if (dot == std::string::npos) return "";
  return fileName.substr(0, dot) + "_c" + std::to_string(targetChatId) + randomPart +
         fileName.substr(dot);
}

}  // namespace qvn_forward

QvnFileResult SystemInstance::qvn_file_forward_peer_add_request(
    int SrcChatId, int forwardToChatId, std::string forwardToName, std::string fPath,
    std::string fileName, bool outgoing, std::optional<unsigned int> seqNo) const {
  SystemInstance& si = engineOf(*this);
  QvnFileResult result;
  // Refusals return a default QvnFileResult: success false and no path.
  if (SrcChatId <= 0 || forwardToChatId <= 0) {
    QVN_LOG(1, "Refused: chat ids %d and %d must be above 0", SrcChatId, forwardToChatId);
    return result;
  }
  const std::string input = fPath + "/" + fileName;
  QVN_LOG(4, "File forward [%s] to peer [%d]", input.c_str(), forwardToChatId);

  // Both the source and the target chat must exist in this engine before anything is read.
  if (!si.chatExist(SrcChatId) || !si.chatExist(forwardToChatId)) {
    QVN_LOG(1, "One of the SrcChatId %d forwardToChatId %d doesn't exists.", SrcChatId,
            forwardToChatId);
    return result;
  }
  // For an outgoing forward, the received record's canForward flag decides. The lookup's status is
  // ignored, so canForward is read whether or not the lookup succeeds.
  if (outgoing) {
    bool canDownload = false;
    bool canForward = false;
    int32_t accessTime = 0;
    int64_t expiry = 0;
    (void)si.getReceivedSplitKeysFileAttributesTB(SrcChatId, fileName, canDownload, canForward,
                                                  accessTime, expiry);
    if (!canForward) {
      QVN_LOG(1, "This file %s is not forwardable.", input.c_str());
      return result;
    }
  }
  if (fs::path(input).extension() != ".qvn") {
    QVN_LOG(1, "Not a Quorvane file format: %s", input.c_str());
    return result;
  }

  // Parsed before anything is copied, so a container that cannot be read
  // leaves no copy behind.
  Blob blob;
  // checkContainer ensures at least one recipe name, so blob.kdfs(0) below is valid, and a plain
  // stored file name.
  if (!qvn_open::readContainer(input, blob) || !qvn_open::checkContainer(blob, input)) {
    return result;
  }

  QvnCrypto crypto;
  // Hash of the whole container file. It is the duplicate key for the target chat and is distinct
  // from fileHash below, which the container stores for its plaintext.
  const std::string containerHash = crypto.getFileHash(input);
  if (containerHash.empty()) {
    QVN_LOG(1, "Failed to open file for reading: %s", input.c_str());
    return result;
  }
  // When the target chat already records this container, the recorded path is returned as a
  // success. No new copy, recipe or PDU is produced; revokeMessage's outcome is not checked.
  if (si.isFileDuplicateTB(forwardToChatId, containerHash)) {
    std::string recorded;
    if (si.getFileTB(forwardToChatId, containerHash, recorded) != QVN_SUCCESS) {
      QVN_LOG(1, "No container recorded for %s", input.c_str());
      return result;
    }
    (void)si.revokeMessage(forwardToChatId, containerHash, false);
    result.success = true;
    result.filepath = recorded;
    return result;
  }
  // An empty random part makes this a pure test for a "." in the name. copyForForward would
  // otherwise try to rename onto an empty name.
  if (qvn_forward::forwardCopyName(fileName, forwardToChatId, "").empty()) {
    QVN_LOG(1, "File name holds no extension: %s", input.c_str());
    return result;
  }

  // The name sent in the protocol comes from the container's stored file name, not from the name
  // the file has on disk.
  const std::string protocolName = blob.filename() + ".qvn";
  // The plaintext hash stored in the container. It keys the relay record here and every later
  // lookup by the relay and the recipient.
  const std::string fileHash = blob.hash().data();
  // Only the first recipe named by the container is forwarded.
  const std::string kdfName = blob.kdfs(0);
  QVN_LOG(4, "Blob KDFs: %s", kdfName.c_str());

  QvanPDU pdu;
  pdu.set_msgtype(QVN_PDU_MSG_TYPE_FORWARD_PEER_ADD_REQUEST);
  PeerSplitKeysPtsResponse* response = pdu.mutable_splitkeysresp();
  response->set_filename(protocolName);
  response->mutable_hash()->set_data(fileHash);
  response->set_kdfs(kdfName);
  // The owner field carries the source chat, the one the container came from.
  response->set_ownerid(SrcChatId);

  // The recipe and its images are read before anything is copied or
  // recorded: a set-up without them would give the recipient keys from
  // empty texts.
  qvn_open::Recipe recipe;
  // The recipe is the one received from the source chat, under the container's recipe name.
  if (!qvn_open::loadRecipe(si, SrcChatId, "ReceivedKdfs", kdfName, recipe)) return result;
  qvn_open::Recipe sent;
  // A SentKdfs record for this name in the target chat means the recipe was already carried there,
  // possibly by another forward.
  const bool alreadyShared = si.getaKdfsTB(forwardToChatId, "SentKdfs", kdfName, sent.kgmPath,
                                           sent.algo, sent.ikm, sent.salt, sent.info) == QVN_SUCCESS;
  // A name match with different texts or images is refused outright, rather than sending the
  // target a second recipe under a name it already maps to other keys.
  if (alreadyShared && !sameRecipeAndImages(si, sent, recipe)) {
    QVN_LOG(1, "Recipe %s clashes with one already sent to peer %d", kdfName.c_str(),
            forwardToChatId);
    return result;
  }
  std::vector<std::string> imageNames;
  // When already shared, the PDU carries only a marker, and the target reuses the recipe it has.
  if (alreadyShared) {
    QVN_LOG(4, "KDF already sent to forwarding peer %d ", forwardToChatId);
    response->set_peermsg(QVN_PEER_MSG_TYPE_KDF_ALREADY_SHARED);
  } else {
    QVN_LOG(4, "Selected KDF: %s | kdfPath %s | algo: %s | ikm %s | salt %s | info %s ",
            kdfName.c_str(), recipe.kgmPath.c_str(), recipe.algo.c_str(), recipe.ikm.c_str(),
            recipe.salt.c_str(), recipe.info.c_str());
    KdfCollection* kdf = pdu.add_kdf_collection();
    kdf->set_kdf_name(kdfName);
    kdf->set_alo(recipe.algo);
    kdf->set_ikm(recipe.ikm);
    kdf->set_salt(recipe.salt);
    kdf->set_info(recipe.info);
    imageNames.push_back(recipe.ikm);
    // Each distinct image is sent once: when ikm and salt name the same file, only one image entry
    // is added.
    if (recipe.salt != recipe.ikm) imageNames.push_back(recipe.salt);
    for (const std::string& name : imageNames) {
      std::vector<unsigned char> image = si.readImageFile(recipe.kgmPath + name);
      // Any missing image aborts the forward before the copy is made, so no orphan copy exists for
      // a set-up that cannot be sent.
      if (name.empty() || image.empty()) {
        QVN_LOG(1, "Key image %s of recipe %s cannot be read; nothing forwarded", name.c_str(),
                kdfName.c_str());
        return result;
      }
      KgmCollection* kgm = pdu.add_kgm_collection();
      kgm->set_kgm_name(name);
      kgm->set_mime_type("image/png");
      // The raw image bytes go into the PDU as a string field, labelled as PNG.
      kgm->set_data(std::string(image.begin(), image.end()));
    }
  }

  // The copy is made only after every refusal check has passed.
  const std::string copyName = copyForForward(si, input, fPath, fileName, forwardToChatId);
  if (copyName.empty()) return result;
  // With a recipe already shared, the relay record is written right after the copy. For a new
  // recipe, it is written only after serialisation succeeds.
  if (alreadyShared) {
    (void)si.insertForwardRelayTB(SrcChatId, forwardToChatId, forwardToName, protocolName, fileHash,
                                  QVN_SPLITKEYS_STATE_TYPE_NONE);
  }

  std::string bytes;
  if (!pdu.SerializeToString(&bytes)) {
    QVN_LOG(1, "Failed to serialize QvanPDU to byte stream.");
    result.filepath = copyName;
    return result;
  }
  QVN_LOG(4, "New forward peer add request sending to: %d\n", forwardToChatId);
  if (!alreadyShared) {
    // Recorded as sent only now that the PDU exists: a recipe marked as sent
    // but never carried would make every later forward leave it out.
    (void)si.insertSentKdfsTB(forwardToChatId, kdfName, recipe.kgmPath, recipe.algo, recipe.ikm,
                              recipe.salt, recipe.info);
    for (const std::string& name : imageNames) {
      (void)si.insertSentKgmsTB(forwardToChatId, name, recipe.kgmPath + name);
    }
    (void)si.insertForwardRelayTB(SrcChatId, forwardToChatId, forwardToName, protocolName, fileHash,
                                  QVN_SPLITKEYS_STATE_TYPE_NONE);
  }
  // The set-up PDU belongs to the target chat's engine: the forward target
  // tells the chat application where to carry it.
  si.invokeAppMsgCallback(SrcChatId, QVN_APP_STATUS_FORWARD_PDU, forwardToChatId, std::move(bytes),
                          requestNumber(seqNo));
  result.success = true;
  // The success path returns the copy's full path.
  result.filepath = fPath + "/" + copyName;
  return result;
}

std::string SystemInstance::qvn_decrypt_a_forwarded_file(int chatId, std::string fPath,
                                                         std::string fileName, bool outgoing,
                                                         std::optional<unsigned int> seqNo) const {
  SystemInstance& si = engineOf(*this);
  if (chatId <= 0) {
    QVN_LOG(1, "Refused: invalid chat id %d", chatId);
    return "";
  }
  const std::string input = fPath + "/" + fileName;
  QVN_LOG(4, "Decrypting forwarded file [%s] from peer [%d]", input.c_str(), chatId);

  if (!si.chatExist(chatId)) {
    QVN_LOG(1, "User doesn't exist: %d\n", chatId);
    return "";
  }
  // These defaults refuse: unless getChatStatus writes QVN_PEER_PROTECTED, the method returns "".
  int ready = QVN_PEER_NOT_PROTECTED;
  int blocked = QVN_PEER_UNBLOCKED;
  (void)si.getChatStatus(chatId, ready, blocked);
  if (ready != QVN_PEER_PROTECTED) {
    QVN_LOG(1, "Peer [%d] has not accepted invite yet.", chatId);
    return "";
  }
  if (blocked == QVN_PEER_BLOCKED) {
    QVN_LOG(1, "Peer [%d] has blocked me.", chatId);
    return "";
  }
  if (fs::path(input).extension() != ".qvn") {
    QVN_LOG(1, "Not a Quorvane file format: %s", input.c_str());
    return "";
  }
  Blob blob;
  if (!qvn_open::readContainer(input, blob) || !qvn_open::checkContainer(blob, input)) return "";
  const std::string protocolName = blob.filename() + ".qvn";
  const std::string fileHash = blob.hash().data();
  QVN_LOG(4, "Blob KDFs: %s", blob.kdfs(0).c_str());

  std::string ownerCipher;
  int minShare = 0;
  // On the relay road this engine opens the copy it forwarded. Its state comes from the relay
  // record, and its points come from the owner chat's original grant.
  if (outgoing) {
    QVN_LOG(4, "Decrypt <<- outgoing file <<");
    int ownerChat = 0;
    // Looked up by this chat as forward target and by the plaintext hash; the owner chat it yields
    // keys the lookups below.
    int state = 0;
    (void)si.getForwardRelayTB(0, chatId, fileHash, std::ref(ownerChat), std::nullopt, std::nullopt,
                               std::ref(state));
    // Terminal states are checked before any key material is read, so a revoked, deleted or denied
    // forward never reaches decryption.
    if (state == QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED) {
      QVN_LOG(4, "Access revoked for this file %s", protocolName.c_str());
      return kRevoked;
    }
    if (state == QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_DELETED) {
      QVN_LOG(4, "Owner deleted the file at their end %s", protocolName.c_str());
      return kDeleted;
    }
    if (state == QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED) {
      QVN_LOG(4, "Owner denied file access for the file %s", protocolName.c_str());
      return kDenied;
    }
    // hashKey is passed by reference as the lookup key. expiry comes from the owner chat's record
    // for the original container.
    std::string hashKey = fileHash;
    int64_t expiry = 0;
    (void)si.getReceivedSplitKeysTB(ownerChat, "", std::ref(hashKey), std::nullopt, std::nullopt,
                                    std::ref(expiry));
    if (si.isExpired(expiry)) {
      QVN_LOG(4, "Forwarded messages disappear once expired");
      return kDisappearing;
    }
    (void)si.getPeerSplitKeysPointsTB(ownerChat, fileHash, minShare, ownerCipher);
  } else {
    QVN_LOG(4, "Decrypt ->> incoming file <<");
    // The recipient's own id and name travel in the request so the owner can see who asks.
    std::string userId;
    std::string userName;
    if (!si.getConfig("user_id", userId)) {
      QVN_LOG(1, "User email is not set");
      return "";
    }
    if (!si.getConfig("username", userName)) {
      QVN_LOG(1, "User name is not set");
      return "";
    }
    int state = 0;
    int64_t expiry = 0;
    (void)si.getForwardRecipientSplitKeysTB(chatId, fileHash, std::nullopt, std::ref(state),
                                            std::ref(expiry));
    // Asks the owner, through the relay, for its points; `answer` once sent.
    auto requestAccess = [&](const char* answer) -> std::string {
      QvanPDU request;
      request.set_msgtype(QVN_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REQUEST);
      PeerSplitKeysPtsRequest* fields = request.mutable_splitkeysreq();
      // The request names the file without its ".qvn" extension.
      fields->set_filename(si.removeQvnExtensionIfPresent(protocolName));
      fields->mutable_hash()->set_data(fileHash);
      fields->set_forid(userId);
      fields->set_forname(userName);
      std::string bytes;
      if (!request.SerializeToString(&bytes)) {
        QVN_LOG(1, "Failed to serialize qvanTxPdu to byte stream.");
        return "";
      }
      (void)si.updateForwardRecipientSplitKeysStateTB(chatId, fileHash,
                                                      QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REQUEST);
      // Target 0: the request goes to this chat, the relay, which carries it on to the owner.
      si.invokeAppMsgCallback(chatId, QVN_APP_STATUS_FORWARD_SPLITKEYS_REQUEST, 0, std::move(bytes),
                              requestNumber(seqNo));
      return answer;
    };
    // Terminal and pending states end here. NONE sends the first request. Any other state, such as
    // an active grant, falls through to the expiry check.
    switch (state) {
      case QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REQUEST:
        QVN_LOG(4, "Already access requested from the owner");
        return kRequested;
      case QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED:
        QVN_LOG(4, "Access revoked for this file %s", protocolName.c_str());
        return kRevoked;
      case QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_DELETED:
        QVN_LOG(4, "Owner deleted the file at their end %s", protocolName.c_str());
        return kDeleted;
      case QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED:
        QVN_LOG(4, "Owner denied file access for the file %s", protocolName.c_str());
        return kDenied;
      case QVN_SPLITKEYS_STATE_TYPE_NONE:
        QVN_LOG(4, "OTSP is not yet got, requesting ...");
        return requestAccess(kRequesting);
      default:
        break;
    }
    // An expired grant sends a renewal request and reports kExpired; the state then reads REQUEST
    // until the owner answers.
    if (si.isExpired(expiry)) {
      QVN_LOG(4, "Access timer expired, requesting renew");
      return requestAccess(kExpired);
    }
    (void)si.getOwnersForwardRecipientSplitKeysPointsTB(chatId, fileHash, minShare, ownerCipher);
  }
  // Either road ends here when no owner points were found.
  if (ownerCipher.empty()) {
    QVN_LOG(1, "Peer SplitKeys points are not present");
    return "";
  }

  qvn_open::Recipe recipe;
  uint64_t secret = 0;
  // The relay uses the recipe it sent to this chat; the recipient uses the one it received from
  // the relay. Both were written under the same recipe name by qvn_file_forward_peer_add_request.
  if (!qvn_open::loadRecipe(si, chatId, outgoing ? "SentKdfs" : "ReceivedKdfs", blob.kdfs(0),
                            recipe) ||
      !qvn_open::rebuildSecret(recipe, ownerCipher, blob.splitkeyspts().data(), protocolName,
                               secret)) {
    return "";
  }
  // writePlainFile wipes the secret whether or not it succeeds.
  return qvn_open::writePlainFile(blob, recipe, secret, fPath);
}

void SystemInstance::qvn_owner_relay_forward_sk_response(int chatId, std::string fileHash,
                                                         std::string fileName, bool grant,
                                                         std::optional<unsigned int> seqNo) const {
  SystemInstance& si = engineOf(*this);
  if (chatId <= 0) {
    QVN_LOG(1, "Refused: invalid chat id %d", chatId);
    return;
  }
  // The same request number accompanies every callback of this decision.
  const int number = requestNumber(seqNo);

  std::string kdfName;
  // Declared before the lookup fills it, so the owner's points are wiped on every return below.
  WipedText ownerPoints;
  bool revoked = false;
  bool canForward = false;
  int accessTime = 0;
  // The owner's own share record for this plaintext hash supplies the recipe name, the points, the
  // revocation and forward flags, and the access time.
  qvn_status_t status = si.getSentSplitKeysForFilehashTB(
      chatId, fileHash, std::ref(kdfName), std::nullopt, std::ref(ownerPoints.text), std::nullopt,
      std::nullopt, std::ref(revoked), std::nullopt, std::ref(canForward), std::ref(accessTime));
  // The stored time feeds the recipient's expiry arithmetic.
  accessTime = qvnClampAccessTime(accessTime);

  // A missing record (zero rows), a revocation or a non-forwardable file goes to
  // answerUngrantable; a true result ends the decision here.
  if (qvn_forward::answerUngrantable(si, chatId, number, status == QVN_NATIVE_DB_ZERO_ROW_FOUND,
                                     revoked, canForward, fileName, fileHash)) {
    return;
  }

  std::string recipientId;
  std::string recipientName;
  int state = 0;
  // Only a forward in WAITING_OWNER_ACTION is decided. An unknown or already decided request
  // returns silently, so a repeated decision sends nothing.
  if (si.getForwardOwnerTB(chatId, fileHash, std::nullopt, std::ref(recipientId),
                           std::ref(recipientName), std::nullopt, std::nullopt, std::nullopt,
                           std::ref(state)) != QVN_SUCCESS ||
      state != QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_WAITING_OWNER_ACTION) {
    return;
  }
  QVN_LOG(4, "A recipient %s(%s) exists", recipientName.c_str(), recipientId.c_str());

  std::string bytes;
  // A refusal stores BLOCKED only after the answer serialised, then notifies, so a failed
  // serialisation leaves the request still waiting.
  if (!grant) {
    QVN_LOG(4, "Forwarded peer %s(%s) request denied", recipientName.c_str(), recipientId.c_str());
    const QvanPDU refusal = qvn_forward::buildAnswer(
        QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_BLOCKED, fileName, fileHash);
    if (!qvn_forward::serializeAnswer(si, chatId, number, refusal, bytes)) return;
    (void)si.updateForwardOwnerStateTB(chatId, fileHash,
                                       QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED);
    qvn_forward::notifyAnswer(si, chatId, number, bytes);
    return;
  }

  QVN_LOG(4, "Access time [%d] expired for peer %s(%s), renewing", accessTime,
          recipientName.c_str(), recipientId.c_str());
  QvanPDU answer;
  // A grant that cannot be built is reported to the application as QVN_APP_STATUS_FAILED with no
  // bytes.
  if (!qvn_forward::buildGrant(si, chatId, fileName, fileHash, kdfName, ownerPoints.text,
                               accessTime, answer)) {
    si.invokeAppMsgCallback(chatId, QVN_APP_STATUS_FAILED, 0, "", number);
    return;
  }
  // The forward record is set ACTIVE only after serialisation succeeds, and before the
  // notification. It takes the threshold, the owner points and the clamped access time.
  if (!qvn_forward::serializeAnswer(si, chatId, number, answer, bytes)) return;
  QVN_LOG(4, "Revert via %d forward SK request for %s(%s)", chatId, recipientName.c_str(),
          recipientId.c_str());
  (void)si.updateForwardOwnerTB(chatId, recipientId, fileHash, kdfName, QvnSplitKeys::threshold,
                                ownerPoints.text, QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE, false,
                                false, accessTime);
  qvn_forward::notifyAnswer(si, chatId, number, bytes);
}
