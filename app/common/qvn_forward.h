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

}  // namespace qvn_forward

#endif  // QVN_FORWARD_H
