#ifndef QVN_TESTS_UNIT_ENGINE_ENGINE_TEST_SUPPORT_H
#define QVN_TESTS_UNIT_ENGINE_ENGINE_TEST_SUPPORT_H

// Helpers the engine tests share: capturing the engine's notifications,
// reading and writing files, reading the engine's log file and setting up a
// protected chat.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "file_helpers.h"
#include "log_capture.h"
#include "qvn.h"
#include "qvn_fsm.h"
#include "qvn_si.h"

namespace qvn_engine_test {

// One notification as the engine handed it to the sink.
struct Notification {
  int chatId;
  int statusCode;
  int fwdToChatId;
  std::string pdu;
  int seqNo;
};

inline std::mutex& notificationsMutex() {
  static std::mutex mutex;
  return mutex;
}

// What captureNotification has collected. Read it directly only while no
// engine thread can notify; takeNotifications() locks.
inline std::vector<Notification>& notifications() {
  static std::vector<Notification> captured;
  return captured;
}

// The sink for SystemInstance::setNotificationSink.
inline void captureNotification(int chatId, int statusCode, int fwdToChatId,
                                const std::string& pdu, int seqNo) {
  std::lock_guard<std::mutex> lock(notificationsMutex());
  notifications().push_back({chatId, statusCode, fwdToChatId, pdu, seqNo});
}

// The notifications collected so far; clears them.
inline std::vector<Notification> takeNotifications() {
  std::lock_guard<std::mutex> lock(notificationsMutex());
  std::vector<Notification> taken;
  taken.swap(notifications());
  return taken;
}

using qvn_test::readFile;
using qvn_test::readFolder;
using qvn_test::writeFile;

// True when the log file holds a line of `level` whose message is `text`.
inline bool logHasMessage(const std::string& logPath, int level, const std::string& text) {
  std::ifstream in(logPath);
  std::string line;
  const std::string prefix = "[" + std::to_string(level) + "] ";
  while (std::getline(in, line)) {
    size_t dash = line.find(" - ");
    if (line.rfind(prefix, 0) == 0 && dash != std::string::npos && line.substr(dash + 3) == text) {
      return true;
    }
  }
  return false;
}

// A single chat with `peer`, marked protected as a finished handshake leaves it.
inline void addProtectedChat(SystemInstance& si, int chat, const std::string& peer = "peer") {
  ASSERT_EQ(si.setChat(chat, QVN_CHAT_TYPE_SINGLE, peer), QVN_SUCCESS);
  ASSERT_EQ(si.updateChatProtection(chat, QVN_PEER_PROTECTED), QVN_SUCCESS);
}

// A handler test on a protected chat of its own: notifications captured, and
// the engine's log captured from startLog() on.
class ProtectedChatTest : public ::testing::Test {
 protected:
  void setUpChat(int chatId) {
    si = &SystemInstance::getInstance();
    SystemInstance::setNotificationSink(&captureNotification);
    notifications().clear();
    chat = chatId;
    ASSERT_NO_FATAL_FAILURE(addProtectedChat(*si, chat));
  }

  // Called last in SetUp, so lines logged while setting up do not count.
  void startLog() { log_.emplace(); }

  void TearDown() override {
    log_.reset();
    SystemInstance::setNotificationSink(nullptr);
  }

  std::string log() const { return log_ ? log_->text() : std::string(); }
  bool logged(const std::string& text) const { return log_ && log_->contains(text); }

  SystemInstance* si = nullptr;
  int chat = 0;

 private:
  std::optional<LogCapture> log_;
};

// Drives step_state from a clean start: the engine's log captured, the
// transition table loaded, notifications captured, the engine waiting for
// action.
class StateMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_.emplace();
    initialize_transitions();
    SystemInstance::setNotificationSink(captureNotification);
    takeNotifications();
    si.current_state = QVN_STATE_WAITING_FOR_ACTION;
  }

  void TearDown() override {
    SystemInstance::setNotificationSink(nullptr);
    log_.reset();
  }

  // True when a line of `level` carries `text` as its message.
  bool logged(int level, const std::string& text) const {
    return logHasMessage(log_->path(), level, text);
  }
  bool loggedContaining(const std::string& text) const { return log_->contains(text); }

  SystemInstance& si = SystemInstance::getInstance();

 private:
  std::optional<LogCapture> log_;
};

}  // namespace qvn_engine_test

#endif  // QVN_TESTS_UNIT_ENGINE_ENGINE_TEST_SUPPORT_H
