// The request loop, the reply and notification writers, the reading rules
// for request members, and the event queue with its worker.
#include "qvn_apis.h"

#include <cjson/cJSON.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "qvn_apis_params.h"
#include "qvn_fsm.h"
#include "qvn_logging.h"

namespace {

// Guards standard output: every reply and notification line is written whole
// under it, by the request thread and the worker alike.
std::mutex& outputMutex() {
  // Never destroyed, so a worker writing while the process ends finds it valid.
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

void forwardNotification(int chatId, int statusCode, int fwdToChatId,
                         const std::string& serializedPDU, int seqNo) {
  send_async_notifications(chatId, statusCode, fwdToChatId, serializedPDU, seqNo);
}

// Events accepted by "produceEvent" that the worker has not finished yet, so
// the end of input can let every one of them run before the process ends.
class PendingEvents {
 public:
  void add() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
  }
  void finishOne() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ > 0) --count_;
    if (count_ == 0) none_.notify_all();
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  void waitForNone() {
    std::unique_lock<std::mutex> lock(mutex_);
    none_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable none_;  // signalled under mutex_
  size_t count_ = 0;              // guarded by mutex_
};

// Never destroyed, like the queue: the worker may still use it as the process ends.
PendingEvents& pendingEvents() {
  static PendingEvents* pending = new PendingEvents();
  return *pending;
}

// Set once the worker thread runs; without it nothing queued can ever finish.
std::atomic<bool> g_workerStarted{false};

SystemInstance& startEngine() {
  // The sink goes in first, so nothing the engine reports is lost.
  SystemInstance::setNotificationSink(&forwardNotification);
  return SystemInstance::getInstance();
}

}  // namespace

MessageQueue<EventPayload>& g_mQueue = *new MessageQueue<EventPayload>();
SystemInstance& si = startEngine();

// ---------------------------------------------------------------------------
// Reading rules

namespace qvn_service {

int readInt(const cJSON* item) {
  if (item == nullptr) return 0;
  if (cJSON_IsTrue(item)) return 1;
  if (!cJSON_IsNumber(item)) return 0;
  double value = item->valuedouble;
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(value);  // truncates toward zero
}

const cJSON* member(const cJSON* object, const char* name) {
  if (object == nullptr || !cJSON_IsObject(object)) return nullptr;
  return cJSON_GetObjectItem(object, name);
}

bool checkedNumber(const cJSON* params, const char* name, int& out) {
  const cJSON* item = member(params, name);
  if (!cJSON_IsNumber(item)) return false;
  out = readInt(item);
  return true;
}

bool checkedString(const cJSON* params, const char* name, std::string& out) {
  const cJSON* item = member(params, name);
  if (!cJSON_IsString(item) || item->valuestring == nullptr) return false;
  out = item->valuestring;
  return true;
}

bool checkedBool(const cJSON* params, const char* name, bool& out) {
  const cJSON* item = member(params, name);
  if (!cJSON_IsBool(item)) return false;
  out = cJSON_IsTrue(item) != 0;
  return true;
}

int uncheckedNumber(const cJSON* params, const char* name) { return readInt(member(params, name)); }

std::string uncheckedText(const cJSON* params, const char* name) {
  const cJSON* item = member(params, name);
  if (!cJSON_IsString(item) || item->valuestring == nullptr) return "";
  return item->valuestring;
}

namespace {

// Prints and releases `object`; "" only when printing ran out of memory.
std::string printAndRelease(cJSON* object) {
  std::string text;
  if (object == nullptr) return text;
  char* printed = cJSON_PrintUnformatted(object);
  if (printed != nullptr) {
    text = printed;
    cJSON_free(printed);
  }
  cJSON_Delete(object);
  return text;
}

}  // namespace

std::string oneMemberObject(const char* name, const std::string& value) {
  cJSON* object = cJSON_CreateObject();
  if (object == nullptr) return "";
  cJSON_AddStringToObject(object, name, value.c_str());
  return printAndRelease(object);
}

std::string fileNameComponent(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

std::string invalidParamsReply(int seqno) {
  return createErrorResponse(ErrorCode::INVALID_PARAMS, "One or more parameters are invalid", seqno);
}

}  // namespace qvn_service

using namespace qvn_service;

// ---------------------------------------------------------------------------
// Replies

std::string createSuccessResponse(const std::string& result, int seqno) {
  cJSON* object = cJSON_CreateObject();
  if (object == nullptr) return "";
  cJSON_AddStringToObject(object, "jsonrpc", "2.0");
  cJSON_AddStringToObject(object, "result", result.c_str());
  cJSON_AddNumberToObject(object, "seqNo", seqno);
  return printAndRelease(object);
}

std::string createErrorResponse(ErrorCode code, const std::string& message, int seqno) {
  cJSON* object = cJSON_CreateObject();
  if (object == nullptr) return "";
  cJSON_AddStringToObject(object, "jsonrpc", "2.0");
  cJSON_AddNumberToObject(object, "seqNo", seqno);
  cJSON* error = cJSON_AddObjectToObject(object, "error");
  if (error != nullptr) {
    cJSON_AddNumberToObject(error, "code", static_cast<int>(code));
    cJSON_AddStringToObject(error, "message", message.c_str());
  }
  return printAndRelease(object);
}

std::string cjsonVersion(int seqno) {
  return createSuccessResponse(oneMemberObject("version", "0.0.9"), seqno);
}

void write_output_line(const std::string& line) {
  std::lock_guard<std::mutex> lock(outputMutex());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// Notifications

std::vector<uint8_t> stringToByteArray(const std::string& input) {
  return std::vector<uint8_t>(input.begin(), input.end());
}

std::string byteArrayToString(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

void send_async_notifications(int chatId, int statusCode, int fwdToChatId,
                              std::string serializedPDU, int seqNo) {
  cJSON* object = cJSON_CreateObject();
  if (object == nullptr) return;
  cJSON_AddStringToObject(object, "jsonrpc", "2.0");
  cJSON_AddNumberToObject(object, "message_type", statusCode);
  cJSON_AddNumberToObject(object, "chatId", chatId);
  cJSON_AddNumberToObject(object, "seqNo", seqNo);
  cJSON* pdu = cJSON_AddArrayToObject(object, "pdu");
  if (pdu != nullptr) {
    for (uint8_t byte : stringToByteArray(serializedPDU)) {
      cJSON_AddItemToArray(pdu, cJSON_CreateNumber(byte));
    }
  }
  // The chat application needs the target to route a PDU that a relay passes on.
  if (fwdToChatId != 0) cJSON_AddNumberToObject(object, "fwdChatId", fwdToChatId);
  std::string line = printAndRelease(object);
  if (!line.empty()) write_output_line(line);
}

// ---------------------------------------------------------------------------
// Event queue and worker

void consumer_evloop() {
  for (;;) {
    EventPayload event = g_mQueue.dequeue();
    QVN_LOG(4, "JNI Rx Message: %d - %s - %d", event.eventType, event.mID.c_str(), event.chatId);
    (void)step_state(&event);
    pendingEvents().finishOne();
  }
}

void cjsonStartEventLoop() {
  static std::mutex startMutex;  // one start at a time; the flag itself is atomic
  std::lock_guard<std::mutex> lock(startMutex);
  if (g_workerStarted) return;
  initialize_transitions();
  try {
    std::thread(consumer_evloop).detach();
    g_workerStarted = true;
  } catch (const std::system_error& error) {
    QVN_LOG(1, "Unable to start the event loop: %s", error.what());
  }
}

void cjsonProduceEvent(EventPayload eventPayload) {
  // Counted before it is queued, so the worker can never finish it uncounted.
  pendingEvents().add();
  g_mQueue.enqueue(eventPayload);
}

void finish_queued_events() {
  // Without a worker nothing queued can run, and waiting would never end.
  if (!g_workerStarted) return;
  size_t pending = pendingEvents().count();
  if (pending == 0) return;
  QVN_LOG(4, "End of input: handling %zu queued events", pending);
  pendingEvents().waitForNone();
}

void cjsonStopConsumer() { g_mQueue.stop(); }

namespace {

std::string serveVersion(const cJSON*, const cJSON*, int seqno) { return cjsonVersion(seqno); }

std::string serveStartEventLoop(const cJSON*, const cJSON*, int seqno) {
  cjsonStartEventLoop();
  return createSuccessResponse("Native event loop started", seqno);
}

std::string serveStopConsumer(const cJSON*, const cJSON*, int seqno) {
  cjsonStopConsumer();
  return createSuccessResponse("Native event loop stoped", seqno);
}

std::string serveProduceEvent(const cJSON* request, const cJSON* params, int seqno) {
  EventPayload event;
  const cJSON* pdu = member(params, "pdu");
  bool valid = checkedNumber(params, "eventType", event.eventType) &&
               checkedString(params, "mID", event.mID) &&
               checkedString(params, "mName", event.mName) &&
               checkedNumber(params, "msgId", event.msgId) &&
               checkedNumber(params, "fromId", event.fromId) &&
               checkedNumber(params, "chatId", event.chatId) &&
               checkedString(params, "pCode", event.pCode) &&
               checkedString(params, "filePath", event.filePath) &&
               checkedString(params, "fileName", event.fileName) &&
               checkedNumber(params, "direction", event.direction) && cJSON_IsArray(pdu);
  if (!valid) return invalidParamsReply(seqno);
  std::vector<uint8_t> bytes;
  const cJSON* element = nullptr;
  cJSON_ArrayForEach(element, pdu) {
    if (cJSON_IsNumber(element)) bytes.push_back(static_cast<uint8_t>(readInt(element) & 0xFF));
  }
  event.pdu = byteArrayToString(bytes);
  event.seqno = readInt(member(request, "seqno"));
  cjsonProduceEvent(event);
  return "";
}

struct Method {
  const char* name;
  MethodServer serve;
};

// Compared in this order; the first equal name wins.
const Method kMethods[] = {
    {"version", serveVersion},
    {"isChatClient", serveIsChatClient},
    {"startEventLoop", serveStartEventLoop},
    {"setConfiguration", serveSetConfiguration},
    {"produceEvent", serveProduceEvent},
    {"stopConsumer", serveStopConsumer},
    {"encryptFile", serveEncryptFile},
    {"freshOtsp", serveFreshOtsp},
    {"decryptFile", serveDecryptFile},
    {"isPeerAdded", serveIsPeerAdded},
    {"addMessage", serveAddMessage},
    {"isChatQuorvaneProtected", serveIsChatQuorvaneProtected},
    {"isMsgQuorvaneProtected", serveIsMsgQuorvaneProtected},
    {"deleteChat", serveDeleteChat},
    {"revokeMsg", serveRevokeMsg},
    {"getFileAccessState", serveGetFileAccessState},
    {"setFileAttributes", serveSetFileAttributes},
    {"getFileForwardAccessState", serveGetFileForwardAccessState},
};

// Filled before the first request is read and only read afterwards.
std::map<std::string, MethodServer>& extraMethods() {
  static std::map<std::string, MethodServer>* methods = new std::map<std::string, MethodServer>();
  return *methods;
}

std::string dispatch(const cJSON* request) {
  int seqno = readInt(member(request, "seqno"));
  const cJSON* method = member(request, "method");
  if (member(request, "jsonrpc") == nullptr || !cJSON_IsString(method) ||
      method->valuestring == nullptr) {
    return createErrorResponse(ErrorCode::INVALID_PARAMS, "Missing required fields", seqno);
  }
  const std::string name = method->valuestring;
  for (const Method& candidate : kMethods) {
    if (name == candidate.name) return candidate.serve(request, member(request, "params"), seqno);
  }
  auto extra = extraMethods().find(name);
  if (extra != extraMethods().end()) return extra->second(request, member(request, "params"), seqno);
  return createErrorResponse(ErrorCode::METHOD_NOT_FOUND, "Method not found", seqno);
}

}  // namespace

void qvn_service::registerExtraMethod(const std::string& name, MethodServer serve) {
  extraMethods()[name] = serve;
}

// ---------------------------------------------------------------------------
// Request loop

std::string handle_request(const std::string& request) {
  cJSON* parsed = cJSON_Parse(request.c_str());
  if (parsed == nullptr) {
    return createErrorResponse(ErrorCode::INVALID_REQUEST, "Invalid JSON format", 0);
  }
  std::string reply = dispatch(parsed);
  cJSON_Delete(parsed);
  return reply;
}

namespace {

enum class LineRead { kLine, kTooLong, kEnd };

// Reads the next line, without its newline, into `line`. A line longer than
// kMaxRequestLineBytes is read on to its newline and dropped as it comes, so
// it is never held whole.
LineRead readRequestLine(std::FILE* input, std::string& line) {
  line.clear();
  bool readAny = false;
  bool tooLong = false;
  int c;
  // Only this thread reads the input, so the stream needs no lock per byte.
  while ((c = getc_unlocked(input)) != EOF) {
    readAny = true;
    if (c == '\n') break;
    if (tooLong) continue;
    if (line.size() == kMaxRequestLineBytes) {
      tooLong = true;
      std::string().swap(line);
      continue;
    }
    line.push_back(static_cast<char>(c));
  }
  if (!readAny) return LineRead::kEnd;
  return tooLong ? LineRead::kTooLong : LineRead::kLine;
}

}  // namespace

int run_request_loop(std::FILE* input) {
  // A reader that went away must not kill the engine; writes just fail.
  std::signal(SIGPIPE, SIG_IGN);
  std::string line;
  LineRead read;
  while ((read = readRequestLine(input, line)) != LineRead::kEnd) {
    std::string reply;
    if (read == LineRead::kTooLong) {
      QVN_LOG(1, "Request line longer than %zu bytes refused", kMaxRequestLineBytes);
      reply = createErrorResponse(ErrorCode::INVALID_REQUEST, "Invalid JSON format", 0);
    } else {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      reply = handle_request(line);
    }
    if (!reply.empty()) write_output_line(reply);
  }
  finish_queued_events();
  return 0;
}

void end_service(int status) {
  // Taking the lock waits for a line the worker may be writing; it is never
  // released, so nothing follows it.
  outputMutex().lock();
  std::fflush(stdout);
  _exit(status);
}
