// Test-only methods of the test engine: the three forwarding operations,
// which no request of the product starts.
#include <cjson/cJSON.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "qvn_apis.h"
#include "qvn_apis_params.h"
#include "qvn_si.h"

namespace {

// The request's number travels in the operations' notifications.
std::optional<unsigned int> requestNumber(int seqno) {
  if (seqno <= 0) return std::nullopt;
  return static_cast<unsigned int>(seqno);
}

// {"srcChatId", "forwardToChatId": numbers, "forwardToName", "filePath",
// "fileName": texts, "outgoing": bool} -> {"success": bool, "filePath": text}.
std::string serveTestForwardFile(const cJSON*, const cJSON* params, int seqno) {
  int srcChatId, forwardToChatId;
  std::string forwardToName, filePath, fileName;
  bool outgoing;
  if (!qvn_service::checkedNumber(params, "srcChatId", srcChatId) ||
      !qvn_service::checkedNumber(params, "forwardToChatId", forwardToChatId) ||
      !qvn_service::checkedString(params, "forwardToName", forwardToName) ||
      !qvn_service::checkedString(params, "filePath", filePath) ||
      !qvn_service::checkedString(params, "fileName", fileName) ||
      !qvn_service::checkedBool(params, "outgoing", outgoing)) {
    return qvn_service::invalidParamsReply(seqno);
  }
  const QvnFileResult result = SystemInstance::getInstance().qvn_file_forward_peer_add_request(
      srcChatId, forwardToChatId, forwardToName, filePath, fileName, outgoing,
      requestNumber(seqno));
  cJSON* object = cJSON_CreateObject();
  cJSON_AddBoolToObject(object, "success", result.success);
  cJSON_AddStringToObject(object, "filePath", result.filepath.c_str());
  char* printed = cJSON_PrintUnformatted(object);
  std::string text = printed != nullptr ? printed : "";
  std::free(printed);
  cJSON_Delete(object);
  return createSuccessResponse(text, seqno);
}

// {"chatId": number, "filePath", "fileName": texts, "outgoing": bool}
// -> {"decryptedFile": the path, a status word or ""}.
std::string serveTestDecryptForwardedFile(const cJSON*, const cJSON* params, int seqno) {
  int chatId;
  std::string filePath, fileName;
  bool outgoing;
  if (!qvn_service::checkedNumber(params, "chatId", chatId) ||
      !qvn_service::checkedString(params, "filePath", filePath) ||
      !qvn_service::checkedString(params, "fileName", fileName) ||
      !qvn_service::checkedBool(params, "outgoing", outgoing)) {
    return qvn_service::invalidParamsReply(seqno);
  }
  const std::string answer = SystemInstance::getInstance().qvn_decrypt_a_forwarded_file(
      chatId, filePath, fileName, outgoing, requestNumber(seqno));
  return createSuccessResponse(qvn_service::oneMemberObject("decryptedFile", answer), seqno);
}

// {"chatId": number, "fileHash", "fileName": texts, "grant": bool} -> "done";
// the answer to the relay leaves in a notification before the reply.
std::string serveTestOwnerForwardDecision(const cJSON*, const cJSON* params, int seqno) {
  int chatId;
  std::string fileHash, fileName;
  bool grant;
  if (!qvn_service::checkedNumber(params, "chatId", chatId) ||
      !qvn_service::checkedString(params, "fileHash", fileHash) ||
      !qvn_service::checkedString(params, "fileName", fileName) ||
      !qvn_service::checkedBool(params, "grant", grant)) {
    return qvn_service::invalidParamsReply(seqno);
  }
  SystemInstance::getInstance().qvn_owner_relay_forward_sk_response(chatId, fileHash, fileName,
                                                                    grant, requestNumber(seqno));
  return createSuccessResponse("done", seqno);
}

const bool registered =
    (qvn_service::registerExtraMethod("testForwardFile", serveTestForwardFile),
     qvn_service::registerExtraMethod("testDecryptForwardedFile", serveTestDecryptForwardedFile),
     qvn_service::registerExtraMethod("testOwnerForwardDecision", serveTestOwnerForwardDecision),
     true);

}  // namespace
