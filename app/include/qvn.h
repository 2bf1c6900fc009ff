#ifndef QVN_H
#define QVN_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <queue>
#include <string>

#include "qvn_errcode.h"

// The "message_type" of every notification line.
typedef enum {
  QVN_APP_STATUS_ERROR = 0,
  QVN_APP_STATUS_FAILED = 1,
  QVN_APP_STATUS_INVALID_REQUEST = 2,
  QVN_APP_STATUS_VAULT_IS_READY = 3,
  QVN_APP_STATUS_VAULT_FAILED = 4,
  QVN_APP_STATUS_USER_ALREADY_EXISTS = 5,
  QVN_APP_STATUS_USER_DOESNOT_EXISTS = 6,
  QVN_APP_STATUS_PEER_ALREADY_ADDED = 7,
  QVN_APP_STATUS_SEND_PEER_PDU = 8,
  QVN_APP_STATUS_PEER_ADD_ACCEPTED = 9,
  QVN_APP_STATUS_PEER_ADD_COMPLETE = 10,
  QVN_APP_STATUS_PEER_ADD_CONCLUDED = 11,
  QVN_APP_STATUS_PEER_ADD_PENDING = 12,
  QVN_APP_STATUS_PEER_BLOCKED = 13,
  QVN_APP_STATUS_FILE_ENCRYPTED = 14,
  QVN_APP_STATUS_FILE_ENCRYPTION_FAILED = 15,
  QVN_APP_STATUS_FILE_DECRYPTION_FAILED = 16,
  QVN_APP_STATUS_INVALID_FILE = 17,
  QVN_APP_STATUS_FILE_INACCESSIBLE = 18,
  QVN_APP_STATUS_AWAITING_PEER_AUTH = 19,
  QVN_APP_STATUS_PEER_SPLITKEYS_REQUEST = 20,
  QVN_APP_STATUS_PEER_SPLITKEYS_RESPONSE = 21,
  QVN_APP_STATUS_PEER_SPLITKEYS_REVOKED = 22,
  QVN_APP_STATUS_PEER_OTSP_SPLITKEYS = 23,
  QVN_APP_STATUS_DELETE_CHAT = 24,
  QVN_APP_STATUS_GROUP_ALREADY_EXISTS = 25,
  QVN_APP_STATUS_GROUP_ADD_ACCEPTED = 26,
  QVN_APP_STATUS_FORWARD_PDU = 27,
  QVN_APP_STATUS_FORWARD_SPLITKEYS_REQUEST = 28,
  QVN_APP_STATUS_RELAY_FORWARD_SPLITKEYS_REQUEST = 29,
  QVN_APP_STATUS_REVERT_FORWARD_SPLITKEYS_REQUEST = 30,
  QVN_APP_STATUS_RELAY_BACKWARD_SPLITKEYS_RESPONSE = 31,
  QVN_APP_STATUS_PEER_SPLITKEYS_DELETED = 32,
  QVN_APP_STATUS_PEER_SPLITKEYS_UNDO_REVOKED = 33,
  QVN_APP_STATUS_FORWARD_SPLITKEYS_REVOKED = 34,
  QVN_APP_STATUS_LAST = 35
} qvn_app_status_t;

typedef enum {
  QVN_EVENT_CREATE_NONE = 0,
  QVN_EVENT_CREATE_VAULT = 1,
  QVN_EVENT_DEINIT = 2,
  QVN_EVENT_ABORT = 3,
  QVN_EVENT_SHUTDOWN = 4,
  QVN_EVENT_ADD_NEW_PEER = 5,
  QVN_EVENT_RECEIVED_PEER_PDU = 6,
  QVN_EVENT_STOP_RENDERING = 7,
  QVN_EVENT_PEER_OFFLINE = 8,
  QVN_EVENT_PEER_TIMEOUT_REACHED = 9,
  QVN_EVENT_FILE_SANITY_FAILED = 10,
  QVN_EVENT_LAST = 11
} qvn_events_t;

typedef enum {
  QVN_STATE_INIT = 0,
  QVN_STATE_WAITING_FOR_ACTION = 1,
  QVN_STATE_LAST = 2
} qvn_states_t;

// The PDU types carried in QvanPDU.msgType; the wire carries the number.
typedef enum {
  QVN_PDU_MSG_TYPE_NONE = 0,
  QVN_PDU_MSG_TYPE_PEER_ADD_REQUEST = 1,
  QVN_PDU_MSG_TYPE_PEER_ADD_ACCEPTED = 2,
  QVN_PDU_MSG_TYPE_PEER_ADD_COMPLETE = 3,
  QVN_PDU_MSG_TYPE_PEER_ADD_BLOCKED = 4,
  QVN_PDU_MSG_TYPE_SPLITKEYS_REQUEST = 5,
  QVN_PDU_MSG_TYPE_SPLITKEYS_RESPONSE = 6,
  QVN_PDU_MSG_TYPE_SPLITKEYS_REVOKED = 7,
  QVN_PDU_MSG_TYPE_PEER_OTSP_SPLITKEYS = 8,
  QVN_PDU_MSG_TYPE_DELETE_CHAT = 9,
  QVN_PDU_MSG_TYPE_GROUP_ADD_REQUEST = 10,
  QVN_PDU_MSG_TYPE_SPLITKEYS_DELETED = 11,
  QVN_PDU_MSG_TYPE_FILE_FORWARD_REQUEST = 12,
  QVN_PDU_MSG_TYPE_FILE_FORWARD_RESPONSE = 13,
  QVN_PDU_MSG_TYPE_FORWARD_PEER_ADD_REQUEST = 14,
  QVN_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REQUEST = 15,
  QVN_PDU_MSG_TYPE_RELAY_FORWARD_SPLITKEYS_REQUEST = 16,
  QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST = 17,
  QVN_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_RESPONSE = 18,
  QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_BLOCKED = 19,
  QVN_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_BLOCKED = 20,
  QVN_PDU_MSG_TYPE_FORWARD_SPLITKEYS_DELETED = 21,
  QVN_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REVOKED = 22,
  QVN_PDU_MSG_TYPE_SPLITKEYS_UNDO_REVOKED = 23,
  QVN_PDU_MSG_TYPE_LAST = 24
} qvn_pdu_msg_type_t;

// The value of every `state` column of the split-key tables.
typedef enum {
  QVN_SPLITKEYS_STATE_TYPE_NONE = 0,
  QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE = 1,
  QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REQUEST = 2,
  QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED = 3,
  QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED = 4,
  QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_DELETED = 5,
  QVN_SPLITKEYS_STATE_TYPE_RELAY_SPLITKEY_TO_OWNER = 6,
  QVN_SPLITKEYS_STATE_TYPE_RELAY_SPLITKEY_TO_RECIPIENT = 7,
  QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_WAITING_OWNER_ACTION = 8,
  QVN_SPLITKEYS_STATE_TYPE_LAST = 9
} qvn_splitkeys_state_t;

typedef enum {
  QVN_CHAT_TYPE_NONE = 0,
  QVN_CHAT_TYPE_SINGLE = 1,
  QVN_CHAT_TYPE_GROUP = 2,
  QVN_CHAT_TYPE_BROADCAST = 3,
  QVN_CHAT_TYPE_LAST = 4
} qvn_chat_types_t;

typedef enum {
  QVN_TIMER_TYPE_NONE = 0,
  QVN_TIMER_TYPE_SPLITKEYS_SESSION = 1,
  QVN_TIMER_TYPE_CUSTOM_SPLITKEYS_SESSION = 2,
  QVN_TIMER_TYPE_LAST = 3
} qvn_timers_t;

typedef enum {
  QVN_PEER_MSG_TYPE_NONE = 0,
  QVN_PEER_MSG_TYPE_KDF_ALREADY_SHARED = 1,
  QVN_PEER_MSG_TYPE_LAST = 2
} qvn_peer_msg_type_t;

// The largest access time, in minutes, whose expiry arithmetic (minutes * 60
// as an unsigned 32-bit number) does not wrap.
constexpr int QVN_MAX_ACCESS_TIME_MINUTES = 71582788;

// Access times can come from a peer: kept within the range above before any
// expiry is computed from them.
inline int32_t qvnClampAccessTime(int32_t minutes) {
  if (minutes < 0) return 0;
  if (minutes > QVN_MAX_ACCESS_TIME_MINUTES) return QVN_MAX_ACCESS_TIME_MINUTES;
  return minutes;
}

// One event for the state machine, filled by the "produceEvent" request.
struct EventPayload {
  int eventType = 0;
  std::string mID;
  std::string mName;
  int msgId = 0;
  int fromId = 0;
  int chatId = 0;
  std::string pCode;
  std::string filePath;
  std::string fileName;
  int direction = 0;
  std::string pdu;  // raw PDU bytes
  int seqno = 0;
};

// FIFO handed from the request thread to the event-loop worker.
template <typename T>
class MessageQueue {
 public:
  void enqueue(const T& value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.push(value);
    m_condVar.notify_one();
  }

  T dequeue() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_condVar.wait(lock, [this] { return !m_queue.empty(); });
    T value = m_queue.front();
    m_queue.pop();
    return value;
  }

  // Wakes every waiter; there is no stopped flag, so waiters go back to
  // waiting while the queue stays empty.
  void stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_condVar.notify_all();
  }

  bool empty() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.empty();
  }

 private:
  mutable std::mutex m_mutex;
  std::queue<T> m_queue;              // guarded by m_mutex
  std::condition_variable m_condVar;  // signalled under m_mutex
};

#endif  // QVN_H
