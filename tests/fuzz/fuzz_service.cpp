// Fuzz target: one request line through the JSON-RPC service, with every
// event it queues run through the state machine before the next input.
#include <cjson/cJSON.h>
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_workspace.h"
#include "qvn_apis.h"
#include "qvn_fsm.h"

namespace {

// The worker thread is never started: events are run on this thread right
// after their request, so an input always does the same thing.
bool startsWorker(const cJSON* request) {
  const cJSON* method = cJSON_GetObjectItem(request, "method");
  return cJSON_IsString(method) && method->valuestring != nullptr &&
         std::strcmp(method->valuestring, "startEventLoop") == 0;
}

// Requests name files by path, and the service serves whatever path it is
// given: only relative paths that stay below the workspace are run, so a
// fuzzer never reads, writes or deletes files of the machine. An empty
// folder would turn "folder/name" into "/name".
bool staysInWorkspace(const cJSON* item) {
  for (; item != nullptr; item = item->next) {
    if (cJSON_IsString(item) && item->valuestring != nullptr) {
      const char* text = item->valuestring;
      if (text[0] == '/' || std::strstr(text, "..") != nullptr) return false;
      if (text[0] == '\0' && item->string != nullptr &&
          strcasecmp(item->string, "filePath") == 0) {
        return false;
      }
    }
    if (!staysInWorkspace(item->child)) return false;
  }
  return true;
}

void runQueuedEvents() {
  while (!g_mQueue.empty()) {
    EventPayload event = g_mQueue.dequeue();
    (void)step_state(&event);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SystemInstance::setNotificationSink(&qvn_fuzz::discardNotification);
  initialize_transitions();
  qvn_fuzz::Workspace::get().prepare(si, true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The request loop hands over one line at a time, without its line end.
  std::string line(reinterpret_cast<const char*>(data), size);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return -1;

  cJSON* parsed = cJSON_Parse(line.c_str());
  bool runnable = parsed == nullptr || (!startsWorker(parsed) && staysInWorkspace(parsed));
  cJSON_Delete(parsed);
  if (!runnable) return -1;

  qvn_fuzz::Workspace& workspace = qvn_fuzz::Workspace::get();
  workspace.begin(si);
  std::string reply = handle_request(line);
  // A reply is one line of the protocol, whatever the request held.
  if (reply.find('\n') != std::string::npos) __builtin_trap();
  runQueuedEvents();
  workspace.end(si);
  return 0;
}
