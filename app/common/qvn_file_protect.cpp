// Protecting a file for a chat, delivering the owner's shares, and revoking
// or restoring a recipient's access.
#include <fcntl.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>
#include <google/protobuf/stubs/common.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "QuorvaneBlob.pb.h"
#include "QuorvaneProtocol.pb.h"
#include "qvn_crypto.h"
#include "qvn_file_open.h"
#include "qvn_file_place.h"
#include "qvn_logging.h"
#include "qvn_si.h"
#include "qvn_splitkeys.h"

namespace fs = std::filesystem;

namespace {

// Random characters in a container's name.
constexpr int kNameRandomLength = 5;
// Attempts at a container name that no file holds yet.
constexpr int kNameAttempts = 16;
// Name of the temporary file a container is written to before its rename.
constexpr const char kTemporaryPrefix[] = ".qvn-container-";
constexpr int kTemporaryRandomLength = 10;

// Secret material wiped when the operation ends, whichever road it takes.
class SecretText {
 public:
  SecretText() = default;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe(); }
  void wipe() {
    if (!text.empty()) sodium_memzero(text.data(), text.size());
    text.clear();
  }
  std::string text;
};

// The file's secret, wiped when the operation ends.
struct SecretNumber {
  SecretNumber() = default;
  SecretNumber(const SecretNumber&) = delete;
  SecretNumber& operator=(const SecretNumber&) = delete;
  ~SecretNumber() { sodium_memzero(&value, sizeof(value)); }
  uint64_t value = 0;
};

struct KeyPair {
  KeyPair() = default;
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;
  ~KeyPair() {
    sodium_memzero(key.data(), key.size());
    sodium_memzero(nonce.data(), nonce.size());
  }
  QvnKey key{};
  QvnKey nonce{};
};

using qvn_open::Recipe;

bool isHashText(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

size_t varintSize(uint64_t value) {
  size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

// Size of the serialised container for a plain file of `plainSize` bytes,
// given a Blob that holds every field but the payload.
uint64_t containerSize(const Blob& withoutPayload, uint64_t plainSize) {
  uint64_t cipher = plainSize + QvnCrypto::tagBytes;
  uint64_t payloadMessage = 1 + varintSize(cipher) + cipher;
  return withoutPayload.ByteSizeLong() + 1 + varintSize(payloadMessage) + payloadMessage;
}

}  // namespace

namespace qvn_files {

void syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Moves `from` to `to` unless something already lies at `to`. 0, or the
// errno of the failure (EEXIST when the name is taken).
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int error = errno;
  if (error != EINVAL && error != ENOSYS) return error;
  // File systems without the flag: a hard link fails on an existing name.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  error = errno;
  if (error == EEXIST) return error;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(to, ec))) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace qvn_files

namespace {

using qvn_files::renameNoReplace;
using qvn_files::syncDirectory;

// Writes to a file descriptor in pieces of at most 1 MiB: one write() of a
// whole large ciphertext is several times slower than the same bytes in
// such pieces.
class ContainerFileStream : public google::protobuf::io::CopyingOutputStream {
 public:
  static constexpr size_t kPieceBytes = 1 << 20;

  explicit ContainerFileStream(int fd) : fd_(fd) {}

  bool Write(const void* buffer, int size) override {
    const char* bytes = static_cast<const char*>(buffer);
    size_t left = static_cast<size_t>(size);
    while (left > 0) {
      ssize_t written = ::write(fd_, bytes, std::min(left, kPieceBytes));
      if (written < 0) {
        if (errno == EINTR) continue;
        errno_ = errno;
        return false;
      }
      bytes += written;
      left -= static_cast<size_t>(written);
    }
    return true;
  }

  int error() const { return errno_; }

 private:
  int fd_;
  int errno_ = 0;
};

// Serialises the container into a fresh temporary file beside `target`,
// synced to disk. Returns the temporary path, or "" (nothing left behind).
std::string writeContainerToTemporary(SystemInstance& si, const Blob& blob, const std::string& dir,
                                      const std::string& target) {
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
    // Short and of fixed length: whenever the container's name fits in the
    // folder, so does this one.
    temporary = dir + "/" + kTemporaryPrefix + si.genUUID(kTemporaryRandomLength) + ".tmp";
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    QVN_LOG(1, "Failed to create container %s: %s", target.c_str(), std::strerror(errno));
    return "";
  }
  bool written;
  {
    ContainerFileStream file(fd);
    google::protobuf::io::CopyingOutputStreamAdaptor out(&file, ContainerFileStream::kPieceBytes);
    {
      // Aliasing hands the ciphertext to the file straight from the payload
      // buffer instead of copying it through the stream's blocks.
      google::protobuf::io::CodedOutputStream coded(&out);
      coded.EnableAliasing(true);
      written = blob.SerializeToCodedStream(&coded);
    }
    if (written && !out.Flush()) written = false;
    if (!written && file.error() != 0) {
      QVN_LOG(1, "Failed to write container %s: %s", target.c_str(), std::strerror(file.error()));
    } else if (!written) {
      QVN_LOG(1, "Failed to serialize blob.");
    }
  }
  if (written && ::fsync(fd) != 0) {
    written = false;
    QVN_LOG(1, "Failed to write container %s: %s", target.c_str(), std::strerror(errno));
  }
  if (::close(fd) != 0 && written) {
    written = false;
    QVN_LOG(1, "Failed to write container %s: %s", target.c_str(), std::strerror(errno));
  }
  if (!written) {
    ::unlink(temporary.c_str());
    return "";
  }
  return temporary;
}

// Stem and extension of the last component of `inFile`, as the file system
// splits them (archive.tar.gz: "archive.tar" and ".gz"; .bashrc: ".bashrc"
// and "").
void splitName(const std::string& inFile, std::string& stem, std::string& extension) {
  fs::path last = fs::path(inFile).filename();
  stem = last.stem().string();
  extension = last.extension().string();
}

void removePlainFile(const std::string& plainPath) {
  std::error_code ec;
  if (fs::remove(plainPath, ec)) {
    QVN_LOG(4, "Orignal file %s deleted succsessfully", plainPath.c_str());
  } else {
    QVN_LOG(1, "Failed to delete %s", plainPath.c_str());
  }
}

// True when `path` holds one serialised container of the plain content
// `fileHash`. The payload, the bulk of the file, is skipped rather than read:
// every other field is parsed as the container's own.
bool holdsContainerOf(const std::string& path, const std::string& fileHash) {
  using google::protobuf::internal::WireFormatLite;
  constexpr uint32_t kPayloadTag =
      WireFormatLite::MakeTag(Blob::kPayloadFieldNumber, WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > INT_MAX) {
    ::close(fd);
    return false;
  }
  bool parsed = true;
  bool sawPayload = false;
  std::string otherFields;
  {
    google::protobuf::io::FileInputStream file(fd);
    google::protobuf::io::CodedInputStream in(&file);
    google::protobuf::io::StringOutputStream otherStream(&otherFields);
    google::protobuf::io::CodedOutputStream other(&otherStream);
    for (uint32_t tag = in.ReadTag(); parsed && tag != 0; tag = in.ReadTag()) {
      if (tag == kPayloadTag) {
        uint32_t length = 0;
        parsed = in.ReadVarint32(&length) && length <= static_cast<uint32_t>(INT_MAX) &&
                 in.Skip(static_cast<int>(length));
        sawPayload = true;
      } else {
        parsed = WireFormatLite::SkipField(&in, tag, &other);
      }
    }
    parsed = parsed && in.ConsumedEntireMessage() && file.GetErrno() == 0;
  }
  ::close(fd);
  Blob fields;
  return parsed && sawPayload && fields.ParseFromString(otherFields) &&
         fields.hash().data() == fileHash;
}

}  // namespace

std::string SystemInstance::qvn_encrypt_a_file(int chatId, std::string fPath, std::string inFile,
                                               bool deleteInputFile) {
  if (chatId <= 0) {
    QVN_LOG(1, "Refused: chat id %d is not above 0", chatId);
    return "";
  }

  std::string stem;
  std::string extension;
  splitName(inFile, stem, extension);
  const std::string namePrefix = stem + "_c" + std::to_string(chatId);
  std::string storedName = namePrefix + genUUID(kNameRandomLength) + extension;
  const std::string plainPath = fPath + "/" + inFile;
  QVN_LOG(4, "Encrypting -- filepath %s inFilename %s newFilename %s", fPath.c_str(),
          inFile.c_str(), storedName.c_str());

  if (!chatExist(chatId)) {
    QVN_LOG(1, "User doesn't exist: %d\n", chatId);
    return "";
  }
  int ready = QVN_PEER_NOT_PROTECTED;
  int blocked = QVN_PEER_UNBLOCKED;
  (void)getChatStatus(chatId, ready, blocked);
  if (ready == QVN_PEER_NOT_PROTECTED) {
    QVN_LOG(1, "Peer %d has not accepted invite yet.", chatId);
    return "";
  }
  if (blocked == QVN_PEER_BLOCKED) {
    QVN_LOG(1, "Peer %d has blocked me", chatId);
    return "";
  }

  // Only a regular file's bytes are stood behind: a directory, a device or a
  // pipe would give an empty or endless read.
  std::error_code ec;
  fs::file_status status = fs::status(plainPath, ec);
  if (!fs::is_regular_file(status)) {
    QVN_LOG(1, "Not a regular file: %s", plainPath.c_str());
    return "";
  }
  uintmax_t plainSize = fs::file_size(plainPath, ec);
  if (ec) {
    QVN_LOG(1, "Failed to open input files");
    return "";
  }

  QvnCrypto crypto;
  Blob blob;
  // The container's other fields are small; bound the whole by the largest
  // names they can carry before reading anything.
  {
    Blob sizing;
    sizing.mutable_hash()->set_data(std::string(64, 'x'));
    sizing.add_kgms(std::string(4096, 'x'));
    sizing.add_kdfs(std::string(4096, 'x'));
    sizing.mutable_splitkeyspts()->set_data(std::string(4096, 'x'));
    sizing.set_filename(std::string(storedName.size() + 4096, 'x'));
    if (containerSize(sizing, plainSize) > static_cast<uint64_t>(INT_MAX)) {
      QVN_LOG(1, "File too large to protect: %s (%ju bytes)", plainPath.c_str(), plainSize);
      return "";
    }
  }

  // One read: the hash is taken while the bytes land in the container's own
  // payload buffer, where they are later enciphered in place.
  std::string& payload = *blob.mutable_payload()->mutable_data();
  const std::string fileHash = crypto.loadFileWithHash(plainPath, payload);
  if (fileHash.empty()) return "";

  if (isFileDuplicateTB(chatId, fileHash)) {
    payload.clear();
    payload.shrink_to_fit();
    std::string recordedContainer;
    if (getFileTB(chatId, fileHash, recordedContainer) != QVN_SUCCESS) {
      QVN_LOG(1, "No container recorded for %s", plainPath.c_str());
      return "";
    }
    (void)revokeMessage(chatId, fileHash, false);
    if (deleteInputFile) {
      // The input goes only while another file still holds its content as a
      // container: plain bytes saved under the container's name, or over it,
      // are the last copy.
      std::error_code sameError;
      const bool same = fs::equivalent(plainPath, recordedContainer, sameError);
      if (!sameError && !same && holdsContainerOf(recordedContainer, fileHash)) {
        removePlainFile(plainPath);
      } else {
        QVN_LOG(2, "Kept %s: no other container of its content at %s", plainPath.c_str(),
                recordedContainer.c_str());
      }
    }
    return recordedContainer;
  }

  // A readable container must hold a name the parser accepts; only a new
  // container takes its name from the input.
  if (!google::protobuf::internal::IsStructurallyValidUTF8(storedName.data(),
                                                           static_cast<int>(storedName.size()))) {
    QVN_LOG(1, "File name is not valid UTF-8: %s", plainPath.c_str());
    return "";
  }

  QvnSplitKeys splitKeys;
  SecretNumber secret;
  secret.value = splitKeys.generateRandomTopSecret();
  SecretText myPts;
  SecretText peerPts;
  SecretText allPts;
  {
    mpz_t sharesX[8];
    mpz_t sharesY[8];
    splitKeys.getPeerSplitKeysShares(secret.value, sharesX, sharesY);
    myPts.text = splitKeys.sharePointsText(sharesX, sharesY, 0, 3);
    peerPts.text = splitKeys.sharePointsText(sharesX, sharesY, 4, 7);
    allPts.text = splitKeys.sharePointsText(sharesX, sharesY, 0, 7);
    for (int i = 0; i < 8; ++i) {
      mpz_clear(sharesX[i]);
      mpz_clear(sharesY[i]);
    }
  }

  Recipe recipe;
  if (getRandomKdfsTB(chatId, recipe.name, recipe.kgmPath, recipe.algo, recipe.ikm, recipe.salt,
                      recipe.info) != QVN_SUCCESS ||
      recipe.name.empty()) {
    QVN_LOG(1, "No key recipe was sent to peer %d", chatId);
    return "";
  }
  KeyPair shareKeys;
  KeyPair fileKeys;
  bool derived = crypto.deriveShareKeyPair(recipe.kgmPath, recipe.ikm, recipe.salt, recipe.info,
                                           shareKeys.key, shareKeys.nonce) &&
                 crypto.deriveFileKeyPair(recipe.kgmPath, recipe.ikm, recipe.salt, recipe.info,
                                          secret.value, fileKeys.key, fileKeys.nonce);
  if (!derived) {
    QVN_LOG(1, "Key images of recipe %s cannot be read", recipe.name.c_str());
    return "";
  }

  crypto.encryptInPlace(payload, fileKeys.key, fileKeys.nonce);
  blob.mutable_hash()->set_data(fileHash);
  blob.add_kgms(recipe.ikm);
  blob.add_kdfs(recipe.name);
  (void)crypto.encryptData(peerPts.text, ENCRYPT_SPLITKEYS_PTS, blob.mutable_splitkeyspts(),
                           shareKeys.key, shareKeys.nonce);
  peerPts.wipe();

  // A name is drawn again while a file holds it; the rename refuses a name
  // taken in between, and the stored name inside the container follows.
  std::string containerName;
  std::string containerPath;
  bool placed = false;
  for (int attempt = 0; attempt < kNameAttempts && !placed; ++attempt) {
    if (attempt > 0) storedName = namePrefix + genUUID(kNameRandomLength) + extension;
    containerName = storedName + ".qvn";
    containerPath = fPath + "/" + containerName;
    if (fs::exists(fs::symlink_status(containerPath, ec))) continue;
    blob.set_filename(storedName);
    std::string temporary = writeContainerToTemporary(*this, blob, fPath, containerPath);
    if (temporary.empty()) break;
    int error = renameNoReplace(temporary, containerPath);
    if (error == 0) {
      placed = true;
    } else {
      ::unlink(temporary.c_str());
      if (error != EEXIST) {
        QVN_LOG(1, "Failed to write container %s: %s", containerPath.c_str(), std::strerror(error));
        break;
      }
    }
  }
  if (!placed) {
    QVN_LOG(1, "No container written for %s", plainPath.c_str());
    return "";
  }
  syncDirectory(fPath);
  QVN_LOG(4, "Blob serialized successfully!");

  // The records follow the container: a record must never name a container
  // that is not there.
  if (insertSentSplitKeysTB(chatId, containerName, fileHash, recipe.name, secret.value, myPts.text,
                            allPts.text) != QVN_SUCCESS) {
    QVN_LOG(1, "Failed to record the shares of %s", containerPath.c_str());
    std::error_code removeError;
    fs::remove(containerPath, removeError);
    return "";
  }
  if (insertFilesTB(chatId, storedName, fileHash, fPath + "/" + storedName, containerPath, 1) !=
      QVN_SUCCESS) {
    // The container and its shares are complete; only the reuse of this
    // container for the same content is lost.
    QVN_LOG(2, "Failed to record the file %s", containerPath.c_str());
  }

  if (deleteInputFile) removePlainFile(plainPath);
  return containerPath;
}

void SystemInstance::qvn_send_first_otsp(int chatId, std::string fPath,
                                         std::optional<unsigned int> seqNo) {
  if (chatId <= 0) {
    QVN_LOG(1, "Refused: chat id %d is not above 0", chatId);
    return;
  }
  const int requestNumber = static_cast<int>(seqNo.value_or(0));
  const std::string qvnFileName = fs::path(fPath).filename().string();
  QVN_LOG(4, "Send first OTSP -- file path: %s qvnFileName: %s", fPath.c_str(),
          qvnFileName.c_str());

  if (!chatExist(chatId)) return;

  auto refuse = [&]() {
    invokeAppMsgCallback(chatId, QVN_APP_STATUS_FAILED, 0, "", requestNumber);
  };

  int ready = QVN_PEER_NOT_PROTECTED;
  int blocked = QVN_PEER_UNBLOCKED;
  (void)getChatStatus(chatId, ready, blocked);
  if (ready != QVN_PEER_PROTECTED || blocked == QVN_PEER_BLOCKED) {
    QVN_LOG(1, "Peer %d is not protected or is blocked: no shares sent", chatId);
    refuse();
    return;
  }

  std::string fileHash;
  std::string kdfName;
  SecretText myPts;
  bool revoked = false;
  bool canDownload = false;
  bool canForward = false;
  int accessTime = 0;
  if (qvnFileName.empty() ||
      getSentSplitKeysTB(chatId, qvnFileName, fileHash, kdfName, std::nullopt, myPts.text,
                         std::nullopt, revoked, canDownload, canForward,
                         accessTime) != QVN_SUCCESS) {
    QVN_LOG(1, "No share record for %s in chat %d", qvnFileName.c_str(), chatId);
    refuse();
    return;
  }
  if (revoked) {
    QVN_LOG(1, "Access to %s is revoked for chat %d: no shares sent", qvnFileName.c_str(), chatId);
    refuse();
    return;
  }

  Recipe recipe;
  recipe.name = kdfName;
  if (getaKdfsTB(chatId, "SentKdfs", kdfName, recipe.kgmPath, recipe.algo, recipe.ikm, recipe.salt,
                 recipe.info) != QVN_SUCCESS) {
    QVN_LOG(1, "No key recipe %s for chat %d", kdfName.c_str(), chatId);
    refuse();
    return;
  }
  QvnCrypto crypto;
  KeyPair shareKeys;
  if (!crypto.deriveShareKeyPair(recipe.kgmPath, recipe.ikm, recipe.salt, recipe.info,
                                 shareKeys.key, shareKeys.nonce)) {
    QVN_LOG(1, "Key images of recipe %s cannot be read", kdfName.c_str());
    refuse();
    return;
  }

  QvanPDU pdu;
  pdu.set_msgtype(QVN_PDU_MSG_TYPE_PEER_OTSP_SPLITKEYS);
  PeerSplitKeysPtsResponse* response = pdu.mutable_splitkeysresp();
  response->set_filename(qvnFileName);
  response->mutable_hash()->set_data(fileHash);
  response->set_kdfs(kdfName);
  (void)crypto.encryptData(myPts.text, ENCRYPT_SPLITKEYS_PTS, response->mutable_splitkeyspts(),
                           shareKeys.key, shareKeys.nonce);
  myPts.wipe();
  response->set_allowdownload(canDownload);
  response->set_allowforward(canForward);
  response->set_accesstime(accessTime);
  QVN_LOG(4, "allowDownload: %d allowForward: %d accessTime: %d", canDownload ? 1 : 0,
          canForward ? 1 : 0, accessTime);

  std::string serialized;
  if (!pdu.SerializeToString(&serialized)) {
    QVN_LOG(1, "Failed to serialize PDU to byte stream.");
    refuse();
    return;
  }
  invokeAppMsgCallback(chatId, QVN_APP_STATUS_PEER_OTSP_SPLITKEYS, 0, std::move(serialized),
                       requestNumber);
}

bool SystemInstance::revokeMessage(int chatId, std::string fileHash, bool revokeEnable,
                                   std::optional<unsigned int> seqNo) {
  const int requestNumber = static_cast<int>(seqNo.value_or(0));

  // The client may name the file by its hash text or by its container's file
  // name; either way the share record must exist, so a PDU never tells the
  // peer about a file this side does not hold.
  std::string hash;
  qvn_status_t found;
  if (isHashText(fileHash)) {
    hash = fileHash;
    found = getSentSplitKeysTB(chatId, "", hash);
  } else if (!fileHash.empty()) {
    found = getSentSplitKeysTB(chatId, fileHash, hash);
  } else {
    found = QVN_FAILURE;
  }
  if (found != QVN_SUCCESS || hash.empty()) {
    QVN_LOG(1, "No share record for %s in chat %d: nothing revoked", fileHash.c_str(), chatId);
    return false;
  }

  if (updateSentSplitKeysRevokedTB(chatId, hash, revokeEnable) != QVN_SUCCESS) {
    QVN_LOG(4, "Revoked SK failed");
    return false;
  }
  (void)updateForwardOwnerStateTB(chatId, hash,
                                  revokeEnable ? QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED
                                               : QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE);

  QvanPDU pdu;
  pdu.set_msgtype(revokeEnable ? QVN_PDU_MSG_TYPE_SPLITKEYS_REVOKED
                               : QVN_PDU_MSG_TYPE_SPLITKEYS_UNDO_REVOKED);
  pdu.mutable_splitkeysreq()->mutable_hash()->set_data(hash);
  std::string serialized;
  if (!pdu.SerializeToString(&serialized)) {
    QVN_LOG(1, "Failed to serialize PDU to byte stream.");
    return false;
  }
  invokeAppMsgCallback(chatId,
                       revokeEnable ? QVN_APP_STATUS_PEER_SPLITKEYS_REVOKED
                                    : QVN_APP_STATUS_PEER_SPLITKEYS_UNDO_REVOKED,
                       0, std::move(serialized), requestNumber);
  return true;
}
