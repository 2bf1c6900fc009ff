// Key images and recipes: checking and storing a peer's, generating our own.
#include "qvn_fsm_material.h"

#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "QuorvaneProtocol.pb.h"
#include "qvn_file_open.h"
#include "qvn_logging.h"
#include "qvn_nft.h"

namespace fs = std::filesystem;

namespace qvn_material {

namespace {

// Upper bound in bytes on a peer-chosen file name; a 256-byte name is refused by isPlainFileName.
constexpr size_t kMaxPeerNameBytes = 255;

// What one engine puts into a PDU: a batch of kMinBatchImages to
// kMaxBatchImages images with kBatchRecipes recipes, or, in a forward set-up,
// one recipe with its ikm and salt images. Received PDUs are bounded by the
// same numbers that generateOwnMaterial draws.
constexpr int kMinBatchImages = 2;
// Also the highest suffix batchNamesTaken checks, so every name a batch could take is looked at.
constexpr int kMaxBatchImages = 5;
constexpr int kBatchRecipes = 2;
constexpr int kForwardSetUpImages = 2;
constexpr int kForwardSetUpRecipes = 1;

// Reports only when there is an event to report to; generateOwnMaterial may run with a null
// payload, and then its failures are only logged.
void reportFailure(SystemInstance& si, const EventPayload* payload) {
  if (payload != nullptr) notify(si, payload, QVN_APP_STATUS_FAILED, "");
}

// Records the PDU's images and recipes as received material; false when a
// row was not written.
bool addReceivedRows(SystemInstance& si, int chatId, const QvanPDU& pdu) {
  // Every row points at the chat's received folder, not at the image's own file path.
  const std::string receivedDir = chatDirectory(si, chatId, "received");
  bool stored = true;
  for (const KgmCollection& kgm : pdu.kgm_collection()) {
    // The call sits before `&& stored` so every row is still attempted after one fails; written
    // the other way round, the first failure would skip all later inserts.
    stored = si.insertReceivedKgmsTB(chatId, kgm.kgm_name(), receivedDir) == QVN_SUCCESS && stored;
  }
  for (const KdfCollection& kdf : pdu.kdf_collection()) {
    stored = si.insertReceivedKdfsTB(chatId, kdf.kdf_name(), receivedDir, kdf.alo(), kdf.ikm(),
                                     kdf.salt(), kdf.info()) == QVN_SUCCESS &&
             stored;
  }
  return stored;
}

}  // namespace

// payload must be non-null; callers that may have none go through reportFailure instead.
void notify(SystemInstance& si, const EventPayload* payload, qvn_app_status_t code,
            const std::string& bytes) {
  si.invokeAppMsgCallback(payload->chatId, code, 0, bytes, payload->seqno);
}

// For example "a.png" passes, while "", ".", "..", "../a.png", "sub/a", "a\\b" and any name over
// 255 bytes fail.
bool isPlainFileName(const std::string& name) {
  if (name.empty() || name.size() > kMaxPeerNameBytes || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the searched set; built from the literal alone the
  // string would stop before it, and a name with an embedded NUL would pass.
  return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Chat 7 with leaf "received" gives getHomePath() + "chats/7/received/"; the trailing slash lets
// callers append a file name directly.
std::string chatDirectory(SystemInstance& si, int chatId, const char* leaf) {
  return si.getHomePath() + "chats/" + std::to_string(chatId) + "/" + leaf + "/";
}

bool ensureDirectory(SystemInstance& si, const EventPayload* payload, const std::string& dir) {
  bool created = false;
  // An existing directory is success too; created only decides which line is logged.
  if (!si.createPrivateDirectories(dir, created)) {
    QVN_LOG(1, "Unable to create %s", dir.c_str());
    reportFailure(si, payload);
    return false;
  }
  if (created) {
    QVN_LOG(4, "Directories created %s", dir.c_str());
  } else {
    QVN_LOG(4, "Directories already exist %s", dir.c_str());
  }
  return true;
}

bool decodePdu(SystemInstance& si, const EventPayload* payload, QvanPDU& pdu) {
  // A PDU that does not parse is refused before any limit is checked, and nothing is written.
  if (!pdu.ParseFromString(payload->pdu)) {
    QVN_LOG(1, "Failed to parse qvanRxPdu from byte stream");
    notify(si, payload, QVN_APP_STATUS_FAILED, "");
    return false;
  }
  // Every image costs a file and a row on the one worker thread, so a PDU
  // near the request-line cap would hold up every later event.
  const bool forwardSetUp = pdu.msgtype() == QVN_PDU_MSG_TYPE_FORWARD_PEER_ADD_REQUEST;
  const int maxImages = forwardSetUp ? kForwardSetUpImages : kMaxBatchImages;
  const int maxRecipes = forwardSetUp ? kForwardSetUpRecipes : kBatchRecipes;
  // An add request with six images, or with three recipes, is refused; a forward set-up passes
  // with at most two images and one recipe.
  if (pdu.kgm_collection_size() <= maxImages && pdu.kdf_collection_size() <= maxRecipes) {
    return true;
  }
  QVN_LOG(1, "Refused key material from Peer [%d]: %d images and %d recipes, more than an engine "
          "sends\n", payload->chatId, pdu.kgm_collection_size(), pdu.kdf_collection_size());
  notify(si, payload, QVN_APP_STATUS_FAILED, "");
  return false;
}

bool checkPeerNames(SystemInstance& si, const EventPayload* payload, const QvanPDU& pdu,
                    RecipeImages allowed) {
  const std::string receivedDir = chatDirectory(si, payload->chatId, "received");
  std::set<std::string> images;
  bool valid = true;
  // Stops at the first image whose name is not plain; valid is then false, so the recipe loop
  // below never runs.
  for (const KgmCollection& kgm : pdu.kgm_collection()) {
    if (!isPlainFileName(kgm.kgm_name())) {
      valid = false;
      break;
    }
    images.insert(kgm.kgm_name());
  }
  // A recipe's ikm or salt must itself be a plain name and be an image of this PDU or, with
  // kSamePduOrReceived, a regular file already in the received folder; the error_code overload
  // makes a failed check read as absent rather than throw.
  auto isKnownImage = [&](const std::string& name) {
    if (!isPlainFileName(name)) return false;
    if (images.count(name) != 0) return true;
    if (allowed != RecipeImages::kSamePduOrReceived) return false;
    std::error_code ec;
    return fs::is_regular_file(fs::path(receivedDir + name), ec);
  };
  // Stops at the first recipe naming an image that is not allowed.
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

bool checkNameClashes(SystemInstance& si, const EventPayload* payload, const QvanPDU& pdu) {
  const int chatId = payload->chatId;
  const std::string receivedDir = chatDirectory(si, chatId, "received");
  std::string clash;
  for (const KgmCollection& kgm : pdu.kgm_collection()) {
    const std::string path = receivedDir + kgm.kgm_name();
    std::error_code ec;
    // An image not yet on disk cannot clash; one that is must match the offered bytes exactly.
    if (!fs::is_regular_file(fs::path(path), ec)) continue;
    const std::vector<unsigned char> held = si.readImageFile(path);
    if (std::string(held.begin(), held.end()) != kgm.data()) {
      clash = kgm.kgm_name();
      break;
    }
  }
  for (int i = 0; clash.empty() && i < pdu.kdf_collection_size(); ++i) {
    const KdfCollection& kdf = pdu.kdf_collection(i);
    qvn_open::Recipe held;
    // A recipe with no held row under its name is treated as new, so a failed lookup counts as no
    // clash.
    if (si.getaKdfsTB(chatId, "ReceivedKdfs", kdf.kdf_name(), held.kgmPath, held.algo, held.ikm,
                      held.salt, held.info) != QVN_SUCCESS) {
      continue;
    }
    const qvn_open::Recipe offered{kdf.kdf_name(), "", kdf.alo(), kdf.ikm(), kdf.salt(),
                                   kdf.info()};
    if (!qvn_open::sameRecipeTexts(held, offered)) clash = kdf.kdf_name();
  }
  if (clash.empty()) return true;
  QVN_LOG(1, "Refused key material from Peer [%d]: %s clashes with material already received\n",
          chatId, clash.c_str());
  notify(si, payload, QVN_APP_STATUS_FAILED, "");
  return false;
}

bool storeReceivedMaterial(SystemInstance& si, const EventPayload* payload, const QvanPDU& pdu) {
  if (!writeReceivedImages(si, payload, pdu)) return false;
  // The handshake keeps going, unreported, when a row is not written.
  (void)addReceivedRows(si, payload->chatId, pdu);
  return true;
}

// Makes the received folder if needed, then saves each image under its own name; stops at the
// first image not saved and reports once.
bool writeReceivedImages(SystemInstance& si, const EventPayload* payload, const QvanPDU& pdu) {
  const std::string receivedDir = chatDirectory(si, payload->chatId, "received");
  if (!ensureDirectory(si, payload, receivedDir)) return false;
  for (const KgmCollection& kgm : pdu.kgm_collection()) {
    if (!si.saveImageToFile(receivedDir + kgm.kgm_name(), kgm.data())) {
      notify(si, payload, QVN_APP_STATUS_FAILED, "");
      return false;
    }
  }
  return true;
}

bool recordReceivedMaterial(SystemInstance& si, const EventPayload* payload, const QvanPDU& pdu) {
  // addReceivedRows attempts every row before answering, so a false here can follow rows that were
  // written.
  if (addReceivedRows(si, payload->chatId, pdu)) return true;
  QVN_LOG(1, "Unable to store key material for chat [%d]\n", payload->chatId);
  notify(si, payload, QVN_APP_STATUS_FAILED, "");
  return false;
}

void addImage(SystemInstance& si, QvanPDU& pdu, const std::string& path) {
  KgmCollection* kgm = pdu.add_kgm_collection();
  // Only the last path component is sent, so the peer gets the file name and none of the sender's
  // folder layout.
  kgm->set_kgm_name(fs::path(path).filename().string());
  kgm->set_mime_type("image/png");
  // The file's bytes are copied into the PDU's data field; the mime type is always set to PNG.
  std::vector<unsigned char> bytes = si.readImageFile(path);
  kgm->set_data(std::string(bytes.begin(), bytes.end()));
}

bool batchNamesTaken(SystemInstance& si, int chatId, const std::string& epoch) {
  // Looks for <epoch>_1.png through <epoch>_5.png in the sent folder; any one found refuses the
  // whole batch.
  const std::string prefix = chatDirectory(si, chatId, "sent") + epoch + "_";
  for (int n = 1; n <= kMaxBatchImages; ++n) {
    std::error_code ec;
    if (fs::exists(fs::path(prefix + std::to_string(n) + ".png"), ec)) {
      QVN_LOG(1, "Key images of batch %s already exist for chat [%d]\n", epoch.c_str(), chatId);
      return true;
    }
  }
  return false;
}

bool generateOwnMaterial(SystemInstance& si, const EventPayload* payload, int chatId,
                         const std::string& name, const std::string& epoch, QvanPDU& pdu,
                         RowWrites rows) {
  const std::string sentDir = chatDirectory(si, chatId, "sent");
  // The folder is made and the name check runs before any image is drawn, so a taken batch draws
  // nothing.
  if (!ensureDirectory(si, payload, sentDir)) return false;
  if (batchNamesTaken(si, chatId, epoch)) {
    reportFailure(si, payload);
    return false;
  }

  QvnNFT nft;
  std::string batch;
  std::vector<std::string> images;
  // The batch comes back as one ';'-separated string of paths; a failed call leaves images empty,
  // which the check below refuses.
  if (nft.createNftBunch(batch, sentDir + epoch, kMinBatchImages, kMaxBatchImages + 1)) {
    si.splitString(images, batch, ";");
  }
  // A recipe never takes the batch's first image, so fewer than two images
  // leave nothing to pick from.
  if (images.size() < 2) {
    QVN_LOG(1, "Unable to create key images in %s", sentDir.c_str());
    reportFailure(si, payload);
    return false;
  }
  // With RowWrites::kUnchecked every status counts as stored; with kRequired the first failed row
  // is logged, reported and ends the call.
  auto stored = [&](qvn_status_t status) {
    if (status == QVN_SUCCESS || rows == RowWrites::kUnchecked) return true;
    QVN_LOG(1, "Unable to store key material for chat [%d]\n", chatId);
    reportFailure(si, payload);
    return false;
  };
  // Every image row is written before any recipe row.
  for (const std::string& path : images) {
    if (!stored(si.insertSentKgmsTB(chatId, fs::path(path).filename().string(), path))) {
      return false;
    }
  }

  // Index 0 is left out of both draws: four images give last = 3, and ikm and salt are picked
  // among indexes 1 to 3.
  const uint32_t last = static_cast<uint32_t>(images.size() - 1);
  std::vector<uint32_t> ikmPicks = nft.pickNftsFromRange(1, last, kBatchRecipes);
  std::vector<uint32_t> saltPicks = nft.pickNftsFromRange(1, last, kBatchRecipes);

  for (const std::string& path : images) addImage(si, pdu, path);

  // Recipes are named kdf_<epoch>_1 and kdf_<epoch>_2; if a draw returns fewer picks than
  // kBatchRecipes, fewer recipes are made.
  for (size_t i = 0; i < kBatchRecipes && i < ikmPicks.size() && i < saltPicks.size(); ++i) {
    const std::string kdfName = "kdf_" + epoch + "_" + std::to_string(i + 1);
    const std::string algo = "Qvan_HKDF_" + name + "_" + epoch;
    const std::string ikm = fs::path(images[ikmPicks[i]]).filename().string();
    const std::string salt = fs::path(images[saltPicks[i]]).filename().string();
    const std::string info = "Qvan_FooBar_" + name + "_" + epoch;
    // The row is written before the recipe enters the PDU, so with kRequired a recipe the store
    // refused is never sent.
    if (!stored(si.insertSentKdfsTB(chatId, kdfName, sentDir, algo, ikm, salt, info))) {
      return false;
    }
    KdfCollection* kdf = pdu.add_kdf_collection();
    kdf->set_kdf_name(kdfName);
    kdf->set_alo(algo);
    kdf->set_ikm(ikm);
    kdf->set_salt(salt);
    kdf->set_info(info);
  }
  return true;
}

}  // namespace qvn_material
