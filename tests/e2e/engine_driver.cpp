/*
 * Runs engine executables as child processes for end-to-end tests and talks to them in
 * newline-separated JSON over their standard input and output. The constructor forks the engine
 * with both pipe ends non-blocking. sendRaw and readAvailable move the bytes, readLine cuts the
 * read buffer into lines, and parseLine sorts each line into a reply or a notification. call and
 * waitNotification each wait for one kind of line and park every other line in kept_ or
 * keptReplies_, which later waits, takeNotifications, takeReplies and settle drain. closeAndWait
 * ends the process, and addPeers chains these helpers into a four-step handshake between two
 * engines.
 */
#include "e2e/engine_driver.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace qvn_e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Gives the milliseconds left until the deadline, clamped at 0 so poll never gets a negative
// timeout: a deadline 250 ms ahead gives 250, and one already passed gives 0, which makes poll
// return at once.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// A missing member and a non-number value both read as 0, so a line without "seqNo" or "chatId"
// looks the same as one carrying 0.
int intMember(const cJSON* object, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
  return cJSON_IsNumber(item) ? item->valueint : 0;
}

// Takes ownership of object: it is deleted after printing, so the caller must not use or delete it
// again. A failed print yields an empty string.
std::string printed(cJSON* object) {
  char* text = cJSON_PrintUnformatted(object);
  std::string result = text ? text : "";
  cJSON_free(text);
  cJSON_Delete(object);
  return result;
}

}  // namespace

std::string enginePath() { return QVN_ENGINE_PATH; }

std::string testEnginePath() { return QVN_TEST_ENGINE_PATH; }

// A line is a notification exactly when it has a numeric "message_type"; any other object counts
// as a reply and takes its number from "seqNo". Text that is not JSON, or not an object, gives
// nullopt, and the parse tree is freed on every path.
std::optional<Line> parseLine(const std::string& text) {
  cJSON* root = cJSON_Parse(text.c_str());
  if (root == nullptr) return std::nullopt;
  if (!cJSON_IsObject(root)) {
    cJSON_Delete(root);
    return std::nullopt;
  }
  Line line;
  line.text = text;
  line.seqNo = intMember(root, "seqNo");
  const cJSON* messageType = cJSON_GetObjectItemCaseSensitive(root, "message_type");
  if (cJSON_IsNumber(messageType)) {
    line.isNotification = true;
    line.messageType = messageType->valueint;
    line.chatId = intMember(root, "chatId");
    line.fwdChatId = intMember(root, "fwdChatId");
    const cJSON* element = nullptr;
    // cJSON_ArrayForEach does nothing when "pdu" is absent, which leaves pdu empty. Each value is
    // narrowed to a byte, so 300 would be stored as 44, and a non-number element as 0.
    cJSON_ArrayForEach(element, cJSON_GetObjectItemCaseSensitive(root, "pdu")) {
      line.pdu.push_back(static_cast<uint8_t>(element->valueint));
    }
  } else {
    const cJSON* result = cJSON_GetObjectItemCaseSensitive(root, "result");
    // A reply may carry both "result" and "error"; callers decide on failure by isError alone.
    if (cJSON_IsString(result)) line.result = result->valuestring;
    const cJSON* error = cJSON_GetObjectItemCaseSensitive(root, "error");
    if (cJSON_IsObject(error)) {
      line.isError = true;
      line.errorCode = intMember(error, "code");
      const cJSON* message = cJSON_GetObjectItemCaseSensitive(error, "message");
      if (cJSON_IsString(message)) line.errorMessage = message->valuestring;
    }
  }
  cJSON_Delete(root);
  return line;
}

// When setup fails, the failure is recorded with ADD_FAILURE and the constructor returns with pid_
// and both descriptors at -1. Later sends then fail the test, and reads return nothing.
EngineProcess::EngineProcess(std::string name, std::string executable)
    : name_(std::move(name)) {
  // A dead engine must fail a test, not kill the test program.
  ::signal(SIGPIPE, SIG_IGN);
  const char* tmp = std::getenv("TMPDIR");
  // With TMPDIR unset or empty and the name "owner", the template is /tmp/qvn-e2e-owner-XXXXXX;
  // mkdtemp replaces the six X characters in place inside the string's buffer.
  std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvn-e2e-" + name_ + "-XXXXXX";
  if (mkdtemp(base.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  base_ = base;
  workdir_ = base_ + "/work";
  logFile_ = base_ + "/engine.log";
  stderrFile_ = base_ + "/stderr.log";
  std::error_code ec;
  // An error here is not checked; if the folder is missing, the child's chdir fails and the child
  // exits with 127.
  std::filesystem::create_directory(workdir_, ec);

  int toChild[2], fromChild[2];
  // O_CLOEXEC keeps these ends out of every exec'd engine, including engines that other
  // EngineProcess objects start later. Otherwise another child that held this write end would stop
  // this engine from ever seeing the end of its input.
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls.
  const std::string path = std::move(executable);
  const std::string logEnv = "QVN_LOG_FILE=" + logFile_;
  std::vector<char*> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // 13 is the length of "QVN_LOG_FILE=". Any inherited value is dropped, so the engine logs only
    // into this instance's folder.
    if (std::strncmp(*entry, "QVN_LOG_FILE=", 13) != 0) environment.push_back(*entry);
  }
  environment.push_back(const_cast<char*>(logEnv.c_str()));
  environment.push_back(nullptr);
  char* const arguments[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_ = fork();
  if (pid_ == 0) {
    // Standard error goes to a file instead of a pipe, so it can never fill up and block the
    // engine. dup2 clears close-on-exec on descriptors 0, 1 and 2, so they alone survive execve.
    int errFd = open(stderrFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (chdir(workdir_.c_str()) != 0 || dup2(toChild[0], STDIN_FILENO) < 0 ||
        dup2(fromChild[1], STDOUT_FILENO) < 0 || errFd < 0 || dup2(errFd, STDERR_FILENO) < 0) {
      // 127 is the status closeAndWait later reports when the chdir, the redirections or the exec
      // failed.
      _exit(127);
    }
    execve(path.c_str(), arguments, environment.data());
    _exit(127);
  }
  // The parent closes the child's ends on both the success path and the fork-failure path. With
  // fromChild[1] closed here, read returns 0 once the engine closes its output, and that sets
  // outputClosed_.
  close(toChild[0]);
  close(fromChild[1]);
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    close(toChild[1]);
    close(fromChild[0]);
    return;
  }
  toEngine_ = toChild[1];
  fromEngine_ = fromChild[0];
  // Both ends are non-blocking. readAvailable can therefore drain until EAGAIN, and sendRaw can
  // read between partial writes instead of hanging.
  fcntl(toEngine_, F_SETFL, fcntl(toEngine_, F_GETFL) | O_NONBLOCK);
  fcntl(fromEngine_, F_SETFL, fcntl(fromEngine_, F_GETFL) | O_NONBLOCK);
}

EngineProcess::~EngineProcess() {
  if (pid_ > 0) (void)closeAndWait();
  // The process is waited for before its output pipe is closed, so closeAndWait can still drain
  // the lines the engine writes while it exits.
  if (fromEngine_ >= 0) close(fromEngine_);
  // A failed test leaves the engine's folder behind for a look.
  if (!base_.empty() && !::testing::Test::HasFailure()) {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
}

// Polls once for up to timeoutMs, then reads until the pipe is empty (EAGAIN) or closed, appending
// everything to readBuffer_. Returns false on a timeout, a poll error, or when output had already
// ended; the end of output is remembered, so later calls return at once.
bool EngineProcess::readAvailable(int timeoutMs) {
  if (fromEngine_ < 0 || outputClosed_) return false;
  pollfd pfd{fromEngine_, POLLIN, 0};
  int ready = poll(&pfd, 1, timeoutMs);
  if (ready <= 0) return false;
  char chunk[65536];
  bool got = false;
  for (;;) {
    ssize_t n = read(fromEngine_, chunk, sizeof chunk);
    if (n > 0) {
      readBuffer_.append(chunk, static_cast<size_t>(n));
      got = true;
      continue;
    }
    // A read of 0 means every writer has closed the pipe and no more data can come.
    if (n == 0) outputClosed_ = true;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return got;
}

void EngineProcess::sendLine(const std::string& line) { sendRaw(line + "\n"); }

// Writes in a loop because a non-blocking pipe can accept part of the data, and EAGAIN means the
// pipe is full. A dead engine shows up as an EPIPE write error, since SIGPIPE is ignored. The
// whole send gives up after 20 s in total.
void EngineProcess::sendRaw(const std::string& data) {
  if (toEngine_ < 0) {
    ADD_FAILURE() << name_ << ": input already closed, cannot send " << data;
    return;
  }
  size_t written = 0;
  auto deadline = Clock::now() + 20s;
  while (written < data.size()) {
    ssize_t n = write(toEngine_, data.data() + written, data.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      ADD_FAILURE() << name_ << ": write to engine failed: " << std::strerror(errno);
      return;
    }
    if (Clock::now() >= deadline) {
      ADD_FAILURE() << name_ << ": engine does not read its input";
      return;
    }
    // The engine may be blocked writing to us: keep its output flowing.
    pollfd pfds[2] = {{toEngine_, POLLOUT, 0}, {fromEngine_, POLLIN, 0}};
    // POLLHUP also triggers a read, so a closed output is noticed and marked even while sending.
    if (poll(pfds, 2, 100) > 0 && (pfds[1].revents & (POLLIN | POLLHUP))) readAvailable(0);
  }
}

// Returns a complete line already in the buffer before reading more. A line that parseLine rejects
// comes back as a Line with only text set, so callers treat it as a reply. Once output has closed,
// a final fragment with no newline is never returned.
std::optional<Line> EngineProcess::readLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    size_t newline = readBuffer_.find('\n');
    if (newline != std::string::npos) {
      std::string text = readBuffer_.substr(0, newline);
      readBuffer_.erase(0, newline + 1);
      std::optional<Line> parsed = parseLine(text);
      if (parsed) return parsed;
      Line raw;
      raw.text = text;
      return raw;
    }
    if (outputClosed_ || fromEngine_ < 0) return std::nullopt;
    int left = remainingMs(deadline);
    // The loop runs again while time remains, for example after an interrupted poll. Only an
    // expired deadline or closed output ends the wait with nothing.
    if (!readAvailable(left) && remainingMs(deadline) == 0) return std::nullopt;
  }
}

// Lets callers that loop over several lines share one deadline instead of restarting the timeout
// for each line.
std::optional<Line> EngineProcess::nextLine(Clock::time_point deadline) {
  return readLine(std::chrono::milliseconds(remainingMs(deadline)));
}

// No line read while waiting is lost: notifications go to kept_, and replies with other numbers go
// to keptReplies_, both in arrival order.
Line EngineProcess::call(const std::string& method, const std::string& paramsJson, int seqno,
                         std::chrono::milliseconds timeout) {
  // A stale reply with the same number must not pass for this one.
  keptReplies_.erase(std::remove_if(keptReplies_.begin(), keptReplies_.end(),
                                    [seqno](const Line& l) { return l.seqNo == seqno; }),
                     keptReplies_.end());
  // The method is inserted unescaped, and paramsJson must already be JSON text. For example,
  // call("x", "", 5) sends {"jsonrpc":"2.0","method":"x","params":{},"seqno":5}, and the reply is
  // matched on its "seqNo" member.
  std::string line = R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" +
                     (paramsJson.empty() ? "{}" : paramsJson) + R"(,"seqno":)" +
                     std::to_string(seqno) + "}";
  sendLine(line);
  auto deadline = Clock::now() + timeout;
  for (;;) {
    std::optional<Line> next = nextLine(deadline);
    if (!next) break;
    if (next->isNotification) {
      kept_.push_back(*next);
    } else if (next->seqNo == seqno) {
      return *next;
    } else {
      keptReplies_.push_back(*next);
    }
  }
  // A timeout or closed output yields a made-up error Line with code -1 and empty text, so callers
  // can carry on after the recorded failure.
  ADD_FAILURE() << name_ << ": no reply to " << line;
  Line missing;
  missing.isError = true;
  missing.errorCode = -1;
  missing.errorMessage = "no reply";
  return missing;
}

std::string EngineProcess::callResult(const std::string& method, const std::string& paramsJson,
                                      int seqno) {
  Line reply = call(method, paramsJson, seqno);
  // On an error reply the returned result is empty, so an EXPECT_EQ against it fails as well.
  if (reply.isError) ADD_FAILURE() << name_ << ": " << method << " answered " << reply.text;
  return reply.result;
}

std::optional<Line> EngineProcess::waitNotification(int messageType,
                                                    std::chrono::milliseconds timeout) {
  // Kept notifications are searched first, earliest first. Erasing inside the loop is fine because
  // the function returns straight after.
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->messageType == messageType) {
      Line found = *it;
      kept_.erase(it);
      return found;
    }
  }
  auto deadline = Clock::now() + timeout;
  for (;;) {
    std::optional<Line> next = nextLine(deadline);
    if (!next) return std::nullopt;
    // Replies read here go to keptReplies_, where takeReplies finds them, for example the answer
    // to a produceEvent sent with seqno 0.
    if (!next->isNotification) {
      keptReplies_.push_back(*next);
    } else if (next->messageType == messageType) {
      return next;
    } else {
      kept_.push_back(*next);
    }
  }
}

std::vector<Line> EngineProcess::takeNotifications() {
  std::vector<Line> all(kept_.begin(), kept_.end());
  kept_.clear();
  return all;
}

// Each readLine call gets a fresh quiet window. The loop therefore stops only after quiet passes
// with no complete line, or when output closes; steady output keeps it reading.
std::vector<Line> EngineProcess::settle(std::chrono::milliseconds quiet) {
  while (std::optional<Line> next = readLine(quiet)) {
    if (next->isNotification) {
      kept_.push_back(*next);
    } else {
      keptReplies_.push_back(*next);
    }
  }
  return takeNotifications();
}

std::vector<Line> EngineProcess::takeReplies() {
  std::vector<Line> all(keptReplies_.begin(), keptReplies_.end());
  keptReplies_.clear();
  return all;
}

// Sends without waiting for an answer; any reply the engine gives is picked up later by other
// waits into keptReplies_. msgId, fromId and direction are always 0, and filePath and fileName are
// always "".
void EngineProcess::produceEvent(int eventType, int chatId, const std::string& mName,
                                 const std::vector<uint8_t>& pdu, const std::string& mID,
                                 const std::string& pCode, int seqno) {
  cJSON* params = cJSON_CreateObject();
  cJSON_AddNumberToObject(params, "eventType", eventType);
  cJSON_AddStringToObject(params, "mID", mID.c_str());
  cJSON_AddStringToObject(params, "mName", mName.c_str());
  cJSON_AddNumberToObject(params, "msgId", 0);
  cJSON_AddNumberToObject(params, "fromId", 0);
  cJSON_AddNumberToObject(params, "chatId", chatId);
  cJSON_AddStringToObject(params, "pCode", pCode.c_str());
  cJSON_AddStringToObject(params, "filePath", "");
  cJSON_AddStringToObject(params, "fileName", "");
  cJSON_AddNumberToObject(params, "direction", 0);
  cJSON* bytes = cJSON_AddArrayToObject(params, "pdu");
  // Each byte becomes a JSON number; for example, {8, 3} is sent as [8,3].
  for (uint8_t byte : pdu) cJSON_AddItemToArray(bytes, cJSON_CreateNumber(byte));
  sendLine(R"({"jsonrpc":"2.0","method":"produceEvent","params":)" + printed(params) +
           R"(,"seqno":)" + std::to_string(seqno) + "}");
}

void EngineProcess::startAndCreateVault(const std::string& userId, const std::string& userName,
                                        const std::string& password) {
  // nextSeqno_ starts at 1000000, which keeps these numbers apart from the small ones that tests
  // pass to call.
  EXPECT_EQ(callResult("startEventLoop", "{}", nextSeqno_++), "Native event loop started");
  // userName travels as mName, userId as mID and password as pCode; the event has chat 0 and no
  // PDU.
  produceEvent(1, 0, userName, {}, userId, password);
  std::optional<Line> ready = waitNotification(3);
  if (!ready) {
    ADD_FAILURE() << name_ << ": no VAULT_IS_READY notification";
    return;
  }
  EXPECT_EQ(ready->chatId, 0) << ready->text;
}

void EngineProcess::deliver(int chatId, const std::vector<uint8_t>& pdu,
                            const std::string& peerName, int seqno) {
  produceEvent(6, chatId, peerName, pdu, "", "", seqno);
}

// A second call finds pid_ at -1 and returns the stored status. Closing the input first is what
// lets the engine see the end of its requests.
int EngineProcess::closeAndWait(std::chrono::milliseconds timeout) {
  if (toEngine_ >= 0) {
    close(toEngine_);
    toEngine_ = -1;
  }
  if (pid_ <= 0) return exitStatus_;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Keep reading, so an engine writing its last lines is never blocked.
    readAvailable(0);
    int status = 0;
    // Polls every 10 ms with WNOHANG instead of blocking, so the output pipe keeps draining and
    // the timeout can be enforced.
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Drains what is left after the exit, so later readLine calls still see the engine's final
      // lines.
      while (readAvailable(0)) {
      }
      pid_ = -1;
      if (WIFEXITED(status)) {
        exitStatus_ = WEXITSTATUS(status);
      } else {
        // A death by signal maps to 128 plus the signal number, so SIGSEGV (11) gives 139; -1
        // covers any other status.
        exitStatus_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
      }
      return exitStatus_;
    }
    if (Clock::now() >= deadline) {
      // After the timeout the engine is killed and reaped. The result is -1 rather than 137, which
      // sets it apart from a SIGKILL sent from elsewhere.
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      exitStatus_ = -1;
      return exitStatus_;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// The ASSERT macros here return from addPeers only. The test goes on unless its caller checks for
// fatal failures, for example with ASSERT_NO_FATAL_FAILURE.
void addPeers(EngineProcess& a, int chatOnA, EngineProcess& b, int chatOnB) {
  // An event of type 5 on a, carrying b's name, starts the exchange; a must answer with
  // notification 8, and b must then receive that notification's PDU.
  a.produceEvent(5, chatOnA, b.name());
  std::optional<Line> request = a.waitNotification(8);
  ASSERT_TRUE(request) << a.name() << ": no PEER_ADD_REQUEST";
  EXPECT_EQ(request->chatId, chatOnA);
  ASSERT_GE(request->pdu.size(), 2u);
  EXPECT_EQ(request->pdu[0], 8);
  EXPECT_EQ(request->pdu[1], 1) << "PDU type 1 expected";

  // Each step delivers the previous notification's PDU to the other engine under that engine's own
  // chat id, so b knows a as chatOnB.
  b.deliver(chatOnB, request->pdu, a.name());
  std::optional<Line> accepted = b.waitNotification(8);
  ASSERT_TRUE(accepted) << b.name() << ": no PEER_ADD_ACCEPTED";
  EXPECT_EQ(accepted->chatId, chatOnB);
  ASSERT_GE(accepted->pdu.size(), 2u);
  EXPECT_EQ(accepted->pdu[1], 2) << "PDU type 2 expected";

  a.deliver(chatOnA, accepted->pdu, b.name());
  std::optional<Line> complete = a.waitNotification(10);
  ASSERT_TRUE(complete) << a.name() << ": no PEER_ADD_COMPLETE";
  EXPECT_EQ(complete->chatId, chatOnA);
  // The completion PDU must be exactly the two bytes 8 and 3, with nothing after them.
  EXPECT_EQ(complete->pdu, (std::vector<uint8_t>{8, 3}));

  b.deliver(chatOnB, complete->pdu, a.name());
  std::optional<Line> concluded = b.waitNotification(11);
  ASSERT_TRUE(concluded) << b.name() << ": no PEER_ADD_CONCLUDED";
  EXPECT_EQ(concluded->chatId, chatOnB);
}

}  // namespace qvn_e2e
