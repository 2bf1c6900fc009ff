// Test-only method of the test engine: creating a group, which no request of
// the product starts.
#include <string>

#include "qvn_apis.h"
#include "qvn_apis_params.h"
#include "qvn_si.h"

namespace {

// The answer may be PDU bytes, which a JSON text cannot carry whole.
std::string lowerHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0f]);
  }
  return hex;
}

// {"chatId": number, "chatName": text} -> the operation's answer as lower-case hex.
std::string serveTestAddNewGroup(const cJSON*, const cJSON* params, int seqno) {
  int chatId;
  std::string chatName;
  if (!qvn_service::checkedNumber(params, "chatId", chatId) ||
      !qvn_service::checkedString(params, "chatName", chatName)) {
    return qvn_service::invalidParamsReply(seqno);
  }
  const std::string answer = SystemInstance::getInstance().qvn_add_new_group(chatId, chatName);
  return createSuccessResponse(lowerHex(answer), seqno);
}

const bool registered = (qvn_service::registerExtraMethod("testAddNewGroup", serveTestAddNewGroup), true);

}  // namespace
