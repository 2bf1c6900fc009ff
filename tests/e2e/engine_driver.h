#ifndef QVN_TESTS_E2E_ENGINE_DRIVER_H
#define QVN_TESTS_E2E_ENGINE_DRIVER_H

// Plays the chat application: starts real engine processes, each in its own
// temporary working directory, writes request lines to their standard input,
// reads reply and notification lines from their standard output, and carries
// PDUs from one engine to the other as "produceEvent" requests.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace qvn_e2e {

using namespace std::chrono_literals;

// One line the engine wrote, parsed.
struct Line {
  std::string text;  // the raw line
  bool isNotification = false;
  // Notification members.
  int messageType = -1;
  int chatId = 0;
  int fwdChatId = 0;
  std::vector<uint8_t> pdu;
  // Reply members.
  int seqNo = 0;
  bool isError = false;
  std::string result;  // "result" of a success reply
  int errorCode = 0;
  std::string errorMessage;
};

// Path of the engine executable under test.
std::string enginePath();
// Path of the test engine: the same engine with test-only methods for
// operations that no request of the product reaches.
std::string testEnginePath();

class EngineProcess {
 public:
  // Creates a fresh temporary working directory and starts the engine
  // there: the product executable, or `executable` (see testEnginePath).
  explicit EngineProcess(std::string name, std::string executable = enginePath());
  // Closes the engine's input and waits for it to exit (kills it after a timeout).
  ~EngineProcess();
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  const std::string& workdir() const { return workdir_; }
  const std::string& name() const { return name_; }

  // Writes one raw line (a newline is appended).
  void sendLine(const std::string& line);
  // Writes bytes exactly as given (no newline appended).
  void sendRaw(const std::string& bytes);
  // Sends {"jsonrpc":"2.0","method":...,"params":<paramsJson>,"seqno":seqno}
  // and waits for the reply with that seqNo; notifications read meanwhile are
  // kept for waitNotification. Fails the current test on timeout.
  Line call(const std::string& method, const std::string& paramsJson, int seqno,
            std::chrono::milliseconds timeout = 20s);
  // The "result" text of call(); fails the test on an error reply.
  std::string callResult(const std::string& method, const std::string& paramsJson, int seqno);
  // Next line of any kind, or nothing after the timeout.
  std::optional<Line> readLine(std::chrono::milliseconds timeout);

  // The first kept or upcoming notification with that message type (removed
  // from the kept ones); nothing after the timeout.
  std::optional<Line> waitNotification(int messageType, std::chrono::milliseconds timeout = 20s);
  // Every notification kept so far, in arrival order; clears them.
  std::vector<Line> takeNotifications();
  // Collects notifications for a short while (no request in flight), then
  // returns every kept one and clears them.
  std::vector<Line> settle(std::chrono::milliseconds quiet = 300ms);

  // "produceEvent" with all eleven members; other members 0 or "".
  void produceEvent(int eventType, int chatId, const std::string& mName,
                    const std::vector<uint8_t>& pdu = {}, const std::string& mID = "",
                    const std::string& pCode = "", int seqno = 0);
  // "startEventLoop", then QVN_EVENT_CREATE_VAULT; waits for VAULT_IS_READY (3).
  void startAndCreateVault(const std::string& userId, const std::string& userName,
                           const std::string& password);
  // Carries a PDU from the peer: "produceEvent" with QVN_EVENT_RECEIVED_PEER_PDU.
  void deliver(int chatId, const std::vector<uint8_t>& pdu, const std::string& peerName = "peer",
               int seqno = 0);

  // Closes the engine's input; returns its exit status (or -1 when it had to be killed).
  int closeAndWait(std::chrono::milliseconds timeout = 10s);
  pid_t pid() const { return pid_; }

  // Replies read while waiting for something else (for example the error
  // reply to a refused "produceEvent"), in arrival order; clears them.
  std::vector<Line> takeReplies();
  // The engine's log (QVN_LOG_FILE) and standard error, beside workdir().
  const std::string& logFile() const { return logFile_; }
  const std::string& stderrFile() const { return stderrFile_; }

 private:
  // Appends what the engine wrote within timeoutMs; false when nothing came.
  bool readAvailable(int timeoutMs);
  std::optional<Line> nextLine(std::chrono::steady_clock::time_point deadline);

  std::string name_;
  std::string workdir_;
  pid_t pid_ = -1;
  int toEngine_ = -1;
  int fromEngine_ = -1;
  std::string readBuffer_;
  std::deque<Line> kept_;
  std::deque<Line> keptReplies_;
  std::string base_;
  std::string logFile_;
  std::string stderrFile_;
  bool outputClosed_ = false;
  int exitStatus_ = -1;
  int nextSeqno_ = 1000000;
};

// Parses one output line; nullopt when it is not a JSON object.
std::optional<Line> parseLine(const std::string& text);

// Runs the peer-add handshake: A adds B on chatOnA, and the PDUs are carried
// between them (B knows A as chatOnB) until A reports PEER_ADD_COMPLETE (10)
// and B reports PEER_ADD_CONCLUDED (11). Both vaults must exist.
void addPeers(EngineProcess& a, int chatOnA, EngineProcess& b, int chatOnB);


}  // namespace qvn_e2e

#endif  // QVN_TESTS_E2E_ENGINE_DRIVER_H
