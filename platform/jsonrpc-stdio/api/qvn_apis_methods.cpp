// The chat, configuration, message, file protection and file opening
// methods: each checks its parameters, calls one engine or store operation
// through `si` and builds its reply.
#include <cjson/cJSON.h>

#include <functional>
#include <optional>

#include "qvn_apis.h"
#include "qvn_apis_params.h"
#include "qvn_logging.h"

using namespace qvn_service;

namespace {

// Every boolean method answers with the word true or false as its result text, so all of them
// share the same two spellings.
std::string boolReply(bool value, int seqno) {
  return createSuccessResponse(value ? "true" : "false", seqno);
}

// Chats the store does not hold keep -1 in both, and so read as not ready.
void chatStatus(int chatId, int& ready, int& blocked) {
  // The status of getChatStatus is discarded, so these presets are what a failed lookup leaves
  // behind; callers test ready == 1, which -1 never passes.
  ready = -1;
  blocked = -1;
  (void)si.getChatStatus(chatId, ready, blocked);
}

// Maps the four split-key states to the words the access-state replies carry; any other value
// reads "invalid state", including the 0 that fileAccessState returns.
const char* accessStateWord(int state) {
  switch (state) {
    case QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE: return "active";
    case QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REQUEST: return "requested";
    case QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED: return "revoked";
    case QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED: return "blocked";
    default: return "invalid state";
  }
}

// A file with no record (or no name to look it up by) has no state, so it
// answers "invalid state" rather than a value nobody wrote.
int fileAccessState(int chatId, const std::string& fileName, bool outgoing) {
  // An empty name returns 0 before any store lookup is made.
  if (fileName.empty()) return 0;
  // Outgoing files are read from the received split-key table, which yields a state value;
  // incoming ones are read from the sent table, which yields only a revoked flag.
  if (outgoing) {
    int state = 0;
    qvn_status_t status =
        si.getReceivedSplitKeysTB(chatId, fileName, std::nullopt, std::nullopt, std::ref(state));
    // A failed lookup drops whatever state holds and returns 0.
    return status == QVN_SUCCESS ? state : 0;
  }
  bool revoked = false;
  qvn_status_t status =
      si.getSentSplitKeysTB(chatId, fileName, std::nullopt, std::nullopt, std::nullopt,
                            std::nullopt, std::nullopt, std::ref(revoked));
  if (status != QVN_SUCCESS) return 0;
  return revoked ? QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED
                 : QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE;
}

}  // namespace

// ---------------------------------------------------------------------------
// Chat, configuration and message methods

std::string cjsonIsChatClient(const std::string& mimeHeader, int seqno) {
  // The value stays "false" unless the engine finds a chat version in the header.
  const char* value = "false";
  if (si.containsChatVersion(mimeHeader)) {
    QVN_LOG(4, "Chat-Version: 1.0 found!");
    value = "true";
  } else {
    QVN_LOG(4, "Chat-Version: 1.0 not found.");
  }
  // The value is printed as a JSON string, so the result is {"isChatClient":"true"}, not a JSON
  // boolean.
  return createSuccessResponse(oneMemberObject("isChatClient", value), seqno);
}

bool cjsonSetConfiguration(const std::string& key, const std::string& value) {
  // Every other key goes to the store as given; the result is only whether setConfig reported
  // success.
  if (key != "password") return si.setConfig(key, value) == QVN_SUCCESS;
  // A password is never stored in clear, whoever writes it.
  std::string hashed;
  // If hashing fails, the && stops before setConfig runs, so nothing is written and the method
  // answers false.
  return si.hashPassword(value, hashed) && si.setConfig(key, hashed) == QVN_SUCCESS;
}

bool cjsonIsPeerAdded(int chatId) { return si.chatExist(chatId); }

bool cjsonAddMessage(int msgId, int chatId, int fromId, const std::string& msgText,
                     const std::string& msgType, const std::string& mediaPath,
                     const std::string& fileName, int fileSessionTimeout, int canDownload,
                     int canForward, int numPeerSplitKeysRequest, const std::string& forwardedTo,
                     int sentQuorvaneProtected) {
  // Any status other than QVN_SUCCESS becomes false, which serveAddMessage answers as an internal
  // error.
  return si.insertMessagesTB(msgId, chatId, fromId, msgText, msgType, mediaPath, fileName,
                             fileSessionTimeout, canDownload, canForward, numPeerSplitKeysRequest,
                             forwardedTo, sentQuorvaneProtected) == QVN_SUCCESS;
}

bool cjsonIsChatQuorvaneProtected(int chatId) {
  int ready, blocked;
  chatStatus(chatId, ready, blocked);
  // Both conditions must hold: an unknown chat keeps ready = -1, and blocked = -1 also fails the
  // test.
  return ready == 1 && blocked == 0;
}

bool cjsonIsMsgQuorvaneProtected(int chatId, int msgId) {
  return si.sentMessageProtectedTB(chatId, msgId);
}

bool cjsonDeleteChat(int chatId) {
  int ready, blocked;
  chatStatus(chatId, ready, blocked);
  // Only a ready chat is deleted; an unknown or unready chat answers false without touching the
  // store.
  if (ready != 1) return false;
  qvn_status_t status = si.deleteChatRoom(chatId);
  QVN_LOG(4, "Deleting chat room");
  return status == QVN_SUCCESS;
}

// ---------------------------------------------------------------------------
// File protection methods

std::string cjsonEncryptFile(int chatId, const std::string& filePath, const std::string& fileName,
                             bool deleteInputFile, int seqno) {
  // Whatever string the engine returns goes out as the encryptedFile member, and the reply is
  // always a success.
  std::string container = si.qvn_encrypt_a_file(chatId, filePath, fileName, deleteInputFile);
  return createSuccessResponse(oneMemberObject("encryptedFile", container), seqno);
}

void cjsonFreshOtsp(int chatId, const std::string& filePath) {
  // Nothing comes back from this call, which is why serveFreshOtsp answers with no reply line.
  si.qvn_send_first_otsp(chatId, filePath, std::nullopt);
}

bool cjsonRevokeMsg(int chatId, const std::string& fileName) {
  // Only the last path component is used, e.g. "/a/b/file.qvn" becomes "file.qvn".
  std::string name = fileNameComponent(fileName);
  QVN_LOG(4, "Received filename %s", name.c_str());
  int ready, blocked;
  chatStatus(chatId, ready, blocked);
  // An unknown or unready chat answers false without asking the engine to revoke anything.
  if (ready != 1) return false;
  // The engine takes either the file's hash or the container's name.
  (void)si.revokeMessage(chatId, name, true, std::nullopt);
  // Once the chat is ready, the answer is true whatever revokeMessage returns.
  return true;
}

void cjsonSetFileAccessState(int chatId, const std::string& qvnFilename, bool outgoing,
                             bool allowDownload, bool allowForward, int accessTime) {
  // Incoming files are left untouched, yet serveSetFileAttributes still answers with success.
  if (!outgoing) return;
  (void)si.updateSentSplitKeysFileAttributesTB(chatId, fileNameComponent(qvnFilename),
                                               allowDownload, allowForward, accessTime);
}

// ---------------------------------------------------------------------------
// File opening and access-state methods

std::string cjsonDecryptFile(int chatId, const std::string& filePath, const std::string& fileName,
                             int direction, int seqno) {
  // Any nonzero direction counts as true; for example, 2 and -1 both do.
  std::string result = si.qvn_decrypt_a_file(chatId, filePath, fileName, direction != 0, std::nullopt);
  return createSuccessResponse(oneMemberObject("decryptedFile", result), seqno);
}

std::string cjsonGetFileAccessState(int chatId, const std::string& fileName, bool outgoing,
                                    int seqno) {
  // A missing record or a failed lookup gives 0 here, which the reply spells "invalid state".
  int state = fileAccessState(chatId, fileName, outgoing);
  QVN_LOG(4, "Filename %s File State: %d", fileName.c_str(), state);
  return createSuccessResponse(oneMemberObject("fileAccessState", accessStateWord(state)), seqno);
}

std::string cjsonGetFileForwardAccessState(int chatId, const std::string& fileName, bool outgoing,
                                           int seqno) {
  // This reads the same state as cjsonGetFileAccessState and uses the same member name, so the two
  // methods give the same reply for the same request.
  int state = fileAccessState(chatId, fileName, outgoing);
  QVN_LOG(4, "Filename %s File State: %d", fileName.c_str(), state);
  return createSuccessResponse(oneMemberObject("fileAccessState", accessStateWord(state)), seqno);
}

// ---------------------------------------------------------------------------
// Parameter checks and replies

namespace qvn_service {

std::string serveIsChatClient(const cJSON*, const cJSON* params, int seqno) {
  std::string mimeHeader;
  // A missing or non-string mimeHeader gets INVALID_PARAMS before the engine is asked.
  if (!checkedString(params, "mimeHeader", mimeHeader)) return invalidParamsReply(seqno);
  return cjsonIsChatClient(mimeHeader, seqno);
}

std::string serveSetConfiguration(const cJSON*, const cJSON* params, int seqno) {
  std::string key, value;
  if (!checkedString(params, "key", key) || !checkedString(params, "value", value)) {
    return invalidParamsReply(seqno);
  }
  return boolReply(cjsonSetConfiguration(key, value), seqno);
}

std::string serveIsPeerAdded(const cJSON*, const cJSON* params, int seqno) {
  int chatId;
  if (!checkedNumber(params, "chatId", chatId)) return invalidParamsReply(seqno);
  return boolReply(cjsonIsPeerAdded(chatId), seqno);
}

std::string serveAddMessage(const cJSON*, const cJSON* params, int seqno) {
  int chatId;
  std::string fileName;
  // Only chatId and fileName can cause INVALID_PARAMS; every other member is read without a type
  // check, and a missing text such as msgText reads as "".
  if (!checkedNumber(params, "chatId", chatId) || !checkedString(params, "fileName", fileName)) {
    return invalidParamsReply(seqno);
  }
  bool added = cjsonAddMessage(
      uncheckedNumber(params, "msgId"), chatId, uncheckedNumber(params, "fromId"),
      uncheckedText(params, "msgText"), uncheckedText(params, "msgType"),
      uncheckedText(params, "mediaPath"), fileName, uncheckedNumber(params, "fileSessionTimeout"),
      uncheckedNumber(params, "canDownload"), uncheckedNumber(params, "canForward"),
      uncheckedNumber(params, "numPeerSplitKeysRequest"), uncheckedText(params, "forwardedTo"),
      uncheckedNumber(params, "sentQuorvaneProtected"));
  // The request itself was sound; the store failed to record it.
  if (!added) return createErrorResponse(ErrorCode::INTERNAL_ERROR, "Internal error", seqno);
  // The success result is this fixed text, not the stored message.
  return createSuccessResponse("Message added to the TB", seqno);
}

std::string serveIsChatQuorvaneProtected(const cJSON*, const cJSON* params, int seqno) {
  int chatId;
  if (!checkedNumber(params, "chatId", chatId)) return invalidParamsReply(seqno);
  return boolReply(cjsonIsChatQuorvaneProtected(chatId), seqno);
}

std::string serveIsMsgQuorvaneProtected(const cJSON*, const cJSON* params, int seqno) {
  int chatId;
  if (!checkedNumber(params, "chatId", chatId)) return invalidParamsReply(seqno);
  // msgId is read without a type check, so only chatId can cause this method to be refused.
  return boolReply(cjsonIsMsgQuorvaneProtected(chatId, uncheckedNumber(params, "msgId")), seqno);
}

std::string serveDeleteChat(const cJSON*, const cJSON* params, int seqno) {
  int chatId;
  if (!checkedNumber(params, "chatId", chatId)) return invalidParamsReply(seqno);
  return boolReply(cjsonDeleteChat(chatId), seqno);
}

std::string serveEncryptFile(const cJSON*, const cJSON* params, int seqno) {
  int chatId;
  std::string filePath, fileName;
  bool deleteInputFile;
  if (!checkedNumber(params, "chatId", chatId) || !checkedString(params, "filePath", filePath) ||
      !checkedString(params, "fileName", fileName) ||
      !checkedBool(params, "deleteInputFile", deleteInputFile)) {
    return invalidParamsReply(seqno);
  }
  return cjsonEncryptFile(chatId, filePath, fileName, deleteInputFile, seqno);
}

std::string serveFreshOtsp(const cJSON* request, const cJSON* params, int seqno) {
  int chatId;
  std::string filePath;
  if (!checkedNumber(params, "chatId", chatId) || !checkedString(params, "filePath", filePath) ||
      !cJSON_IsNumber(member(request, "seqno"))) {
    return invalidParamsReply(seqno);
  }
  cjsonFreshOtsp(chatId, filePath);
  // An empty string tells the request loop that no reply line is due.
  return "";
}

std::string serveRevokeMsg(const cJSON*, const cJSON* params, int seqno) {
  int chatId;
  std::string fileName;
  if (!checkedNumber(params, "chatId", chatId) || !checkedString(params, "fileName", fileName)) {
    return invalidParamsReply(seqno);
  }
  return boolReply(cjsonRevokeMsg(chatId, fileName), seqno);
}

std::string serveSetFileAttributes(const cJSON*, const cJSON* params, int seqno) {
  // outgoing, allowDownload and allowForward arrive as JSON numbers, not booleans, and count as
  // true when nonzero.
  int chatId, outgoing, allowDownload, allowForward, accessTime;
  std::string qvnFilename;
  if (!checkedNumber(params, "chatId", chatId) || !checkedNumber(params, "outgoing", outgoing) ||
      !checkedNumber(params, "allowDownload", allowDownload) ||
      !checkedNumber(params, "allowForward", allowForward) ||
      !checkedNumber(params, "accessTime", accessTime) ||
      !checkedString(params, "qvnFilename", qvnFilename)) {
    return invalidParamsReply(seqno);
  }
  // Beyond this the expiry arithmetic wraps and the file would expire early.
  if (accessTime < 0 || accessTime > QVN_MAX_ACCESS_TIME_MINUTES) return invalidParamsReply(seqno);
  // The reply is a success even when outgoing is 0 and nothing is stored, or when the store update
  // fails.
  cjsonSetFileAccessState(chatId, qvnFilename, outgoing != 0, allowDownload != 0, allowForward != 0,
                          accessTime);
  return createSuccessResponse("File attributes assigned", seqno);
}

std::string serveDecryptFile(const cJSON*, const cJSON* params, int seqno) {
  int chatId, direction;
  std::string filePath, fileName;
  if (!checkedNumber(params, "chatId", chatId) || !checkedString(params, "filePath", filePath) ||
      !checkedString(params, "fileName", fileName) ||
      !checkedNumber(params, "direction", direction)) {
    return invalidParamsReply(seqno);
  }
  // direction must be a number, but the engine only sees whether it is nonzero.
  return cjsonDecryptFile(chatId, filePath, fileName, direction, seqno);
}

std::string serveGetFileAccessState(const cJSON*, const cJSON* params, int seqno) {
  int chatId;
  std::string fileName;
  if (!checkedNumber(params, "chatId", chatId) || !checkedString(params, "fileName", fileName)) {
    return invalidParamsReply(seqno);
  }
  // outgoing is read without a type check, so it can never cause INVALID_PARAMS; its value only
  // chooses which table fileAccessState reads.
  return cjsonGetFileAccessState(chatId, fileName, uncheckedNumber(params, "outgoing") != 0, seqno);
}

std::string serveGetFileForwardAccessState(const cJSON*, const cJSON* params, int seqno) {
  int chatId;
  std::string fileName;
  if (!checkedNumber(params, "chatId", chatId) || !checkedString(params, "fileName", fileName)) {
    return invalidParamsReply(seqno);
  }
  // This reads outgoing the same way as serveGetFileAccessState, so both methods choose the table
  // by the same rule.
  return cjsonGetFileForwardAccessState(chatId, fileName, uncheckedNumber(params, "outgoing") != 0,
                                        seqno);
}

}  // namespace qvn_service
