// The forwarding operations: the relay's copy and set-up PDU, opening a
// forwarded file at the relay and at the forward recipient, and the owner's
// later decision. One store plays the three engines, each on chats of its
// own; the owner's container and first shares are made by the engine itself.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "QuorvaneBlob.pb.h"
#include "QuorvaneProtocol.pb.h"
#include "qvn.h"
#include "qvn_crypto.h"
#include "qvn_file_forward.h"
#include "qvn_fsm.h"
#include "qvn_si.h"
#include "unit/engine/engine_test_support.h"

namespace fs = std::filesystem;

namespace {

using namespace qvn_engine_test;

// Tests the file-forwarding operations with one store playing owner O, relay R and forward
// recipient C, each through chats of its own. O protects a file and sends the first shares, which
// R's handler stores. R then copies the container and builds the set-up PDU for C. C asks for the
// key and later opens the file, and O decides on the request. The fixture builds this state in a
// fixed order: recipe, protection, optional forward, C's record, grant. Each test then checks
// notifications, log lines, folder listings and table rows. kRecipientId and kRecipientName are
// the profile C puts in its request.
const std::string kRecipientId = "carol@example.org";
const std::string kRecipientName = "Carol";

// A statement the store's methods have no counterpart for.
void execSql(const std::string& sql) {
  // Opens a second connection on the store's own database path, so a test can change rows
  // directly. A failed open returns from this helper only, because ASSERT in a void function just
  // returns.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(SystemInstance::getInstance().getDatabasePath().c_str(), &db), SQLITE_OK);
  // The statement itself is streamed into the failure message, so a typo in the SQL shows up in
  // the test output.
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  sqlite3_close(db);
}

// A parse failure is reported, but the PDU is still returned, so the caller's field checks fail
// too and point at the bad content.
QvanPDU parsePdu(const std::string& bytes) {
  QvanPDU pdu;
  EXPECT_TRUE(pdu.ParseFromString(bytes));
  return pdu;
}

// Each row is fed to forwardCopyName with the fixed random part "Zz9Q1". The tag
// "_c<chat><random>" goes after the stem, before the first dot. For example, "archive.tar.gz.qvn"
// with chat 5 gives "archive_c5Zz9Q1.tar.gz.qvn". A name that already carries a tag keeps it and
// gets a second one. A leading dot leaves an empty stem, so ".hidden.qvn" gives
// "_c7Zz9Q1.hidden.qvn". A name with no dot, or an empty name, gives "".
TEST(ForwardCopyName, StemChatRandomPartThenTheRest) {
  struct Row {
    std::string fileName;
    int chat;
    std::string expected;
  };
  const Row rows[] = {
      {"report_c12Ab3x9.pdf.qvn", 34, "report_c12Ab3x9_c34Zz9Q1.pdf.qvn"},
      {"archive.tar.gz.qvn", 5, "archive_c5Zz9Q1.tar.gz.qvn"},
      {".hidden.qvn", 7, "_c7Zz9Q1.hidden.qvn"},
      {"no-extension", 34, ""},
      {"", 34, ""},
  };
  for (const Row& row : rows) {
    // The file name is streamed with each failure so the failing row can be identified.
    EXPECT_EQ(qvn_forward::forwardCopyName(row.fileName, row.chat, "Zz9Q1"), row.expected)
        << row.fileName;
  }
}

// O (ownerRelay) protects files for R (relayOwner) and sends the first
// shares; R forwards into its chat with C (relayRecipient); C knows R as
// recipientRelay. Every engine keeps its files in a folder of its own.
class ForwardOpsTest : public ProtectedChatTest {
 protected:
  // What one call of ownerProtects leaves for later steps. Only the latest protection is kept in
  // `file`.
  struct OwnerFile {
    std::string containerName;  // as R keeps it
    // The container name without its four-character ".qvn" suffix. Every opening writes the plain
    // file under this name.
    std::string storedName;
    // The file hash as carried in the first-shares PDU. Forward records at R, C and O are all
    // looked up by it.
    std::string hash;
    std::string ownerCipher;  // the owner's points as R received them
    std::string ownerPoints;  // in plain, as the owner keeps them
    // The plain text written at the owner. Each successful opening is compared with it byte for
    // byte.
    std::string content;
  };

  // setUpChat gives the base chat, which becomes O's chat with R. Three fresh chat ids are then
  // protected for R-to-O, R-to-C and C-to-R. Table tests call SetUp again for each row, and each
  // call makes new chats, folders and a new recipe name, so rows share no state.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(setUpChat());
    ownerRelay = chat;
    relayOwner = newChatId();
    relayRecipient = newChatId();
    recipientRelay = newChatId();
    const std::pair<int, const char*> others[] = {
        {relayOwner, "owner"}, {relayRecipient, "carol"}, {recipientRelay, "relay"}};
    // Each chat gets a peer name; "carol" is also the name R passes when forwarding.
    for (const auto& [chatId, peer] : others) {
      ASSERT_NO_FATAL_FAILURE(addProtectedChat(*si, chatId, peer));
    }
    // The recipe name is built from the chat id, so chat 17 gives "kdfF17". A repeated SetUp
    // therefore never meets an earlier row's recipe.
    kdfName = "kdfF" + std::to_string(chat);
    recipeAdded = false;
    // All folders sit under the working directory and are named after the chat. imageDir ends in a
    // slash because image paths are built by appending the image name directly, as in imageDir +
    // "o_1.png".
    const std::string base = fs::absolute("forward-ops-" + std::to_string(chat)).string();
    imageDir = base + "/images/";
    ownerDir = base + "/owner";
    relayDir = base + "/relay";
    recipientDir = base + "/recipient";
    for (const std::string& dir : {imageDir, ownerDir, relayDir, recipientDir}) {
      fs::create_directories(dir);
    }
    // The two image files hold text that includes the recipe name, so their bytes differ between
    // runs. The recipe derives its key from their contents.
    writeFile(imageDir + "o_1.png", "ikm image " + kdfName);
    writeFile(imageDir + "o_2.png", "salt image " + kdfName);
    // These two config values are the profile C sends in its request. Removing either one makes
    // the open refuse (see RecipientWithoutProfileSendsNothing).
    ASSERT_EQ(si->setConfig("user_id", kRecipientId), QVN_SUCCESS);
    ASSERT_EQ(si->setConfig("username", kRecipientName), QVN_SUCCESS);
    startLog();
  }

  // The recipe O sent to R and R received, made on the first protection.
  void addRecipe() {
    // Protecting several files in one test must not insert the recipe twice. SetUp resets the
    // flag, so each fresh set of chats gets the recipe again.
    if (recipeAdded) return;
    recipeAdded = true;
    // The same recipe is recorded twice: as sent by O on ownerRelay, and as received by R on
    // relayOwner. recipeSalt is read at call time, so a test can change it before its first
    // protection.
    ASSERT_EQ(
        si->insertSentKdfsTB(ownerRelay, kdfName, imageDir, "algo", "o_1.png", recipeSalt, "info"),
        QVN_SUCCESS);
    ASSERT_EQ(si->insertReceivedKdfsTB(relayOwner, kdfName, imageDir, "algo", "o_1.png", recipeSalt,
                                       "info"),
              QVN_SUCCESS);
  }

  // O protects `plainName` for R, sets its rights and sends the first shares,
  // which R's handler stores; R keeps the container under its own name.
  void ownerProtects(const std::string& plainName, bool canForward = true, int accessTime = 30) {
    ASSERT_NO_FATAL_FAILURE(addRecipe());
    OwnerFile out;
    // The content is over 3000 bytes, so the container carries a payload of real size.
    out.content = "forwarded content of " + plainName + " " + std::string(3000, 'f');
    writeFile(ownerDir + "/" + plainName, out.content);
    // The call returns the container's path, or an empty string on failure.
    const std::string container = si->qvn_encrypt_a_file(ownerRelay, ownerDir, plainName, false);
    ASSERT_FALSE(container.empty());
    out.containerName = fs::path(container).filename().string();
    // Drops the last four characters, ".qvn". For example, "open.txt.qvn" becomes "open.txt".
    out.storedName = out.containerName.substr(0, out.containerName.size() - 4);
    // The rights are set on O's sent record before the first shares go out. With canForward false,
    // R later refuses an outgoing forward, which shows the rights reach R's side.
    ASSERT_EQ(si->updateSentSplitKeysFileAttributesTB(ownerRelay, out.containerName, true,
                                                      canForward, accessTime),
              QVN_SUCCESS);
    // R holds the same bytes under the same name, in its own folder.
    fs::copy_file(container, relayDir + "/" + out.containerName);
    // Earlier notifications are drained so that exactly one, the first-shares PDU, is counted
    // next.
    takeNotifications();
    si->qvn_send_first_otsp(ownerRelay, container);
    std::vector<Notification> sent = takeNotifications();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].statusCode, QVN_APP_STATUS_PEER_OTSP_SPLITKEYS);
    EventPayload payload;
    payload.chatId = relayOwner;
    payload.pdu = sent[0].pdu;
    // The PDU is handed to R's handler as if it arrived on relayOwner. This stores R's received
    // shares and rights, which the forward and the relay opening rely on.
    qvn_cb_peer_otsp_splitkeys(*si, &payload);
    const QvanPDU otsp = parsePdu(sent[0].pdu);
    // The hash and the owner's enciphered points are read from the PDU exactly as R received them.
    // Later, C is granted this same cipher.
    out.hash = otsp.splitkeysresp().hash().data();
    out.ownerCipher = otsp.splitkeysresp().splitkeyspts().data();
    // O's plain points are read back through the optional out-parameter; the other columns are
    // skipped with nullopt.
    ASSERT_EQ(si->getSentSplitKeysTB(ownerRelay, out.containerName, std::nullopt, std::nullopt,
                                     std::nullopt, std::ref(out.ownerPoints)),
              QVN_SUCCESS);
    // Replaces any earlier file. SetUpCarriesRecipeAndImagesOnceThenOnlyItsName copies the first
    // one before protecting a second.
    file = out;
  }

  // R forwards from its chat with O into its chat with C, using sequence number 41. `outgoing`
  // decides whether the right to forward is checked, as
  // OnlyAnOutgoingForwardNeedsTheRightToForward shows.
  QvnFileResult forward(const std::string& fileName, bool outgoing = true) {
    return si->qvn_file_forward_peer_add_request(relayOwner, relayRecipient, "carol", relayDir,
                                                 fileName, outgoing, 41u);
  }

  // The set-up PDU of a successful forward, from its one notification.
  QvanPDU forwardedSetUp(const std::string& fileName) {
    // Drains older notifications so only the forward's own notification is examined.
    takeNotifications();
    const QvnFileResult result = forward(fileName);
    EXPECT_TRUE(result.success) << fileName;
    std::vector<Notification> sent = takeNotifications();
    EXPECT_EQ(sent.size(), 1u);
    // Returns an empty PDU on a wrong count, so later field checks fail instead of indexing past
    // the vector.
    if (sent.size() != 1u) return QvanPDU();
    EXPECT_EQ(sent[0].chatId, relayOwner);
    // The PDU is raised on the source chat but names the target chat in fwdToChatId, and it echoes
    // sequence number 41.
    EXPECT_EQ(sent[0].statusCode, QVN_APP_STATUS_FORWARD_PDU);
    EXPECT_EQ(sent[0].fwdToChatId, relayRecipient);
    EXPECT_EQ(sent[0].seqNo, 41);
    return parsePdu(sent[0].pdu);
  }

  // C's side after the set-up: the recipe, its record of the file (state 0)
  // and the container in its folder.
  void recipientSetUp() {
    // C records the same recipe, with the same image folder, as received from R.
    ASSERT_EQ(si->insertReceivedKdfsTB(recipientRelay, kdfName, imageDir, "algo", "o_1.png",
                                       recipeSalt, "info"),
              QVN_SUCCESS);
    // C's record of the forwarded file, keyed by C's chat with R and the file hash. It starts in
    // state NONE, before any request.
    ASSERT_EQ(si->insertForwardRecipientTB(relayOwner, recipientRelay, file.containerName,
                                           file.hash, kdfName, QVN_SPLITKEYS_STATE_TYPE_NONE, 4, "",
                                           0, false, false),
              QVN_SUCCESS);
    // The overwrite option lets a test call this after a copy is already in place.
    fs::copy_file(relayDir + "/" + file.containerName, recipientDir + "/" + file.containerName,
                  fs::copy_options::overwrite_existing);
  }

  // The owner's answer as C's handler stores it.
  void recipientGranted(int accessTime = 30, const std::string& cipher = "") {
    // Stands in for C's handler storing the owner's answer. The access time and the enciphered
    // points are written first, then the state becomes ACTIVE. A test may pass its own cipher to
    // hand C malformed points.
    ASSERT_EQ(si->updateForwardRecipientSplitKeysFileAttributesTB(
                  recipientRelay, file.hash, 0, 0, accessTime, kdfName,
                  cipher.empty() ? file.ownerCipher : cipher),
              QVN_SUCCESS);
    ASSERT_EQ(si->updateForwardRecipientSplitKeysStateTB(recipientRelay, file.hash,
                                                         QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE),
              QVN_SUCCESS);
  }

  std::string openAtRecipient(const std::string& fileName = "") {
    // Opens as C with sequence number 52. By default it opens the container itself.
    return si->qvn_decrypt_a_forwarded_file(
        recipientRelay, recipientDir, fileName.empty() ? file.containerName : fileName, false, 52u);
  }

  int recipientState() {
    // Stays -1 when no record exists, because the read's status is ignored.
    int state = -1;
    (void)si->getForwardRecipientSplitKeysTB(recipientRelay, file.hash, std::nullopt,
                                             std::ref(state));
    return state;
  }

  // Derives the key pair from the recipe's key image and salt image, then enciphers any points
  // text. This gives C points that decipher correctly but hold bad content.
  std::string encipher(const std::string& points) {
    QvnCrypto crypto;
    QvnKey key{}, nonce{};
    EXPECT_TRUE(crypto.deriveShareKeyPair(imageDir, "o_1.png", recipeSalt, "info", key, nonce));
    Shared::EncryptedSplitKeysPts message;
    (void)crypto.encryptData(points, ENCRYPT_SPLITKEYS_PTS, &message, key, nonce);
    return message.data();
  }

  // Chat ids are named viewer first, then peer. For example, relayOwner is R's chat with O.
  int ownerRelay = 0;
  int relayOwner = 0;
  int relayRecipient = 0;
  int recipientRelay = 0;
  std::string kdfName;
  // Defaults to the second image. Setting it to "o_1.png" before the first protection makes the
  // key image and salt image the same file.
  std::string recipeSalt = "o_2.png";
  bool recipeAdded = false;
  std::string imageDir;
  std::string ownerDir;
  std::string relayDir;
  std::string recipientDir;
  OwnerFile file;
};

// ---- Starting a forward at the relay ----

TEST_F(ForwardOpsTest, CopyOfTheExampleNameForTheTargetChat) {
  // Chat with a new peer "dave" is created so the copy is tagged with a chat id that no other
  // forward uses.
  ASSERT_NO_FATAL_FAILURE(ownerProtects("report.pdf"));
  const int target = newChatId();
  ASSERT_NO_FATAL_FAILURE(addProtectedChat(*si, target, "dave"));
  // The container is renamed to a name that already carries a chat tag, so the copy gets a second
  // tag after the existing one.
  const std::string original = readFile(relayDir + "/" + file.containerName);
  fs::remove(relayDir + "/" + file.containerName);
  writeFile(relayDir + "/report_c12Ab3x9.pdf.qvn", original);

  // No sequence number is passed, so the notification below carries 0.
  const QvnFileResult result = si->qvn_file_forward_peer_add_request(
      relayOwner, target, "dave", relayDir, "report_c12Ab3x9.pdf.qvn", false);
  ASSERT_TRUE(result.success);
  // The expected name is the stem, "_c", the target chat id, five letters or digits, then the
  // remaining extensions.
  EXPECT_TRUE(std::regex_match(result.filepath,
                               std::regex(relayDir + "/report_c12Ab3x9_c" + std::to_string(target) +
                                          "[0-9A-Za-z]{5}\\.pdf\\.qvn")))
      << result.filepath;
  EXPECT_EQ(readFile(result.filepath), original);
  // Only the original and its copy: no temporary file stays behind.
  EXPECT_EQ(readFolder(relayDir).size(), 2u);
  std::vector<Notification> sent = takeNotifications();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].chatId, relayOwner);
  EXPECT_EQ(sent[0].fwdToChatId, target) << "the PDU goes to the target chat's engine";
  EXPECT_EQ(sent[0].seqNo, 0);
  // The success log names only the copy's file name, not its folder.
  EXPECT_TRUE(logged("File copied successfully: " + fs::path(result.filepath).filename().string()));
}

TEST_F(ForwardOpsTest, SetUpCarriesRecipeAndImagesOnceThenOnlyItsName) {
  // The first file is the first forward of this recipe to C, so the full recipe and its images
  // must travel.
  ASSERT_NO_FATAL_FAILURE(ownerProtects("first.txt"));
  const OwnerFile first = file;
  const QvanPDU pdu = forwardedSetUp(first.containerName);
  EXPECT_EQ(pdu.msgtype(), QVN_PDU_MSG_TYPE_FORWARD_PEER_ADD_REQUEST);
  // The set-up PDU carries only the response part; the request part is absent.
  EXPECT_FALSE(pdu.has_splitkeysreq());
  const PeerSplitKeysPtsResponse& resp = pdu.splitkeysresp();
  // The PDU file name is the stored name plus ".qvn", which equals the container name.
  EXPECT_EQ(resp.filename(), first.storedName + ".qvn");
  EXPECT_EQ(resp.hash().data(), first.hash);
  EXPECT_EQ(resp.kdfs(), kdfName);
  EXPECT_EQ(resp.ownerid(), relayOwner);
  EXPECT_EQ(resp.peermsg(), QVN_PEER_MSG_TYPE_NONE);
  // On the first forward, the PDU carries all the recipe texts and the bytes of both images.
  ASSERT_EQ(pdu.kdf_collection_size(), 1);
  EXPECT_EQ(pdu.kdf_collection(0).kdf_name(), kdfName);
  EXPECT_EQ(pdu.kdf_collection(0).alo(), "algo");
  EXPECT_EQ(pdu.kdf_collection(0).ikm(), "o_1.png");
  EXPECT_EQ(pdu.kdf_collection(0).salt(), "o_2.png");
  EXPECT_EQ(pdu.kdf_collection(0).info(), "info");
  // The images follow in key-then-salt order, each labelled as PNG and carrying its file bytes.
  ASSERT_EQ(pdu.kgm_collection_size(), 2);
  for (int i = 0; i < 2; ++i) {
    const std::string name = i == 0 ? "o_1.png" : "o_2.png";
    EXPECT_EQ(pdu.kgm_collection(i).kgm_name(), name);
    EXPECT_EQ(pdu.kgm_collection(i).mime_type(), "image/png");
    EXPECT_EQ(pdu.kgm_collection(i).data(), readFile(imageDir + name));
  }

  // Recorded as sent to C, and R's record of the forward.
  std::string path, algo, ikm, salt, info;
  // After the forward, C's chat holds the recipe as sent, pointing at the original image folder.
  ASSERT_EQ(si->getaKdfsTB(relayRecipient, "SentKdfs", kdfName, path, algo, ikm, salt, info),
            QVN_SUCCESS);
  EXPECT_EQ(path, imageDir);
  std::vector<std::string> images;
  ASSERT_EQ(si->getKgmsForPeerTB(relayRecipient, images), QVN_SUCCESS);
  EXPECT_EQ(images, (std::vector<std::string>{imageDir + "o_1.png", imageDir + "o_2.png"}));
  int peer = 0;
  int state = -1;
  std::string name, fileName;
  // R's relay record is looked up by the target chat and the hash. It names the source chat, the
  // peer name "carol", the stored file name and state NONE.
  ASSERT_EQ(si->getForwardRelayTB(0, relayRecipient, first.hash, std::ref(peer), std::ref(name),
                                  std::ref(fileName), std::ref(state)),
            QVN_SUCCESS);
  EXPECT_EQ(peer, relayOwner);
  EXPECT_EQ(name, "carol");
  EXPECT_EQ(fileName, first.storedName + ".qvn");
  EXPECT_EQ(state, QVN_SPLITKEYS_STATE_TYPE_NONE);

  // A second file of the same recipe: the recipe's name only.
  ASSERT_NO_FATAL_FAILURE(ownerProtects("second.txt"));
  const QvanPDU again = forwardedSetUp(file.containerName);
  // Because the recipe was already sent to C, the PDU says so and names the recipe without
  // resending its texts or images.
  EXPECT_EQ(again.splitkeysresp().peermsg(), QVN_PEER_MSG_TYPE_KDF_ALREADY_SHARED);
  EXPECT_EQ(again.splitkeysresp().kdfs(), kdfName);
  EXPECT_EQ(again.splitkeysresp().hash().data(), file.hash);
  EXPECT_EQ(again.kdf_collection_size(), 0);
  EXPECT_EQ(again.kgm_collection_size(), 0);
  EXPECT_TRUE(logged("KDF already sent to forwarding peer " + std::to_string(relayRecipient)));
  images.clear();
  ASSERT_EQ(si->getKgmsForPeerTB(relayRecipient, images), QVN_SUCCESS);
  // Neither the images nor the recipe are recorded a second time for C.
  EXPECT_EQ(images.size(), 2u) << "nothing recorded again";
  std::vector<std::string> names, algos, ikms, salts, infos;
  ASSERT_EQ(si->getKdfsForPeerTB(relayRecipient, names, algos, ikms, salts, infos), QVN_SUCCESS);
  EXPECT_EQ(names, std::vector<std::string>{kdfName});
  // The second file gets a relay record of its own, under its own hash.
  EXPECT_EQ(si->getForwardRelayTB(0, relayRecipient, file.hash), QVN_SUCCESS);
}

TEST_F(ForwardOpsTest, OneImageForARecipeWhoseKeyAndSaltImageAreTheSame) {
  // Key image and salt image are now the same file, so only one image is sent and recorded.
  recipeSalt = "o_1.png";
  ASSERT_NO_FATAL_FAILURE(ownerProtects("same.txt"));
  const QvanPDU pdu = forwardedSetUp(file.containerName);
  ASSERT_EQ(pdu.kgm_collection_size(), 1);
  EXPECT_EQ(pdu.kgm_collection(0).kgm_name(), "o_1.png");
  std::vector<std::string> images;
  ASSERT_EQ(si->getKgmsForPeerTB(relayRecipient, images), QVN_SUCCESS);
  EXPECT_EQ(images, std::vector<std::string>{imageDir + "o_1.png"});
}

// R's own handshake with C and O's handshake with R may fall in the same
// second and give two recipes one name. A recipe sent to C under the name is
// taken as shared only when its texts and image bytes are those of the
// recipe from O; otherwise the forward is refused and leaves nothing.
TEST_F(ForwardOpsTest, RecipeOfTheSameNameSentBeforeIsSharedOnlyWhenTheSame) {
  struct Row {
    const char* what;
    std::string algo;
    std::string ikm;
    std::string salt;
    std::string info;
    std::string saltBytes;  // "" keeps O's salt image
    bool removeSalt;        // the sent salt image is gone
    bool shared;
  };
  const std::string own = "own salt image";
  const std::vector<Row> rows = {
      {"same texts and bytes, other folder", "algo", "o_1.png", "o_2.png", "info", "", false, true},
      {"other algo", "Qvan_HKDF_carol_1700000000", "o_1.png", "o_2.png", "info", "", false, false},
      {"other ikm", "algo", "o_2.png", "o_2.png", "info", "", false, false},
      {"other salt", "algo", "o_1.png", "o_1.png", "info", "", false, false},
      {"other info", "Qvan_FooBar_carol_1700000000", "o_1.png", "o_2.png", "info", "", false,
       false},
      {"same texts, other salt image bytes", "algo", "o_1.png", "o_2.png", "info", own, false,
       false},
      {"same texts, sent salt image gone", "algo", "o_1.png", "o_2.png", "info", "", true, false},
  };
  // Each row calls SetUp again, giving fresh chats, folders and recipe name. A row's pre-recorded
  // recipe can therefore clash only with that row's own forward.
  for (const Row& row : rows) {
    SetUp();
    SCOPED_TRACE(row.what);
    ASSERT_NO_FATAL_FAILURE(ownerProtects("clash.txt"));
    // R's material for C lives in its own folder.
    const std::string sentDir = relayDir + "-sent/";
    fs::create_directories(sentDir);
    // Both images are copied byte for byte. A row may then replace the salt image's bytes or
    // remove it.
    for (const std::string name : {"o_1.png", "o_2.png"}) {
      fs::copy_file(imageDir + name, sentDir + name, fs::copy_options::overwrite_existing);
    }
    if (!row.saltBytes.empty()) writeFile(sentDir + "o_2.png", row.saltBytes);
    if (row.removeSalt) fs::remove(sentDir + "o_2.png");
    // The clash: a recipe of the same name already recorded as sent to C, with this row's texts
    // and folder.
    ASSERT_EQ(si->insertSentKdfsTB(relayRecipient, kdfName, sentDir, row.algo, row.ikm, row.salt,
                                   row.info),
              QVN_SUCCESS);
    // Snapshots of the sent recipes and of R's folder, so the forward can be shown to have changed
    // neither.
    StoreReader store(si->getDatabasePath());
    const auto recipesBefore = store.recipes("SentKdfs", relayRecipient);
    const auto folderBefore = readFolder(relayDir);
    takeNotifications();

    const QvnFileResult result = forward(file.containerName);
    std::vector<Notification> sent = takeNotifications();
    // In both outcomes the sent-recipe rows stay as they were and no image is recorded for C. When
    // the recipe counts as shared, nothing is added again.
    EXPECT_EQ(store.recipes("SentKdfs", relayRecipient), recipesBefore);
    std::vector<std::string> images;
    (void)si->getKgmsForPeerTB(relayRecipient, images);
    EXPECT_TRUE(images.empty()) << "no image recorded as sent";
    // Shared: the forward goes ahead with a name-only PDU and creates its relay record.
    if (row.shared) {
      EXPECT_TRUE(result.success);
      ASSERT_EQ(sent.size(), 1u);
      const QvanPDU pdu = parsePdu(sent[0].pdu);
      EXPECT_EQ(pdu.splitkeysresp().peermsg(), QVN_PEER_MSG_TYPE_KDF_ALREADY_SHARED);
      EXPECT_EQ(pdu.kdf_collection_size(), 0);
      EXPECT_EQ(pdu.kgm_collection_size(), 0);
      EXPECT_EQ(si->getForwardRelayTB(0, relayRecipient, file.hash), QVN_SUCCESS);
      continue;
    }
    // Not shared: no copy, no notification and no relay record, and the refusal names both the
    // recipe and the chat.
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.filepath, "");
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(readFolder(relayDir), folderBefore) << "nothing copied";
    EXPECT_EQ(si->getForwardRelayTB(0, relayRecipient, file.hash), QVN_NATIVE_DB_ZERO_ROW_FOUND);
    EXPECT_TRUE(logged(1, "Recipe " + kdfName + " clashes with one already sent to peer " +
                              std::to_string(relayRecipient)));
  }
}

TEST_F(ForwardOpsTest, OnlyAnOutgoingForwardNeedsTheRightToForward) {
  // The protection denies the right to forward.
  ASSERT_NO_FATAL_FAILURE(ownerProtects("kept.txt", /*canForward=*/false));
  // An outgoing forward is refused, and the log names the container's full path.
  const QvnFileResult refused = forward(file.containerName, true);
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.filepath, "");
  EXPECT_TRUE(logged("This file " + relayDir + "/" + file.containerName + " is not forwardable."));
  EXPECT_TRUE(takeNotifications().empty());

  // The same container forwarded with outgoing false goes through and raises one notification.
  const QvnFileResult forwarded = forward(file.containerName, false);
  EXPECT_TRUE(forwarded.success);
  EXPECT_EQ(takeNotifications().size(), 1u);
}

// Every refusal answers failure with no path and leaves the folder, the
// records and the notifications exactly as they were.
TEST_F(ForwardOpsTest, RefusalsLeaveNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(ownerProtects("refused.txt"));
  // The parsed container with its recipes cleared is written under a name for which R holds no
  // received record.
  Blob blob;
  ASSERT_TRUE(blob.ParseFromString(readFile(relayDir + "/" + file.containerName)));
  blob.clear_kdfs();
  writeFile(relayDir + "/nokdf.txt.qvn", blob.SerializeAsString());
  // 15 bytes that do not parse as a Blob.
  writeFile(relayDir + "/garbage.qvn", std::string("\xff\xff\xff\xff not a blob", 15));
  // The container's bytes under a name without the ".qvn" extension.
  writeFile(relayDir + "/report.pdf", readFile(relayDir + "/" + file.containerName));
  // Fits the folder, but with the chat and the random part the copy does not.
  const std::string longName = std::string(240, 'l') + ".pdf.qvn";
  writeFile(relayDir + "/" + longName, readFile(relayDir + "/" + file.containerName));

  struct Row {
    const char* what;
    int src;
    int target;
    std::string fileName;
    bool outgoing;
    std::function<void()> prepare;
    std::string log;
  };
  // A chat id that was never added, for the unknown-chat rows.
  const int unknown = newChatId();
  // Rows run in order, and two of them depend on each other. One row moves o_2.png away; the next
  // moves it back and deletes R's received recipe. The container without a recipe is used twice.
  // With outgoing true, the forward right check refuses it first; with outgoing false, the recipe
  // check refuses it.
  const std::vector<Row> rows = {
      {"unknown source chat", unknown, relayRecipient, file.containerName, false, nullptr,
       "One of the SrcChatId " + std::to_string(unknown) + " forwardToChatId " +
           std::to_string(relayRecipient) + " doesn't exists."},
      {"unknown target chat", relayOwner, unknown, file.containerName, false, nullptr,
       "One of the SrcChatId " + std::to_string(relayOwner) + " forwardToChatId " +
           std::to_string(unknown) + " doesn't exists."},
      {"chat id 0", relayOwner, 0, file.containerName, false, nullptr, "Refused: chat ids"},
      {"no received record of the name", relayOwner, relayRecipient, "nokdf.txt.qvn", true, nullptr,
       "This file " + relayDir + "/nokdf.txt.qvn is not forwardable."},
      {"not a container name", relayOwner, relayRecipient, "report.pdf", false, nullptr,
       "Not a Quorvane file format: " + relayDir + "/report.pdf"},
      {"missing container", relayOwner, relayRecipient, "missing.qvn", false, nullptr,
       "Failed to open file for reading: " + relayDir + "/missing.qvn"},
      {"container that does not parse", relayOwner, relayRecipient, "garbage.qvn", false, nullptr,
       "Failed to deserialize blob data"},
      {"container without recipe", relayOwner, relayRecipient, "nokdf.txt.qvn", false, nullptr,
       "Container names no key recipe"},
      {"copy name too long", relayOwner, relayRecipient, longName, false, nullptr,
       "Error copying file: File name too long"},
      {"key image unreadable", relayOwner, relayRecipient, file.containerName, true,
       [&] { fs::rename(imageDir + "o_2.png", imageDir + "moved.png"); },
       "Key image o_2.png of recipe " + kdfName + " cannot be read; nothing forwarded"},
      {"recipe not received from the owner", relayOwner, relayRecipient, file.containerName, true,
       [&] {
         // Restores the image the previous row moved, so only the missing recipe causes this
         // refusal.
         fs::rename(imageDir + "moved.png", imageDir + "o_2.png");
         ASSERT_EQ(si->deleteReceivedKdfsForPeerTB(relayOwner), QVN_SUCCESS);
       },
       "Key recipe " + kdfName + " not found for peer " + std::to_string(relayOwner)},
  };
  for (const Row& row : rows) {
    // The prepare step runs before the snapshot, so its own file moves are not counted as changes
    // by the forward.
    if (row.prepare) row.prepare();
    const auto before = readFolder(relayDir);
    takeNotifications();
    const QvnFileResult result = si->qvn_file_forward_peer_add_request(
        row.src, row.target, "carol", relayDir, row.fileName, row.outgoing);
    EXPECT_FALSE(result.success) << row.what;
    EXPECT_EQ(result.filepath, "") << row.what;
    EXPECT_EQ(readFolder(relayDir), before) << row.what;
    EXPECT_TRUE(takeNotifications().empty()) << row.what;
    EXPECT_TRUE(logged(row.log)) << row.what;
  }
  // After all the refusals, R has no relay record for the file and no recipe recorded as sent to
  // C.
  EXPECT_EQ(si->getForwardRelayTB(0, relayRecipient, file.hash), QVN_NATIVE_DB_ZERO_ROW_FOUND);
  std::string path, algo, ikm, salt, info;
  EXPECT_EQ(si->getaKdfsTB(relayRecipient, "SentKdfs", kdfName, path, algo, ikm, salt, info),
            QVN_NATIVE_DB_ZERO_ROW_FOUND)
      << "nothing recorded as sent";
}

TEST_F(ForwardOpsTest, ContainerAlreadySentToTheChatIsRestoredNotCopied) {
  // R also holds the container as a file it protects itself for C, so the forward finds it already
  // sent there.
  ASSERT_NO_FATAL_FAILURE(ownerProtects("twice.txt"));
  // R once protected the container itself for C.
  ASSERT_EQ(
      si->insertSentKdfsTB(relayRecipient, "kdfR", imageDir, "algo", "o_1.png", "o_2.png", "info"),
      QVN_SUCCESS);
  // R protects the received container for C under its own recipe "kdfR". This makes a second
  // container, and its path is what the forward should return.
  const std::string recorded =
      si->qvn_encrypt_a_file(relayRecipient, relayDir, file.containerName, false);
  ASSERT_FALSE(recorded.empty());
  const auto before = readFolder(relayDir);
  takeNotifications();

  // Instead of copying, the forward returns the recorded path and raises an undo-revoked
  // notification on R's chat with C. It makes no relay record.
  const QvnFileResult result = forward(file.containerName);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.filepath, recorded);
  EXPECT_EQ(readFolder(relayDir), before);
  std::vector<Notification> sent = takeNotifications();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].chatId, relayRecipient);
  EXPECT_EQ(sent[0].statusCode, QVN_APP_STATUS_PEER_SPLITKEYS_UNDO_REVOKED);
  EXPECT_EQ(si->getForwardRelayTB(0, relayRecipient, file.hash), QVN_NATIVE_DB_ZERO_ROW_FOUND);
}

// ---- Opening a forwarded file at the forward recipient ----

TEST_F(ForwardOpsTest, RecipientAsksOnceThenOpensAfterTheGrant) {
  ASSERT_NO_FATAL_FAILURE(ownerProtects("open.txt"));
  // C holds the container and a record in state NONE, with no grant yet.
  ASSERT_NO_FATAL_FAILURE(recipientSetUp());

  // The first open sends a request and answers REQUESTING. The record moves to REQUEST.
  EXPECT_EQ(openAtRecipient(), "SPLITKEYS_REQUESTING");
  std::vector<Notification> sent = takeNotifications();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].chatId, recipientRelay);
  EXPECT_EQ(sent[0].statusCode, QVN_APP_STATUS_FORWARD_SPLITKEYS_REQUEST);
  // fwdToChatId 0 means the request goes out on C's chat with R itself.
  EXPECT_EQ(sent[0].fwdToChatId, 0);
  EXPECT_EQ(sent[0].seqNo, 52);
  const QvanPDU request = parsePdu(sent[0].pdu);
  EXPECT_EQ(request.msgtype(), QVN_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REQUEST);
  EXPECT_FALSE(request.has_splitkeysresp());
  // The request names the file without ".qvn", along with its hash and C's profile from config.
  EXPECT_EQ(request.splitkeysreq().filename(), file.storedName);
  EXPECT_EQ(request.splitkeysreq().hash().data(), file.hash);
  EXPECT_EQ(request.splitkeysreq().forid(), kRecipientId);
  EXPECT_EQ(request.splitkeysreq().forname(), kRecipientName);
  EXPECT_EQ(recipientState(), QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REQUEST);

  // While the record is in REQUEST, opening again only answers REQUESTED and sends nothing.
  EXPECT_EQ(openAtRecipient(), "SPLITKEYS_REQUESTED");
  EXPECT_TRUE(takeNotifications().empty());

  // Once the grant is stored, the open rebuilds the key and writes the plain file under the stored
  // name in C's folder.
  ASSERT_NO_FATAL_FAILURE(recipientGranted());
  const std::string opened = openAtRecipient();
  EXPECT_EQ(opened, recipientDir + "/" + file.storedName);
  EXPECT_EQ(readFile(opened), file.content);
  EXPECT_TRUE(takeNotifications().empty());
  EXPECT_TRUE(logged("Hash match for file " + opened));
}

TEST_F(ForwardOpsTest, RecipientWithoutRecordAsksEachTime) {
  ASSERT_NO_FATAL_FAILURE(ownerProtects("norecord.txt"));
  // The container is present, but C has no record of it.
  fs::copy_file(relayDir + "/" + file.containerName, recipientDir + "/" + file.containerName);
  // Without a record, each open sends a fresh request. The record is never created here, as the
  // final check shows.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(openAtRecipient(), "SPLITKEYS_REQUESTING") << round;
    EXPECT_EQ(takeNotifications().size(), 1u) << round;
  }
  EXPECT_EQ(si->getForwardRecipientSplitKeysTB(recipientRelay, file.hash),
            QVN_NATIVE_DB_ZERO_ROW_FOUND);
}

// The record's state answers at either end, before any key is needed, and
// sends nothing.
TEST_F(ForwardOpsTest, StateWordsAtTheRecipientAndAtTheRelay) {
  ASSERT_NO_FATAL_FAILURE(ownerProtects("words.txt"));
  const QvnFileResult copy = forward(file.containerName);
  ASSERT_TRUE(copy.success);
  ASSERT_NO_FATAL_FAILURE(recipientSetUp());
  takeNotifications();
  // Both recipes are removed, so any path that reached for key material would fail instead of
  // answering with a state word.
  ASSERT_EQ(si->deleteReceivedKdfsForPeerTB(recipientRelay), QVN_SUCCESS);
  ASSERT_EQ(si->deleteSentKdfsToPeerTB(relayRecipient), QVN_SUCCESS);
  struct Row {
    bool atRelay;
    int state;
    const char* answer;
  };
  const Row rows[] = {
      {false, QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REQUEST, "SPLITKEYS_REQUESTED"},
      {false, QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED, "SPLITKEYS_REVOKED"},
      {false, QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_DELETED, "SPLITKEYS_DELETED"},
      {false, QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED, "SPLITKEYS_DENIED"},
      {true, QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED, "SPLITKEYS_REVOKED"},
      {true, QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_DELETED, "SPLITKEYS_DELETED"},
      {true, QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED, "SPLITKEYS_DENIED"},
  };
  // Relay rows set R's relay record and open R's copy with the last argument true. Recipient rows
  // set C's record and open the container. BLOCKED answers "SPLITKEYS_DENIED".
  for (const Row& row : rows) {
    std::string answer;
    if (row.atRelay) {
      ASSERT_EQ(si->updateRecipientForwardRelayStateTB(0, relayRecipient, file.hash, row.state),
                QVN_SUCCESS);
      answer = si->qvn_decrypt_a_forwarded_file(relayRecipient, relayDir,
                                                fs::path(copy.filepath).filename().string(), true);
    } else {
      ASSERT_EQ(si->updateForwardRecipientSplitKeysStateTB(recipientRelay, file.hash, row.state),
                QVN_SUCCESS);
      answer = openAtRecipient();
      // Answering a state word leaves C's record in the state it was in.
      EXPECT_EQ(recipientState(), row.state);
    }
    EXPECT_EQ(answer, row.answer) << (row.atRelay ? "relay, state " : "recipient, state ")
                                  << row.state;
    EXPECT_TRUE(takeNotifications().empty()) << row.state;
  }
}

TEST_F(ForwardOpsTest, RecipientAsksAgainOnceTheGrantRanOut) {
  ASSERT_NO_FATAL_FAILURE(ownerProtects("expiry.txt"));
  ASSERT_NO_FATAL_FAILURE(recipientSetUp());
  // An access time of 0 makes the grant end as soon as it is stored.
  ASSERT_NO_FATAL_FAILURE(recipientGranted(/*accessTime=*/0));
  // The wait is longer than one second, so a grant stored in whole seconds is strictly in the
  // past.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // An expired grant answers EXPIRED, sends one new request, puts the record back to REQUEST and
  // writes no plain file.
  EXPECT_EQ(openAtRecipient(), "SPLITKEYS_EXPIRED");
  std::vector<Notification> sent = takeNotifications();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(parsePdu(sent[0].pdu).msgtype(), QVN_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REQUEST);
  EXPECT_EQ(recipientState(), QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REQUEST);
  EXPECT_TRUE(logged("Access timer expired, requesting renew"));
  EXPECT_FALSE(fs::exists(recipientDir + "/" + file.storedName));
}

TEST_F(ForwardOpsTest, RecipientWithoutProfileSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(ownerProtects("profile.txt"));
  ASSERT_NO_FATAL_FAILURE(recipientSetUp());
  // The user id is removed by SQL; the open answers "" and logs the missing email.
  execSql("DELETE FROM config WHERE keyname = 'user_id';");
  EXPECT_EQ(openAtRecipient(), "");
  EXPECT_TRUE(logged("User email is not set"));
  // The id is restored before the name is removed, so each refusal has only one cause.
  ASSERT_EQ(si->setConfig("user_id", kRecipientId), QVN_SUCCESS);
  execSql("DELETE FROM config WHERE keyname = 'username';");
  EXPECT_EQ(openAtRecipient(), "");
  EXPECT_TRUE(logged("User name is not set"));
  EXPECT_TRUE(takeNotifications().empty());
  // No request was sent, so the record is still NONE.
  EXPECT_EQ(recipientState(), QVN_SPLITKEYS_STATE_TYPE_NONE);
}

// Opening follows the mends of opening any container: every refusal answers
// "" and writes nothing into the folder.
TEST_F(ForwardOpsTest, RecipientRefusalsWriteNothing) {
  ASSERT_NO_FATAL_FAILURE(ownerProtects("refusals.txt"));
  ASSERT_NO_FATAL_FAILURE(recipientSetUp());
  // C holds a valid grant. Refusals below come from the container variants or from replaced
  // grants, not from a missing answer.
  ASSERT_NO_FATAL_FAILURE(recipientGranted());
  const std::string original = readFile(recipientDir + "/" + file.containerName);
  // Each variant is parsed from the granted container's bytes, changed, and written under a new
  // name in C's folder.
  auto writeVariant = [&](const std::string& name, const std::function<void(Blob&)>& change) {
    Blob blob;
    ASSERT_TRUE(blob.ParseFromString(original));
    change(blob);
    writeFile(recipientDir + "/" + name, blob.SerializeAsString());
  };
  // The stored name would put the plain file outside the folder. The last check confirms nothing
  // was written beside it.
  writeVariant("escape.qvn", [](Blob& blob) { blob.set_filename("../escape.txt"); });
  writeVariant("nokdf.qvn", [](Blob& blob) { blob.clear_kdfs(); });
  // One bit in the middle of the payload is flipped, so the container parses but does not decrypt.
  writeVariant("altered.qvn", [](Blob& blob) {
    std::string& data = *blob.mutable_payload()->mutable_data();
    data[data.size() / 2] ^= 0x01;
  });
  writeFile(recipientDir + "/garbage.qvn", std::string("\xff\xff\xff\xff not a blob", 15));
  // A decimal string used as a share's y value in the row where the points rebuild no valid
  // secret.
  const std::string big = "340282366920938463463374607431768211506";

  struct Row {
    const char* what;
    std::string fileName;
    std::function<void()> prepare;
    std::string log;
  };
  // Rows that open this container replace the stored grant in their prepare step. Rows run in
  // order and their changes accumulate. For example, the recipe deleted in one row stays deleted
  // for the rows that block and unprotect the chat.
  const std::string name = file.containerName;
  const std::vector<Row> rows = {
      {"not a container name", file.storedName, nullptr, "Not a Quorvane file format: "},
      {"missing container", "missing.qvn", nullptr, "Failed to open file for reading: "},
      {"container that does not parse", "garbage.qvn", nullptr, "Failed to deserialize blob data"},
      {"stored name leaves the folder", "escape.qvn", nullptr,
       "Stored file name is not a plain file name"},
      {"container without recipe", "nokdf.qvn", nullptr, "Container names no key recipe"},
      {"payload altered", "altered.qvn", nullptr, "File decryption failed!"},
      {"owner's points hold three points", name,
       [&] { recipientGranted(30, encipher("1,11;2,12;3,13;")); }, "Share points are malformed"},
      {"owner's points repeat the container's x", name,
       [&] { recipientGranted(30, encipher("1,11;2,12;3,13;5,14;")); },
       "Share points repeat an x value"},
      {"points rebuild no valid secret", name,
       [&] { recipientGranted(30, encipher("1,11;2,12;3,13;4," + big + ";")); },
       "Rebuilt secret is not a valid number"},
      {"owner's points under another key", name,
       [&] {
         // One byte of the enciphered points is flipped, so they no longer decipher under the
         // recipe key.
         std::string cipher = file.ownerCipher;
         cipher[cipher.size() / 2] ^= 0x01;
         recipientGranted(30, cipher);
       },
       "Share points cannot be deciphered"},
      {"recipe unknown", name,
       [&] {
         recipientGranted();
         ASSERT_EQ(si->deleteReceivedKdfsForPeerTB(recipientRelay), QVN_SUCCESS);
       },
       "Key recipe " + kdfName + " not found for peer " + std::to_string(recipientRelay)},
      {"chat blocked", name,
       [&] { ASSERT_EQ(si->updateChatBlocking(recipientRelay, QVN_PEER_BLOCKED), QVN_SUCCESS); },
       "Peer [" + std::to_string(recipientRelay) + "] has blocked me."},
      {"chat not protected", name,
       [&] {
         ASSERT_EQ(si->updateChatProtection(recipientRelay, QVN_PEER_NOT_PROTECTED), QVN_SUCCESS);
       },
       "Peer [" + std::to_string(recipientRelay) + "] has not accepted invite yet."},
  };
  for (const Row& row : rows) {
    if (row.prepare) row.prepare();
    // The snapshot is taken after the prepare step, so only writes made by the open itself would
    // show as a difference.
    const auto before = readFolder(recipientDir);
    EXPECT_EQ(openAtRecipient(row.fileName), "") << row.what;
    EXPECT_EQ(readFolder(recipientDir), before) << row.what;
    EXPECT_TRUE(takeNotifications().empty()) << row.what;
    EXPECT_TRUE(logged(row.log)) << row.what;
  }
  const int unknownChat = newChatId();
  // An unknown chat and chat id 0 are both refused, each with its own log line.
  EXPECT_EQ(si->qvn_decrypt_a_forwarded_file(unknownChat, recipientDir, name, false), "");
  EXPECT_TRUE(logged("User doesn't exist: " + std::to_string(unknownChat)));
  EXPECT_EQ(si->qvn_decrypt_a_forwarded_file(0, recipientDir, name, false), "");
  EXPECT_TRUE(logged("Refused: invalid chat id 0"));
  EXPECT_FALSE(fs::exists(fs::path(recipientDir).parent_path() / "escape.txt"));
}

TEST_F(ForwardOpsTest, DifferingHashIsOnlyLogged) {
  ASSERT_NO_FATAL_FAILURE(ownerProtects("hash.txt"));
  Blob blob;
  ASSERT_TRUE(blob.ParseFromString(readFile(relayDir + "/" + file.containerName)));
  // A 64-character hash that differs from the container's own.
  const std::string otherHash(64, 'a');
  blob.mutable_hash()->set_data(otherHash);
  writeFile(relayDir + "/" + file.containerName, blob.SerializeAsString());
  // C's record and grant are keyed by the altered hash the container now carries.
  file.hash = otherHash;
  ASSERT_NO_FATAL_FAILURE(recipientSetUp());
  ASSERT_NO_FATAL_FAILURE(recipientGranted());
  // The mismatch is only logged: the file still opens and its content is unchanged.
  const std::string opened = openAtRecipient();
  EXPECT_EQ(opened, recipientDir + "/" + file.storedName);
  EXPECT_EQ(readFile(opened), file.content);
  EXPECT_TRUE(logged("Incorrect hash match for file " + opened));
}

// ---- Opening the forward copy at the relay ----

TEST_F(ForwardOpsTest, RelayOpensItsCopyWithItsOwnShares) {
  ASSERT_NO_FATAL_FAILURE(ownerProtects("relay.txt"));
  // R's copy is opened with the shares R received from O; no request goes to the owner.
  const QvnFileResult copy = forward(file.containerName);
  ASSERT_TRUE(copy.success);
  takeNotifications();
  const std::string copyName = fs::path(copy.filepath).filename().string();
  auto openAtRelay = [&] {
    // The relay opens from its chat with C, with the last argument true, unlike the recipient's
    // call.
    return si->qvn_decrypt_a_forwarded_file(relayRecipient, relayDir, copyName, true);
  };
  const std::string opened = openAtRelay();
  EXPECT_EQ(opened, relayDir + "/" + file.storedName);
  EXPECT_EQ(readFile(opened), file.content);
  // The plain file is removed, so the later check that nothing was written has meaning.
  fs::remove(opened);

  // R's own access ran out: the forwarded copy disappears with it.
  ASSERT_EQ(si->updateRecipientForwardRelayStateTB(
                0, relayRecipient, file.hash, QVN_SPLITKEYS_STATE_TYPE_RELAY_SPLITKEY_TO_RECIPIENT),
            QVN_SUCCESS);
  ASSERT_EQ(si->updateReceivedSplitKeysFileAttributesTB(relayOwner, file.hash, 1, 1, 0),
            QVN_SUCCESS);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // The expired relay copy answers "FORWARD_DISAPPEARING_MESSAGES", sends nothing and writes no
  // plain file.
  EXPECT_EQ(openAtRelay(), "FORWARD_DISAPPEARING_MESSAGES");
  EXPECT_TRUE(logged("Forwarded messages disappear once expired"));
  EXPECT_TRUE(takeNotifications().empty());
  EXPECT_FALSE(fs::exists(relayDir + "/" + file.storedName));
}

// ---- The owner's later decision ----

class OwnerDecisionTest : public ForwardOpsTest {
 protected:
  void SetUp() override {
    // Every test and table row starts from a protected "decided.txt" on fresh chats.
    ForwardOpsTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(ownerProtects("decided.txt"));
  }

  // Adds a forward record at O for a recipient id. It carries the stored name, hash, recipe and
  // O's plain points, with the given state, no download or forward right, and an access time of
  // 30.
  void forwardRecord(const std::string& recipient, int state) {
    ASSERT_EQ(
        si->insertForwardOwnerTB(ownerRelay, recipient, "name of " + recipient, file.storedName,
                                 file.hash, kdfName, 4, file.ownerPoints, state, false, false, 30),
        QVN_SUCCESS);
  }

  // O answers on its chat with R with sequence number 9. The hash defaults to the current file's.
  std::vector<Notification> decide(bool grant, const std::string& hash = "") {
    takeNotifications();
    si->qvn_owner_relay_forward_sk_response(ownerRelay, hash.empty() ? file.hash : hash,
                                            file.storedName, grant, 9u);
    return takeNotifications();
  }

  std::optional<int> ownerState(const std::string& recipient = kRecipientId) {
    int32_t state = -1;
    // nullopt means O has no record for this recipient and hash.
    if (si->isRecipientExistForwardOwnerTB(ownerRelay, recipient, file.hash, state) !=
        QVN_SUCCESS) {
      return std::nullopt;
    }
    return state;
  }
};

TEST_F(OwnerDecisionTest, AnswerTable) {
  // A hash O never sent, for the row about a file not held for the relay chat.
  const std::string otherHash(64, 'b');
  struct Row {
    const char* what;
    std::function<void()> prepare;
    bool grant;
    bool otherFile;
    int type;  // 0: nothing sent
    bool inRequestPart;
    std::optional<int> stateAfter;  // of the recipient's record
    std::string log;
  };
  // Type 0 means no PDU is expected. inRequestPart tells whether the answer carries the hash in
  // its request part (the revoked answer) or in its response part.
  const std::vector<Row> rows = {
      {"file not held for the relay chat", nullptr, true, true,
       QVN_PDU_MSG_TYPE_FORWARD_SPLITKEYS_DELETED, false, std::nullopt, ""},
      {"file revoked",
       [this] {
         forwardRecord(kRecipientId, QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_WAITING_OWNER_ACTION);
         ASSERT_EQ(si->updateSentSplitKeysRevokedTB(ownerRelay, file.hash, true), QVN_SUCCESS);
       },
       true, false, QVN_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REVOKED, true,
       QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_WAITING_OWNER_ACTION, "is requesting for revoked file"},
      {"file not forwardable",
       [this] {
         forwardRecord(kRecipientId, QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_WAITING_OWNER_ACTION);
         ASSERT_EQ(si->updateSentSplitKeysFileAttributesTB(ownerRelay, file.containerName, true,
                                                           false, 30),
                   QVN_SUCCESS);
       },
       true, false, QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_BLOCKED, false,
       QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_WAITING_OWNER_ACTION, "as its non-forwardable"},
      {"no forward record", nullptr, true, false, 0, false, std::nullopt, ""},
      {"record already active",
       [this] { forwardRecord(kRecipientId, QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE); }, true,
       false, 0, false, QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE, ""},
      {"waiting, refused",
       [this] {
         forwardRecord(kRecipientId, QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_WAITING_OWNER_ACTION);
       },
       false, false, QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_BLOCKED, false,
       QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED, "request denied"},
      {"waiting, granted",
       [this] {
         forwardRecord(kRecipientId, QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_WAITING_OWNER_ACTION);
       },
       true, false, QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST, false,
       QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE, "forward SK request for"},
  };
  for (const Row& row : rows) {
    // SetUp runs again for each row, so each row's records and rights start fresh.
    SetUp();
    if (row.prepare) row.prepare();
    const std::vector<Notification> sent = decide(row.grant, row.otherFile ? otherHash : "");
    if (row.type == 0) {
      EXPECT_TRUE(sent.empty()) << row.what;
      // When nothing is sent, no line starting with "A recipient" is logged either.
      EXPECT_FALSE(logged("A recipient")) << row.what;
    } else {
      ASSERT_EQ(sent.size(), 1u) << row.what;
      EXPECT_EQ(sent[0].chatId, ownerRelay) << row.what;
      EXPECT_EQ(sent[0].statusCode, QVN_APP_STATUS_REVERT_FORWARD_SPLITKEYS_REQUEST) << row.what;
      EXPECT_EQ(sent[0].fwdToChatId, 0) << row.what;
      EXPECT_EQ(sent[0].seqNo, 9) << row.what;
      const QvanPDU answer = parsePdu(sent[0].pdu);
      EXPECT_EQ(answer.msgtype(), row.type) << row.what;
      EXPECT_EQ(answer.has_splitkeysreq(), row.inRequestPart) << row.what;
      const std::string& hash = row.inRequestPart ? answer.splitkeysreq().hash().data()
                                                  : answer.splitkeysresp().hash().data();
      EXPECT_EQ(hash, row.otherFile ? otherHash : file.hash) << row.what;
    }
    // Revoked and non-forwardable answers leave the record waiting. A refusal blocks it, a grant
    // activates it, and a record that is already active is left alone.
    EXPECT_EQ(ownerState(), row.stateAfter) << row.what;
    if (!row.log.empty()) {
      EXPECT_TRUE(logged(row.log)) << row.what;
    }
  }
}

// The grant carries the forward record's rights (no download, no forward, 30 minutes), not the
// sent record's. The points are enciphered under the recipe key. The record turns ACTIVE with an
// expiry at least 30 minutes out. For example, if the decision starts at time 1000, the expiry is
// at least 2800.
TEST_F(OwnerDecisionTest, GrantCarriesTheOwnersPointsAndActivatesTheRecord) {
  ASSERT_NO_FATAL_FAILURE(
      forwardRecord(kRecipientId, QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_WAITING_OWNER_ACTION));
  const std::time_t before = std::time(nullptr);
  const std::vector<Notification> sent = decide(true);
  ASSERT_EQ(sent.size(), 1u);
  const QvanPDU grant = parsePdu(sent[0].pdu);
  const PeerSplitKeysPtsResponse& resp = grant.splitkeysresp();
  EXPECT_EQ(resp.filename(), file.storedName);
  EXPECT_EQ(resp.kdfs(), kdfName);
  EXPECT_FALSE(resp.allowdownload());
  EXPECT_FALSE(resp.allowforward());
  EXPECT_EQ(resp.accesstime(), 30);
  QvnCrypto crypto;
  QvnKey key{}, nonce{};
  // The key pair is derived from the same recipe images, so the grant's points decipher back to
  // O's plain points.
  ASSERT_TRUE(crypto.deriveShareKeyPair(imageDir, "o_1.png", "o_2.png", "info", key, nonce));
  EXPECT_EQ(crypto.decryptData(resp.splitkeyspts().data(), key, nonce), file.ownerPoints);
  EXPECT_FALSE(logged(file.ownerPoints)) << "the owner's points are never logged";

  int state = -1;
  int accessTime = -1;
  int64_t expiry = 0;
  bool download = true;
  bool forwardRight = true;
  // The nullopt arguments skip columns; only the state, expiry, rights and access time are read.
  ASSERT_EQ(si->getForwardOwnerTB(ownerRelay, file.hash, std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt, std::nullopt, std::nullopt, std::ref(state),
                                  std::ref(expiry), std::ref(download), std::ref(forwardRight),
                                  std::ref(accessTime)),
            QVN_SUCCESS);
  EXPECT_EQ(state, QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE);
  EXPECT_FALSE(download);
  EXPECT_FALSE(forwardRight);
  EXPECT_EQ(accessTime, 30);
  EXPECT_GE(expiry, before + 30 * 60);
}

TEST_F(OwnerDecisionTest, RefusalBlocksEveryRecordOfTheFileThroughTheRelay) {
  ASSERT_NO_FATAL_FAILURE(
      forwardRecord(kRecipientId, QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_WAITING_OWNER_ACTION));
  // A second waiting record for the same hash, under another recipient id.
  ASSERT_NO_FATAL_FAILURE(
      forwardRecord("dave@example.org", QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_WAITING_OWNER_ACTION));
  // One refusal blocks every record of the file through the relay, not only the requester's.
  ASSERT_EQ(decide(false).size(), 1u);
  EXPECT_EQ(ownerState(), QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED);
  EXPECT_EQ(ownerState("dave@example.org"), QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED);
}

TEST_F(OwnerDecisionTest, NoGrantFromMissingMaterial) {
  struct Row {
    const char* what;
    std::function<void()> remove;
    std::string log;
  };
  // Each row removes one thing the grant needs: the sent recipe, or the salt image that must be
  // hashed.
  const std::vector<Row> rows = {
      {"recipe not among those sent",
       [this] { ASSERT_EQ(si->deleteSentKdfsToPeerTB(ownerRelay), QVN_SUCCESS); },
       "not found for peer"},
      {"key image gone", [this] { fs::remove(imageDir + "o_2.png"); }, "cannot be hashed"},
  };
  for (const Row& row : rows) {
    SetUp();
    ASSERT_NO_FATAL_FAILURE(
        forwardRecord(kRecipientId, QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_WAITING_OWNER_ACTION));
    row.remove();
    const std::vector<Notification> sent = decide(true);
    // Missing material raises one FAILED notification with no PDU and leaves the record waiting.
    ASSERT_EQ(sent.size(), 1u) << row.what;
    EXPECT_EQ(sent[0].statusCode, QVN_APP_STATUS_FAILED) << row.what;
    EXPECT_EQ(sent[0].pdu, "") << row.what;
    EXPECT_EQ(ownerState(), QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_WAITING_OWNER_ACTION)
        << row.what << ": no record renewed";
    EXPECT_TRUE(logged(row.log)) << row.what;
  }
}

TEST_F(OwnerDecisionTest, AccessTimeIsClampedBeforeTheGrant) {
  ASSERT_NO_FATAL_FAILURE(
      forwardRecord(kRecipientId, QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_WAITING_OWNER_ACTION));
  // The access time is set to the largest 32-bit int directly on O's sent record for the relay
  // chat.
  execSql("UPDATE SentSplitKeys SET access_time = 2147483647 WHERE recipient_id = " +
          std::to_string(ownerRelay) + ";");
  const std::vector<Notification> sent = decide(true);
  ASSERT_EQ(sent.size(), 1u);
  // Both the grant and the stored record carry the clamped maximum rather than the stored value.
  EXPECT_EQ(parsePdu(sent[0].pdu).splitkeysresp().accesstime(), QVN_MAX_ACCESS_TIME_MINUTES);
  int accessTime = -1;
  ASSERT_EQ(si->getForwardOwnerTB(ownerRelay, file.hash, std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt, std::nullopt, std::nullopt, std::ref(accessTime)),
            QVN_SUCCESS);
  EXPECT_EQ(accessTime, QVN_MAX_ACCESS_TIME_MINUTES);
}

}  // namespace
