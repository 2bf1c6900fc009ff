#ifndef QVN_TESTS_E2E_PDU_ROUTER_H
#define QVN_TESTS_E2E_PDU_ROUTER_H

// The chat application between several engines: every chat of an engine has
// a peer chat on another engine, and the PDU of a notification goes to the
// peer of the notification's chat, or, when the line carries "fwdChatId", to
// the peer of that chat of the same engine. The router knows nothing else.

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/engine_driver.h"

namespace qvn_e2e {

// One notification that the router saw, and where its PDU went.
struct Delivery {
  Delivery() = default;
  Delivery(std::string fromEngine, int code, int type, std::string toEngine, int chat)
      : from(std::move(fromEngine)),
        messageType(code),
        pduType(type),
        to(std::move(toEngine)),
        toChat(chat) {}

  std::string from;  // the engine that wrote the notification
  int messageType = -1;
  int pduType = -1;  // -1: no PDU
  std::string to;    // the engine it was delivered to; "" when none
  int toChat = 0;
  // Not compared: what the line carried.
  int chatId = 0;
  int fwdChatId = 0;
  std::vector<uint8_t> pdu;

  bool operator==(const Delivery& other) const {
    return from == other.from && messageType == other.messageType && pduType == other.pduType &&
           to == other.to && toChat == other.toChat;
  }
};

// For GoogleTest's messages.
void PrintTo(const Delivery& delivery, std::ostream* out);

class PduRouter {
 public:
  // Runs the handshake (a adds b) and links the two ends of the chat.
  void addPeers(EngineProcess& a, int chatOnA, EngineProcess& b, int chatOnB);

  // Delivers the PDU of every notification the engines hold or write, and of
  // those the deliveries cause in turn, until every engine is idle and none
  // is left. Answers the notifications in the order they were handled.
  std::vector<Delivery> pump();

 private:
  struct End {
    EngineProcess* engine;
    int chat;
  };

  // Returns once the engine's worker has handled every PDU delivered to it:
  // a share request for a file nobody holds is answered, in order, behind them.
  void waitUntilIdle(EngineProcess& engine);

  std::map<std::pair<const EngineProcess*, int>, End> peers_;
  std::vector<EngineProcess*> engines_;
  int nextBarrier_ = 900000;
};

}  // namespace qvn_e2e

#endif  // QVN_TESTS_E2E_PDU_ROUTER_H
