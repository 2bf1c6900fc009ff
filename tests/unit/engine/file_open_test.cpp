// Opening containers: the owner's and the recipient's roads, the state words,
// and every refusal, which must leave the folder exactly as it was.

#include <gtest/gtest.h>
#include <gmp.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QuorvaneBlob.pb.h"
#include "QuorvaneProtocol.pb.h"
#include "qvn.h"
#include "qvn_crypto.h"
#include "qvn_si.h"
#include "qvn_splitkeys.h"
#include "unit/engine/engine_test_support.h"

namespace fs = std::filesystem;

namespace {

using namespace qvn_engine_test;

// Every regular file under `root` with its content.
std::map<std::string, std::string> snapshot(const std::string& root) {
  // Maps each regular file's path to its content, so two snapshots compare equal only when no file
  // under `root` was added, removed or changed.
  std::map<std::string, std::string> files;
  std::error_code ec;
  // The error_code overloads never throw: a missing or unreadable `root` ends the walk at once and
  // yields an empty map.
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) files[it->path().string()] = readFile(it->path().string());
  }
  return files;
}

// Renders points as "x,y;" pairs in the given order, e.g. {{1,"11"},{2,"12"}} gives "1,11;2,12;";
// the rows below use it to hand the engine share texts with wrong counts, repeated x values or
// oversized y values.
std::string shareText(const std::vector<std::pair<int, std::string>>& points) {
  std::string text;
  for (const auto& [x, y] : points) text += std::to_string(x) + "," + y + ";";
  return text;
}

// What a container is made of; the defaults give one the system would write.
struct ContainerPlan {
  // Each field left at its default makes build() produce a container and records that open
  // cleanly; a test sets just the one field it wants to break.
  std::string plain = "The quick brown fox jumps over the lazy dog, twice over. 0123456789";
  std::string storedName;               // default: "report_c<chat>Ab3xY.pdf"
  std::optional<std::string> ownerPts;  // plain share texts; default: points 1-4
  std::optional<std::string> peerPts;   // default: points 5-8
  std::vector<std::string> kdfs;        // default: the fixture's recipe
};

// What build() made and what the record helpers need. containerName is always
// "report_c<chat>Ab3xY.pdf.qvn", whatever storedName is, while the records are keyed by storedName
// + ".qvn".
struct Built {
  std::string containerPath;
  std::string containerName;
  std::string storedName;
  std::string hash;
  std::string ownerCipher;  // owner's points under the share key, as a recipient receives them
  std::string myPts;
  std::string allPts;
  uint64_t secret = 0;
};

// Each test gets its own chat, container folder and image folder named after the chat id, so tests
// sharing one engine and store never see each other's files or rows.
class FileOpenTest : public ProtectedChatTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(setUpChat());
    // Absolute paths keep the folder fixed even if the working directory changes during a test.
    dir = fs::absolute("open-" + std::to_string(chat)).string();
    imageDir = fs::absolute("images-" + std::to_string(chat)).string() + "/";
    fs::create_directories(dir);
    fs::create_directories(imageDir);
    // The chat id goes into the image bytes, so each chat's recipe derives different keys from
    // every other chat's.
    writeFile(imageDir + "1_1.png", "ikm image bytes " + std::to_string(chat));
    writeFile(imageDir + "1_2.png", "salt image bytes " + std::to_string(chat));
    kdfName = "kdf" + std::to_string(chat);
    // The same recipe is stored as both sent and received, so the owner's road and the recipient's
    // road both find it under kdfName.
    ASSERT_EQ(si->insertSentKdfsTB(chat, kdfName, imageDir, "HKDF", "1_1.png", "1_2.png", "info"),
              QVN_SUCCESS);
    ASSERT_EQ(
        si->insertReceivedKdfsTB(chat, kdfName, imageDir, "HKDF", "1_1.png", "1_2.png", "info"),
        QVN_SUCCESS);
    // Called last, so lines logged while inserting the recipe do not count in logged().
    startLog();
  }

  // Derives the share key and nonce from the same images and info string as the recipe, so points
  // enciphered here can be deciphered by the engine from that recipe.
  void shareKeys(QvnKey& key, QvnKey& nonce) {
    QvnCrypto crypto;
    ASSERT_TRUE(
        crypto.deriveShareKeyPair(imageDir, "1_1.png", "1_2.png", "info", key, nonce));
  }

  // The status of encryptData is ignored; only the ciphertext field of the message is returned,
  // which is the form both the container and the recipient's record hold.
  std::string encipherPoints(const std::string& points) {
    QvnKey key{}, nonce{};
    shareKeys(key, nonce);
    Shared::EncryptedSplitKeysPts message;
    QvnCrypto crypto;
    (void)crypto.encryptData(points, ENCRYPT_SPLITKEYS_PTS, &message, key, nonce);
    return message.data();
  }

  // Splits a fresh random secret into eight shares: points 0-3 are the owner's, 4-7 go into the
  // container, 0-7 together form allPts. The payload is enciphered with a key derived from the
  // recipe's images and the secret, so opening needs the secret rebuilt from both halves.
  Built build(const ContainerPlan& plan) {
    Built out;
    QvnSplitKeys splitKeys;
    QvnCrypto crypto;
    out.secret = splitKeys.generateRandomTopSecret();
    mpz_t xs[8], ys[8];
    splitKeys.getPeerSplitKeysShares(out.secret, xs, ys);
    out.myPts = splitKeys.sharePointsText(xs, ys, 0, 3);
    std::string peerPts = splitKeys.sharePointsText(xs, ys, 4, 7);
    out.allPts = splitKeys.sharePointsText(xs, ys, 0, 7);
    // The share texts are already built, so every x and y is cleared here; the plan's overrides
    // only replace the texts.
    for (int i = 0; i < 8; ++i) mpz_clears(xs[i], ys[i], nullptr);
    if (plan.ownerPts) out.myPts = *plan.ownerPts;
    if (plan.peerPts) peerPts = *plan.peerPts;

    out.storedName = plan.storedName.empty() ? "report_c" + std::to_string(chat) + "Ab3xY.pdf"
                                             : plan.storedName;
    out.containerName = "report_c" + std::to_string(chat) + "Ab3xY.pdf.qvn";
    out.containerPath = dir + "/" + out.containerName;
    out.hash = crypto.hashData(plan.plain);

    QvnKey fileKey{}, fileNonce{};
    // The file key depends on the secret, so a container whose points rebuild a different secret
    // cannot authenticate its payload.
    EXPECT_TRUE(crypto.deriveFileKeyPair(imageDir, "1_1.png", "1_2.png", "info", out.secret,
                                         fileKey, fileNonce));
    Blob blob;
    std::string payload = plan.plain;
    crypto.encryptInPlace(payload, fileKey, fileNonce);
    blob.mutable_payload()->set_data(payload);
    blob.mutable_hash()->set_data(out.hash);
    blob.add_kgms("1_1.png");
    // With no recipe names in the plan the container names the fixture's recipe; otherwise it
    // carries exactly the plan's list, in order.
    if (plan.kdfs.empty()) {
      blob.add_kdfs(kdfName);
    } else {
      for (const auto& k : plan.kdfs) blob.add_kdfs(k);
    }
    blob.mutable_splitkeyspts()->set_data(encipherPoints(peerPts));
    blob.set_filename(out.storedName);
    std::string bytes;
    EXPECT_TRUE(blob.SerializeToString(&bytes));
    writeFile(out.containerPath, bytes);
    // Owner's points under the share key, as the recipient's record stores them; recordRecipient()
    // puts this in the store unless a test passes its own cipher.
    out.ownerCipher = encipherPoints(out.myPts);
    return out;
  }

  // The records both sides keep once the first shares were delivered.
  void recordOwner(const Built& b) {
    // Owner's record: the secret and both point sets, keyed by storedName + ".qvn" and the
    // plain-text hash.
    ASSERT_EQ(si->insertSentSplitKeysTB(chat, b.storedName + ".qvn", b.hash, kdfName, b.secret,
                                        b.myPts, b.allPts),
              QVN_SUCCESS);
  }
  // Recipient's record in the ACTIVE state holding the owner's enciphered points. accessTime 0,
  // followed by a sleep of over a second, gives a record whose access has already lapsed.
  void recordRecipient(const Built& b, int accessTime = 60, const std::string* cipher = nullptr) {
    ASSERT_EQ(si->insertReceivedSplitKeysTB(chat, b.storedName + ".qvn", b.hash, kdfName,
                                            QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE, 4,
                                            cipher ? *cipher : b.ownerCipher, 1, 1, accessTime),
              QVN_SUCCESS);
  }

  // `outgoing` true takes the owner's road, false the recipient's; the answer is the output path,
  // "" on refusal, or a SPLITKEYS_ word.
  std::string open(const Built& b, bool outgoing) {
    return si->qvn_decrypt_a_file(chat, dir, b.containerName, outgoing);
  }

  // Looks the record up by hash alone; -1 remains when the lookup does not set the state.
  int receivedState(const std::string& hash) {
    std::string key = hash;
    int state = -1;
    (void)si->getReceivedSplitKeysTB(chat, "", std::ref(key), std::nullopt, std::ref(state));
    return state;
  }

  std::string dir;
  std::string imageDir;
  std::string kdfName;
};

// The owner's road rebuilds from its own record and needs no peer, so nothing is notified.
TEST_F(FileOpenTest, OwnerOpensOwnContainerUnderStoredName) {
  ContainerPlan plan;
  Built b = build(plan);
  recordOwner(b);
  std::string answer = open(b, true);
  EXPECT_EQ(answer, dir + "/report_c" + std::to_string(chat) + "Ab3xY.pdf");
  EXPECT_EQ(readFile(answer), plan.plain);
  EXPECT_TRUE(logged("Hash match for file"));
  EXPECT_TRUE(notifications().empty());
}

TEST_F(FileOpenTest, RecipientRebuildsSecretFromOwnerPointsFirst) {
  ContainerPlan plan;
  // A 10004-byte plain text crosses any small buffer boundary on the way through decryption.
  plan.plain = std::string(10000, 'z') + "tail";
  Built b = build(plan);
  recordRecipient(b);
  std::string answer = open(b, false);
  EXPECT_EQ(answer, dir + "/" + b.storedName);
  EXPECT_EQ(readFile(answer), plan.plain);
  EXPECT_TRUE(notifications().empty());
  // The secret's decimal text must not appear anywhere in the captured log.
  EXPECT_FALSE(logged(std::to_string(b.secret))) << "the secret must never be logged";
}

TEST_F(FileOpenTest, EmptyPlainFileOpensAsEmptyFile) {
  ContainerPlan plan;
  plan.plain = "";
  Built b = build(plan);
  recordOwner(b);
  std::string answer = open(b, true);
  ASSERT_EQ(answer, dir + "/" + b.storedName);
  EXPECT_EQ(fs::file_size(answer), 0u);
}

TEST_F(FileOpenTest, ExistingOutputIsReplacedOnlyBySuccessfulOpen) {
  Built b = build({});
  recordOwner(b);
  writeFile(dir + "/" + b.storedName, "older content");
  // The old content is replaced only on success; the refusal tests check the other side, that a
  // refusal leaves it untouched.
  ASSERT_EQ(open(b, true), dir + "/" + b.storedName);
  EXPECT_EQ(readFile(dir + "/" + b.storedName), ContainerPlan().plain);
}

TEST_F(FileOpenTest, RecipientWithoutRecordAsksForRenewalEachTime) {
  Built b = build({});
  // With no record there is nothing to mark as requested, so each of the two rounds raises its own
  // renewal request.
  for (int round = 0; round < 2; ++round) {
    notifications().clear();
    EXPECT_EQ(open(b, false), "SPLITKEYS_EXPIRED") << "round " << round;
    ASSERT_EQ(notifications().size(), 1u);
    const Notification& n = notifications()[0];
    EXPECT_EQ(n.chatId, chat);
    EXPECT_EQ(n.statusCode, QVN_APP_STATUS_PEER_SPLITKEYS_REQUEST);
    EXPECT_EQ(n.fwdToChatId, 0);
    EXPECT_EQ(n.seqNo, 0);
    QvanPDU pdu;
    ASSERT_TRUE(pdu.ParseFromString(n.pdu));
    EXPECT_EQ(pdu.msgtype(), QVN_PDU_MSG_TYPE_SPLITKEYS_REQUEST);
    // The request names the file by storedName + ".qvn" and the hash, the key under which the
    // recipient's records are kept.
    EXPECT_EQ(pdu.splitkeysreq().filename(), b.storedName + ".qvn");
    EXPECT_EQ(pdu.splitkeysreq().hash().data(), b.hash);
    EXPECT_FALSE(pdu.has_splitkeysresp());
  }
  EXPECT_FALSE(fs::exists(dir + "/" + b.storedName));
}

TEST_F(FileOpenTest, RequestNumberTravelsInRenewalNotification) {
  Built b = build({});
  // The trailing argument travels as the notification's seqNo.
  EXPECT_EQ(si->qvn_decrypt_a_file(chat, dir, b.containerName, false, 77u), "SPLITKEYS_EXPIRED");
  ASSERT_EQ(notifications().size(), 1u);
  EXPECT_EQ(notifications()[0].seqNo, 77);
}

TEST_F(FileOpenTest, ExpiredAccessRequestsOnceThenAnswersRequested) {
  Built b = build({});
  recordRecipient(b, /*accessTime=*/0);
  // 1.1 s makes sure at least one whole second has passed, so an access time of 0 has run out.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(open(b, false), "SPLITKEYS_EXPIRED");
  // The first expired open moves the record to the REQUEST state, which is why the second open
  // answers REQUESTED without a new notification.
  EXPECT_EQ(receivedState(b.hash), QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REQUEST);
  ASSERT_EQ(notifications().size(), 1u);
  notifications().clear();
  EXPECT_EQ(open(b, false), "SPLITKEYS_REQUESTED");
  EXPECT_TRUE(notifications().empty());
  EXPECT_TRUE(logged("Already access requested from peer"));
}

TEST_F(FileOpenTest, StateWordsComeBeforeExpiry) {
  struct Row {
    int state;
    const char* answer;
  };
  // Each state word is answered as it is, even though the access time has lapsed and no request is
  // sent.
  const Row rows[] = {
      {QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REQUEST, "SPLITKEYS_REQUESTED"},
      {QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED, "SPLITKEYS_REVOKED"},
      {QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_DELETED, "SPLITKEYS_DELETED"},
  };
  Built b = build({});
  recordRecipient(b, /*accessTime=*/0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (const Row& row : rows) {
    ASSERT_EQ(si->updateReceivedSplitKeysStateTB(chat, b.hash, row.state), QVN_SUCCESS);
    notifications().clear();
    EXPECT_EQ(open(b, false), row.answer) << "state " << row.state;
    EXPECT_TRUE(notifications().empty()) << "state " << row.state;
  }
  // The words need no keys: they stand even when the recipe is gone.
  ASSERT_EQ(si->deleteReceivedKdfsForPeerTB(chat), QVN_SUCCESS);
  EXPECT_EQ(open(b, false), "SPLITKEYS_DELETED");
}

// The BLOCKED state alone does not refuse while the access time still runs.
TEST_F(FileOpenTest, BlockedButUnexpiredRecordStillOpens) {
  Built b = build({});
  recordRecipient(b);
  ASSERT_EQ(si->updateReceivedSplitKeysStateTB(chat, b.hash,
                                               QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED),
            QVN_SUCCESS);
  EXPECT_EQ(open(b, false), dir + "/" + b.storedName);
}

TEST_F(FileOpenTest, ChatChecksComeFirst) {
  Built b = build({});
  recordOwner(b);
  const int unknownChat = newChatId();
  // A chat the store does not hold is refused before the container is read; chat id 0 is refused
  // as well.
  EXPECT_EQ(si->qvn_decrypt_a_file(unknownChat, dir, b.containerName, true), "");
  EXPECT_TRUE(logged("User doesn't exist: " + std::to_string(unknownChat)));
  EXPECT_EQ(si->qvn_decrypt_a_file(0, dir, b.containerName, true), "");

  // Blocking is tested first because it is checked before protection; once unblocking is undone,
  // removing protection is refused with its own message.
  ASSERT_EQ(si->updateChatBlocking(chat, QVN_PEER_BLOCKED), QVN_SUCCESS);
  EXPECT_EQ(open(b, true), "");
  EXPECT_TRUE(logged("Peer [" + std::to_string(chat) + "] has blocked me"));
  ASSERT_EQ(si->updateChatProtection(chat, QVN_PEER_NOT_PROTECTED), QVN_SUCCESS);
  EXPECT_EQ(open(b, true), "");
  EXPECT_TRUE(logged("Peer " + std::to_string(chat) + " has not accepted invite yet."));
  EXPECT_FALSE(fs::exists(dir + "/" + b.storedName));
}

// A refused container changes nothing in the folder (nor beside it), and an
// output that already exists keeps its content.
class FileOpenRefusalTest : public FileOpenTest {
 protected:
  // A refusal answers "" and leaves every file under the folder as it was, including any output
  // already present.
  void expectRefused(const std::string& answer, const std::string& what,
                     const std::map<std::string, std::string>& before) {
    EXPECT_EQ(answer, "") << what;
    EXPECT_EQ(snapshot(dir), before) << what;
  }
};

TEST_F(FileOpenRefusalTest, ContainerNameAndFormat) {
  Built b = build({});
  recordOwner(b);
  struct Row {
    std::string fileName;
    std::string content;  // written under fileName unless it is the real container
    const char* log;
  };
  // The extension check is exact and case-sensitive. The empty file has no expected message
  // (nullptr), only the refusal itself.
  const Row rows[] = {
      {"report.QVN", readFile(b.containerPath), "Not a Quorvane file format: "},
      {"report.qvn.bak", readFile(b.containerPath), "Not a Quorvane file format: "},
      {"missing.qvn", "", "Failed to open file for reading: "},
      {"garbage.qvn", std::string("\xff\xff\xff\xff not a blob", 15), "Failed to deserialize blob data"},
      {"empty.qvn", "", nullptr},
  };
  for (const Row& row : rows) {
    // missing.qvn is never written, so the open fails at reading.
    if (row.fileName != "missing.qvn") writeFile(dir + "/" + row.fileName, row.content);
    auto before = snapshot(dir);
    std::string answer = si->qvn_decrypt_a_file(chat, dir, row.fileName, true);
    expectRefused(answer, row.fileName, before);
    if (row.log) {
      EXPECT_TRUE(logged(row.log)) << row.fileName;
    }
  }
}

TEST_F(FileOpenRefusalTest, StoredNameMustBeOnePlainName) {
  const std::string names[] = {"../escape.txt", "sub/inner.txt", "/tmp/abs.txt", ".", "..",
                               std::string("nul\0byte.txt", 12)};
  // With sub present, "sub/inner.txt" would succeed if the name were taken as a path, so its
  // refusal shows that such names are rejected.
  fs::create_directories(dir + "/sub");
  for (const std::string& name : names) {
    ContainerPlan plan;
    plan.storedName = name;
    plan.plain = "plain for " + name;
    Built b = build(plan);
    recordOwner(b);
    recordRecipient(b);
    auto before = snapshot(dir);
    expectRefused(open(b, true), "owner road, name " + name, before);
    expectRefused(open(b, false), "recipient road, name " + name, before);
    // The parent of the folder is where "../escape.txt" would land.
    EXPECT_FALSE(fs::exists(fs::path(dir).parent_path() / "escape.txt")) << name;
    EXPECT_FALSE(fs::exists("/tmp/abs.txt")) << name;
  }
}

TEST_F(FileOpenRefusalTest, MissingRecipeOrKeyImage) {
  {
    ContainerPlan plan;
    plan.kdfs = {"no-such-recipe"};
    Built b = build(plan);
    recordOwner(b);
    recordRecipient(b);
    auto before = snapshot(dir);
    expectRefused(open(b, true), "unknown recipe, owner", before);
    expectRefused(open(b, false), "unknown recipe, recipient", before);
    EXPECT_TRUE(logged("Key recipe no-such-recipe not found"));
  }
  {
    // A container with two recipe names is opened with the first.
    ContainerPlan plan;
    // The second name names no stored recipe; the open still succeeds, which shows that only the
    // first name is used.
    plan.kdfs = {kdfName, "second"};
    plan.storedName = "two.txt";
    plan.plain = "two recipes";
    Built b = build(plan);
    recordOwner(b);
    EXPECT_EQ(open(b, true), dir + "/two.txt");
  }
  {
    ContainerPlan plan;
    plan.storedName = "noimage.txt";
    plan.plain = "no image";
    Built b = build(plan);
    recordOwner(b);
    recordRecipient(b);
    // Removed after build(), so the container is valid but its salt image can no longer be hashed
    // on either road.
    fs::remove(imageDir + "1_2.png");
    auto before = snapshot(dir);
    expectRefused(open(b, true), "salt image gone, owner", before);
    expectRefused(open(b, false), "salt image gone, recipient", before);
    EXPECT_TRUE(logged("cannot be hashed"));
  }
}

TEST_F(FileOpenRefusalTest, OwnerWithoutShareRecord) {
  Built b = build({});
  auto before = snapshot(dir);
  expectRefused(open(b, true), "no share record", before);
  EXPECT_TRUE(logged("No share record for file"));
}

TEST_F(FileOpenRefusalTest, ShareTextsAreChecked) {
  // Used as a y value that is too large; with "9" appended it is rejected outright, and as the
  // fourth y it rebuilds a secret the engine rejects.
  const std::string big = "340282366920938463463374607431768211506";
  struct Row {
    const char* what;
    std::optional<std::string> ownerPts;  // what the owner's record deciphers to
    std::optional<std::string> peerPts;   // what the container's points decipher to
    bool ownerUndecipherable = false;
    bool ownerAbsent = false;
    const char* log;
  };
  const std::vector<Row> rows = {
      {"owner three points", shareText({{1, "11"}, {2, "12"}, {3, "13"}}), std::nullopt, false,
       false, "Share points are malformed"},
      {"owner five points", shareText({{1, "11"}, {2, "12"}, {3, "13"}, {4, "14"}, {5, "15"}}),
       std::nullopt, false, false, "Share points are malformed"},
      {"owner duplicate x", shareText({{1, "11"}, {1, "12"}, {3, "13"}, {4, "14"}}), std::nullopt,
       false, false, "repeat an x value"},
      {"owner x repeats a container x", shareText({{1, "11"}, {2, "12"}, {3, "13"}, {5, "14"}}),
       std::nullopt, false, false, "repeat an x value"},
      {"owner text not points", std::string("not a share text"), std::nullopt, false, false,
       "Share points are malformed"},
      {"container three points", std::nullopt, shareText({{5, "1"}, {6, "2"}, {7, "3"}}), false,
       false, "Share points are malformed"},
      {"container nine points", std::nullopt,
       shareText({{5, "1"}, {6, "2"}, {7, "3"}, {8, "4"}, {1, "5"}, {2, "6"}, {3, "7"}, {4, "8"},
                  {5, "9"}}),
       false, false, "Share points are malformed"},
      {"owner y too large", shareText({{1, big + "9"}, {2, "12"}, {3, "13"}, {4, "14"}}),
       std::nullopt, false, false, "Share points are malformed"},
      {"wrong points rebuild no valid secret",
       shareText({{1, "11"}, {2, "12"}, {3, "13"}, {4, big}}), std::nullopt, false, false,
       "Rebuilt secret is not a valid number"},
      {"owner text under another key", std::nullopt, std::nullopt, true, false,
       "Share points cannot be deciphered"},
      {"owner points absent", std::nullopt, std::nullopt, false, true,
       "Peer SplitKeys points are not present"},
  };
  // A distinct stored name and plain text per row keeps one row's records and outputs apart from
  // the next's.
  int n = 0;
  for (const Row& row : rows) {
    ContainerPlan plan;
    plan.storedName = "points" + std::to_string(n) + ".txt";
    plan.plain = "plain of row " + std::to_string(n++);
    plan.ownerPts = row.ownerPts;
    plan.peerPts = row.peerPts;
    Built b = build(plan);
    std::string cipher = b.ownerCipher;
    if (row.ownerUndecipherable) {
      // Flipping one bit of the record's ciphertext makes it fail authentication under the share
      // key.
      cipher[cipher.size() / 2] ^= 0x01;
    }
    // An empty cipher stands for a record with no points at all.
    if (row.ownerAbsent) cipher.clear();
    recordRecipient(b, 60, &cipher);
    auto before = snapshot(dir);
    expectRefused(open(b, false), row.what, before);
    EXPECT_TRUE(logged(row.log)) << row.what;
  }
}

// The payload, its tag and every length and key byte are covered: a flipped
// bit there is refused and nothing is written. The hash text, the unused
// image name and (on the owner's road) the container's points are not read
// for the key, so a flip there still opens the authentic plain bytes.
TEST_F(FileOpenRefusalTest, FlippedBitAnywhere) {
  ContainerPlan plan;
  plan.storedName = "flip.txt";
  Built b = build(plan);
  recordOwner(b);
  recordRecipient(b);
  const std::string original = readFile(b.containerPath);
  const std::string output = dir + "/flip.txt";
  const std::string previous = "previous output";

  Blob parsed;
  ASSERT_TRUE(parsed.ParseFromString(original));
  // Finds each field's bytes by their first occurrence in the serialised container; the fields'
  // contents are assumed not to appear earlier in the bytes.
  auto rangeOf = [&](const std::string& field) {
    size_t at = original.find(field);
    EXPECT_NE(at, std::string::npos);
    return std::make_pair(at, at + field.size());
  };
  const auto payloadRange = rangeOf(parsed.payload().data());
  const auto hashRange = rangeOf(parsed.hash().data());
  const auto kgmsRange = rangeOf(parsed.kgms(0));
  const auto pointsRange = rangeOf(parsed.splitkeyspts().data());
  auto inRange = [](size_t i, std::pair<size_t, size_t> r) { return i >= r.first && i < r.second; };

  // Every byte is flipped in its low and high bit on both roads, which gives four opens per byte.
  for (bool outgoing : {true, false}) {
    for (size_t i = 0; i < original.size(); ++i) {
      for (unsigned char bit : {0x01, 0x80}) {
        std::string flipped = original;
        flipped[i] = static_cast<char>(flipped[i] ^ bit);
        writeFile(b.containerPath, flipped);
        // The previous output is restored before each open, so a refusal can be checked to leave
        // it in place.
        writeFile(output, previous);
        auto before = snapshot(dir);
        std::string answer = open(b, outgoing);
        std::ostringstream what;
        what << (outgoing ? "owner" : "recipient") << " byte " << i << " bit " << int(bit);
        // A high bit in a text field is invalid UTF-8: the container no longer parses.
        bool textBroken = bit == 0x80 && inRange(i, kgmsRange);
        // The payload is covered on both roads, and the container's points only on the
        // recipient's, since the owner rebuilds from its own record.
        if (inRange(i, payloadRange) || (!outgoing && inRange(i, pointsRange)) || textBroken) {
          expectRefused(answer, what.str(), before);
        } else if (outgoing && (inRange(i, hashRange) || inRange(i, kgmsRange) ||
                                inRange(i, pointsRange))) {
          EXPECT_EQ(answer, output) << what.str();
          EXPECT_EQ(readFile(output), plan.plain) << what.str();
        } else if (answer.empty()) {
          // A refusal outside the known fields still has to leave the folder exactly as it was.
          EXPECT_EQ(snapshot(dir), before) << what.str();
        } else if (answer.rfind("SPLITKEYS_", 0) == 0) {
          // A recipient that looks the file up under an altered hash finds no
          // grant and asks the owner instead.
          EXPECT_TRUE(!outgoing && inRange(i, hashRange)) << what.str() << " " << answer;
        } else {
          // Whatever still parses may only ever yield the authentic bytes,
          // under one plain name inside the folder.
          EXPECT_EQ(fs::path(answer).parent_path(), fs::path(dir)) << what.str();
          EXPECT_EQ(readFile(answer), plan.plain) << what.str();
          // An output under another name is removed, so the next iteration starts from the same
          // folder.
          if (answer != output) fs::remove(answer);
        }
      }
    }
  }
  // Once the original bytes are restored, the container opens again on the owner's road.
  writeFile(b.containerPath, original);
  EXPECT_EQ(open(b, true), output);
}

}  // namespace
