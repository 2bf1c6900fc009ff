/*
 * Builds the fixed engine state that every fuzz input starts from, and the same values the seed
 * generator writes into well-formed inputs. buildStore is the entry point: it writes profile and
 * chats, copies the checked-in key images under the engine's home, records key material, then
 * walks files() and stores share and forwarding records, optionally writing containers and plain
 * files under the work folder. Share points come from pointsOf, which evaluates one polynomial per
 * file whose constant term is the file's secret and whose other coefficients are fixed, so seeds
 * and store always agree. Containers and enciphered points use keys derived from a recipe and its
 * images, so the images must be in place first.
 */
#include "fuzz_fixture.h"

#include <gmp.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "QuorvaneBlob.pb.h"
#include "qvn.h"
#include "qvn_crypto.h"
#include "qvn_si.h"
#include "qvn_splitkeys.h"

namespace fs = std::filesystem;

namespace qvn_fuzz {

namespace {

// Access time, in minutes, of records whose shares must stay valid while a
// fuzzer runs: the largest the expiry arithmetic takes.
constexpr int kLongAccess = QVN_MAX_ACCESS_TIME_MINUTES;

// Fixed polynomial coefficients, so the share points of each file are the
// same on every run (the engine draws them at random).
constexpr const char* kCoefficients[3] = {
    "123456789012345678901234567890123456789",
    "98765432109876543210987654321098765432",
    "31415926535897932384626433832795028841",
};

// Prints the failed step and returns false, so each check in buildStore fits in one `return
// fail(...)`.
bool fail(const char* step) {
  std::fprintf(stderr, "fuzz fixture: %s failed\n", step);
  return false;
}

// Builds the three names of one set, for example "1700000000" gives "1700000000_1.png",
// "1700000000_2.png" and "1700000000_3.png".
std::vector<std::string> imageSet(const char* epoch) {
  std::vector<std::string> names;
  for (int i = 1; i <= 3; ++i) names.push_back(std::string(epoch) + "_" + std::to_string(i) + ".png");
  return names;
}

// Points x = first+1 .. last+1 of the file's polynomial, as share-point text.
std::string pointsOf(const FixtureFile& f, int first, int last) {
  // Coefficient 0 is the file's secret and 1 to 3 come from kCoefficients; all eight points x =
  // 1..8 are always evaluated, and only indices first..last go into the text, so ownerPoints (0,
  // 3) yields x = 1..4.
  QvnSplitKeys splitKeys;
  mpz_t prime, coeffs[4], xs[8], ys[8];
  mpz_init_set_str(prime, splitKeys.primeField.c_str(), 10);
  mpz_init_set_ui(coeffs[0], static_cast<unsigned long>(f.secret));
  for (int i = 1; i < 4; ++i) mpz_init_set_str(coeffs[i], kCoefficients[i - 1], 10);
  for (int i = 0; i < 8; ++i) {
    mpz_init_set_ui(xs[i], static_cast<unsigned long>(i + 1));
    mpz_init(ys[i]);
    splitKeys.evaluatePolynomial(ys[i], coeffs, 3, xs[i], prime);
  }
  std::string text = splitKeys.sharePointsText(xs, ys, first, last);
  for (int i = 0; i < 8; ++i) mpz_clears(xs[i], ys[i], nullptr);
  for (int i = 0; i < 4; ++i) mpz_clear(coeffs[i]);
  mpz_clear(prime);
  return text;
}

// Returns the stream state after the write, so a file that could not be opened or fully written
// gives false.
bool writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Folders passed here end in "/", since names are appended directly; overwrite_existing lets a
// rerun replace earlier copies, and the first error stops the copy.
bool copyImages(const std::vector<std::string>& names, const std::string& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return false;
  for (const std::string& name : names) {
    fs::copy_file(imageFolder() + name, folder + name, fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
  }
  return true;
}

bool recordSent(SystemInstance& si, int chatId, const std::vector<std::string>& images,
                const std::string& folder, const FixtureRecipe& r) {
  // Sent image records keep the full path of each image, while received ones below keep only the
  // folder.
  for (const std::string& name : images) {
    if (si.insertSentKgmsTB(chatId, name, folder + name) != QVN_SUCCESS) return false;
  }
  return si.insertSentKdfsTB(chatId, r.name, folder, r.algo, r.ikm, r.salt, r.info) == QVN_SUCCESS;
}

bool recordReceived(SystemInstance& si, int chatId, const std::vector<std::string>& images,
                    const std::string& folder, const FixtureRecipe& r) {
  for (const std::string& name : images) {
    if (si.insertReceivedKgmsTB(chatId, name, folder) != QVN_SUCCESS) return false;
  }
  return si.insertReceivedKdfsTB(chatId, r.name, folder, r.algo, r.ikm, r.salt, r.info) ==
         QVN_SUCCESS;
}

// Expired files also get the active state here; their past expiry is written later by
// expireRecord.
int receivedState(FileRole role) {
  switch (role) {
    case FileRole::kReceivedRequested: return QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REQUEST;
    case FileRole::kReceivedRevoked: return QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED;
    case FileRole::kReceivedDeleted: return QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_DELETED;
    default: return QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE;
  }
}

// The store has no way to write a past expiry time; the fixture's own
// connection does it while the engine's is closed.
bool expireRecord(SystemInstance& si, const std::string& fileHash) {
  // The engine's connection is closed before this one opens the same database file, and it is
  // reopened whatever the update did. The result is true only if the reconnect succeeds and
  // exactly one row was changed.
  si.closeDatabase();
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(si.getDatabasePath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) ==
            SQLITE_OK;
  sqlite3_stmt* st = nullptr;
  ok = ok && sqlite3_prepare_v2(db, "UPDATE ReceivedSplitKeys SET expiry_time = 1 WHERE file_hash = ?;",
                                -1, &st, nullptr) == SQLITE_OK;
  // SQLITE_TRANSIENT makes SQLite copy the hash text, so the binding does not depend on the
  // string's lifetime.
  ok = ok && sqlite3_bind_text(st, 1, fileHash.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
       sqlite3_step(st) == SQLITE_DONE && sqlite3_changes(db) == 1;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return si.connectToDatabase() == QVN_SUCCESS && ok;
}

}  // namespace

const std::vector<FixtureFile>& files() {
  // Built once on first call; each role appears exactly once, which file() relies on.
  static const std::vector<FixtureFile> all = {
      {FileRole::kOwn, "notes.txt", "notes_c7Qz4Rt.txt",
       "Meeting notes\n- ship the fuzz targets\n- review the store\n", 4111111111111111111ULL},
      {FileRole::kOwnRevoked, "plan.txt", "plan_c7Vb2Xe.txt", "Quarterly plan, draft 3\n",
       2718281828459045235ULL},
      {FileRole::kReceivedActive, "photo.jpg", "photo_c3Hk9Lm.jpg",
       "\xff\xd8\xff\xe0 not really a photo\n", 3141592653589793238ULL},
      {FileRole::kReceivedRequested, "invoice.pdf", "invoice_c3Pp1Aa.pdf", "%PDF-1.4 invoice 42\n",
       1618033988749894848ULL},
      {FileRole::kReceivedRevoked, "contract.pdf", "contract_c3Zz7Qq.pdf", "%PDF-1.4 contract\n",
       1414213562373095048ULL},
      {FileRole::kReceivedDeleted, "memo.txt", "memo_c3Mm0Nn.txt", "memo: lunch at noon\n",
       1732050807568877293ULL},
      {FileRole::kReceivedExpired, "song.mp3", "song_c3Ss5Tt.mp3", "ID3 a short song\n",
       2236067977499789696ULL},
      {FileRole::kForwarded, "map.png", "map_c5Tr6Yu.png", "\x89PNG a map of the harbour\n",
       8888888888888888888ULL},
  };
  return all;
}

// Returns the first entry with the role; a role not in the list falls back to the first file
// (kOwn).
const FixtureFile& file(FileRole role) {
  for (const FixtureFile& f : files()) {
    if (f.role == role) return f;
  }
  return files().front();
}

const FixtureRecipe& sentRecipe() {
  static const FixtureRecipe r = {"kdf_1700000000_1", "Qvan_HKDF_Bob_1700000000", "1700000000_2.png",
                                  "1700000000_3.png", "Qvan_FooBar_Bob_1700000000"};
  return r;
}

const FixtureRecipe& receivedRecipe() {
  static const FixtureRecipe r = {"kdf_1700000100_1", "Qvan_HKDF_Alice_1700000100",
                                  "1700000100_3.png", "1700000100_2.png",
                                  "Qvan_FooBar_Alice_1700000100"};
  return r;
}

const FixtureRecipe& relayRecipe() {
  static const FixtureRecipe r = {"kdf_1700000200_2", "Qvan_HKDF_Carol_1700000200",
                                  "1700000200_2.png", "1700000200_2.png",
                                  "Qvan_FooBar_Carol_1700000200"};
  return r;
}

const FixtureRecipe& recipeOf(const FixtureFile& f) {
  // Own files use the recipe sent to Bob, the forwarded file uses Frank's, and every received role
  // uses Bob's.
  if (f.role == FileRole::kOwn || f.role == FileRole::kOwnRevoked) return sentRecipe();
  if (f.role == FileRole::kForwarded) return relayRecipe();
  return receivedRecipe();
}

std::vector<std::string> sentImages() { return imageSet("1700000000"); }
std::vector<std::string> receivedImages() { return imageSet("1700000100"); }
std::vector<std::string> relayImages() { return imageSet("1700000200"); }

// Ends in "/" so callers append image names directly.
std::string imageFolder() { return QVN_FUZZ_FIXTURE_DIR "/"; }

bool imagesPresent() {
  for (const auto& set : {sentImages(), receivedImages(), relayImages()}) {
    for (const std::string& name : set) {
      std::error_code ec;
      // The error_code overload makes a missing folder count as an absent image instead of
      // throwing.
      if (!fs::is_regular_file(imageFolder() + name, ec)) return false;
    }
  }
  return true;
}

std::string hashOf(const FixtureFile& f) {
  // content is a C string, so the hash covers the bytes up to its terminator.
  QvnCrypto crypto;
  return crypto.hashData(std::string(f.content));
}

// The owner's points are x = 1..4 and the container's x = 5..8; allPoints holds all eight, as the
// sent share record stores them.
std::string ownerPoints(const FixtureFile& f) { return pointsOf(f, 0, 3); }
std::string containerPoints(const FixtureFile& f) { return pointsOf(f, 4, 7); }
std::string allPoints(const FixtureFile& f) { return pointsOf(f, 0, 7); }

std::string encipherPoints(const FixtureRecipe& recipe, const std::string& points) {
  QvnCrypto crypto;
  QvnKey key{};
  QvnKey nonce{};
  // The share key and nonce derive from the recipe's ikm, salt and info with the images in
  // imageFolder(); if derivation fails, "" is returned.
  if (!crypto.deriveShareKeyPair(imageFolder(), recipe.ikm, recipe.salt, recipe.info, key, nonce)) {
    return "";
  }
  Shared::EncryptedSplitKeysPts enciphered;
  (void)crypto.encryptData(points, ENCRYPT_SPLITKEYS_PTS, &enciphered, key, nonce);
  return enciphered.data();
}

std::string containerBytes(const FixtureFile& f) {
  const FixtureRecipe& recipe = recipeOf(f);
  QvnCrypto crypto;
  QvnKey key{};
  QvnKey nonce{};
  // The file key also takes the file's secret, unlike the share key; "" comes back when derivation
  // or serialisation fails.
  if (!crypto.deriveFileKeyPair(imageFolder(), recipe.ikm, recipe.salt, recipe.info, f.secret, key,
                                nonce)) {
    return "";
  }
  Blob blob;
  std::string payload(f.content);
  crypto.encryptInPlace(payload, key, nonce);
  blob.mutable_payload()->set_data(payload);
  blob.mutable_hash()->set_data(hashOf(f));
  blob.add_kgms(recipe.ikm);
  blob.add_kdfs(recipe.name);
  // The container carries points 5 to 8, enciphered under the same recipe's share key, while the
  // store keeps points 1 to 4.
  blob.mutable_splitkeyspts()->set_data(encipherPoints(recipe, containerPoints(f)));
  blob.set_filename(f.storedName);
  std::string bytes;
  if (!blob.SerializeToString(&bytes)) return "";
  return bytes;
}

bool buildStore(SystemInstance& si, const std::string& workDir, bool documents) {
  const std::string home = si.getHomePath();
  const std::string peerSent = home + "chats/" + std::to_string(kPeerChat) + "/sent/";
  const std::string peerReceived = home + "chats/" + std::to_string(kPeerChat) + "/received/";
  const std::string relayReceived = home + "chats/" + std::to_string(kRelayChat) + "/received/";
  const std::string docs = workDir + "/docs";

  // Every step below stops the build at its first failure, leaving the store partly written.
  if (si.setConfig("user_id", kUserId) != QVN_SUCCESS ||
      si.setConfig("username", kUserName) != QVN_SUCCESS) {
    return fail("profile");
  }
  if (si.setChat(kPeerChat, QVN_CHAT_TYPE_SINGLE, "Bob") != QVN_SUCCESS ||
      si.setChat(kRecipientChat, QVN_CHAT_TYPE_SINGLE, "Dave") != QVN_SUCCESS ||
      si.setChat(kRelayChat, QVN_CHAT_TYPE_SINGLE, "Frank") != QVN_SUCCESS ||
      si.setGroupChat(kGroupChat, QVN_CHAT_TYPE_GROUP, "Harbour crew", false) != QVN_SUCCESS) {
    return fail("chats");
  }
  // kUnknownChat is never set up, so the dispatcher target also sees a chat the store does not
  // hold.
  for (int chat : {kPeerChat, kRecipientChat, kRelayChat, kGroupChat}) {
    if (si.updateChatProtection(chat, QVN_PEER_PROTECTED) != QVN_SUCCESS) return fail("protection");
  }

  // Key material: ours for Bob, Bob's for us, and the recipe Frank sent with
  // his forward. The recipe of Bob's that we passed on to Dave counts as sent
  // to Dave, with Bob's images.
  if (!copyImages(sentImages(), peerSent) || !copyImages(receivedImages(), peerReceived) ||
      !copyImages(relayImages(), relayReceived)) {
    return fail("key images");
  }
  if (!recordSent(si, kPeerChat, sentImages(), peerSent, sentRecipe()) ||
      !recordReceived(si, kPeerChat, receivedImages(), peerReceived, receivedRecipe()) ||
      !recordReceived(si, kRelayChat, relayImages(), relayReceived, relayRecipe()) ||
      !recordSent(si, kRecipientChat, {receivedRecipe().ikm, receivedRecipe().salt}, peerReceived,
                  receivedRecipe())) {
    return fail("key material records");
  }

  if (documents) {
    std::error_code ec;
    fs::create_directories(docs, ec);
    if (ec) return fail("docs folder");
    // A plain file not yet protected, for the service's "encryptFile".
    if (!writeFile(docs + "/draft.txt", "A draft nobody has protected yet\n")) return fail("draft");
  }

  // Containers are named storedName plus ".qvn" and are written only with `documents`; the records
  // are stored either way.
  for (const FixtureFile& f : files()) {
    const std::string hash = hashOf(f);
    const std::string container = std::string(f.storedName) + ".qvn";
    if (documents && !writeFile(docs + "/" + container, containerBytes(f))) return fail("container");
    const FixtureRecipe& recipe = recipeOf(f);
    qvn_status_t status = QVN_SUCCESS;
    if (f.role == FileRole::kOwn || f.role == FileRole::kOwnRevoked) {
      if (documents && !writeFile(docs + "/" + f.plainName, f.content)) return fail("plain file");
      // Each following record is written only if the previous one succeeded, so status holds the
      // first failure.
      status = si.insertSentSplitKeysTB(kPeerChat, container, hash, recipe.name, f.secret,
                                        ownerPoints(f), allPoints(f));
      if (status == QVN_SUCCESS) {
        status = si.insertFilesTB(kPeerChat, f.storedName, hash, docs + "/" + f.storedName,
                                  docs + "/" + container, 1);
      }
      if (status == QVN_SUCCESS) {
        status = si.updateSentSplitKeysFileAttributesTB(kPeerChat, container, true, true, 60);
      }
      if (status == QVN_SUCCESS && f.role == FileRole::kOwnRevoked) {
        status = si.updateSentSplitKeysRevokedTB(kPeerChat, hash, true);
      }
      // Bob forwarded our notes to Erin, who waits for our decision.
      if (status == QVN_SUCCESS && f.role == FileRole::kOwn) {
        status = si.insertForwardOwnerTB(kPeerChat, "erin@example.org", "Erin", container, hash,
                                         recipe.name, 4, ownerPoints(f),
                                         QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_WAITING_OWNER_ACTION,
                                         false, false, 60);
      }
    } else if (f.role == FileRole::kForwarded) {
      // The forwarded file's share record lives under kRelayChat with the owner's points
      // enciphered under Frank's recipe and the longest access time.
      status = si.insertForwardRecipientTB(5, kRelayChat, container, hash, recipe.name,
                                           QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE, 4,
                                           encipherPoints(recipe, ownerPoints(f)), kLongAccess,
                                           true, false);
    } else {
      // Every received role shares this insert; receivedState picks the stored state, and
      // kLongAccess keeps the shares from expiring during a run.
      status = si.insertReceivedSplitKeysTB(kPeerChat, container, hash, recipe.name,
                                            receivedState(f.role), 4,
                                            encipherPoints(recipe, ownerPoints(f)), 1, 1,
                                            kLongAccess);
      // We passed Bob's photo on to Dave.
      if (status == QVN_SUCCESS && f.role == FileRole::kReceivedActive) {
        status = si.insertForwardRelayTB(kPeerChat, kRecipientChat, "Dave", container, hash,
                                         QVN_SPLITKEYS_STATE_TYPE_NONE);
      }
    }
    if (status != QVN_SUCCESS) return fail(f.plainName);
    // The expiry is overwritten only after the record exists, since the update must change exactly
    // one row.
    if (f.role == FileRole::kReceivedExpired && !expireRecord(si, hash)) {
      return fail("expired record");
    }
  }
  // The engine state is set last, after every record is in place, to the waiting state that the
  // dispatcher target also passes in.
  if (si.updateQvnStateTB(QVN_STATE_WAITING_FOR_ACTION) != QVN_SUCCESS) return fail("state");
  return true;
}

}  // namespace qvn_fuzz
