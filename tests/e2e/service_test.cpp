// The real engine executable over pipes: the request loop, its replies, the
// worker's start and the end of input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "e2e/engine_driver.h"
#include "file_helpers.h"

namespace qvn_e2e {
namespace {

// Compared as exact text. The result is a JSON string that holds an object, and replies spell
// seqNo where requests use seqno.
const char kVersion7[] = R"({"jsonrpc":"2.0","result":"{\"version\":\"0.0.9\"}","seqNo":7})";

// ThreadSanitizer's runtime starts a thread of its own beside the first
// thread a program creates; the engine is built with the same sanitizer as
// this test.
#if defined(__SANITIZE_THREAD__)
constexpr int kSanitizerThreads = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kSanitizerThreads = 1;
#else
constexpr int kSanitizerThreads = 0;
#endif
#else
constexpr int kSanitizerThreads = 0;
#endif

// Reads the Threads: line of Linux's /proc status file; std::stoi skips the whitespace after the
// colon. Returns -1 when the file or the line is missing, for example once the process has gone.
int threadCount(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(ServiceProcess, AnswersVersionExactly) {
  EngineProcess engine("version");
  engine.sendLine(R"({"jsonrpc":"2.0","method":"version","seqno":7})");
  std::optional<Line> reply = engine.readLine(20s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, kVersion7);
  EXPECT_EQ(engine.closeAndWait(), 0);
}

TEST(ServiceProcess, MalformedLinesNeverEndTheProcess) {
  EngineProcess engine("malformed");
  // Errors for lines that aren't request objects carry seqNo 0.
  const std::string invalidJson =
      R"({"jsonrpc":"2.0","seqNo":0,"error":{"code":1,"message":"Invalid JSON format"}})";
  const std::string missing =
      R"({"jsonrpc":"2.0","seqNo":0,"error":{"code":2,"message":"Missing required fields"}})";
  struct Case {
    const char* what;
    std::string line;
    std::string reply;  // "" when no line is due
  };
  // 5000 unclosed brackets, which can never be valid JSON.
  std::string nested(5000, '[');
  // An empty line or a lone carriage return gets no reply at all. 1e400 exceeds the range of a
  // double, and the reply reports seqNo 2147483647, the largest 32-bit int.
  const Case cases[] = {
      {"not JSON", "garbage", invalidJson},
      {"spaces", "    ", invalidJson},
      {"empty line", "", ""},
      {"carriage return only", "\r", ""},
      {"open brace", "{", invalidJson},
      {"null", "null", missing},
      {"string", "\"text\"", missing},
      {"array", "[1,2,3]", missing},
      {"binary bytes", std::string("\xFF\xFE\x01\x02\x80", 5), invalidJson},
      {"zero byte first", std::string("\0{}", 3), invalidJson},
      {"deep nesting", nested, invalidJson},
      {"one megabyte of text", std::string(1 << 20, 'x'), invalidJson},
      {"huge number seqno", R"({"jsonrpc":"2.0","method":"x","seqno":1e400})",
       R"({"jsonrpc":"2.0","seqNo":2147483647,"error":{"code":4,"message":"Method not found"}})"},
      {"params of every wrong type",
       R"({"jsonrpc":"2.0","method":"encryptFile","params":{"chatId":[],"filePath":{},"fileName":null,"deleteInputFile":"yes"},"seqno":4})",
       R"({"jsonrpc":"2.0","seqNo":4,"error":{"code":2,"message":"One or more parameters are invalid"}})"},
      {"produceEvent without params", R"({"jsonrpc":"2.0","method":"produceEvent","seqno":5})",
       R"({"jsonrpc":"2.0","seqNo":5,"error":{"code":2,"message":"One or more parameters are invalid"}})"},
      {"addMessage with missing unchecked members",
       R"({"jsonrpc":"2.0","method":"addMessage","params":{"chatId":1,"fileName":"f"},"seqno":6})",
       R"({"jsonrpc":"2.0","result":"Message added to the TB","seqNo":6})"},
  };
  for (const Case& c : cases) {
    engine.sendLine(c.line);
    // Nothing is read when no reply is due, so a stray reply would be read in place of the version
    // reply below.
    if (c.reply.empty()) continue;
    std::optional<Line> reply = engine.readLine(20s);
    ASSERT_TRUE(reply) << "no reply to case: " << c.what;
    EXPECT_EQ(reply->text, c.reply) << "case: " << c.what;
  }
  engine.sendLine(R"({"jsonrpc":"2.0","method":"version","seqno":7})");
  std::optional<Line> reply = engine.readLine(20s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, kVersion7) << "the empty lines were answered, or the process is gone";
  EXPECT_EQ(engine.closeAndWait(), 0);
  EXPECT_FALSE(engine.readLine(0ms)) << "standard output carries nothing else";
}

TEST(ServiceProcess, AnOverlongPduLineIsRefusedAndTheNextLineAnswered) {
  EngineProcess engine("overlong");
  // Valid JSON, but 16 MiB of PDU numbers: far more than any request may hold.
  std::string line =
      R"({"jsonrpc":"2.0","method":"produceEvent","params":{"eventType":6,"mID":"","mName":"p",)"
      R"("msgId":0,"fromId":0,"chatId":1,"pCode":"","filePath":"","fileName":"","direction":0,"pdu":[)";
  // 4 << 20 is 4,194,304 entries of four characters each ("255,"), 16 MiB in all.
  for (int i = 0; i < (4 << 20); ++i) line += "255,";
  line += R"(255]},"seqno":5})";
  engine.sendLine(line);
  engine.sendLine(R"({"jsonrpc":"2.0","method":"version","seqno":7})");
  // The refusal comes first, with seqNo 0 even though the line held seqno 5. The version request
  // after it is still answered.
  std::optional<Line> refused = engine.readLine(20s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text,
            R"({"jsonrpc":"2.0","seqNo":0,"error":{"code":1,"message":"Invalid JSON format"}})");
  std::optional<Line> reply = engine.readLine(20s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, kVersion7);
  EXPECT_EQ(engine.closeAndWait(), 0);
}

TEST(ServiceProcess, FinalLineWithoutNewlineIsAnsweredThenExitZero) {
  EngineProcess engine("lastline");
  // sendRaw adds no newline, so the request ends only at end of input.
  engine.sendRaw(R"({"jsonrpc":"2.0","method":"version","seqno":7})");
  EXPECT_EQ(engine.closeAndWait(), 0);
  // This is read after the exit, so the reply must have been written out before the process ended.
  std::optional<Line> reply = engine.readLine(0ms);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, kVersion7);
}

TEST(ServiceProcess, AClosedOutputDoesNotKillTheEngine) {
  // The engine is spawned by hand so the test owns both pipes and can close the reading end of its
  // output.
  char dir[] = "/tmp/qvn-e2e-sigpipe-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  int input[2], output[2];
  ASSERT_EQ(pipe(input), 0);
  ASSERT_EQ(pipe(output), 0);
  const std::string path = enginePath();
  pid_t pid = fork();
  if (pid == 0) {
    // The child exits with 127 on any setup or exec failure, so it never returns into the test's
    // own code.
    if (chdir(dir) != 0 || dup2(input[0], 0) < 0 || dup2(output[1], 1) < 0) _exit(127);
    close(input[1]);
    close(output[0]);
    // With a default SIGPIPE in the child, only the engine's own handling can keep it alive when
    // it writes to the closed pipe.
    signal(SIGPIPE, SIG_DFL);
    execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  close(input[0]);
  close(output[1]);
  // With no reader left, every reply the engine writes hits a closed pipe.
  close(output[0]);  // nobody reads the replies any more
  const std::string lines =
      "{\"jsonrpc\":\"2.0\",\"method\":\"version\",\"seqno\":1}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"version\",\"seqno\":2}\n";
  EXPECT_EQ(write(input[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  // Closing input gives the engine end of input, which the test expects to end in exit status 0.
  close(input[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // WTERMSIG is only meaningful when the process was ended by a signal, which is the failing case.
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(ServiceProcess, EmptyWorkingDirectoryGetsTheDatabase) {
  EngineProcess engine("database");
  // Either state is accepted, so the check does not depend on when startup creates .quorvane.
  ASSERT_TRUE(std::filesystem::is_empty(engine.workdir()) ||
              std::filesystem::exists(engine.workdir() + "/.quorvane"));
  EXPECT_EQ(engine.callResult("version", "{}", 1), R"({"version":"0.0.9"})");
  const std::string database = engine.workdir() + "/.quorvane/dbase/qvnchat.db";
  ASSERT_TRUE(std::filesystem::is_regular_file(database)) << database;

  sqlite3* db = nullptr;
  // Opened read-only, so the test does not change the engine's database.
  ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name "
                               "NOT LIKE 'sqlite_%'",
                               -1, &statement, nullptr),
            SQLITE_OK);
  // count(*) gives one row; SQLite's internal sqlite_ tables are left out of the count.
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(statement, 0), 15);
  sqlite3_finalize(statement);
  sqlite3_close(db);
  EXPECT_EQ(engine.closeAndWait(), 0);
}

// Starts the engine in `dir` with its input already at its end; returns its
// exit status, or -1.
int runEngineWithoutInput(const std::string& dir) {
  const std::string path = enginePath();
  pid_t pid = fork();
  if (pid == 0) {
    int nothing = open("/dev/null", O_RDWR);
    if (nothing < 0 || chdir(dir.c_str()) != 0 || dup2(nothing, 0) < 0 || dup2(nothing, 1) < 0) {
      _exit(127);
    }
    execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(ServiceProcess, StartUpSetsTheEnginesFoldersBackToPrivate) {
  char base[] = "/tmp/qvn-e2e-folders-XXXXXX";
  ASSERT_NE(mkdtemp(base), nullptr);
  const std::string work = std::string(base) + "/work";
  const std::string home = work + "/.quorvane";
  const std::string outside = std::string(base) + "/outside";
  namespace fs = std::filesystem;
  // Chat folders are named by chat id, negative ones included. "notes", "007" and a symlink to a
  // folder outside the tree sit beside them.
  for (const std::string& dir : {home + "/dbase", home + "/chats/42/sent", home + "/chats/42/received",
                                 home + "/chats/-7/sent", home + "/chats/notes",
                                 home + "/chats/007", home + "/chats/42/other", outside + "/sent"}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    ASSERT_FALSE(ec) << dir;
  }
  std::error_code ec;
  // chats/43 is a symlink to outside. The outside folders keep 0755, so startup does not follow
  // it.
  fs::create_directory_symlink(outside, home + "/chats/43", ec);
  ASSERT_FALSE(ec);
  qvn_test::writeFile(home + "/chats/42/received/image.png", "png");
  struct Case {
    std::string path;
    mode_t before;
    mode_t after;
  };
  // Only the home, dbase and chats folders, each chat folder named by a plain integer, and its
  // sent and received folders go to 0700. "007", with its leading zero, and "other" are left as
  // they were.
  const Case cases[] = {
      {home, 0755, 0700},
      {home + "/dbase", 0777, 0700},
      {home + "/chats", 0750, 0700},
      {home + "/chats/42", 0755, 0700},
      {home + "/chats/42/sent", 0755, 0700},
      {home + "/chats/42/received", 0711, 0700},
      {home + "/chats/-7", 0755, 0700},
      {home + "/chats/-7/sent", 0775, 0700},
      // Not the engine's: left as they are.
      {home + "/chats/42/received/image.png", 0644, 0644},
      {home + "/chats/42/other", 0755, 0755},
      {home + "/chats/notes", 0755, 0755},
      {home + "/chats/007", 0755, 0755},
      {outside, 0755, 0755},
      {outside + "/sent", 0755, 0755},
  };
  // The file is written before these modes are set, and chmod ignores the umask, so each case
  // starts from exactly its before value.
  for (const Case& c : cases) ASSERT_EQ(chmod(c.path.c_str(), c.before), 0) << c.path;

  EXPECT_EQ(runEngineWithoutInput(work), 0);
  for (const Case& c : cases) {
    struct stat info;
    ASSERT_EQ(lstat(c.path.c_str(), &info), 0) << c.path;
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
    EXPECT_EQ(info.st_mode & 07777, c.after) << c.path;
  }
  fs::remove_all(base, ec);
}

TEST(ServiceProcess, OneWorkerForRepeatedStartsAndPromptExitWhileItWaits) {
  EngineProcess engine("worker");
  EXPECT_EQ(engine.callResult("version", "{}", 1), R"({"version":"0.0.9"})");
  const int before = threadCount(engine.pid());
  ASSERT_GT(before, 0);
  EXPECT_EQ(engine.callResult("startEventLoop", "", 2), "Native event loop started");
  // startEventLoop adds exactly one thread beyond the sanitizer's own.
  EXPECT_EQ(threadCount(engine.pid()), before + 1 + kSanitizerThreads);
  EXPECT_EQ(engine.callResult("startEventLoop", "", 3), "Native event loop started");
  EXPECT_EQ(engine.callResult("stopConsumer", "", 4), "Native event loop stoped");
  // stopConsumer does not end the worker thread either.
  EXPECT_EQ(threadCount(engine.pid()), before + 1 + kSanitizerThreads)
      << "a second start made a second worker";

  auto start = std::chrono::steady_clock::now();
  // Up to 5 s are allowed for the exit, but it must come within 3 s, so a worker waiting for
  // events must not hold the exit back.
  EXPECT_EQ(engine.closeAndWait(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(ServiceProcess, EventsQueuedBeforeTheWorkerRunOnceItStarts) {
  EngineProcess engine("queued");
  // Event 1 with seqno 41 is queued before any worker exists; notification 3 is what running it
  // writes.
  engine.produceEvent(1, 0, "Alice", {}, "alice@example.org", "secret", 41);
  EXPECT_FALSE(engine.waitNotification(3, 500ms)) << "no worker yet, so no event may run";
  EXPECT_EQ(engine.callResult("startEventLoop", "{}", 2), "Native event loop started");
  // The queued event runs once the worker starts, with chat 0, its own seqno and no PDU.
  std::optional<Line> ready = engine.waitNotification(3);
  ASSERT_TRUE(ready) << "the queued vault creation never ran";
  EXPECT_EQ(ready->chatId, 0);
  EXPECT_EQ(ready->seqNo, 41);
  EXPECT_TRUE(ready->pdu.empty());
  // Events queued after "stopConsumer" still run.
  EXPECT_EQ(engine.callResult("stopConsumer", "", 3), "Native event loop stoped");
  // Event 5 for chat 77 is expected to write notification 8 with seqno 42.
  engine.produceEvent(5, 77, "Bob", {}, "", "", 42);
  std::optional<Line> request = engine.waitNotification(8);
  ASSERT_TRUE(request) << "no peer-add request after stopConsumer";
  EXPECT_EQ(request->chatId, 77);
  EXPECT_EQ(request->seqNo, 42);
  EXPECT_EQ(engine.closeAndWait(), 0);
}

TEST(ServiceProcess, ReadmeSessionPipedInRunsItsEventsBeforeTheExit) {
  EngineProcess engine("readme");
  // The example session of the README, input closed right after it.
  engine.sendRaw(
      R"({"jsonrpc":"2.0","method":"startEventLoop","seqno":1})"
      "\n"
      R"({"jsonrpc":"2.0","method":"produceEvent","params":{"eventType":1,"mID":"alice@example.org","mName":"Alice","pCode":"secret","msgId":0,"fromId":0,"chatId":0,"direction":0,"filePath":"","fileName":"","pdu":[]},"seqno":2})"
      "\n"
      R"({"jsonrpc":"2.0","method":"produceEvent","params":{"eventType":5,"mID":"","mName":"Bob","pCode":"","msgId":0,"fromId":0,"chatId":42,"direction":0,"filePath":"","fileName":"","pdu":[]},"seqno":3})"
      "\n");
  // Vault creation and the first key images take a while on a loaded machine.
  EXPECT_EQ(engine.closeAndWait(60s), 0);
  // Read with 0 ms waits because the process has already exited, so all of its output was written
  // before this point.
  std::optional<Line> started = engine.readLine(0ms);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->text, R"({"jsonrpc":"2.0","result":"Native event loop started","seqNo":1})");
  std::optional<Line> vault = engine.waitNotification(3, 0ms);
  ASSERT_TRUE(vault) << "the queued vault creation was dropped at the end of input";
  EXPECT_EQ(vault->seqNo, 2);
  std::optional<Line> request = engine.waitNotification(8, 0ms);
  ASSERT_TRUE(request) << "the queued peer-add was dropped at the end of input";
  EXPECT_EQ(request->chatId, 42);
  EXPECT_EQ(request->seqNo, 3);
  // pdu[1] is read below, so at least two bytes are required first.
  ASSERT_GE(request->pdu.size(), 2u);
  EXPECT_EQ(request->pdu[1], 1) << "PDU type 1 expected";
}

TEST(ServiceProcess, EventsQueuedWithoutAWorkerDoNotHoldTheExit) {
  EngineProcess engine("noworker");
  // Queued with no worker started; the version reply shows the request loop is still answering.
  engine.produceEvent(1, 0, "Alice", {}, "alice@example.org", "secret", 41);
  EXPECT_EQ(engine.callResult("version", "{}", 2), R"({"version":"0.0.9"})");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(engine.closeAndWait(5s), 0);
  // The exit must not wait for the queued event to run.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(engine.settle(0ms).empty()) << "no worker, so no event may run";
}

TEST(ServiceProcess, RequestsAreStillAnsweredAfterDeinitialisation) {
  EngineProcess engine("deinit");
  engine.startAndCreateVault("alice@example.org", "Alice", "pw");
  ASSERT_FALSE(::testing::Test::HasFailure());
  EXPECT_EQ(engine.callResult("setConfiguration", R"({"key":"k","value":"v"})", 2), "true");
  // Event 2 with an empty name. Its effect shows only once the worker has run it, hence the
  // polling below.
  engine.produceEvent(2, 0, "");
  // The close happens on the worker; once it has, the store reports failure.
  std::string answer;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Each poll uses the next seqno, from 10 upward, once every 50 ms for at most 10 s.
  int seqno = 10;
  while (std::chrono::steady_clock::now() < deadline) {
    answer = engine.callResult("setConfiguration", R"({"key":"k","value":"w"})", seqno++);
    if (answer == "false") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(answer, "false") << "the database was never closed";
  // After the close, the read-only requests answer "false" or "invalid state", addMessage answers
  // with code 5, and version still works.
  EXPECT_EQ(engine.callResult("isPeerAdded", R"({"chatId":3})", 100), "false");
  EXPECT_EQ(engine.call("addMessage", R"({"chatId":3,"fileName":"a.txt"})", 104).text,
            R"({"jsonrpc":"2.0","seqNo":104,"error":{"code":5,"message":"Internal error"}})");
  EXPECT_EQ(engine.callResult("isChatQuorvaneProtected", R"({"chatId":3})", 101), "false");
  EXPECT_EQ(engine.callResult("getFileAccessState", R"({"chatId":3,"fileName":"a.qvn","outgoing":1})", 102),
            R"({"fileAccessState":"invalid state"})");
  EXPECT_EQ(engine.callResult("version", "{}", 103), R"({"version":"0.0.9"})");
  EXPECT_EQ(engine.closeAndWait(), 0);
}

TEST(ServiceProcess, DriverCarriesTheHandshakeBetweenTwoEngines) {
  EngineProcess a("alice");
  EngineProcess b("bob");
  a.startAndCreateVault("alice@example.org", "Alice", "pw-a");
  b.startAndCreateVault("bob@example.org", "Bob", "pw-b");
  ASSERT_FALSE(::testing::Test::HasFailure());
  // Chat 21 on a and chat 34 on b are linked by the handshake; each side then reports its own chat
  // as protected.
  addPeers(a, 21, b, 34);
  ASSERT_FALSE(::testing::Test::HasFailure());
  EXPECT_EQ(a.callResult("isChatQuorvaneProtected", R"({"chatId":21})", 5), "true");
  EXPECT_EQ(b.callResult("isChatQuorvaneProtected", R"({"chatId":34})", 5), "true");
  EXPECT_EQ(a.closeAndWait(), 0);
  EXPECT_EQ(b.closeAndWait(), 0);
}

}  // namespace
}  // namespace qvn_e2e
