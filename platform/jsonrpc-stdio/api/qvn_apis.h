#ifndef QVN_APIS_H
#define QVN_APIS_H

// The JSON-RPC stdio service: one request per input line, at most one reply
// line per request, and the engine's notifications on the same output.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "qvn.h"
#include "qvn_si.h"

enum class ErrorCode {
  SUCCESS = 0,
  INVALID_REQUEST = 1,
  INVALID_PARAMS = 2,
  MISSING_PARAMS = 3,
  METHOD_NOT_FOUND = 4,
  INTERNAL_ERROR = 5,
};

// Bound during static initialisation, so the engine is up before the first
// line is read. The queue lives on the heap and is never freed: a detached
// worker may still wait on it while the process ends.
extern SystemInstance& si;
extern MessageQueue<EventPayload>& g_mQueue;

// ---- Request loop and replies ----
// The longest request line that is parsed; a longer one is answered as
// invalid JSON without being held in memory. The largest PDU the engine makes,
// a handshake PDU with a handful of 12-15 px PNG key images, is a few KiB,
// and a "pdu" array spends at most 4 characters per byte: 1 MiB leaves room
// for PDUs tens of times larger and for any path or message text, while a
// parsed line of that size stays within some tens of MB (a 100 MB line of PDU
// numbers used to take 2.3 GB).
constexpr size_t kMaxRequestLineBytes = size_t{1} << 20;
// Reads request lines from `input` until it ends, then lets the worker finish
// every event already queued; returns 0.
int run_request_loop(std::FILE* input);
// Ends the process with `status` once no line is half written. Static
// destructors are skipped on purpose: the worker may be inside a handler.
[[noreturn]] void end_service(int status);
// The reply line for one request line (without its newline), or "" when no
// reply is due.
std::string handle_request(const std::string& request);
std::string createSuccessResponse(const std::string& result, int seqno);
std::string createErrorResponse(ErrorCode code, const std::string& message, int seqno);
std::string cjsonVersion(int seqno);
// Writes `line`, a newline and a flush to standard output under the one
// process-wide output lock.
void write_output_line(const std::string& line);

// ---- Notification writer ----
void send_async_notifications(int chatId, int statusCode, int fwdToChatId,
                              std::string serializedPDU, int seqNo);
std::vector<uint8_t> stringToByteArray(const std::string& input);
std::string byteArrayToString(const std::vector<uint8_t>& bytes);

// ---- Event queue and worker ----
void cjsonStartEventLoop();
void cjsonProduceEvent(EventPayload eventPayload);
void cjsonStopConsumer();
void consumer_evloop();
// Waits until the worker has handled every event queued so far; returns at
// once when no worker was started.
void finish_queued_events();

// ---- Chat, configuration and message methods ----
std::string cjsonIsChatClient(const std::string& mimeHeader, int seqno);
bool cjsonSetConfiguration(const std::string& key, const std::string& value);
bool cjsonIsPeerAdded(int chatId);
// False when the store did not record the message.
[[nodiscard]] bool cjsonAddMessage(int msgId, int chatId, int fromId, const std::string& msgText,
                                   const std::string& msgType, const std::string& mediaPath,
                                   const std::string& fileName, int fileSessionTimeout,
                                   int canDownload, int canForward, int numPeerSplitKeysRequest,
                                   const std::string& forwardedTo, int sentQuorvaneProtected);
bool cjsonIsChatQuorvaneProtected(int chatId);
bool cjsonIsMsgQuorvaneProtected(int chatId, int msgId);
// True when the chat was ready and every step of its deletion succeeded.
bool cjsonDeleteChat(int chatId);

// ---- File protection methods ----
std::string cjsonEncryptFile(int chatId, const std::string& filePath, const std::string& fileName,
                             bool deleteInputFile, int seqno);
void cjsonFreshOtsp(int chatId, const std::string& filePath);
bool cjsonRevokeMsg(int chatId, const std::string& fileName);
void cjsonSetFileAccessState(int chatId, const std::string& qvnFilename, bool outgoing,
                             bool allowDownload, bool allowForward, int accessTime);

// ---- File opening and access-state methods ----
std::string cjsonDecryptFile(int chatId, const std::string& filePath, const std::string& fileName,
                             int direction, int seqno);
std::string cjsonGetFileAccessState(int chatId, const std::string& fileName, bool outgoing,
                                    int seqno);
std::string cjsonGetFileForwardAccessState(int chatId, const std::string& fileName, bool outgoing,
                                           int seqno);

#endif  // QVN_APIS_H
