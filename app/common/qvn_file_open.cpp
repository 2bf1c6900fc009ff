// Opening a ".qvn" container: the owner's road (secret from its own share
// record) and the recipient's road (secret rebuilt from the owner's four
// points and the container's four, or a renewal request when access ran out).

#include "qvn_file_open.h"

#include <fcntl.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <new>
#include <optional>
#include <set>
#include <string>

#include "QuorvaneBlob.pb.h"
#include "QuorvaneProtocol.pb.h"
#include "qvn.h"
#include "qvn_crypto.h"
#include "qvn_errcode.h"
#include "qvn_logging.h"
#include "qvn_si.h"
#include "qvn_splitkeys.h"

namespace {

// The same state words the forward path returns, so the application handles both roads alike.
constexpr const char kRequested[] = "SPLITKEYS_REQUESTED";
constexpr const char kRevoked[] = "SPLITKEYS_REVOKED";
constexpr const char kDeleted[] = "SPLITKEYS_DELETED";
constexpr const char kExpired[] = "SPLITKEYS_EXPIRED";

// Share texts and keys are wiped once used; the destructor runs on every path.
class Wiped {
 public:
  // Holds a reference: the guarded string must outlive the guard, so each guard is declared right
  // after its string.
  explicit Wiped(std::string& text) : text_(text) {}
  ~Wiped() {
    if (!text_.empty()) sodium_memzero(&text_[0], text_.size());
  }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;

 private:
  std::string& text_;
};

class KeyPair {
 public:
  // Zeroed on construction and wiped on destruction, so key bytes never outlive the object on any
  // return path.
  KeyPair() {
    key.fill(0);
    nonce.fill(0);
  }
  ~KeyPair() {
    sodium_memzero(key.data(), key.size());
    sodium_memzero(nonce.data(), nonce.size());
  }
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;

  QvnKey key;
  QvnKey nonce;
};

class SharePoints {
 public:
  SharePoints() {
    // mpz_inits allocates each of the eight x and y slots; the destructor frees them with
    // mpz_clears.
    for (int i = 0; i < 8; ++i) mpz_inits(x[i], y[i], nullptr);
  }
  ~SharePoints() {
    for (int i = 0; i < 8; ++i) mpz_clears(x[i], y[i], nullptr);
  }
  SharePoints(const SharePoints&) = delete;
  SharePoints& operator=(const SharePoints&) = delete;

  // Eight slots must cover the joined owner and container points that distinctX parses.
  mpz_t x[8];
  mpz_t y[8];
};

// Number of well-formed points in a share text (0 when malformed).
int32_t countPoints(const std::string& text) {
  QvnSplitKeys splitKeys;
  SharePoints points;
  // The returned count is compared against QvnSplitKeys::threshold by rebuildSecret.
  return splitKeys.splitSplitKeysPointsString(text, points.x, points.y);
}

bool distinctX(const std::string& joined) {
  QvnSplitKeys splitKeys;
  SharePoints points;
  int32_t count = splitKeys.splitSplitKeysPointsString(joined, points.x, points.y);
  // A parse failure or zero points counts as not distinct.
  if (count <= 0) return false;
  std::set<unsigned long> seen;
  // A repeated x, for example the same x in the owner and container halves, is refused before
  // reconstruction is attempted.
  for (int32_t i = 0; i < count; ++i) {
    if (!seen.insert(mpz_get_ui(points.x[i])).second) return false;
  }
  return true;
}

}  // namespace

namespace qvn_open {

bool isPlainFileName(const std::string& name) {
  // Refuses names that would leave fPath once joined: "", ".", "..", "../x" and any name holding
  // "/" or a NUL byte.
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// The payload field is given the file's size
// as capacity before parsing, so the ciphertext lands in its final buffer in
// one pass instead of growing (and being copied) chunk by chunk; the parse
// keeps that capacity because it only clears the field before appending.
bool readContainer(const std::string& containerPath, Blob& blob) {
  int fd = open(containerPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    QVN_LOG(1, "Failed to open file for reading: %s", containerPath.c_str());
    return false;
  }
  struct stat st {};
  // Only regular files up to INT_MAX bytes are accepted, because the bounded parse takes an int
  // size.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= INT_MAX;
  if (!ok) {
    close(fd);
    QVN_LOG(1, "Failed to deserialize blob data");
    return false;
  }
  try {
    // A reservation too large to allocate throws bad_alloc, which is caught and reported as a
    // parse failure.
    QvnCrypto::reserveBuffer(*blob.mutable_payload()->mutable_data(),
                             static_cast<size_t>(st.st_size));
    // Large containers are read in 1 MiB blocks; a small one needs no more
    // buffer than its own size.
    const int blockSize = static_cast<int>(std::clamp<off_t>(st.st_size, 1, 1 << 20));
    google::protobuf::io::FileInputStream input(fd, blockSize);
    // Reads at most the file's size. A read error that ends the stream early is caught through
    // GetErrno even when the parse accepts what it got.
    ok = blob.MergeFromBoundedZeroCopyStream(&input, static_cast<int>(st.st_size)) &&
         input.GetErrno() == 0;
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  close(fd);
  if (!ok) {
    QVN_LOG(1, "Failed to deserialize blob data");
    return false;
  }
  QVN_LOG(4, "Blob data deserialized successfully");
  return true;
}

bool checkContainer(const Blob& blob, const std::string& containerPath) {
  // kdfs(0) and the stored file name are used by every caller after this check.
  if (blob.kdfs_size() == 0) {
    QVN_LOG(1, "Container names no key recipe: %s", containerPath.c_str());
    return false;
  }
  if (!isPlainFileName(blob.filename())) {
    QVN_LOG(1, "Stored file name is not a plain file name: %s", containerPath.c_str());
    return false;
  }
  return true;
}

bool sameRecipeTexts(const Recipe& a, const Recipe& b) {
  // Compares texts only; callers that must also match image bytes use sameRecipeAndImages.
  return a.algo == b.algo && a.ikm == b.ikm && a.salt == b.salt && a.info == b.info;
}

bool loadRecipe(SystemInstance& si, int chatId, const char* table, const std::string& name,
                Recipe& recipe) {
  // The name is set before the lookup, so later logs can name the recipe even when its fields are
  // incomplete.
  recipe.name = name;
  if (si.getaKdfsTB(chatId, table, name, recipe.kgmPath, recipe.algo, recipe.ikm, recipe.salt,
                    recipe.info) != QVN_SUCCESS) {
    QVN_LOG(1, "Key recipe %s not found for peer %d", name.c_str(), chatId);
    return false;
  }
  return true;
}

bool rebuildSecret(const Recipe& recipe, const std::string& ownerCipher,
                   const std::string& containerCipher, const std::string& storedName,
                   uint64_t& secret) {
  QvnCrypto crypto;
  KeyPair shareKeys;
  // The share key pair comes from the recipe's images and texts alone, and deciphers both the
  // owner's and the container's points.
  if (!crypto.deriveShareKeyPair(recipe.kgmPath, recipe.ikm, recipe.salt, recipe.info,
                                 shareKeys.key, shareKeys.nonce)) {
    QVN_LOG(1, "Key images of recipe %s cannot be hashed", recipe.name.c_str());
    return false;
  }
  std::string ownerPoints = crypto.decryptData(ownerCipher, shareKeys.key, shareKeys.nonce);
  Wiped wipeOwner(ownerPoints);
  std::string containerPoints = crypto.decryptData(containerCipher, shareKeys.key, shareKeys.nonce);
  Wiped wipeContainer(containerPoints);
  // An empty result means the points could not be deciphered.
  if (ownerPoints.empty() || containerPoints.empty()) {
    QVN_LOG(1, "Share points cannot be deciphered for file %s", storedName.c_str());
    return false;
  }
  // Each half must hold exactly the threshold number of points, so neither side alone can supply
  // the whole share.
  if (countPoints(ownerPoints) != QvnSplitKeys::threshold ||
      countPoints(containerPoints) != QvnSplitKeys::threshold) {
    QVN_LOG(1, "Share points are malformed for file %s", storedName.c_str());
    return false;
  }
  std::string joined = ownerPoints + containerPoints;
  Wiped wipeJoined(joined);
  if (!distinctX(joined)) {
    QVN_LOG(1, "Share points repeat an x value for file %s", storedName.c_str());
    return false;
  }
  std::string secretText;
  QvnSplitKeys splitKeys;
  // The guard is declared before `rebuilt` is checked, so a partly rebuilt text is wiped on
  // failure too.
  bool rebuilt = splitKeys.reconstructSecretFromText(joined, secretText);
  Wiped wipeSecret(secretText);
  int64_t value = 0;
  const char* begin = secretText.data();
  const char* end = begin + secretText.size();
  // The whole text must be a positive decimal: "123" passes, "12a" fails because ptr stops before
  // end, and "0" or "-5" fail the sign test.
  auto parsed = std::from_chars(begin, end, value);
  if (!rebuilt || secretText.empty() || parsed.ec != std::errc() || parsed.ptr != end ||
      value <= 0) {
    QVN_LOG(1, "Rebuilt secret is not a valid number for file %s", storedName.c_str());
    return false;
  }
  secret = static_cast<uint64_t>(value);
  sodium_memzero(&value, sizeof(value));
  return true;
}

std::string writePlainFile(Blob& blob, const Recipe& recipe, uint64_t& secret,
                           const std::string& fPath) {
  QvnCrypto crypto;
  KeyPair fileKeys;
  bool derived = crypto.deriveFileKeyPair(recipe.kgmPath, recipe.ikm, recipe.salt, recipe.info,
                                          secret, fileKeys.key, fileKeys.nonce);
  // The caller's secret is wiped right after derivation, on success and failure alike.
  sodium_memzero(&secret, sizeof(secret));
  if (!derived) {
    QVN_LOG(1, "Key images of recipe %s cannot be hashed", recipe.name.c_str());
    return "";
  }

  // The stored name was checked by checkContainer, so the output stays inside fPath.
  const std::string outputPath = fPath + "/" + blob.filename();
  std::string plainHash;
  // Decrypts inside the payload's own buffer and writes through a temporary
  // file renamed into place, so a refused container never touches the output.
  if (crypto.decryptFileInPlace(*blob.mutable_payload()->mutable_data(), outputPath, fileKeys.key,
                                fileKeys.nonce, &plainHash) != 0) {
    return "";
  }
  // A mismatched or empty hash is only logged; the output path is returned either way.
  if (!plainHash.empty() && plainHash == blob.hash().data()) {
    QVN_LOG(4, "Hash match for file %s", outputPath.c_str());
  } else {
    QVN_LOG(1, "Incorrect hash match for file %s", outputPath.c_str());
  }
  return outputPath;
}

}  // namespace qvn_open

std::string SystemInstance::qvn_decrypt_a_file(int chatId, std::string fPath, std::string fileName,
                                               bool outgoing, std::optional<unsigned int> seqNo) {
  if (chatId <= 0) {
    QVN_LOG(1, "Refused: invalid chat id %d", chatId);
    return "";
  }
  const std::string containerPath = fPath + "/" + fileName;
  QVN_LOG(4, "Decrypting -- file %s for peer %d", containerPath.c_str(), chatId);

  if (!chatExist(chatId)) {
    QVN_LOG(1, "User doesn't exist: %d\n", chatId);
    return "";
  }
  // Zero defaults: unless getChatStatus writes QVN_PEER_PROTECTED, the file is refused.
  int ready = 0;
  int blocked = 0;
  (void)getChatStatus(chatId, ready, blocked);
  if (ready != QVN_PEER_PROTECTED) {
    QVN_LOG(1, "Peer %d has not accepted invite yet.", chatId);
    return "";
  }
  if (blocked == QVN_PEER_BLOCKED) {
    QVN_LOG(1, "Peer [%d] has blocked me\n", chatId);
    return "";
  }

  if (std::filesystem::path(containerPath).extension() != ".qvn") {
    QVN_LOG(1, "Not a Quorvane file format: %s", containerPath.c_str());
    return "";
  }

  Blob blob;
  if (!qvn_open::readContainer(containerPath, blob)) return "";
  const std::string storedName = blob.filename() + ".qvn";
  QVN_LOG(4, "Orignal filename: %s qvnFilename: %s", blob.filename().c_str(), storedName.c_str());
  if (!qvn_open::checkContainer(blob, containerPath)) return "";
  const std::string fileHash = blob.hash().data();

  uint64_t secret = 0;
  // The recipe and the share key pair are needed only where keys are used:
  // a recipient's state words never depend on them.
  qvn_open::Recipe recipe;

  // On the owner road, the secret comes from this engine's own share record, found by stored name;
  // no points are rebuilt.
  if (outgoing) {
    QVN_LOG(4, "Decrypt <<- outgoing file");
    if (!qvn_open::loadRecipe(*this, chatId, "SentKdfs", blob.kdfs(0), recipe)) return "";
    qvn_status_t status =
        getSentSplitKeysTB(chatId, storedName, std::nullopt, std::nullopt, std::ref(secret));
    // A secret of 0 counts as missing, since rebuildSecret never yields 0.
    if (status != QVN_SUCCESS || secret == 0) {
      QVN_LOG(1, "No share record for file %s", storedName.c_str());
      return "";
    }
  } else {
    QVN_LOG(4, "Decrypt ->> incoming file");
    // hashKey is passed by reference as the lookup key for the received record.
    std::string hashKey = fileHash;
    int state = 0;
    int64_t expiry = 0;
    (void)getReceivedSplitKeysTB(chatId, "", std::ref(hashKey), std::nullopt, std::ref(state),
                                 std::ref(expiry));
    if (state == QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REQUEST) {
      QVN_LOG(4, "Already access requested from peer");
      return kRequested;
    }
    if (state == QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED) {
      QVN_LOG(4, "Access revoked for this file %s", storedName.c_str());
      return kRevoked;
    }
    if (state == QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_DELETED) {
      QVN_LOG(4, "Peer deleted the file at their end %s", storedName.c_str());
      return kDeleted;
    }
    // The state is set to REQUEST before notifying, so later opens return kRequested until the
    // peer answers.
    if (isExpired(expiry)) {
      QVN_LOG(4, "Access timer expired, requesting renew");
      QvanPDU request;
      request.set_msgtype(QVN_PDU_MSG_TYPE_SPLITKEYS_REQUEST);
      request.mutable_splitkeysreq()->set_filename(storedName);
      request.mutable_splitkeysreq()->mutable_hash()->set_data(fileHash);
      std::string bytes;
      if (!request.SerializeToString(&bytes)) {
        QVN_LOG(1, "Failed to serialize qvanTxPdu to byte stream.");
        return "";
      }
      (void)updateReceivedSplitKeysStateTB(chatId, fileHash,
                                           QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REQUEST);
      invokeAppMsgCallback(chatId, QVN_APP_STATUS_PEER_SPLITKEYS_REQUEST, 0, bytes,
                           static_cast<int>(seqNo.value_or(0)));
      return kExpired;
    }

    std::string ownerCipher;
    int minShare = 0;
    (void)getPeerSplitKeysPointsTB(chatId, fileHash, minShare, ownerCipher);
    if (ownerCipher.empty()) {
      QVN_LOG(1, "Peer SplitKeys points are not present");
      return "";
    }
    // On the recipient road, the secret is rebuilt from the peer's points and the container's own.
    if (!qvn_open::loadRecipe(*this, chatId, "ReceivedKdfs", blob.kdfs(0), recipe) ||
        !qvn_open::rebuildSecret(recipe, ownerCipher, blob.splitkeyspts().data(), storedName,
                                 secret)) {
      return "";
    }
  }
  // On the owner road, the recipe came from SentKdfs; on the recipient road, from ReceivedKdfs.
  return qvn_open::writePlainFile(blob, recipe, secret, fPath);
}
