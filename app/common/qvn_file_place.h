#ifndef QVN_FILE_PLACE_H
#define QVN_FILE_PLACE_H

// Putting a finished file under its final name: the containers that
// protecting writes and the copies that forwarding makes.

#include <string>

namespace qvn_files {

// Syncs the folder's entries, so a rename survives a crash.
void syncDirectory(const std::string& dir);

// Moves `from` to `to` unless something already lies at `to`. 0, or the
// errno of the failure (EEXIST when the name is taken).
int renameNoReplace(const std::string& from, const std::string& to);

}  // namespace qvn_files

#endif  // QVN_FILE_PLACE_H
