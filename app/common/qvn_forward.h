#ifndef QVN_FORWARD_H
#define QVN_FORWARD_H

// What the owner of a file answers a forward request with. Its handler of
// the relay's request and its later decision build the same answers.

#include <cstdint>
#include <string>

#include "qvn_si.h"

class QvanPDU;

namespace qvn_forward {

// The grant (type 17): the owner's share-point text enciphered under the
// share key pair of the recipe sent to the relay chat, both rights false.
// False, logged at level 1, when the recipe is not among those sent to the
// relay chat or one of its images cannot be hashed: a grant is never built
// from missing material.
[[nodiscard]] bool buildGrant(SystemInstance& si, int relayChatId, const std::string& fileName,
                              const std::string& fileHash, const std::string& kdfName,
                              const std::string& ownerSharePoints, int32_t accessTime,
                              QvanPDU& grant);

// A refusal (type 19) or "no such file" (type 21) names the file in its
// response; "revoked" (type 22) names it in its request part.
QvanPDU buildAnswer(int msgType, const std::string& fileName, const std::string& fileHash);

// Every answer goes to the relay chat with the request's number. Serialising
// fails only with a failure logged and reported; the caller then changes
// nothing.
[[nodiscard]] bool serializeAnswer(SystemInstance& si, int relayChatId, int seqNo,
                                   const QvanPDU& answer, std::string& bytes);
void notifyAnswer(SystemInstance& si, int relayChatId, int seqNo, const std::string& bytes);
// Serialises and notifies; false when serialising failed.
bool sendAnswer(SystemInstance& si, int relayChatId, int seqNo, const QvanPDU& answer);

// The answers owed for a file that cannot be granted, in this order: "no such
// file" (21) when the owner holds no record of it for the relay chat, "revoked"
// (22), or a refusal (19) when it may not be forwarded. True when one of them
// was due (and sent, unless serialising failed); false when the file may be
// granted.
[[nodiscard]] bool answerUngrantable(SystemInstance& si, int relayChatId, int seqNo,
                                     bool noRecord, bool revoked, bool canForward,
                                     const std::string& fileName, const std::string& fileHash);

}  // namespace qvn_forward

#endif  // QVN_FORWARD_H
