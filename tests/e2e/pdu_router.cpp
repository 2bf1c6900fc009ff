/*
 * Plays the chat application between engine processes. addPeers runs the handshake, records both
 * directions of each chat link, and lists each engine once in first-added order. pump works in
 * rounds: it waits on every engine that was just given something until a barrier request comes
 * back answered. It then drains all engines' notifications, forwards each PDU to the linked end
 * and marks that end busy. It stops after a round that forwards nothing.
 */
#include "e2e/pdu_router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <set>

#include "e2e/e2e_support.h"

namespace qvn_e2e {

// A notification with no PDU has an empty `to`, which is printed as "nobody".
void PrintTo(const Delivery& delivery, std::ostream* out) {
  *out << "{" << delivery.from << " code " << delivery.messageType << " PDU " << delivery.pduType
       << " -> " << (delivery.to.empty() ? "nobody" : delivery.to) << " chat " << delivery.toChat
       << "}";
}

void PduRouter::addPeers(EngineProcess& a, int chatOnA, EngineProcess& b, int chatOnB) {
  qvn_e2e::addPeers(a, chatOnA, b, chatOnB);
  peers_[{&a, chatOnA}] = End{&b, chatOnB};
  peers_[{&b, chatOnB}] = End{&a, chatOnA};
  for (EngineProcess* engine : {&a, &b}) {
    // engines_ keeps first-added order without duplicates, and pump reads notifications in that
    // order.
    if (std::find(engines_.begin(), engines_.end(), engine) == engines_.end()) {
      engines_.push_back(engine);
    }
  }
}

void PduRouter::waitUntilIdle(EngineProcess& engine) {
  // Only one chat of the engine is needed to address the barrier. If it has several, the last in
  // map order is used; if it has none, chat 0 is used.
  int chat = 0;
  for (const auto& [key, end] : peers_) {
    if (key.first == &engine) chat = key.second;
  }
  // A fresh seqno for each barrier lets the loop below skip answers to older barriers.
  const int seqno = ++nextBarrier_;
  const std::string unknownHash(64, '0');
  engine.deliver(chat, bytesOf(std::string("\x08\x05\x22\x44\x12\x42\x0a\x40", 8) + unknownHash),
                 "router", seqno);
  for (;;) {
    std::optional<Line> answered = engine.waitNotification(QVN_APP_STATUS_PEER_SPLITKEYS_DELETED);
    if (!answered) {
      ADD_FAILURE() << engine.name() << ": the worker did not answer the barrier " << seqno;
      return;
    }
    if (answered->seqNo == seqno) return;
  }
}

std::vector<Delivery> PduRouter::pump() {
  std::vector<Delivery> seen;
  std::set<EngineProcess*> busy(engines_.begin(), engines_.end());
  while (!busy.empty()) {
    for (EngineProcess* engine : busy) waitUntilIdle(*engine);
    // Only engines that receive a PDU in this round are waited on in the next one.
    busy.clear();
    for (EngineProcess* engine : engines_) {
      for (const Line& note : engine->takeNotifications()) {
        Delivery delivery;
        delivery.from = engine->name();
        delivery.messageType = note.messageType;
        delivery.chatId = note.chatId;
        delivery.fwdChatId = note.fwdChatId;
        delivery.pdu = note.pdu;
        if (note.pdu.empty()) {
          seen.push_back(delivery);
          continue;
        }
        delivery.pduType = pduType(note.pdu);
        // A non-zero fwdChatId picks another chat of the same engine: a note on chat 12 with
        // fwdChatId 30 goes to the peer of chat 30.
        const int chat = note.fwdChatId != 0 ? note.fwdChatId : note.chatId;
        auto peer = peers_.find({engine, chat});
        if (peer == peers_.end()) {
          ADD_FAILURE() << engine->name() << " notified a PDU for chat " << chat
                        << ", which has no peer: " << note.text;
          seen.push_back(delivery);
          continue;
        }
        delivery.to = peer->second.engine->name();
        delivery.toChat = peer->second.chat;
        peer->second.engine->deliver(peer->second.chat, note.pdu, engine->name());
        busy.insert(peer->second.engine);
        seen.push_back(delivery);
      }
    }
  }
  return seen;
}

}  // namespace qvn_e2e
