#ifndef QVN_FILE_OPEN_H
#define QVN_FILE_OPEN_H

// What opening a container and opening a forwarded container share: reading
// the container, checking its stored name, rebuilding the file's secret from
// the owner's points and the container's, and writing the plain file.

#include <cstdint>
#include <string>

class Blob;
class SystemInstance;

namespace qvn_open {

// A key recipe as the store keeps it.
struct Recipe {
  std::string name;
  std::string kgmPath;
  std::string algo;
  std::string ikm;
  std::string salt;
  std::string info;
};

// The recipe's four texts, all but its name and folder, are the same.
bool sameRecipeTexts(const Recipe& a, const Recipe& b);

// The stored name comes from a container that a peer wrote; anything but a
// single plain name could place the plain file outside the request's folder.
bool isPlainFileName(const std::string& name);

// One Blob from the whole file. Logs "Failed to open file for reading: %s",
// "Failed to deserialize blob data", or at level 4 its success.
[[nodiscard]] bool readContainer(const std::string& containerPath, Blob& blob);

// A container names a recipe and a stored name that is one plain name;
// otherwise logs at level 1 and answers false.
[[nodiscard]] bool checkContainer(const Blob& blob, const std::string& containerPath);

// The recipe `name` from "SentKdfs" or "ReceivedKdfs" of the chat; logs at
// level 1 when there is none: keys are never derived from empty texts.
[[nodiscard]] bool loadRecipe(SystemInstance& si, int chatId, const char* table,
                              const std::string& name, Recipe& recipe);

// Deciphers the owner's points and the container's under the recipe's share
// key pair and rebuilds the secret from them: each text must hold exactly
// four well-formed points, the eight with distinct x, and the result must be
// a valid secret number. Each refusal is logged at level 1.
[[nodiscard]] bool rebuildSecret(const Recipe& recipe, const std::string& ownerCipher,
                                 const std::string& containerCipher, const std::string& storedName,
                                 uint64_t& secret);

// Derives the file key pair from the recipe and the secret (wiped here) and
// decrypts the payload into fPath + "/" + the stored name, through a
// temporary file renamed only after authentication. The output path, or "".
[[nodiscard]] std::string writePlainFile(Blob& blob, const Recipe& recipe, uint64_t& secret,
                                         const std::string& fPath);

}  // namespace qvn_open

#endif  // QVN_FILE_OPEN_H
