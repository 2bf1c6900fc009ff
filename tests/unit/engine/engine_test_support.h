#ifndef QVN_TESTS_UNIT_ENGINE_ENGINE_TEST_SUPPORT_H
#define QVN_TESTS_UNIT_ENGINE_ENGINE_TEST_SUPPORT_H

// Helpers the engine tests share: capturing the engine's notifications,
// reading and writing files, reading the engine's log file and its store,
// running events and setting up a protected chat.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "QuorvaneProtocol.pb.h"
#include "file_helpers.h"
#include "log_capture.h"
#include "qvn.h"
#include "qvn_fsm.h"
#include "qvn_si.h"
#include "sqlite_helpers.h"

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

// Every chat id an engine test uses comes from here. The tests of one process
// share one engine and one store, so two tests that met on a chat id would see
// each other's rows, images and records, depending on the order they ran in.
inline int newChatId() {
  static std::atomic<int> next{1000};
  return next++;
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

using Recipe = std::tuple<std::string, std::string, std::string, std::string, std::string>;

// Reads the store with a connection of its own, as an outside observer.
class StoreReader {
 public:
  explicit StoreReader(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
  }
  ~StoreReader() { sqlite3_close(db_); }

  std::vector<Recipe> recipes(const std::string& table, int chatId) {
    const std::string column = table == "SentKdfs" ? "recipient_id" : "sender_id";
    std::vector<Recipe> rows;
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = "SELECT kdf_name, algo, ikm, salt, info FROM " + table + " WHERE " +
                            column + " = ? ORDER BY kdf_id;";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return rows;
    sqlite3_bind_int(stmt, 1, chatId);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      rows.emplace_back(text(stmt, 0), text(stmt, 1), text(stmt, 2), text(stmt, 3), text(stmt, 4));
    }
    sqlite3_finalize(stmt);
    return rows;
  }

  // -1 when the store cannot be read.
  int count(const std::string& table, const std::string& column, int chatId) {
    const std::string counted =
        value("SELECT COUNT(*) FROM " + table + " WHERE " + column + " = ?;", chatId);
    return counted == "<none>" ? -1 : std::stoi(counted);
  }

  // The first column of the first row `sql` yields with chatId bound to its
  // one parameter; "<none>" when there is no row.
  std::string value(const std::string& sql, int chatId) {
    std::string result = "<none>";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return result;
    sqlite3_bind_int(stmt, 1, chatId);
    if (sqlite3_step(stmt) == SQLITE_ROW) result = text(stmt, 0);
    sqlite3_finalize(stmt);
    return result;
  }

  void exec(const std::string& sql) { sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }

 private:
  static std::string text(sqlite3_stmt* stmt, int column) {
    return qvn_test::columnBytes(stmt, column);
  }
  sqlite3* db_ = nullptr;
};

inline bool isEpochText(const std::string& text) {
  return text.size() == 10 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `prefix` followed by ten digits of epoch seconds and `suffix`.
inline bool matchesEpochName(const std::string& text, const std::string& prefix,
                      const std::string& suffix = "") {
  return text.size() == prefix.size() + 10 + suffix.size() && text.rfind(prefix, 0) == 0 &&
         isEpochText(text.substr(prefix.size(), 10)) && text.substr(prefix.size() + 10) == suffix;
}

inline bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Key material a peer sent, with one refused name: an image named `kgmName`
// beside "x_2.png", and one recipe naming `ikm` and `salt`.
struct BadNameRow {
  std::string label;
  std::string kgmName;
  std::string ikm;
  std::string salt;
};

// Names that would leave the received folder, or recipes naming images the
// PDU does not carry.
inline std::vector<BadNameRow> badNameRows() {
  const std::string absolute = (std::filesystem::current_path() / "escape-absolute.png").string();
  return {
      {"empty image name", "", "x_2.png", "x_2.png"},
      {"dot", ".", "x_2.png", "x_2.png"},
      {"dot dot", "..", "x_2.png", "x_2.png"},
      {"slash", "a/b", "x_2.png", "x_2.png"},
      {"parent path", "../../escape.png", "x_2.png", "x_2.png"},
      {"absolute path", absolute, "x_2.png", "x_2.png"},
      {"backslash", "a\\b", "x_2.png", "x_2.png"},
      {"zero byte", std::string("a\0b", 3), "x_2.png", "x_2.png"},
      {"256 bytes", std::string(256, 'a'), "x_2.png", "x_2.png"},
      {"ikm not in the PDU", "x_3.png", "missing.png", "x_2.png"},
      {"salt not in the PDU", "x_3.png", "x_2.png", "missing.png"},
      {"ikm with a path", "x_3.png", "../x_2.png", "x_2.png"},
      {"empty salt", "x_3.png", "x_2.png", ""},
  };
}

// Where the row's image would land if its name were taken as a path.
inline std::filesystem::path landingPath(const std::filesystem::path& receivedFolder,
                                         const BadNameRow& row) {
  return (receivedFolder / row.kgmName).lexically_normal();
}

// The serialised PDU of `msgType` that carries the row's names.
inline std::string pduWithNames(int msgType, const BadNameRow& row) {
  QvanPDU pdu;
  pdu.set_msgtype(msgType);
  for (const std::string& name : {std::string("x_2.png"), row.kgmName}) {
    KgmCollection* kgm = pdu.add_kgm_collection();
    kgm->set_kgm_name(name);
    kgm->set_mime_type("image/png");
    kgm->set_data("bytes");
  }
  KdfCollection* kdf = pdu.add_kdf_collection();
  kdf->set_kdf_name("kdf_1_1");
  kdf->set_ikm(row.ikm);
  kdf->set_salt(row.salt);
  std::string bytes;
  // A zero byte in a string field cannot be serialised as text: write it anyway.
  EXPECT_TRUE(pdu.SerializePartialToString(&bytes));
  return bytes;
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
  void setUpChat() {
    si = &SystemInstance::getInstance();
    SystemInstance::setNotificationSink(&captureNotification);
    notifications().clear();
    chat = newChatId();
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
  // True when a line of `level` carries `text` as its whole message.
  bool logged(int level, const std::string& text) const {
    return log_ && logHasMessage(log_->path(), level, text);
  }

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

// Runs single events through step_state and looks at what they left.
class EventTest : public StateMachineTest {
 protected:
  qvn_status_t run(int eventType, int chatId, const std::string& mName, const std::string& pdu = "",
                   int seqno = 0, const std::string& mID = "", const std::string& pCode = "") {
    EventPayload payload;
    payload.eventType = eventType;
    payload.chatId = chatId;
    payload.mName = mName;
    payload.pdu = pdu;
    payload.seqno = seqno;
    payload.mID = mID;
    payload.pCode = pCode;
    return step_state(&payload);
  }

  // Runs one event and returns the one notification it raised.
  Notification expectOne(int eventType, int chatId, const std::string& mName,
                         const std::string& pdu = "", int seqno = 0) {
    si.current_state = QVN_STATE_WAITING_FOR_ACTION;
    run(eventType, chatId, mName, pdu, seqno);
    auto notes = takeNotifications();
    EXPECT_EQ(notes.size(), 1u);
    return notes.empty() ? Notification{0, -1, 0, "", 0} : notes.front();
  }

  std::filesystem::path chatFolder(int chatId, const char* leaf) {
    return std::filesystem::path(si.getHomePath()) / "chats" / std::to_string(chatId) / leaf;
  }

  // Hands `handler` undecodable PDU bytes from `chatId`: it must log the
  // decoding failure, report FAILED once and record no chat.
  void expectUndecodableRefused(const std::function<void(EventPayload*)>& handler, int chatId) {
    EventPayload payload;
    payload.chatId = chatId;
    payload.mName = "peer";
    payload.seqno = 4;
    payload.pdu = std::string("\xff\xff\xff", 3);
    handler(&payload);
    EXPECT_TRUE(logged(1, "Failed to parse qvanRxPdu from byte stream"));
    auto notes = takeNotifications();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].statusCode, QVN_APP_STATUS_FAILED);
    EXPECT_EQ(notes[0].seqNo, 4);
    EXPECT_FALSE(si.chatExist(chatId));
  }

  // The chat's protection flag, or -1 when the store has no such chat.
  int protection(int chatId) {
    int ready = -1, blocked = -1;
    (void)si.getChatStatus(chatId, ready, blocked);
    return ready;
  }
};

}  // namespace qvn_engine_test

#endif  // QVN_TESTS_UNIT_ENGINE_ENGINE_TEST_SUPPORT_H
