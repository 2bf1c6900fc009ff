// Joining a group: an invitation from a chat the store does not hold records
// the chat as a group and keeps the administrator's key material as received.
#include <string>

#include "QuorvaneProtocol.pb.h"
#include "qvn_fsm.h"
#include "qvn_fsm_material.h"
#include "qvn_logging.h"

using namespace qvn_material;

bool qvn_cb_received_add_new_group_request(SystemInstance& si, EventPayload* payload) {
  if (payload == nullptr || payload->chatId <= 0) {
    QVN_LOG(1, "Refused group request for chat [%d]\n", payload == nullptr ? 0 : payload->chatId);
    return false;
  }
  const int chatId = payload->chatId;
  // Everything that can refuse the invitation comes before the group is
  // recorded, so a refused invitation leaves no group behind and may be
  // delivered again.
  QvanPDU received;
  if (!decodePdu(si, payload, received) ||
      !checkPeerNames(si, payload, received, RecipeImages::kSamePdu) ||
      !writeReceivedImages(si, payload, received)) {
    return false;
  }
  if (si.setGroupChat(chatId, QVN_CHAT_TYPE_GROUP, payload->mName, false) != QVN_SUCCESS) {
    return false;
  }
  if (!recordReceivedMaterial(si, payload, received)) return false;

  QVN_LOG(4, "New chat group added %d [%s]\n", chatId, payload->mName.c_str());
  notify(si, payload, QVN_APP_STATUS_GROUP_ADD_ACCEPTED, "");
  return true;
}
