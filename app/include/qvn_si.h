#ifndef QVN_SI_H
#define QVN_SI_H

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qvn.h"
#include "qvn_errcode.h"

typedef enum { QVN_PEER_NOT_PROTECTED = 0, QVN_PEER_PROTECTED = 1 } qvn_peer_protected_status_t;
typedef enum { QVN_PEER_UNBLOCKED = 0, QVN_PEER_BLOCKED = 1 } qvn_peer_block_status_t;

// Where the engine's notifications go: the service writes them as lines on
// standard output; tests capture them. Arguments: chat id, qvn_app_status_t,
// forward target chat (0 for none), serialised PDU bytes, request number.
using qvn_notification_sink = void (*)(int chatId, int statusCode, int fwdToChatId,
                                       const std::string& serializedPDU, int seqNo);

// The result of starting a forward: whether it succeeded, and the path of
// the copy (or of the container already sent to that chat).
struct QvnFileResult {
  bool success = false;
  std::string filepath;
};

// An optional output of the store's wide getters: the getter fills only the
// outputs a caller supplies.
template <typename T>
using qvn_out = std::optional<std::reference_wrapper<T>>;

// The engine singleton: paths, the one database connection, the state
// machine's state, and every engine and store operation.
class SystemInstance {
 public:
  static SystemInstance& getInstance();

  SystemInstance(const SystemInstance&) = delete;
  SystemInstance& operator=(const SystemInstance&) = delete;

  // ---- Instance, start-up and notification callback ----
  void sprinkleSodium();
  bool isErrorCode(const std::string& result);
  std::string getHomePath();
  std::string getDatabasePath();
  void invokeAppMsgCallback(int chatId, int statusCode, int fwdToChatId, std::string serializedPDU,
                            int seqNo);
  void invokeMsgCallback(int chatId, int statusCode, int fwdToChatId, std::string serializedPDU,
                         int seqNo);
  static void setNotificationSink(qvn_notification_sink sink);

  // ---- Engine utilities ----
  // Creates `dir` and its missing parents, each private to the user (0700):
  // the store and the key images are secrets. `created` tells whether any
  // folder was made. False when `dir` is not a folder afterwards.
  [[nodiscard]] bool createPrivateDirectories(const std::string& dir, bool& created);
  std::string getEpoch();
  std::string genUUID(int numDigits);
  bool isExpired(int64_t expiry_time);
  int64_t setExpiryTimer(qvn_timers_t type, std::optional<uint32_t> accTime = std::nullopt);
  void splitString(std::vector<std::string>& strVec, std::string combined, std::string delim);
  std::vector<unsigned char> readImageFile(const std::string& filename);
  [[nodiscard]] bool saveImageToFile(const std::string& filename, const std::string& data);
  void deleteDirectoryRecursively(const std::string& path);
  void deleteFile(const std::string& filePath);
  void getMetadataFromQvnfile(std::string filePath, qvn_out<std::string> fileHash,
                              qvn_out<std::string> fileName);
  bool containsChatVersion(std::string content);
  // The form in which a password is stored: an Argon2id hash string that
  // nothing reads back. False when hashing failed.
  [[nodiscard]] bool hashPassword(const std::string& password, std::string& hashed);

  // ---- Store: connection and schema ----
  qvn_status_t connectToDatabase();
  void initializeDatabaseSchema();
  void closeDatabase();
  std::string removeQvnExtensionIfPresent(const std::filesystem::path& path);

  // ---- Store: records (one method per table operation) ----
  // Configuration.
  qvn_status_t setConfig(std::string key, std::string value);
  bool getConfig(std::string key, std::string& value);
  bool hasConfig(std::string key);

  // Chats.
  bool chatExist(int chatId, int& type, std::string& name);
  bool chatExist(int chatId);
  qvn_status_t getChatStatus(int chatId, int& ready, int& blocked);
  qvn_status_t updateChatProtection(int chatId, int isVarovavProtected);
  qvn_status_t updateChatBlocking(int chatId, int blocked);
  qvn_status_t setGroupChat(int chatId, qvn_chat_types_t chatType, std::string chatName, bool admin);
  qvn_status_t setChat(int chatId, qvn_chat_types_t chatType, std::string chatName);
  qvn_status_t deleteChat(int chatId);

  // Files.
  qvn_status_t insertFilesTB(int chatId, std::string fName, std::string fHash, std::string fPath,
                             std::string qvnFilePath, int dir);
  bool isFileDuplicateTB(int chatId, std::string fHash);
  qvn_status_t getFileTB(int chatId, std::string fHash, std::string& qvnFilepath);
  qvn_status_t getFilePathDirectionTB(int chatId, std::string filename, std::string& appPath,
                                      std::string& qvnPath, int& direction);
  qvn_status_t deleteFilesForPeerTB(int chatId);
  qvn_status_t deleteFileFormFileTB(int chatId, std::string fileHash);

  // SentKgms, ReceivedKgms, SentKdfs, ReceivedKdfs.
  qvn_status_t insertSentKgmsTB(int chatId, std::string kgmName, std::string kgmPath);
  qvn_status_t insertReceivedKgmsTB(int chatId, std::string kgmName, std::string kgmPath);
  qvn_status_t insertSentKdfsTB(int chatId, std::string kdfName, std::string kgmPath, std::string algo,
                                std::string ikm, std::string salt, std::string info);
  qvn_status_t insertReceivedKdfsTB(int chatId, std::string kdfName, std::string kgmPath,
                                    std::string algo, std::string ikm, std::string salt,
                                    std::string info);
  qvn_status_t getKgmsForPeerTB(int chatId, std::vector<std::string>& kgmPath);
  qvn_status_t getKdfsForPeerTB(int chatId, std::vector<std::string>& kdfName,
                                std::vector<std::string>& algo, std::vector<std::string>& ikm,
                                std::vector<std::string>& salt, std::vector<std::string>& info);
  qvn_status_t getRandomKgmsTB(int chatId, std::string& kgmName, std::string& kgmPath);
  qvn_status_t getRandomKdfsTB(int chatId, std::string& kdfName, std::string& kdfPath,
                               std::string& algo, std::string& ikm, std::string& salt,
                               std::string& info);
  // table: "SentKdfs" or "ReceivedKdfs"; any other name is refused.
  qvn_status_t getaKdfsTB(int chatId, std::string table, std::string kdfName, std::string& kdfPath,
                          std::string& algo, std::string& ikm, std::string& salt,
                          std::string& info);
  qvn_status_t deleteSentKgmsToPeerTB(int chatId);
  qvn_status_t deleteReceivedKgmsForPeerTB(int chatId);
  qvn_status_t deleteSentKdfsToPeerTB(int chatId);
  qvn_status_t deleteReceivedKdfsForPeerTB(int chatId);

  // SentSplitKeys.
  qvn_status_t insertSentSplitKeysTB(int chatId, std::string fName, std::string fHash,
                                     std::string kdfName, uint64_t tSecert,
                                     std::string mySplitKeysPts, std::string allSplitKeysPts);
  qvn_status_t updateSentSplitKeysRevokedTB(int chatId, std::string fileHash, bool revokeEnable);
  qvn_status_t updateSentSplitKeysFileAttributesTB(int chatId, std::string fileName, bool download,
                                                   bool forward, int accessTime);
  // Looks the row up by fName, or by the text fHash refers to when fName is
  // empty (then fHash must be supplied, else QVN_FAILURE without a statement).
  qvn_status_t getSentSplitKeysTB(int chatId, std::string fName,
                                  qvn_out<std::string> fHash = std::nullopt,
                                  qvn_out<std::string> kdfName = std::nullopt,
                                  qvn_out<uint64_t> tSecret = std::nullopt,
                                  qvn_out<std::string> mySplitKeysPts = std::nullopt,
                                  qvn_out<std::string> allSplitKeysPts = std::nullopt,
                                  qvn_out<bool> revoked = std::nullopt,
                                  qvn_out<bool> canDownload = std::nullopt,
                                  qvn_out<bool> canForward = std::nullopt,
                                  qvn_out<int> accessTime = std::nullopt);
  qvn_status_t getSentSplitKeysForFilehashTB(int chatId, std::string fHash,
                                             qvn_out<std::string> kdfName = std::nullopt,
                                             qvn_out<uint64_t> tSecret = std::nullopt,
                                             qvn_out<std::string> mySplitKeysPts = std::nullopt,
                                             qvn_out<std::string> allSplitKeysPts = std::nullopt,
                                             qvn_out<int64_t> expiryTime = std::nullopt,
                                             qvn_out<bool> revoked = std::nullopt,
                                             qvn_out<bool> canDownload = std::nullopt,
                                             qvn_out<bool> canForward = std::nullopt,
                                             qvn_out<int> accessTime = std::nullopt);
  qvn_status_t deleteSentSplitKeysForPeerTB(int chatId);
  qvn_status_t deleteSentSplitKeysForFileTB(int chatId, std::string fileHash);

  // ReceivedSplitKeys.
  qvn_status_t insertReceivedSplitKeysTB(int chatId, std::string fName, std::string fHash,
                                         std::string kdfName, int state, int minShare,
                                         std::string sendersSharePoints, int allowDownload,
                                         int allowForward, int32_t accessTime);
  qvn_status_t updateReceivedSplitKeysStateTB(int chatId, std::string fileHash, int state);
  // fHash is only a lookup key (used when fName is empty) and is never
  // written; with neither key the answer is QVN_FAILURE without a statement.
  qvn_status_t getReceivedSplitKeysTB(int chatId, std::string fName,
                                      qvn_out<std::string> fHash = std::nullopt,
                                      qvn_out<std::string> kdfName = std::nullopt,
                                      qvn_out<int> state = std::nullopt,
                                      qvn_out<int64_t> expTime = std::nullopt);
  qvn_status_t getReceivedSplitKeysFileAttributesTB(int chatId, std::string fName,
                                                    bool& canDownload, bool& canForward,
                                                    int32_t& accessTime, int64_t& expTime);
  qvn_status_t updateReceivedSplitKeysTB(int chatId, std::string fileHash, std::string kdfName,
                                         std::string sendersSharePoints);
  qvn_status_t updateReceivedSplitKeysFileAttributesTB(int chatId, std::string fileHash,
                                                       int allowDownload, int allowForward,
                                                       int32_t accessTime);
  qvn_status_t getPeerSplitKeysPointsTB(int chatId, std::string fileHash, int& minShare,
                                        std::string& peerSplitKeysPts);
  qvn_status_t deleteReceivedSplitKeysForPeerTB(int chatId);
  qvn_status_t deleteReceivedSplitKeysForFileTB(int chatId, std::string fileHash);

  // Messages.
  qvn_status_t insertMessagesTB(int msgId, int chatId, int fromId, std::string msgText,
                                std::string msgType, std::string mediaPath, std::string filename,
                                int fileSessionTimeout, int canDownload, int canForward,
                                int numPeerSplitKeysRequest, std::string forwardedTo,
                                int sentQuorvaneProtected);
  bool sentMessageProtectedTB(int chatId, int msgId);
  qvn_status_t deletePeerMessagesTB(int chatId);

  // qvnstate.
  qvn_status_t updateQvnStateTB(int current_state);
  qvn_status_t getGetQvnStateTB(int& current_state);

  // ForwardOwnerSplitKeys.
  qvn_status_t insertForwardOwnerTB(int32_t relayId, std::string recipientEmail,
                                    std::string recipientName, std::string fileName,
                                    std::string fileHash, std::string kdfName, int32_t minShares,
                                    std::string ownerSk, int state, bool download, bool forward,
                                    int32_t accessTime);
  qvn_status_t updateForwardOwnerTB(int32_t relayId, std::string recipientEmail,
                                    std::string fileHash, std::string kdfName, int32_t minShares,
                                    std::string ownerSk, int32_t state, bool download,
                                    bool forward, int32_t accessTime);
  qvn_status_t isRecipientExistForwardOwnerTB(int relayId, std::string recipientEmail,
                                              std::string fileHash, int32_t& state);
  qvn_status_t getForwardOwnerTB(int relayId, std::string fileHash,
                                 qvn_out<std::string> fileName = std::nullopt,
                                 qvn_out<std::string> recipientEmail = std::nullopt,
                                 qvn_out<std::string> recipientName = std::nullopt,
                                 qvn_out<std::string> kdfName = std::nullopt,
                                 qvn_out<unsigned int> minShares = std::nullopt,
                                 qvn_out<std::string> ownerSk = std::nullopt,
                                 qvn_out<int> state = std::nullopt,
                                 qvn_out<int64_t> expTime = std::nullopt,
                                 qvn_out<bool> download = std::nullopt,
                                 qvn_out<bool> forward = std::nullopt,
                                 qvn_out<int> accessTime = std::nullopt);
  // Revoking and restoring (states 3 and 1) move only active and revoked
  // rows; refused (4) and undecided (8) forwards keep their state.
  qvn_status_t updateForwardOwnerStateTB(int recipientId, std::string fileHash, int state);
  qvn_status_t updateForwardOwnerFileAttributesTB(int relayId, std::string recipientEmail,
                                                  std::string fileHash, int32_t accessTime,
                                                  bool download, bool forward);
  qvn_status_t deleteForwardOwnerSplitKeysTB(int chatId);

  // ForwardRelaySplitKeys.
  qvn_status_t insertForwardRelayTB(int ownerId, int recipientId, std::string recipientName,
                                    std::string fileName, std::string fileHash, int state);
  qvn_status_t updateRecipientForwardRelayStateTB(int ownerId, int recipientId,
                                                  std::string fileHash, int state);
  qvn_status_t getForwardRelayTB(int ownerId, int recipientId, std::string fileHash,
                                 qvn_out<int> peerId = std::nullopt,
                                 qvn_out<std::string> recipientName = std::nullopt,
                                 qvn_out<std::string> fileName = std::nullopt,
                                 qvn_out<int> state = std::nullopt);
  qvn_status_t updateOwnerForwardRelayTB(int ownerId, std::string fileHash, int state);
  qvn_status_t getForwardReceipientIdsTB(int ownerId, std::string fileHash, std::vector<int>& ids);
  qvn_status_t deleteForwardRelaySplitKeysTB(int chatId);
  // The owner answers requests in the order they went up, so each answer
  // belongs to the recipient whose request has waited longest. Stamping skips
  // a record that already waits: asking again keeps its place.
  qvn_status_t stampForwardRelayRequestTB(int recipientId, std::string fileHash);
  qvn_status_t getWaitingForwardRelayTB(int ownerId, std::string fileHash, int& recipientId);

  // ForwardRecipientSplitKeys.
  qvn_status_t insertForwardRecipientTB(int ownerId, int relayId, std::string fileName,
                                        std::string fileHash, std::string kdfName, int state,
                                        int minShares, std::string ownerSk, int32_t accessTime,
                                        bool allowDownload, bool allowForward);
  qvn_status_t updateForwardRecipientSplitKeysStateTB(int relayId, std::string fileHash, int state);
  qvn_status_t getForwardRecipientSplitKeysTB(int relayId, std::string filehash,
                                              qvn_out<std::string> kdfName = std::nullopt,
                                              qvn_out<int> state = std::nullopt,
                                              qvn_out<int64_t> expTime = std::nullopt);
  qvn_status_t updateForwardRecipientSplitKeysFileAttributesTB(int relayId, std::string fileHash,
                                                               int allowDownload, int allowForward,
                                                               int32_t accessTime,
                                                               std::string kdfName,
                                                               std::string ownersSharePoints);
  qvn_status_t getOwnersForwardRecipientSplitKeysPointsTB(int relayId, std::string filehash,
                                                          int& minShare,
                                                          std::string& ownersSplitKeysPts);
  qvn_status_t deleteForwardRecipientSplitKeysForPeerTB(int relayId);
  qvn_status_t deleteForwardRecipientSplitKeysForFileTB(int relayId, std::string fileHash);

  // Removes every record of the chat in every table, then its key-image
  // folder; answers the first failing status.
  qvn_status_t deleteChatRoom(int chatId);

  // ---- Engine: file operations, shares and revocation ----
  // FILE-OPERATIONS-PROTECT
  // Writes the container of fPath + "/" + inFile for the chat and answers its
  // path (for content already protected for the chat, the recorded one), or
  // "" on any refusal or failure, which stores nothing and keeps the plain
  // file.
  std::string qvn_encrypt_a_file(int chatId, std::string fPath, std::string inFile,
                                 bool deleteInputFile);
  // Sends the peer the owner's four shares of the container named by the last
  // component of fPath, with the stored permissions.
  void qvn_send_first_otsp(int chatId, std::string fPath,
                           std::optional<unsigned int> seqNo = std::nullopt);
  // Revokes (revokeEnable true) or restores the peer's access to a file.
  // fileHash is the file's hash text, or the container's file name of one of
  // the chat's share records.
  bool revokeMessage(int chatId, std::string fileHash, bool revokeEnable,
                     std::optional<unsigned int> seqNo = std::nullopt);
  // END FILE-OPERATIONS-PROTECT

  // FILE-OPERATIONS-OPEN
  // Answers the plain file's path, one of "SPLITKEYS_REQUESTED",
  // "SPLITKEYS_REVOKED", "SPLITKEYS_DELETED", "SPLITKEYS_EXPIRED", or "".
  [[nodiscard]] std::string qvn_decrypt_a_file(int chatId, std::string fPath, std::string fileName,
                                               bool outgoing,
                                               std::optional<unsigned int> seqNo = std::nullopt);
  // END FILE-OPERATIONS-OPEN

  // GROUPS
  // Makes this side the administrator of a new group on chatId and answers
  // the invitation PDU its members are to receive; or "25" when the chat is
  // already a group, "1" when the key material could not be made or stored
  // or the PDU not serialised, "" when the chat was refused or not recorded.
  [[nodiscard]] std::string qvn_add_new_group(int chatId, std::string chatName);
  // END GROUPS

  // FILE-OPERATIONS-FORWARD
  // No request of the service starts a forward; these serve programs that
  // drive the engine themselves.
  // At the relay: copies the container fPath + "/" + fileName under a new
  // name for forwardToChatId and sends that chat's engine the set-up PDU.
  [[nodiscard]] QvnFileResult qvn_file_forward_peer_add_request(
      int SrcChatId, int forwardToChatId, std::string forwardToName, std::string fPath,
      std::string fileName, bool outgoing, std::optional<unsigned int> seqNo = std::nullopt) const;
  // Opens a forwarded container at the relay (outgoing) or at the forward
  // recipient: the plain file's path, a status word, or "".
  [[nodiscard]] std::string qvn_decrypt_a_forwarded_file(
      int chatId, std::string fPath, std::string fileName, bool outgoing,
      std::optional<unsigned int> seqNo = std::nullopt) const;
  // At the owner: grants or refuses a forward request that waits for its
  // decision, through the relay chat.
  void qvn_owner_relay_forward_sk_response(int chatId, std::string fileHash, std::string fileName,
                                           bool grant,
                                           std::optional<unsigned int> seqNo = std::nullopt) const;
  // END FILE-OPERATIONS-FORWARD

 private:
  SystemInstance();
  ~SystemInstance();
  static void initSingleton();

  // The per-chat deletes: run `sql`, which removes every row of one chat,
  // logging under the name of the store method `method`.
  qvn_status_t deleteRowsOfChat(const char* method, const char* sql, int chatId);

  static SystemInstance* _instance;
  static std::once_flag initInstanceFlag;

  std::string mid;
  std::filesystem::path home;
  sqlite3* db = nullptr;  // guarded by storeMutex
  std::string databaseName;

 public:
  qvn_states_t current_state;
  qvn_events_t requested_event;

 private:
  // Held by every store method and by the close, so the worker's
  // de-initialisation can never close the connection under a running
  // statement of the request thread.
  std::recursive_mutex storeMutex;
};

#endif  // QVN_SI_H
