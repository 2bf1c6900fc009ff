#ifndef QVN_FILE_FORWARD_H
#define QVN_FILE_FORWARD_H

// How the relay names the copy of a container it forwards to another chat.

#include <string>

namespace qvn_forward {

// The part of `fileName` before its first ".", then "_c", the target chat id
// in decimal and `randomPart`, then the part from the first "." on:
// report_c12Ab3x9.pdf.qvn for chat 34 gives report_c12Ab3x9_c34<random>.pdf.qvn.
// "" when the name holds no ".".
std::string forwardCopyName(const std::string& fileName, int targetChatId,
                            const std::string& randomPart);

}  // namespace qvn_forward

#endif  // QVN_FILE_FORWARD_H
