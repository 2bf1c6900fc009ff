#ifndef QVN_TESTS_FUZZ_FUZZ_FIXTURE_H
#define QVN_TESTS_FUZZ_FUZZ_FIXTURE_H

// The engine state the fuzz targets start every input from, and the
// well-formed inputs that reach deep into it. The seed generator and the
// targets share this file, so every seed names chats, recipes, hashes and
// share points that the targets' store really holds.
//
// Key images are checked in (tests/fuzz/fixture/): keys derive from their
// bytes, which an image library of another version would not reproduce.

#include <cstdint>
#include <string>
#include <vector>

class SystemInstance;

namespace qvn_fuzz {

// Chats of the fixture, as this engine numbers them.
constexpr int kPeerChat = 7;         // Bob: files both ways; also the relay chat of our own forwards
constexpr int kRecipientChat = 9;    // Dave: we forwarded one of Bob's files here
constexpr int kRelayChat = 11;       // Frank: forwarded us a file owned by a third user
constexpr int kGroupChat = 12;       // a group this engine belongs to
constexpr int kUnknownChat = 4242;   // never in the store

constexpr const char* kUserId = "alice@example.org";
constexpr const char* kUserName = "Alice";

// One recipe as the store keeps it; `images` is the folder key of the
// fixture's image set (see imagePath).
struct FixtureRecipe {
  const char* name;
  const char* algo;
  const char* ikm;
  const char* salt;
  const char* info;
};

// Who holds a file's shares and in what state.
enum class FileRole {
  kOwn,               // we protected it for kPeerChat
  kOwnRevoked,        // ours, access revoked
  kReceivedActive,    // from kPeerChat, shares valid
  kReceivedRequested, // from kPeerChat, renewal asked
  kReceivedRevoked,   // from kPeerChat, access revoked
  kReceivedDeleted,   // from kPeerChat, owner deleted it
  kReceivedExpired,   // from kPeerChat, access time over
  kForwarded,         // forwarded to us through kRelayChat
};

struct FixtureFile {
  FileRole role;
  const char* plainName;   // as the owner protected it
  const char* storedName;  // the container's `filename`; the container adds ".qvn"
  const char* content;
  uint64_t secret;
};

const std::vector<FixtureFile>& files();
const FixtureFile& file(FileRole role);

// Recipes: the one this engine sent to kPeerChat, the one it received from
// kPeerChat, and the one kRelayChat sent with its forward.
const FixtureRecipe& sentRecipe();
const FixtureRecipe& receivedRecipe();
const FixtureRecipe& relayRecipe();
// The recipe a file's keys come from.
const FixtureRecipe& recipeOf(const FixtureFile& f);

// Image names of each set (three each; the recipes never take the first).
std::vector<std::string> sentImages();
std::vector<std::string> receivedImages();
std::vector<std::string> relayImages();

// Folder of the checked-in images (ends in "/").
std::string imageFolder();
// True when every image of the three sets is there; the generator draws the
// missing ones.
bool imagesPresent();

// The plain file's hash text.
std::string hashOf(const FixtureFile& f);
// Share-point texts of a file's secret: points 1-4 (the owner's) and 5-8
// (the container's), "x,y;" each.
std::string ownerPoints(const FixtureFile& f);
std::string containerPoints(const FixtureFile& f);
std::string allPoints(const FixtureFile& f);
// `points` enciphered under the share key pair of `recipe` (images read
// from imageFolder()); "" when an image is missing.
std::string encipherPoints(const FixtureRecipe& recipe, const std::string& points);
// The serialised container of a file, as the engine writes it.
std::string containerBytes(const FixtureFile& f);

// Brings the store of `si` to the fixture state: profile, chats, key
// material (images copied under the engine's home), share and forwarding
// records; with `documents`, also the containers and plain files under
// `workDir` + "/docs" that request lines name (each file is copied back
// after every input, so targets that name no file leave them out).
// False (with a line on standard error) when any step fails.
[[nodiscard]] bool buildStore(SystemInstance& si, const std::string& workDir, bool documents);

}  // namespace qvn_fuzz

#endif  // QVN_TESTS_FUZZ_FUZZ_FIXTURE_H
