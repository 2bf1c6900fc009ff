// Creating a group: this side draws the group's key images and recipes and
// hands the invitation PDU to its caller, which delivers it to the members.
#include <string>

#include "QuorvaneProtocol.pb.h"
#include "qvn_fsm_material.h"
#include "qvn_logging.h"
#include "qvn_si.h"

std::string SystemInstance::qvn_add_new_group(int chatId, std::string chatName) {
  if (chatId <= 0) {
    QVN_LOG(1, "Refused group for chat [%d]\n", chatId);
    return "";
  }
  int type = 0;
  std::string name;
  if (chatExist(chatId, type, name) && type == QVN_CHAT_TYPE_GROUP) {
    QVN_LOG(1, "Group %s [%d] already exists\n", chatName.c_str(), chatId);
    return std::to_string(QVN_APP_STATUS_GROUP_ALREADY_EXISTS);
  }
  // A chat id may already hold a batch of this second (its one-to-one
  // handshake): the group is refused before anything is written.
  const std::string failed = std::to_string(QVN_APP_STATUS_FAILED);
  const std::string epoch = getEpoch();
  if (qvn_material::batchNamesTaken(*this, chatId, epoch)) return failed;
  if (setGroupChat(chatId, QVN_CHAT_TYPE_GROUP, chatName, true) != QVN_SUCCESS) return "";

  // The group stays unprotected unless every image and recipe is stored:
  // members would otherwise hold recipes this side cannot use.
  QvanPDU invitation;
  invitation.set_msgtype(QVN_PDU_MSG_TYPE_GROUP_ADD_REQUEST);
  if (!qvn_material::generateOwnMaterial(*this, nullptr, chatId, chatName, epoch, invitation,
                                         qvn_material::RowWrites::kRequired)) {
    return failed;
  }
  std::string bytes;
  if (!invitation.SerializeToString(&bytes)) {
    QVN_LOG(1, "Failed to serialize QvanPDU to byte stream.");
    return failed;
  }
  QVN_LOG(4, "New group added successfully: %d\n", chatId);
  (void)updateChatProtection(chatId, QVN_PEER_PROTECTED);
  return bytes;
}
