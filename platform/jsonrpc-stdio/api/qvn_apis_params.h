#ifndef QVN_APIS_PARAMS_H
#define QVN_APIS_PARAMS_H

// How the service reads request members, and the per-method servers that
// check a request's parameters and build its reply. Internal to the service.

#include <cjson/cJSON.h>

#include <string>

namespace qvn_service {

// A number as a 32-bit int: fraction cut toward zero, clamped to the int
// range. Other JSON types read as 0, except true, which reads as 1; a missing
// member reads as 0.
int readInt(const cJSON* item);
// Member lookup ignores letter case; the first of two equal names counts.
const cJSON* member(const cJSON* object, const char* name);

// Checked reads: false when the member is missing or of another JSON type.
bool checkedNumber(const cJSON* params, const char* name, int& out);
bool checkedString(const cJSON* params, const char* name, std::string& out);
bool checkedBool(const cJSON* params, const char* name, bool& out);
// Reads without a type check. A missing or non-string text reads as "".
int uncheckedNumber(const cJSON* params, const char* name);
std::string uncheckedText(const cJSON* params, const char* name);

// The JSON text of an object with one string member, printed without
// whitespace.
std::string oneMemberObject(const char* name, const std::string& value);
// The last component of a path; a plain name stays unchanged.
std::string fileNameComponent(const std::string& path);

std::string invalidParamsReply(int seqno);

// A method server checks `params` (possibly null), calls the handler and
// returns the whole reply line, or "" when no reply is due.
using MethodServer = std::string (*)(const cJSON* request, const cJSON* params, int seqno);

// Lets a program built on the service (the test engine) serve methods of its
// own beside the service's, which keep their names: a name the service
// already serves is never looked up here. Call before the first request.
void registerExtraMethod(const std::string& name, MethodServer serve);

std::string serveIsChatClient(const cJSON* request, const cJSON* params, int seqno);
std::string serveSetConfiguration(const cJSON* request, const cJSON* params, int seqno);
std::string serveIsPeerAdded(const cJSON* request, const cJSON* params, int seqno);
std::string serveAddMessage(const cJSON* request, const cJSON* params, int seqno);
std::string serveIsChatQuorvaneProtected(const cJSON* request, const cJSON* params, int seqno);
std::string serveIsMsgQuorvaneProtected(const cJSON* request, const cJSON* params, int seqno);
std::string serveDeleteChat(const cJSON* request, const cJSON* params, int seqno);
std::string serveEncryptFile(const cJSON* request, const cJSON* params, int seqno);
std::string serveFreshOtsp(const cJSON* request, const cJSON* params, int seqno);
std::string serveRevokeMsg(const cJSON* request, const cJSON* params, int seqno);
std::string serveSetFileAttributes(const cJSON* request, const cJSON* params, int seqno);
std::string serveDecryptFile(const cJSON* request, const cJSON* params, int seqno);
std::string serveGetFileAccessState(const cJSON* request, const cJSON* params, int seqno);
std::string serveGetFileForwardAccessState(const cJSON* request, const cJSON* params, int seqno);

}  // namespace qvn_service

#endif  // QVN_APIS_PARAMS_H
