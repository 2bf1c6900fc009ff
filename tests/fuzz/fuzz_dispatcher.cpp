// Fuzz target: one received PDU into the dispatcher, from each chat the
// fixture holds (the peer, the forward recipient's and the relay's chats and
// a group) and from a chat the store does not hold.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_fixture.h"
#include "fuzz_workspace.h"
#include "qvn_fsm.h"
#include "qvn_si.h"

namespace {

struct Sender {
  int chatId;
  const char* id;
  const char* name;
};

// Each forwarding role takes its PDUs on another chat, so every chat gets
// every PDU.
constexpr Sender kSenders[] = {
    {qvn_fuzz::kPeerChat, "bob@example.org", "Bob"},
    {qvn_fuzz::kRecipientChat, "dave@example.org", "Dave"},
    {qvn_fuzz::kRelayChat, "frank@example.org", "Frank"},
    {qvn_fuzz::kGroupChat, "", "Harbour crew"},
    {qvn_fuzz::kUnknownChat, "grace@example.org", "Grace"},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SystemInstance::setNotificationSink(&qvn_fuzz::discardNotification);
  qvn_fuzz::Workspace::get().prepare(SystemInstance::getInstance(), false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SystemInstance& si = SystemInstance::getInstance();
  qvn_fuzz::Workspace& workspace = qvn_fuzz::Workspace::get();
  workspace.begin(si);
  for (const Sender& sender : kSenders) {
    EventPayload payload;
    payload.eventType = QVN_EVENT_RECEIVED_PEER_PDU;
    payload.mID = sender.id;
    payload.mName = sender.name;
    payload.chatId = sender.chatId;
    payload.pdu.assign(reinterpret_cast<const char*>(data), size);
    payload.seqno = 17;
    qvn_status_t status = QVN_SUCCESS;
    (void)qvn_cb_parse_received_pdu(QVN_STATE_WAITING_FOR_ACTION, QVN_EVENT_RECEIVED_PEER_PDU, si,
                                    &payload, &status);
  }
  workspace.end(si);
  return 0;
}
