// The forwarding relay: the owner's answers, and the handlers of the owner,
// the relay and the forward recipient. One store plays the three engines,
// each on chats of its own; PDUs reach the handlers through the dispatcher.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QuorvaneProtocol.pb.h"
#include "qvn.h"
#include "qvn_crypto.h"
#include "qvn_forward.h"
#include "qvn_fsm.h"
#include "qvn_si.h"
#include "unit/engine/engine_test_support.h"

namespace fs = std::filesystem;

namespace {

using namespace qvn_engine_test;

// Both hashes are 64 repeated characters and differ from each other, so a request or answer built
// with kOtherHash matches no record stored under kHash.
const std::string kHash(64, 'f');
const std::string kOtherHash(64, 'e');
// The owner's share text. It is stored in the owner's share record and forward records, must come
// back exactly after the grant's encryption and the recipient's decryption, and must never appear
// in the log.
const std::string kOwnerPoints = "1,11;2,22;3,33;4,44;";
// The container name is what the owner's share record and the relay's record hold. Requests and
// answers name the file without the trailing ".qvn" suffix, as kStoredName.
const std::string kContainer = "doc_c1Ab3xY.txt.qvn";
const std::string kStoredName = "doc_c1Ab3xY.txt";
// Carried in the recipient's request and passed up by the relay; the owner's log lines join them
// as Name(id).
const std::string kRecipientId = "carol@example.org";
const std::string kRecipientName = "Carol";

// Runs `sql` on the engine's store file through a second connection and
// answers the first column of the last row it yields (-1 when none).
long long storeQuery(const std::string& sql) {
  // A separate connection lets the tests read or change rows that the engine's API does not
  // expose. The callback overwrites `value` for every row, so the last row wins. A NULL column
  // gives 0. A statement that yields no rows, such as UPDATE, DELETE or a trigger definition,
  // leaves -1. COUNT(*) always yields exactly one row.
  sqlite3* db = nullptr;
  long long value = -1;
  // Without SQLITE_OPEN_CREATE the store file must already exist; the fixture's set-up creates it
  // through the engine before any query runs.
  sqlite3_open_v2(SystemInstance::getInstance().getDatabasePath().c_str(), &db,
                  SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_exec(
      db, sql.c_str(),
      [](void* out, int, char** columns, char**) {
        *static_cast<long long*>(out) = columns[0] == nullptr ? 0 : std::atoll(columns[0]);
        return 0;
      },
      &value, nullptr);
  sqlite3_close(db);
  return value;
}

// With a value, the setting goes through the engine's config API. With nullopt, the row is deleted
// directly so the key is absent, which is a case of its own for the owner's handler: the request
// is answered at once and the missing key is logged.
void setNotifyForwardAccess(const std::optional<std::string>& value) {
  if (value) {
    ASSERT_EQ(SystemInstance::getInstance().setConfig("notify_forward_access", *value),
              QVN_SUCCESS);
  } else {
    // The DELETE yields no rows, so storeQuery answers -1 here and the result is ignored.
    storeQuery("DELETE FROM config WHERE keyname = 'notify_forward_access';");
  }
}

// Answers -1 for bytes that protobuf cannot parse. carry() uses it to record what each
// notification held.
int pduType(const std::string& bytes) {
  QvanPDU pdu;
  return pdu.ParseFromString(bytes) ? pdu.msgtype() : -1;
}

// Checks that `notes` holds exactly one notification with these members;
// answers its PDU bytes.
std::string onlyNotification(const std::vector<Notification>& notes, int chatId, int code,
                             int fwdToChatId, int seqNo) {
  // EXPECT rather than ASSERT lets the caller go on checking other members. On a wrong count the
  // helper answers "", so a caller's parse of the result fails instead of indexing past the
  // vector.
  EXPECT_EQ(notes.size(), 1u);
  if (notes.size() != 1) return "";
  EXPECT_EQ(notes[0].chatId, chatId);
  EXPECT_EQ(notes[0].statusCode, code);
  EXPECT_EQ(notes[0].fwdToChatId, fwdToChatId);
  EXPECT_EQ(notes[0].seqNo, seqNo);
  return notes[0].pdu;
}

// ---- The owner's answers, as built for the handler and the later decision ----

class OwnerAnswerTest : public ProtectedChatTest {
 protected:
  // Two image files and the recipe "kdfF" sent to the chat are the material buildGrant needs. The
  // file contents include the chat id, so runs on different chats get different bytes. The tests
  // below rederive the key from exactly these files.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(setUpChat());
    // The folder is absolute and ends with "/", because the recipe stores it as the path that
    // image names are appended to.
    imageDir = fs::absolute("owner-answer-images-" + std::to_string(chat)).string() + "/";
    fs::create_directories(imageDir);
    std::ofstream(imageDir + "o_1.png") << "ikm image " << chat;
    std::ofstream(imageDir + "o_2.png") << "salt image " << chat;
    ASSERT_EQ(si->insertSentKdfsTB(chat, "kdfF", imageDir, "algo", "o_1.png", "o_2.png", "info"),
              QVN_SUCCESS);
    startLog();
  }
  std::string imageDir;
};

// buildGrant answers a grant-typed PDU that carries only the response part. The points are
// encrypted under a key and nonce derived from recipe kdfF's two images and info; the test derives
// the same pair independently to decrypt them. The access time (25) passes through unchanged.
TEST_F(OwnerAnswerTest, GrantDeciphersToTheOwnersPointsWithBothRightsFalse) {
  QvanPDU grant;
  ASSERT_TRUE(qvn_forward::buildGrant(*si, chat, kStoredName, kHash, "kdfF", kOwnerPoints, 25,
                                      grant));
  EXPECT_EQ(grant.msgtype(), QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST);
  EXPECT_FALSE(grant.has_splitkeysreq());
  const PeerSplitKeysPtsResponse& resp = grant.splitkeysresp();
  EXPECT_EQ(resp.filename(), kStoredName);
  EXPECT_EQ(resp.hash().data(), kHash);
  EXPECT_EQ(resp.kdfs(), "kdfF");
  EXPECT_EQ(resp.accesstime(), 25);
  // Absent on the wire: the relay and the recipient read them as false.
  QvanPDU wire;
  // Serialising and parsing again shows what a peer decoding the bytes sees. The rights are left
  // unset, and unset bools read as false.
  ASSERT_TRUE(wire.ParseFromString(grant.SerializeAsString()));
  EXPECT_FALSE(wire.splitkeysresp().allowdownload());
  EXPECT_FALSE(wire.splitkeysresp().allowforward());

  QvnCrypto crypto;
  QvnKey key{}, nonce{};
  ASSERT_TRUE(crypto.deriveShareKeyPair(imageDir, "o_1.png", "o_2.png", "info", key, nonce));
  EXPECT_EQ(crypto.decryptData(wire.splitkeysresp().splitkeyspts().data(), key, nonce),
            kOwnerPoints);
  EXPECT_FALSE(logged(kOwnerPoints)) << "plain share text must not be logged";
}

// Each row removes one piece of the material a grant needs. buildGrant must then return false,
// leave the response part unset and log why. The first row names a recipe that was never sent to
// this chat.
TEST_F(OwnerAnswerTest, NoGrantFromMissingMaterial) {
  struct Row {
    const char* what;
    std::string kdfName;
    const char* removedImage;  // nullptr: none
    std::string log;
  };
  const std::vector<Row> rows = {
      {"recipe not sent to the relay chat", "kdfOther", nullptr,
       "Key recipe kdfOther not found for peer "},
      {"ikm image gone", "kdfF", "o_1.png", "Key images of recipe kdfF cannot be hashed"},
      {"salt image gone", "kdfF", "o_2.png", "Key images of recipe kdfF cannot be hashed"},
  };
  for (const Row& row : rows) {
    // SetUp runs again for each row, so an image removed by an earlier row is written back and
    // each row starts from full material.
    SetUp();
    if (row.removedImage != nullptr) fs::remove(imageDir + row.removedImage);
    QvanPDU grant;
    EXPECT_FALSE(qvn_forward::buildGrant(*si, chat, kStoredName, kHash, row.kdfName,
                                         kOwnerPoints, 25, grant))
        << row.what;
    EXPECT_FALSE(grant.has_splitkeysresp()) << row.what;
    EXPECT_TRUE(logged(row.log)) << row.what;
  }
}

// The blocked and deleted refusals put name and hash in the response part; the revoked refusal
// puts them in the request part. None carries points.
TEST_F(OwnerAnswerTest, RefusalsNameTheFile) {
  struct Row {
    int type;
    bool inRequestPart;
  };
  const Row rows[] = {{QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_BLOCKED, false},
                      {QVN_PDU_MSG_TYPE_FORWARD_SPLITKEYS_DELETED, false},
                      {QVN_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REVOKED, true}};
  for (const Row& row : rows) {
    QvanPDU answer = qvn_forward::buildAnswer(row.type, kStoredName, kHash);
    EXPECT_EQ(answer.msgtype(), row.type);
    EXPECT_EQ(answer.has_splitkeysreq(), row.inRequestPart) << row.type;
    EXPECT_EQ(answer.has_splitkeysresp(), !row.inRequestPart) << row.type;
    // Reading the part that should be filled per row; the has_ checks above assert the other part
    // is absent.
    const std::string& name = row.inRequestPart ? answer.splitkeysreq().filename()
                                                : answer.splitkeysresp().filename();
    const std::string& hash = row.inRequestPart ? answer.splitkeysreq().hash().data()
                                                : answer.splitkeysresp().hash().data();
    EXPECT_EQ(name, kStoredName) << row.type;
    EXPECT_EQ(hash, kHash) << row.type;
    // Reading splitkeysresp() on a message without it yields protobuf's default instance, so the
    // empty-points check holds for the revoked row too.
    EXPECT_EQ(answer.splitkeysresp().splitkeyspts().data(), "") << row.type;
  }
}

// ---- The three roles ----

// The owner O, the relay R and the forward recipient C, each on its own
// chats of one store: O's relay chat, R's owner and recipient chats, C's
// relay chat. C's chat starts unprotected, so the set-up's mark shows.
class ForwardRelayTest : public ProtectedChatTest {
 protected:
  // The chat from setUpChat becomes the owner's chat with the relay. Three more chats give the
  // relay its owner-side and recipient-side chats and the recipient its relay chat. Only the
  // recipient's chat is left unprotected, so a set-up that protects it shows as protection()
  // changing from 0 to 1.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(setUpChat());
    ownerRelay = chat;
    relayOwner = newChatId();
    relayRecipient = newChatId();
    recipientRelay = newChatId();
    ASSERT_NO_FATAL_FAILURE(addProtectedChat(*si, relayOwner, "owner"));
    ASSERT_NO_FATAL_FAILURE(addProtectedChat(*si, relayRecipient, "carol"));
    ASSERT_EQ(si->setChat(recipientRelay, QVN_CHAT_TYPE_SINGLE, "relay"), QVN_SUCCESS);

    imageDir = fs::absolute("forward-images-" + std::to_string(chat)).string() + "/";
    fs::create_directories(imageDir);
    std::ofstream(imageDir + "o_1.png") << "owner ikm image " << chat;
    std::ofstream(imageDir + "o_2.png") << "owner salt image " << chat;
    // Each row and test starts with the setting key absent; rows that need a value set it
    // themselves.
    ASSERT_NO_FATAL_FAILURE(setNotifyForwardAccess(std::nullopt));
    startLog();
  }

  // The setting is cleared before the base teardown so a value written by one test never reaches
  // the next.
  void TearDown() override {
    setNotifyForwardAccess(std::nullopt);
    ProtectedChatTest::TearDown();
  }

  // O protected the file for R: recipe, share record and permissions.
  void ownerSentFile(bool canForward = true, bool revoked = false) {
    ASSERT_EQ(si->insertSentKdfsTB(ownerRelay, "kdfF", imageDir, "algo", "o_1.png", "o_2.png",
                                   "info"),
              QVN_SUCCESS);
    ASSERT_EQ(si->insertSentSplitKeysTB(ownerRelay, kContainer, kHash, "kdfF",
                                        1234567890123456789ull, kOwnerPoints, kOwnerPoints),
              QVN_SUCCESS);
    ASSERT_EQ(si->updateSentSplitKeysFileAttributesTB(ownerRelay, kContainer, false, canForward, 30),
              QVN_SUCCESS);
    if (revoked) {
      ASSERT_EQ(si->updateSentSplitKeysRevokedTB(ownerRelay, kHash, true), QVN_SUCCESS);
    }
  }
  // O answered the recipient before: its record of the forward.
  void ownerKnowsRecipient(const std::string& recipientId, int state, int accessTime = 0) {
    // The record keeps download and forward false and the given access time. A record that is not
    // renewed keeps access time 0, which OwnerAnswerTable checks.
    ASSERT_EQ(si->insertForwardOwnerTB(ownerRelay, recipientId, kRecipientName, kStoredName, kHash,
                                       "kdfF", 4, kOwnerPoints, state, false, false, accessTime),
              QVN_SUCCESS);
  }
  // R's own access to the file (the expiry of O's record for R) ran out.
  void ownerRecordExpired() {
    // Expiry times are compared against std::time in seconds, so 1 lies long in the past and the
    // owner treats the relay's access as run out.
    storeQuery("UPDATE SentSplitKeys SET expiry_time = 1 WHERE recipient_id = " +
               std::to_string(ownerRelay) + ";");
  }

  // R forwarded the container to C (the forwarding operation's record).
  void relayForwarded() {
    // The relay record links the owner-side chat and the recipient-side chat for the container and
    // hash in state NONE. Requests and answers are matched against it by hash.
    ASSERT_EQ(si->insertForwardRelayTB(relayOwner, relayRecipient, "carol", kContainer, kHash,
                                       QVN_SPLITKEYS_STATE_TYPE_NONE),
              QVN_SUCCESS);
  }

  // C received the recipe earlier, with a file forwarded before.
  void recipientHoldsRecipe() {
    // Stores the recipe for the recipient's chat without writing any image, which is enough for a
    // set-up saying "already shared" to find it held.
    ASSERT_EQ(si->insertReceivedKdfsTB(recipientRelay, "kdfF", receivedFolder().string() + "/",
                                       "algo", "o_1.png", "o_2.png", "info"),
              QVN_SUCCESS);
  }

  // Builds the forward set-up the relay sends to C. `ownerid` names the relay's owner chat, which
  // C stores as owner_chat_id. Without material, the PDU carries only the "already shared" note.
  // With material, it carries recipe kdfF and the bytes of both fixture images, so anything stored
  // at C can be compared byte for byte with the owner's files.
  QvanPDU setUpPdu(bool withMaterial) {
    QvanPDU pdu;
    pdu.set_msgtype(QVN_PDU_MSG_TYPE_FORWARD_PEER_ADD_REQUEST);
    PeerSplitKeysPtsResponse* resp = pdu.mutable_splitkeysresp();
    resp->set_filename(kContainer);
    resp->mutable_hash()->set_data(kHash);
    resp->set_kdfs("kdfF");
    resp->set_ownerid(relayOwner);
    if (!withMaterial) {
      resp->set_peermsg(QVN_PEER_MSG_TYPE_KDF_ALREADY_SHARED);
      return pdu;
    }
    KdfCollection* kdf = pdu.add_kdf_collection();
    kdf->set_kdf_name("kdfF");
    kdf->set_alo("algo");
    kdf->set_ikm("o_1.png");
    kdf->set_salt("o_2.png");
    kdf->set_info("info");
    for (const char* name : {"o_1.png", "o_2.png"}) {
      KgmCollection* kgm = pdu.add_kgm_collection();
      kgm->set_kgm_name(name);
      kgm->set_mime_type("image/png");
      kgm->set_data(readFile(imageDir + name));
    }
    return pdu;
  }

  // What opening the forwarded file at C sends.
  QvanPDU recipientRequest(const std::string& hash = kHash) {
    // The request names the stored name and hash, plus the recipient's id and display name, which
    // the relay passes up so the owner can record who asked.
    QvanPDU pdu;
    pdu.set_msgtype(QVN_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REQUEST);
    PeerSplitKeysPtsRequest* req = pdu.mutable_splitkeysreq();
    req->set_filename(kStoredName);
    req->mutable_hash()->set_data(hash);
    req->set_forid(kRecipientId);
    req->set_forname(kRecipientName);
    return pdu;
  }

  // Only the two grant types carry recipe, points, access time and rights set to true. Every other
  // type carries just name and hash, as a refusal does. The rights are true so the tests can see
  // whether the relay and recipient keep them.
  QvanPDU ownerAnswer(int type, const std::string& points, int accessTime = 30,
                      const std::string& hash = kHash) {
    QvanPDU pdu;
    pdu.set_msgtype(type);
    PeerSplitKeysPtsResponse* resp = pdu.mutable_splitkeysresp();
    resp->set_filename(kStoredName);
    resp->mutable_hash()->set_data(hash);
    if (type == QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST ||
        type == QVN_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_RESPONSE) {
      resp->set_kdfs("kdfF");
      resp->mutable_splitkeyspts()->set_data(points);
      resp->set_allowdownload(true);
      resp->set_allowforward(true);
      resp->set_accesstime(accessTime);
    }
    return pdu;
  }

  // The PDU arrives on `chatId` and goes through the dispatcher; answers
  // the notifications it raised.
  std::vector<Notification> receiveBytes(int chatId, const std::string& bytes, int seqno = 7) {
    EventPayload payload;
    payload.eventType = QVN_EVENT_RECEIVED_PEER_PDU;
    payload.chatId = chatId;
    payload.mName = "peer";
    payload.seqno = seqno;
    payload.pdu = bytes;
    qvn_status_t status = QVN_FAILURE;
    EXPECT_EQ(qvn_cb_parse_received_pdu(QVN_STATE_WAITING_FOR_ACTION, QVN_EVENT_RECEIVED_PEER_PDU,
                                        *si, &payload, &status),
              QVN_STATE_WAITING_FOR_ACTION);
    return takeNotifications();
  }
  std::vector<Notification> receive(int chatId, const QvanPDU& pdu, int seqno = 7) {
    std::string bytes;
    // The partial form serialises even if a required field is unset, so hand-built PDUs always
    // produce bytes to deliver.
    EXPECT_TRUE(pdu.SerializePartialToString(&bytes));
    return receiveBytes(chatId, bytes, seqno);
  }

  // The chat application: a PDU goes to the peer on the notification's
  // chat, or on its forward target when it names one.
  int peerChat(int chatId) const {
    if (chatId == ownerRelay) return relayOwner;
    if (chatId == relayOwner) return ownerRelay;
    if (chatId == relayRecipient) return recipientRelay;
    if (chatId == recipientRelay) return relayRecipient;
    return 0;
  }
  // Carries every PDU until none is left; answers (code, PDU type) of each
  // notification in order.
  std::vector<std::pair<int, int>> carry(std::vector<Notification> pending) {
    std::vector<std::pair<int, int>> seen;
    while (!pending.empty()) {
      Notification note = pending.front();
      pending.erase(pending.begin());
      seen.emplace_back(note.statusCode, pduType(note.pdu));
      if (note.pdu.empty()) continue;
      const int to = peerChat(note.fwdToChatId != 0 ? note.fwdToChatId : note.chatId);
      for (Notification& next : receiveBytes(to, note.pdu)) pending.push_back(next);
    }
    return seen;
  }

  std::optional<int> ownerState(const std::string& recipient = kRecipientId) {
    int32_t state = -1;
    // The owner's record is keyed by relay chat, recipient id and hash. No record gives nullopt,
    // which tables use for "nothing inserted".
    if (si->isRecipientExistForwardOwnerTB(ownerRelay, recipient, kHash, state) != QVN_SUCCESS) {
      return std::nullopt;
    }
    return state;
  }
  std::optional<int> relayState() {
    int state = -1;
    // Looks the record up from the owner-chat side, passing 0 for the recipient chat.
    if (si->getForwardRelayTB(relayOwner, 0, kHash, std::nullopt, std::nullopt, std::nullopt,
                              std::ref(state)) != QVN_SUCCESS) {
      return std::nullopt;
    }
    return state;
  }
  std::optional<int> recipientState(const std::string& hash = kHash) {
    int state = -1;
    if (si->getForwardRecipientSplitKeysTB(recipientRelay, hash, std::nullopt, std::ref(state)) !=
        QVN_SUCCESS) {
      return std::nullopt;
    }
    return state;
  }
  int protection(int chatId) {
    int ready = -1, blocked = -1;
    (void)si->getChatStatus(chatId, ready, blocked);
    return ready;
  }
  long long rows(const std::string& table, const std::string& column, int chatId) {
    // The table and column are concatenated into the SQL, so only the fixed names used by the
    // tests belong here.
    return storeQuery("SELECT COUNT(*) FROM " + table + " WHERE " + column + " = " +
                      std::to_string(chatId) + ";");
  }
  fs::path receivedFolder() const {
    // The folder where C's set-up writes the received images and which its stored recipe names as
    // its path.
    return fs::path(si->getHomePath()) / "chats" / std::to_string(recipientRelay) / "received";
  }

  int ownerRelay = 0;
  int relayOwner = 0;
  int relayRecipient = 0;
  int recipientRelay = 0;
  std::string imageDir;
};

// ---- Set-up at the forward recipient (type 14) ----

TEST_F(ForwardRelayTest, SetUpStoresImagesRecipeAndRecordAndProtectsTheChat) {
  // A successful set-up raises no notification. It writes both images byte-equal to the owner's,
  // one ReceivedKgms row per image, the recipe with the folder path, and a forward record in state
  // NONE that points at the relay's owner chat. It also marks the chat protected.
  EXPECT_TRUE(receive(recipientRelay, setUpPdu(true)).empty());
  for (const char* name : {"o_1.png", "o_2.png"}) {
    EXPECT_EQ(readFile(receivedFolder() / name), readFile(imageDir + name)) << name;
  }
  EXPECT_EQ(rows("ReceivedKgms", "sender_id", recipientRelay), 2);
  std::string path, algo, ikm, salt, info;
  ASSERT_EQ(si->getaKdfsTB(recipientRelay, "ReceivedKdfs", "kdfF", path, algo, ikm, salt, info),
            QVN_SUCCESS);
  EXPECT_EQ(path, receivedFolder().string() + "/");
  EXPECT_EQ(ikm, "o_1.png");
  EXPECT_EQ(salt, "o_2.png");

  EXPECT_EQ(recipientState(), QVN_SPLITKEYS_STATE_TYPE_NONE);
  int minShare = -1;
  std::string points = "untouched";
  // The set-up carries no points, and the test expects the points output to stay as it was passed
  // in.
  ASSERT_EQ(si->getOwnersForwardRecipientSplitKeysPointsTB(recipientRelay, kHash, minShare, points),
            QVN_SUCCESS);
  EXPECT_EQ(minShare, 4);
  EXPECT_EQ(points, "untouched");
  EXPECT_EQ(storeQuery("SELECT owner_chat_id FROM ForwardRecipientSplitKeys WHERE relay_chat_id = " +
                       std::to_string(recipientRelay) + ";"),
            relayOwner);
  EXPECT_EQ(protection(recipientRelay), 1);
  EXPECT_TRUE(logged("Directories created " + receivedFolder().string() + "/"));
}

// With the recipe already held, an "already shared" set-up creates no folder and no image rows,
// keeps the single recipe row, and still stores the record and protects the chat.
TEST_F(ForwardRelayTest, SetUpWithRecipeAlreadySharedWritesNoMaterial) {
  ASSERT_NO_FATAL_FAILURE(recipientHoldsRecipe());
  EXPECT_TRUE(receive(recipientRelay, setUpPdu(false)).empty());
  std::error_code ec;
  EXPECT_FALSE(fs::exists(receivedFolder(), ec));
  EXPECT_EQ(rows("ReceivedKgms", "sender_id", recipientRelay), 0);
  EXPECT_EQ(rows("ReceivedKdfs", "sender_id", recipientRelay), 1);
  EXPECT_EQ(recipientState(), QVN_SPLITKEYS_STATE_TYPE_NONE);
  EXPECT_EQ(protection(recipientRelay), 1);

  // The same set-up again keeps one record.
  EXPECT_TRUE(receive(recipientRelay, setUpPdu(false)).empty());
  EXPECT_EQ(rows("ForwardRecipientSplitKeys", "relay_chat_id", recipientRelay), 1);
}

// Names that would leave the received folder, or a recipe naming images the
// PDU does not carry: the set-up is refused whole and nothing is stored.
TEST_F(ForwardRelayTest, RefusedSetUpLeavesNothing) {
  // Each row changes the second carried image's name and the recipe's ikm and salt. Every refusal
  // raises exactly one FAILED notification with the row's seqno 11 and no PDU, and leaves no
  // image, row, record or protection behind. The "received before" row shows that a name must
  // match an image carried in the PDU itself; a file already on disk does not count.
  struct Row {
    const char* what;
    std::string imageName;  // replaces "o_2.png" among the images
    std::string ikm;
    std::string salt;
    bool receivedBefore;  // C's folder already holds "o_3.png" from the relay
  };
  const std::vector<Row> rows = {
      {"empty image name", "", "o_1.png", "o_1.png", false},
      {"dot dot", "..", "o_1.png", "o_1.png", false},
      {"parent path", "../../escape.png", "o_1.png", "o_1.png", false},
      {"slash", "a/b.png", "o_1.png", "o_1.png", false},
      {"backslash", "a\\b.png", "o_1.png", "o_1.png", false},
      {"zero byte", std::string("o\0.png", 6), "o_1.png", "o_1.png", false},
      {"ikm with a path", "o_2.png", "../o_1.png", "o_2.png", false},
      {"salt not in the PDU", "o_2.png", "o_1.png", "missing.png", false},
      {"salt only received before", "o_2.png", "o_1.png", "o_3.png", true},
      {"empty ikm", "o_2.png", "", "o_2.png", false},
  };
  for (const Row& row : rows) {
    SetUp();
    SCOPED_TRACE(row.what);
    if (row.receivedBefore) {
      fs::create_directories(receivedFolder());
      std::ofstream(receivedFolder() / "o_3.png") << "relay's image";
    }
    QvanPDU pdu = setUpPdu(true);
    pdu.mutable_kgm_collection(1)->set_kgm_name(row.imageName);
    pdu.mutable_kdf_collection(0)->set_ikm(row.ikm);
    pdu.mutable_kdf_collection(0)->set_salt(row.salt);
    EXPECT_EQ(onlyNotification(receive(recipientRelay, pdu, 11), recipientRelay,
                               QVN_APP_STATUS_FAILED, 0, 11),
              "");
    std::error_code ec;
    EXPECT_FALSE(fs::exists(receivedFolder() / "o_1.png", ec));
    // The parent-path row would resolve the received folder's "../../escape.png" under the home
    // path, so that file must not exist there.
    EXPECT_FALSE(fs::exists(fs::path(si->getHomePath()) / "escape.png", ec));
    EXPECT_EQ(this->rows("ReceivedKgms", "sender_id", recipientRelay), 0);
    EXPECT_EQ(this->rows("ReceivedKdfs", "sender_id", recipientRelay), 0);
    EXPECT_EQ(recipientState(), std::nullopt);
    EXPECT_EQ(protection(recipientRelay), 0);
  }
}

// The relay's handshake with C and the owner's with the relay may fall in
// the same second, so the owner's images and recipe may bear the names of
// the relay's material that C already holds. Only the very same material
// may come again; anything else refuses the set-up before a byte is written.
TEST_F(ForwardRelayTest, SetUpClashingWithHeldMaterialIsRefusedWhole) {
  struct Row {
    const char* what;
    std::string heldIkmBytes;  // C's "o_1.png" from the relay's handshake
    std::string heldAlgo;      // C's recipe "kdfF" from it
    std::string heldSalt;
    std::string heldInfo;
    bool accepted;
    std::string clash;  // the name the refusal logs
  };
  // Empty on purpose: an empty heldIkmBytes makes the row write the owner's own image bytes (see
  // the writeFile call below), standing for identical material.
  const std::string same;  // the owner's bytes
  const std::vector<Row> rows = {
      {"same image and recipe held before", same, "algo", "o_2.png", "info", true, ""},
      {"image of the name with other bytes", "relay's own image", "algo", "o_2.png", "info", false,
       "o_1.png"},
      {"recipe of the name with other algo", same, "Qvan_HKDF_carol_1700000000", "o_2.png", "info",
       false, "kdfF"},
      {"recipe of the name with other salt", same, "algo", "o_1.png", "info", false, "kdfF"},
      {"recipe of the name with other info", same, "algo", "o_2.png",
       "Qvan_FooBar_carol_1700000000", false, "kdfF"},
  };
  for (const Row& row : rows) {
    SetUp();
    SCOPED_TRACE(row.what);
    fs::create_directories(receivedFolder());
    // C's earlier image is written under the owner's first image name, with either the owner's
    // bytes or other bytes.
    writeFile(receivedFolder() / "o_1.png",
              row.heldIkmBytes.empty() ? readFile(imageDir + "o_1.png") : row.heldIkmBytes);
    const std::string folder = receivedFolder().string() + "/";
    ASSERT_EQ(si->insertReceivedKgmsTB(recipientRelay, "o_1.png", folder), QVN_SUCCESS);
    ASSERT_EQ(si->insertReceivedKdfsTB(recipientRelay, "kdfF", folder, row.heldAlgo, "o_1.png",
                                       row.heldSalt, row.heldInfo),
              QVN_SUCCESS);
    // Snapshots of the recipes and the folder taken before the set-up; a refused set-up must leave
    // both exactly equal.
    StoreReader store(si->getDatabasePath());
    const auto recipesBefore = store.recipes("ReceivedKdfs", recipientRelay);
    const auto folderBefore = readFolder(receivedFolder());

    const std::vector<Notification> notes = receive(recipientRelay, setUpPdu(true), 11);
    // Identical material is taken again: the folder then holds both images, the first still equal
    // to the owner's, and the chat becomes protected.
    if (row.accepted) {
      EXPECT_TRUE(notes.empty());
      EXPECT_EQ(readFolder(receivedFolder()).size(), 2u);
      EXPECT_EQ(readFile(receivedFolder() / "o_1.png"), readFile(imageDir + "o_1.png"));
      EXPECT_EQ(recipientState(), QVN_SPLITKEYS_STATE_TYPE_NONE);
      EXPECT_EQ(protection(recipientRelay), 1);
      continue;
    }
    EXPECT_EQ(onlyNotification(notes, recipientRelay, QVN_APP_STATUS_FAILED, 0, 11), "");
    EXPECT_TRUE(logged(1, "Refused key material from Peer [" + std::to_string(recipientRelay) +
                              "]: " + row.clash + " clashes with material already received"));
    EXPECT_EQ(readFolder(receivedFolder()), folderBefore) << "no image written or overwritten";
    EXPECT_EQ(store.recipes("ReceivedKdfs", recipientRelay), recipesBefore);
    // One row remains: the image row inserted before the set-up.
    EXPECT_EQ(this->rows("ReceivedKgms", "sender_id", recipientRelay), 1);
    EXPECT_EQ(recipientState(), std::nullopt);
    EXPECT_EQ(protection(recipientRelay), 0);
  }
}

TEST_F(ForwardRelayTest, SetUpThatCannotWriteRefusesWithoutRecord) {
  // Both rows make the disk write fail after decoding succeeds. The first puts a plain file where
  // the folder must be created. The second puts a folder on the second image's name. Either way
  // nothing is stored and the chat stays unprotected.
  struct Row {
    const char* what;
    bool folderBlocked;  // a plain file where the received folder must go
    std::string log;
  };
  const std::vector<Row> rows = {
      {"folder cannot be created", true, "Unable to create "},
      {"image cannot be written", false, "Error saving image file: "},
  };
  for (const Row& row : rows) {
    SetUp();
    SCOPED_TRACE(row.what);
    if (row.folderBlocked) {
      fs::create_directories(receivedFolder().parent_path());
      std::ofstream(receivedFolder()) << "blocker";
    } else {
      // A folder squatting on the second image's name.
      fs::create_directories(receivedFolder() / "o_2.png");
    }
    EXPECT_EQ(onlyNotification(receive(recipientRelay, setUpPdu(true)), recipientRelay,
                               QVN_APP_STATUS_FAILED, 0, 7),
              "");
    EXPECT_TRUE(logged(row.log));
    EXPECT_EQ(this->rows("ReceivedKgms", "sender_id", recipientRelay), 0);
    EXPECT_EQ(this->rows("ReceivedKdfs", "sender_id", recipientRelay), 0);
    // A record stored after a failed write would name an image that is not on disk.
    EXPECT_EQ(recipientState(), std::nullopt) << "no record naming a missing image";
    EXPECT_EQ(protection(recipientRelay), 0);
  }
}

// The file opens only under the recipe the set-up names: a set-up naming one
// that C will not hold is refused before anything is written, and the chat
// stays unprotected.
TEST_F(ForwardRelayTest, SetUpNamingARecipeNotHeldIsRefused) {
  // Each row makes the named recipe unavailable to C's chat. The name is empty, or held only in
  // the relay's own chat, or carried in the PDU alongside the "already shared" note so it is not
  // stored, or differs from the recipe carried. Every refusal logs the name and leaves the recipe
  // count as it was before.
  struct Row {
    const char* what;
    bool withMaterial;
    std::string kdfs;
    bool receivedHere;       // C received "kdfF" in this chat before
    bool receivedElsewhere;  // C received "kdfF" in another chat
    bool carriedUnstored;    // the note "already shared" with the recipe carried all the same
  };
  const std::vector<Row> rows = {
      {"already shared, never received", false, "kdfF", false, false, false},
      {"already shared, empty name", false, "", true, false, false},
      {"already shared, received in another chat only", false, "kdfF", false, true, false},
      {"already shared, carried but not stored", false, "kdfF", false, false, true},
      {"carrying another recipe", true, "kdfMissing", true, false, false},
  };
  for (const Row& row : rows) {
    SetUp();
    SCOPED_TRACE(row.what);
    if (row.receivedHere) {
      ASSERT_NO_FATAL_FAILURE(recipientHoldsRecipe());
    }
    if (row.receivedElsewhere) {
      ASSERT_EQ(si->insertReceivedKdfsTB(relayRecipient, "kdfF", imageDir, "algo", "o_1.png",
                                         "o_2.png", "info"),
                QVN_SUCCESS);
    }
    // The carried-unstored row builds the full material and then sets the "already shared" note
    // over it.
    QvanPDU pdu = setUpPdu(row.withMaterial || row.carriedUnstored);
    if (row.carriedUnstored) {
      pdu.mutable_splitkeysresp()->set_peermsg(QVN_PEER_MSG_TYPE_KDF_ALREADY_SHARED);
    }
    pdu.mutable_splitkeysresp()->set_kdfs(row.kdfs);
    // Counted before the set-up, so rows that already hold kdfF here expect 1 afterwards and the
    // others expect 0.
    const long long recipesBefore = this->rows("ReceivedKdfs", "sender_id", recipientRelay);

    EXPECT_EQ(onlyNotification(receive(recipientRelay, pdu, 12), recipientRelay,
                               QVN_APP_STATUS_FAILED, 0, 12),
              "");
    EXPECT_TRUE(logged(1, "Refused forward set-up from Peer [" + std::to_string(recipientRelay) +
                              "]: key recipe " + row.kdfs + " is not held"));
    std::error_code ec;
    EXPECT_FALSE(fs::exists(receivedFolder(), ec)) << "no image written";
    EXPECT_EQ(this->rows("ReceivedKgms", "sender_id", recipientRelay), 0);
    EXPECT_EQ(this->rows("ReceivedKdfs", "sender_id", recipientRelay), recipesBefore);
    EXPECT_EQ(this->rows("ForwardRecipientSplitKeys", "relay_chat_id", recipientRelay), 0);
    EXPECT_EQ(protection(recipientRelay), 0);
  }
}

// A set-up whose record the store does not take protects nothing: without the
// record C can never ask for the file.
TEST_F(ForwardRelayTest, SetUpWhoseRecordIsNotStoredLeavesTheChatUnprotected) {
  struct Row {
    const char* what;
    bool withMaterial;
  };
  const Row rows[] = {{"recipe carried", true}, {"recipe already shared", false}};
  for (const Row& row : rows) {
    SetUp();
    SCOPED_TRACE(row.what);
    if (!row.withMaterial) {
      ASSERT_NO_FATAL_FAILURE(recipientHoldsRecipe());
    }
    // The trigger aborts any insert of a forward record for C's chat, so the record step fails
    // while everything before it succeeds.
    storeQuery("CREATE TRIGGER refuse_forward_record BEFORE INSERT ON ForwardRecipientSplitKeys "
               "WHEN NEW.relay_chat_id = " +
               std::to_string(recipientRelay) + " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // The destructor drops the trigger at the end of each row, even when an assertion returns
    // early, so neither the next row's set-up nor later tests meet it.
    struct DropTrigger {
      ~DropTrigger() { storeQuery("DROP TRIGGER IF EXISTS refuse_forward_record;"); }
    } dropTrigger;

    (void)receive(recipientRelay, setUpPdu(row.withMaterial));
    EXPECT_TRUE(logged(1, "TB: [insertForwardRecipientTB] Error executing query: refused"));
    EXPECT_EQ(this->rows("ForwardRecipientSplitKeys", "relay_chat_id", recipientRelay), 0);
    EXPECT_EQ(protection(recipientRelay), 0);
  }
}

// ---- Request at the relay (type 15) ----

TEST_F(ForwardRelayTest, RequestGoesUpToTheOwnerChat) {
  // C's request on the recipient-side chat raises one notification aimed at the owner-side chat
  // (fwdToChatId relayOwner) with seqno 21. Its PDU is the relayed request carrying the same name,
  // hash, id and display name, and the relay record moves to TO_OWNER.
  ASSERT_NO_FATAL_FAILURE(relayForwarded());
  const std::string bytes =
      onlyNotification(receive(relayRecipient, recipientRequest(), 21), relayRecipient,
                       QVN_APP_STATUS_RELAY_FORWARD_SPLITKEYS_REQUEST, relayOwner, 21);
  QvanPDU relayed;
  ASSERT_TRUE(relayed.ParseFromString(bytes));
  EXPECT_EQ(relayed.msgtype(), QVN_PDU_MSG_TYPE_RELAY_FORWARD_SPLITKEYS_REQUEST);
  EXPECT_EQ(relayed.splitkeysreq().filename(), kStoredName);
  EXPECT_EQ(relayed.splitkeysreq().hash().data(), kHash);
  EXPECT_EQ(relayed.splitkeysreq().forid(), kRecipientId);
  EXPECT_EQ(relayed.splitkeysreq().forname(), kRecipientName);
  EXPECT_FALSE(relayed.has_splitkeysresp());
  EXPECT_EQ(relayState(), QVN_SPLITKEYS_STATE_TYPE_RELAY_SPLITKEY_TO_OWNER);
}

TEST_F(ForwardRelayTest, RequestForAFileNotForwardedThereSendsNothing) {
  struct Row {
    const char* what;
    bool fromOwnerChat;
    std::string hash;
  };
  // The relay passes a request up only when it arrives on a recipient-side chat and names a
  // forwarded hash; otherwise nothing is sent and the record stays NONE.
  const std::vector<Row> rows = {
      {"another file", false, kOtherHash},
      {"the file, asked on the owner chat", true, kHash},
  };
  for (const Row& row : rows) {
    SetUp();
    ASSERT_NO_FATAL_FAILURE(relayForwarded());
    EXPECT_TRUE(
        receive(row.fromOwnerChat ? relayOwner : relayRecipient, recipientRequest(row.hash))
            .empty())
        << row.what;
    EXPECT_EQ(relayState(), QVN_SPLITKEYS_STATE_TYPE_NONE) << row.what;
  }
}

// ---- The owner's answer (type 16) ----

TEST_F(ForwardRelayTest, OwnerAnswerTable) {
  // Sent picks which share record the owner holds. answerType 0 means no notification at all, and
  // -1 means a single FAILED notification without a PDU. A "%CHAT%" in `log` is replaced by the
  // owner's chat id before the check.
  enum class Sent { kNone, kForwardable, kNotForwardable, kRevoked };
  struct Row {
    const char* what;
    Sent sent;
    std::optional<std::string> notifySetting;  // nullopt: no such key
    std::optional<int> knownState;             // the recipient's record before
    bool ownerRecordExpired;
    bool recipeGone;
    int answerType;  // 0: nothing sent; -1: a failure is reported
    std::optional<int> stateAfter;
    std::string log;
  };
  const int kActive = QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE;
  const int kBlocked = QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED;
  const int kWaiting = QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_WAITING_OWNER_ACTION;
  const std::string who = kRecipientName + "(" + kRecipientId + ")";
  // Any setting text other than "false" defers the decision to the owner ("yes" does too). A known
  // recipient is only answered again after the relay's own access has expired, and that answer
  // renews the record. A missing recipe fails without inserting or renewing a record.
  const std::vector<Row> rows = {
      {"new recipient, no setting", Sent::kForwardable, std::nullopt, std::nullopt, false, false,
       QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST, kActive,
       "A valid shared secret request by forwarded peer " + who},
      {"new recipient, setting false", Sent::kForwardable, "false", std::nullopt, false, false,
       QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST, kActive, "Revert via %CHAT% forward SK "
                                                                   "request for " + who},
      {"file not held", Sent::kNone, std::nullopt, std::nullopt, false, false,
       QVN_PDU_MSG_TYPE_FORWARD_SPLITKEYS_DELETED, std::nullopt, ""},
      {"file revoked", Sent::kRevoked, std::nullopt, std::nullopt, false, false,
       QVN_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REVOKED, std::nullopt,
       "Peer %CHAT% is requesting for revoked file " + kHash},
      {"file not forwardable", Sent::kNotForwardable, std::nullopt, std::nullopt, false, false,
       QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_BLOCKED, std::nullopt,
       "Peer %CHAT% cannot have this file, as its non-forwardable " + kHash},
      {"recipient refused before, relay's access run out", Sent::kForwardable, std::nullopt,
       kBlocked, true, false, QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_BLOCKED, kBlocked,
       "Forwarded peer " + who + " is revoked/blocked"},
      {"known recipient before the relay's expiry", Sent::kForwardable, std::nullopt, kActive,
       false, false, 0, kActive, "Invalid request by peer " + who},
      {"known recipient after the relay's expiry", Sent::kForwardable, std::nullopt, kActive, true,
       false, QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST, kActive,
       "Access time [30] expired for peer " + who + ", renewing"},
      {"deferred, new recipient", Sent::kForwardable, "true", std::nullopt, false, false, 0,
       kWaiting, "A new recipient " + who + " added"},
      {"deferred, any text but false", Sent::kForwardable, "yes", std::nullopt, false, false, 0,
       kWaiting, "User notification is enabled"},
      {"deferred, known recipient", Sent::kForwardable, "true", kActive, false, false, 0,
       kWaiting, "A recipient " + who + " exists"},
      {"recipe missing: no grant, no record", Sent::kForwardable, std::nullopt, std::nullopt,
       false, true, -1, std::nullopt, "Key recipe kdfF not found for peer %CHAT%"},
      {"recipe missing: no renewal", Sent::kForwardable, std::nullopt, kActive, true, true, -1,
       kActive, "Key recipe kdfF not found for peer %CHAT%"},
  };
  for (const Row& row : rows) {
    SetUp();
    SCOPED_TRACE(row.what);
    if (row.sent != Sent::kNone) {
      ASSERT_NO_FATAL_FAILURE(
          ownerSentFile(row.sent != Sent::kNotForwardable, row.sent == Sent::kRevoked));
    }
    if (row.ownerRecordExpired) ownerRecordExpired();
    if (row.recipeGone) {
      ASSERT_EQ(si->deleteSentKdfsToPeerTB(ownerRelay), QVN_SUCCESS);
    }
    ASSERT_NO_FATAL_FAILURE(setNotifyForwardAccess(row.notifySetting));
    if (row.knownState) {
      ASSERT_NO_FATAL_FAILURE(ownerKnowsRecipient(kRecipientId, *row.knownState));
    }
    // Lower bound for expiry times written by the handler, taken before the request is sent.
    const time_t before = std::time(nullptr);

    QvanPDU request = recipientRequest();
    // The owner handles the request in the relayed form the relay sends up, not in C's original
    // type.
    request.set_msgtype(QVN_PDU_MSG_TYPE_RELAY_FORWARD_SPLITKEYS_REQUEST);
    std::vector<Notification> notes = receive(ownerRelay, request, 31);

    if (row.answerType == 0) {
      EXPECT_TRUE(notes.empty());
    } else if (row.answerType < 0) {
      EXPECT_EQ(onlyNotification(notes, ownerRelay, QVN_APP_STATUS_FAILED, 0, 31), "");
    } else {
      QvanPDU answer;
      ASSERT_TRUE(answer.ParseFromString(onlyNotification(
          notes, ownerRelay, QVN_APP_STATUS_REVERT_FORWARD_SPLITKEYS_REQUEST, 0, 31)));
      EXPECT_EQ(answer.msgtype(), row.answerType);
      // Only the revoked refusal carries name and hash in its request part.
      const bool inRequest = row.answerType == QVN_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REVOKED;
      EXPECT_EQ(inRequest ? answer.splitkeysreq().filename() : answer.splitkeysresp().filename(),
                kStoredName);
      EXPECT_EQ(inRequest ? answer.splitkeysreq().hash().data()
                          : answer.splitkeysresp().hash().data(),
                kHash);
      if (row.answerType == QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST) {
        const PeerSplitKeysPtsResponse& grant = answer.splitkeysresp();
        EXPECT_EQ(grant.kdfs(), "kdfF");
        // The owner's grant leaves both rights false even when the file is forwardable; the
        // recipient's record is stored with the same false rights.
        EXPECT_FALSE(grant.allowdownload());
        EXPECT_FALSE(grant.allowforward());
        EXPECT_EQ(grant.accesstime(), 30);
        QvnCrypto crypto;
        QvnKey key{}, nonce{};
        ASSERT_TRUE(crypto.deriveShareKeyPair(imageDir, "o_1.png", "o_2.png", "info", key, nonce));
        EXPECT_EQ(crypto.decryptData(grant.splitkeyspts().data(), key, nonce), kOwnerPoints);
      }
    }

    EXPECT_EQ(ownerState(), row.stateAfter);
    if (row.stateAfter) {
      std::string points;
      int64_t expiry = 0;
      int accessTime = -1;
      bool download = true, forward = true;
      ASSERT_EQ(si->getForwardOwnerTB(ownerRelay, kHash, std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt, std::nullopt, std::ref(points), std::nullopt,
                                      std::ref(expiry), std::ref(download), std::ref(forward),
                                      std::ref(accessTime)),
                QVN_SUCCESS);
      EXPECT_EQ(points, kOwnerPoints);
      EXPECT_FALSE(download);
      EXPECT_FALSE(forward);
      // A record that was granted now or newly inserted gets access time 30 and an expiry at least
      // 30 * 60 seconds after `before`. For example, before = 1000 gives expiry >= 2800. A known
      // record that was neither renewed nor granted keeps the 0 written by ownerKnowsRecipient and
      // an expiry not in the future.
      const bool granted = row.answerType == QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST;
      const bool inserted = !row.knownState;
      if (granted || inserted) {
        EXPECT_EQ(accessTime, 30);
        EXPECT_GE(expiry, static_cast<int64_t>(before) + 30 * 60);
      } else {
        EXPECT_EQ(accessTime, 0) << "record not renewed";
        EXPECT_LE(expiry, static_cast<int64_t>(std::time(nullptr)));
      }
    }
    std::string log = row.log;
    const size_t mark = log.find("%CHAT%");
    // Only the first "%CHAT%" is replaced; each log text here contains at most one.
    if (mark != std::string::npos) log.replace(mark, 6, std::to_string(ownerRelay));
    EXPECT_TRUE(logged(log)) << log;
  }
}

TEST_F(ForwardRelayTest, MissingSettingIsLoggedAndAnsweredAtOnce) {
  // With no setting stored, the owner logs the missing key and grants at once, as the "no setting"
  // row of the table shows.
  ASSERT_NO_FATAL_FAILURE(ownerSentFile());
  QvanPDU request = recipientRequest();
  request.set_msgtype(QVN_PDU_MSG_TYPE_RELAY_FORWARD_SPLITKEYS_REQUEST);
  std::vector<Notification> notes = receive(ownerRelay, request);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(pduType(notes[0].pdu), QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST);
  EXPECT_TRUE(logged("Unable to access notify_forward_access configuration"));
}

// A deferred request of a second recipient puts every record of the relay
// chat and file back to waiting.
TEST_F(ForwardRelayTest, DeferredKnownRequestSetsEveryRecordWaiting) {
  ASSERT_NO_FATAL_FAILURE(ownerSentFile());
  ASSERT_NO_FATAL_FAILURE(setNotifyForwardAccess("true"));
  // Two recipients, both blocked, share the relay chat and file. Carol's deferred request must
  // move Dave's record to waiting as well as her own.
  for (const std::string& id : {std::string("dave@example.org"), kRecipientId}) {
    ASSERT_NO_FATAL_FAILURE(ownerKnowsRecipient(id, QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED));
  }
  QvanPDU request = recipientRequest();
  request.set_msgtype(QVN_PDU_MSG_TYPE_RELAY_FORWARD_SPLITKEYS_REQUEST);
  EXPECT_TRUE(receive(ownerRelay, request).empty());
  EXPECT_EQ(ownerState("dave@example.org"),
            QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_WAITING_OWNER_ACTION);
  EXPECT_EQ(ownerState(), QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_WAITING_OWNER_ACTION);
}

// ---- Answers at the relay (types 17 and 19) ----

TEST_F(ForwardRelayTest, RelayPassesAnswersDownToTheRecipientChat) {
  // Each row sends one answer on the owner-side chat and checks what the relay passes down. A
  // grant is retyped as the backward response with recipe, points and rights kept; its access time
  // is clamped, with -3 becoming 0 and INT32_MAX becoming QVN_MAX_ACCESS_TIME_MINUTES. A refusal
  // is retyped as the backward refusal with no recipe, points or rights.
  struct Row {
    int type;
    int passedOn;
    int32_t accessTime;
    int32_t passedAccessTime;
  };
  const Row rows[] = {
      {QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST,
       QVN_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_RESPONSE, 45, 45},
      {QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST,
       QVN_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_RESPONSE, -3, 0},
      {QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST,
       QVN_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_RESPONSE, INT32_MAX, QVN_MAX_ACCESS_TIME_MINUTES},
      {QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_BLOCKED,
       QVN_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_BLOCKED, 0, 0},
  };
  for (const Row& row : rows) {
    SetUp();
    SCOPED_TRACE(std::to_string(row.type) + " access " + std::to_string(row.accessTime));
    ASSERT_NO_FATAL_FAILURE(relayForwarded());
    // The answer is for C's request.
    ASSERT_EQ(receive(relayRecipient, recipientRequest()).size(), 1u);
    // The notification is raised on the owner-side chat, aims at the recipient-side chat with the
    // answer's seqno 44, and moves the relay record to TO_RECIPIENT.
    const std::string bytes =
        onlyNotification(receive(relayOwner, ownerAnswer(row.type, "cipher", row.accessTime), 44),
                         relayOwner, QVN_APP_STATUS_RELAY_BACKWARD_SPLITKEYS_RESPONSE,
                         relayRecipient, 44);
    QvanPDU passed;
    ASSERT_TRUE(passed.ParseFromString(bytes));
    EXPECT_EQ(passed.msgtype(), row.passedOn);
    const PeerSplitKeysPtsResponse& resp = passed.splitkeysresp();
    EXPECT_EQ(resp.filename(), kStoredName);
    EXPECT_EQ(resp.hash().data(), kHash);
    const bool grant = row.passedOn == QVN_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_RESPONSE;
    EXPECT_EQ(resp.kdfs(), grant ? "kdfF" : "");
    EXPECT_EQ(resp.splitkeyspts().data(), grant ? "cipher" : "");
    EXPECT_EQ(resp.allowdownload(), grant);
    EXPECT_EQ(resp.allowforward(), grant);
    EXPECT_EQ(resp.accesstime(), row.passedAccessTime);
    EXPECT_EQ(relayState(), QVN_SPLITKEYS_STATE_TYPE_RELAY_SPLITKEY_TO_RECIPIENT);
  }
}

TEST_F(ForwardRelayTest, AnswerWithoutForwardIsNotPassedOn) {
  for (int type : {QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST,
                   QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_BLOCKED}) {
    SetUp();
    ASSERT_NO_FATAL_FAILURE(relayForwarded());
    // The first answer names a hash the relay never forwarded; the second arrives on the
    // recipient-side chat instead of the owner-side one. Neither is passed on.
    EXPECT_TRUE(receive(relayOwner, ownerAnswer(type, "cipher", 30, kOtherHash)).empty()) << type;
    // Answers come from the owner chat only.
    EXPECT_TRUE(receive(relayRecipient, ownerAnswer(type, "cipher")).empty()) << type;
    EXPECT_EQ(relayState(), QVN_SPLITKEYS_STATE_TYPE_NONE) << type;
  }
  // With no matching record, the refusal path logs recipient chat 0.
  EXPECT_TRUE(logged("Relay is punting Blocked messaged from owner to recipientChatId [0] "
                     "payload->chatId [" +
                     std::to_string(relayOwner) + "] peerId [0]"));
}

// R forwarded the file to Bea first and to Carol second. Each answer of the
// owner goes to the recipient whose request has waited longest, and to no one
// when no request waits for it.
TEST_F(ForwardRelayTest, AnswerGoesOnlyToTheRecipientThatAsked) {
  // Bea's record is inserted before Carol's. beaBefore sets Bea's state up front: NONE means she
  // has not asked, and TO_RECIPIENT means an earlier answer already reached her, so she waits for
  // nothing. Then the chats in `asks` send requests in order, and each answer must reach the
  // longest-waiting chat or no one.
  enum Who { kNobody, kBea, kCarol };
  struct Answer {
    int type;
    Who to;
    int beaAfter;
    int carolAfter;
  };
  struct Row {
    const char* what;
    int beaBefore;
    std::vector<Who> asks;  // in this order
    std::vector<Answer> answers;
  };
  const int kGrant = QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST;
  const int kRefusal = QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_BLOCKED;
  const int kNone = QVN_SPLITKEYS_STATE_TYPE_NONE;
  const int kToOwner = QVN_SPLITKEYS_STATE_TYPE_RELAY_SPLITKEY_TO_OWNER;
  const int kToRecipient = QVN_SPLITKEYS_STATE_TYPE_RELAY_SPLITKEY_TO_RECIPIENT;
  const std::vector<Row> rows = {
      {"Carol asks, grant", kNone, {kCarol}, {{kGrant, kCarol, kNone, kToRecipient}}},
      {"Carol asks, refusal", kNone, {kCarol}, {{kRefusal, kCarol, kNone, kToRecipient}}},
      {"Bea refused before, Carol asks, grant", kToRecipient, {kCarol},
       {{kGrant, kCarol, kToRecipient, kToRecipient}}},
      {"nobody asked, grant", kNone, {}, {{kGrant, kNobody, kNone, kNone}}},
      {"nobody asked, refusal", kNone, {}, {{kRefusal, kNobody, kNone, kNone}}},
      {"Carol asks, then Bea", kNone, {kCarol, kBea},
       {{kGrant, kCarol, kToOwner, kToRecipient},
        {kRefusal, kBea, kToRecipient, kToRecipient},
        {kGrant, kNobody, kToRecipient, kToRecipient}}},
  };
  for (const Row& row : rows) {
    SetUp();
    SCOPED_TRACE(row.what);
    const int relayBea = newChatId();
    ASSERT_NO_FATAL_FAILURE(addProtectedChat(*si, relayBea, "bea"));
    ASSERT_EQ(si->insertForwardRelayTB(relayOwner, relayBea, "bea", kContainer, kHash, kNone),
              QVN_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(relayForwarded());
    // Owner chat 0 with Bea's chat selects her record alone, so Carol's record keeps NONE.
    ASSERT_EQ(si->updateRecipientForwardRelayStateTB(0, relayBea, kHash, row.beaBefore),
              QVN_SUCCESS);
    auto chatOf = [&](Who who) { return who == kBea ? relayBea : relayRecipient; };
    // Reads one recipient's relay record, selected by recipient chat with owner chat 0; -1 stays
    // when nothing is found.
    auto stateOf = [&](int recipientChat) {
      int state = -1;
      (void)si->getForwardRelayTB(0, recipientChat, kHash, std::nullopt, std::nullopt,
                                  std::nullopt, std::ref(state));
      return state;
    };
    for (Who who : row.asks) {
      ASSERT_EQ(pduType(onlyNotification(receive(chatOf(who), recipientRequest()), chatOf(who),
                                         QVN_APP_STATUS_RELAY_FORWARD_SPLITKEYS_REQUEST,
                                         relayOwner, 7)),
                QVN_PDU_MSG_TYPE_RELAY_FORWARD_SPLITKEYS_REQUEST);
    }

    const std::string noneWaits = "No forward request waits for the answer to file " + kHash +
                                  " from chat " + std::to_string(relayOwner);
    // Incremented before each send, so the first answer has seqno 51 while its trace reads "answer
    // 1" (50 - 49) computed before the increment.
    int seqno = 50;
    for (const Answer& answer : row.answers) {
      SCOPED_TRACE("answer " + std::to_string(seqno - 49));
      const std::vector<Notification> notes =
          receive(relayOwner, ownerAnswer(answer.type, "cipher"), ++seqno);
      if (answer.to == kNobody) {
        EXPECT_TRUE(notes.empty());
        EXPECT_TRUE(logged(1, noneWaits));
      } else {
        QvanPDU passed;
        ASSERT_TRUE(passed.ParseFromString(
            onlyNotification(notes, relayOwner, QVN_APP_STATUS_RELAY_BACKWARD_SPLITKEYS_RESPONSE,
                             chatOf(answer.to), seqno)));
        EXPECT_EQ(passed.msgtype(), answer.type == kGrant
                                        ? QVN_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_RESPONSE
                                        : QVN_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_BLOCKED);
        EXPECT_EQ(passed.splitkeysresp().hash().data(), kHash);
        EXPECT_FALSE(logged(1, noneWaits));
      }
      EXPECT_EQ(stateOf(relayBea), answer.beaAfter);
      EXPECT_EQ(stateOf(relayRecipient), answer.carolAfter);
    }
  }
}

// ---- Answers at the forward recipient (types 18 and 20) ----

TEST_F(ForwardRelayTest, RecipientStoresTheOwnersAnswer) {
  // Each row answers a record C holds in state REQUEST. A grant with points becomes ACTIVE; a
  // grant without points becomes BLOCKED but still stores its rights and access time. The access
  // time is clamped as at the relay, so -7 becomes 0 and INT32_MAX becomes
  // QVN_MAX_ACCESS_TIME_MINUTES. A refusal stores BLOCKED with no rights.
  struct Row {
    const char* what;
    int type;
    std::string points;
    int32_t accessTime;
    int state;
    std::string storedPoints;
    int32_t storedAccessTime;
    bool rights;
  };
  const int kActive = QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE;
  const int kBlocked = QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED;
  const int kGrant = QVN_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_RESPONSE;
  const std::vector<Row> rows = {
      {"grant", kGrant, "cipher", 45, kActive, "cipher", 45, true},
      {"grant without points blocks", kGrant, "", 45, kBlocked, "", 45, true},
      {"negative access time", kGrant, "cipher", -7, kActive, "cipher", 0, true},
      {"access time beyond the range", kGrant, "cipher", INT32_MAX, kActive, "cipher",
       QVN_MAX_ACCESS_TIME_MINUTES, true},
      {"refusal", QVN_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_BLOCKED, "", 0, kBlocked, "", 0,
       false},
  };
  for (const Row& row : rows) {
    SetUp();
    SCOPED_TRACE(row.what);
    ASSERT_NO_FATAL_FAILURE(recipientHoldsRecipe());
    EXPECT_TRUE(receive(recipientRelay, setUpPdu(false)).empty());
    // Puts the record in the state C's opening of the file leaves it in before any answer arrives.
    ASSERT_EQ(si->updateForwardRecipientSplitKeysStateTB(recipientRelay, kHash,
                                                         QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REQUEST),
              QVN_SUCCESS);
    const time_t now = std::time(nullptr);
    EXPECT_TRUE(receive(recipientRelay, ownerAnswer(row.type, row.points, row.accessTime)).empty());
    EXPECT_EQ(recipientState(), row.state);
    int minShare = -1;
    std::string points;
    (void)si->getOwnersForwardRecipientSplitKeysPointsTB(recipientRelay, kHash, minShare, points);
    EXPECT_EQ(points, row.storedPoints);
    const std::string where =
        " FROM ForwardRecipientSplitKeys WHERE relay_chat_id = " + std::to_string(recipientRelay);
    EXPECT_EQ(storeQuery("SELECT access_time" + where), row.storedAccessTime);
    EXPECT_EQ(storeQuery("SELECT can_download" + where), row.rights ? 1 : 0);
    EXPECT_EQ(storeQuery("SELECT can_forward" + where), row.rights ? 1 : 0);
    if (row.type == kGrant) {
      const long long expiry = storeQuery("SELECT expiry_time" + where);
      // The expiry must lie between the access time in seconds added to the clock read before the
      // answer and the same sum after it. For example, 45 minutes from now = 1000 gives at least
      // 3700.
      EXPECT_GE(expiry, now + static_cast<long long>(row.storedAccessTime) * 60);
      EXPECT_LE(expiry, std::time(nullptr) + static_cast<long long>(row.storedAccessTime) * 60);
    }
    EXPECT_TRUE(logged("fileName: " + kStoredName + " FileHash: " + kHash));
  }
}

TEST_F(ForwardRelayTest, AnswerForAFileNotForwardedHereChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(recipientHoldsRecipe());
  EXPECT_TRUE(receive(recipientRelay, setUpPdu(false)).empty());
  // Answers of either type for kOtherHash leave the record for kHash at NONE and create no record
  // for kOtherHash.
  for (int type : {QVN_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_RESPONSE,
                   QVN_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_BLOCKED}) {
    EXPECT_TRUE(receive(recipientRelay, ownerAnswer(type, "cipher", 30, kOtherHash)).empty());
    EXPECT_EQ(recipientState(), QVN_SPLITKEYS_STATE_TYPE_NONE) << type;
    EXPECT_EQ(recipientState(kOtherHash), std::nullopt) << type;
  }
}

// ---- Refusals common to the handlers ----

TEST_F(ForwardRelayTest, UndecodablePduIsReportedByEachHandler) {
  using Handler = void (*)(SystemInstance&, EventPayload*);
  // Three 0xff bytes do not parse. Each handler must raise one FAILED notification on the
  // payload's chat with its seqno 9 and no PDU, and log its own parse message. The set-up handler
  // returns bool and the others return void, so it is wrapped in a lambda of the common type.
  struct Row {
    const char* what;
    Handler handler;
    std::string log;
  };
  const std::vector<Row> rows = {
      {"set-up",
       [](SystemInstance& si, EventPayload* payload) {
         EXPECT_FALSE(qvn_cb_received_forward_peer_add_accepted(si, payload));
       },
       "Failed to parse qvanRxPdu from byte stream"},
      {"request", qvn_cb_received_forward_sk_request, "Failed to parse PDU from byte stream"},
      {"grant at the relay", qvn_cb_received_relay_back_forward_sk_request,
       "Failed to parse PDU from byte stream"},
      {"refusal at the relay", qvn_cb_owner_relay_forward_blocked,
       "Failed to parse PDU from byte stream"},
      {"grant at the recipient", qvn_cb_received_relay_back_forward_sk_response,
       "Failed to parse PDU from byte stream"},
      {"refusal at the recipient", qvn_cb_relay_recipient_forward_blocked,
       "Failed to parse PDU from byte stream"},
  };
  for (const Row& row : rows) {
    SetUp();
    SCOPED_TRACE(row.what);
    EventPayload payload;
    payload.chatId = recipientRelay;
    payload.seqno = 9;
    payload.pdu = std::string("\xff\xff\xff", 3);
    row.handler(*si, &payload);
    EXPECT_EQ(onlyNotification(takeNotifications(), recipientRelay, QVN_APP_STATUS_FAILED, 0, 9),
              "");
    EXPECT_TRUE(logged(row.log));
  }
}

TEST_F(ForwardRelayTest, HandlersRefuseEventsWithoutChat) {
  ASSERT_NO_FATAL_FAILURE(ownerSentFile());
  ASSERT_NO_FATAL_FAILURE(relayForwarded());
  QvanPDU request = recipientRequest();
  request.set_msgtype(QVN_PDU_MSG_TYPE_RELAY_FORWARD_SPLITKEYS_REQUEST);
  QvanPDU wrongType = recipientRequest();
  // Chat ids 0 and -3 are refused by every handler before any decoding or store access. The
  // payload is reused, with each PDU set ahead of the handlers that read that type.
  for (int chatId : {0, -3}) {
    EventPayload payload;
    payload.chatId = chatId;
    payload.pdu = setUpPdu(true).SerializeAsString();
    EXPECT_FALSE(qvn_cb_received_forward_peer_add_accepted(*si, &payload));
    payload.pdu = recipientRequest().SerializeAsString();
    qvn_cb_received_forward_sk_request(*si, &payload);
    // The owner's handler gets the already-decoded request as a third argument; here it is the
    // relayed request.
    qvn_cb_received_relay_forward_sk_request(*si, &payload, &request);
    payload.pdu = ownerAnswer(QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST, "c").SerializeAsString();
    qvn_cb_received_relay_back_forward_sk_request(*si, &payload);
    qvn_cb_owner_relay_forward_blocked(*si, &payload);
    qvn_cb_received_relay_back_forward_sk_response(*si, &payload);
    qvn_cb_relay_recipient_forward_blocked(*si, &payload);
  }
  // A null payload is refused the same way, without a crash or any notification.
  EXPECT_FALSE(qvn_cb_received_forward_peer_add_accepted(*si, nullptr));
  qvn_cb_received_forward_sk_request(*si, nullptr);
  qvn_cb_received_relay_forward_sk_request(*si, nullptr, &request);
  qvn_cb_received_relay_back_forward_sk_request(*si, nullptr);
  qvn_cb_owner_relay_forward_blocked(*si, nullptr);
  qvn_cb_received_relay_back_forward_sk_response(*si, nullptr);
  qvn_cb_relay_recipient_forward_blocked(*si, nullptr);
  // The owner's handler takes only the relayed request.
  EventPayload payload;
  payload.chatId = ownerRelay;
  // The owner's handler does nothing with a null request or with the recipient's own request type,
  // even on the owner's chat.
  qvn_cb_received_relay_forward_sk_request(*si, &payload, nullptr);
  qvn_cb_received_relay_forward_sk_request(*si, &payload, &wrongType);

  // No handler raised anything, and no record of any role was created or changed.
  EXPECT_TRUE(takeNotifications().empty());
  EXPECT_EQ(ownerState(), std::nullopt);
  EXPECT_EQ(relayState(), QVN_SPLITKEYS_STATE_TYPE_NONE);
  EXPECT_EQ(rows("ForwardRecipientSplitKeys", "relay_chat_id", 0), 0);
}

// ---- The whole protocol: the records of each role per outcome ----

TEST_F(ForwardRelayTest, RecordsOfEachRolePerOutcome) {
  // Each row sets up the owner's side, runs the set-up and then the request through carry(), and
  // checks the (code, type) pairs carried and each role's final state. DELETED and REVOKED answers
  // stop at the relay, which leaves its record TO_OWNER and C's at REQUEST. A known unexpired
  // recipient or a deferred decision sends nothing back after the request goes up.
  enum class Owner { kForwardable, kNotForwardable, kRevoked, kNoFile, kKnownActive, kDeferred };
  struct Row {
    const char* what;
    Owner owner;
    std::vector<std::pair<int, int>> carried;  // (notification code, PDU type)
    std::optional<int> ownerAfter;
    int relayAfter;
    int recipientAfter;
  };
  const std::pair<int, int> up{QVN_APP_STATUS_RELAY_FORWARD_SPLITKEYS_REQUEST,
                               QVN_PDU_MSG_TYPE_RELAY_FORWARD_SPLITKEYS_REQUEST};
  auto owner = [](int type) {
    return std::pair<int, int>{QVN_APP_STATUS_REVERT_FORWARD_SPLITKEYS_REQUEST, type};
  };
  auto down = [](int type) {
    return std::pair<int, int>{QVN_APP_STATUS_RELAY_BACKWARD_SPLITKEYS_RESPONSE, type};
  };
  const int kToOwner = QVN_SPLITKEYS_STATE_TYPE_RELAY_SPLITKEY_TO_OWNER;
  const int kToRecipient = QVN_SPLITKEYS_STATE_TYPE_RELAY_SPLITKEY_TO_RECIPIENT;
  const int kRequested = QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REQUEST;
  const int kActive = QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE;
  const int kBlocked = QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED;
  const std::vector<Row> rows = {
      {"granted at once", Owner::kForwardable,
       {up, owner(QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST),
        down(QVN_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_RESPONSE)},
       kActive, kToRecipient, kActive},
      {"refused: not forwardable", Owner::kNotForwardable,
       {up, owner(QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_BLOCKED),
        down(QVN_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_BLOCKED)},
       std::nullopt, kToRecipient, kBlocked},
      {"owner holds no such file", Owner::kNoFile,
       {up, owner(QVN_PDU_MSG_TYPE_FORWARD_SPLITKEYS_DELETED)}, std::nullopt, kToOwner,
       kRequested},
      {"file revoked", Owner::kRevoked, {up, owner(QVN_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REVOKED)},
       std::nullopt, kToOwner, kRequested},
      {"known recipient before the expiry", Owner::kKnownActive, {up}, kActive, kToOwner,
       kRequested},
      {"owner decides later", Owner::kDeferred, {up},
       QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_WAITING_OWNER_ACTION, kToOwner, kRequested},
  };
  for (const Row& row : rows) {
    SetUp();
    SCOPED_TRACE(row.what);
    if (row.owner != Owner::kNoFile) {
      ASSERT_NO_FATAL_FAILURE(
          ownerSentFile(row.owner != Owner::kNotForwardable, row.owner == Owner::kRevoked));
    }
    if (row.owner == Owner::kKnownActive) {
      // Access time 30 with an expiry not run out, so the owner treats the request as one it need
      // not answer.
      ASSERT_NO_FATAL_FAILURE(ownerKnowsRecipient(kRecipientId, kActive, 30));
    }
    if (row.owner == Owner::kDeferred) {
      ASSERT_NO_FATAL_FAILURE(setNotifyForwardAccess("true"));
    }

    // Set-up: R forwards the container, C stores the recipe and its record.
    ASSERT_NO_FATAL_FAILURE(relayForwarded());
    // A successful set-up raises no notification, so nothing is carried. Only the known-recipient
    // row has an owner record before the request.
    EXPECT_EQ(carry(receive(recipientRelay, setUpPdu(true))).size(), 0u);
    EXPECT_EQ(ownerState(), row.owner == Owner::kKnownActive ? std::optional<int>(kActive)
                                                              : std::nullopt);
    EXPECT_EQ(relayState(), QVN_SPLITKEYS_STATE_TYPE_NONE);
    EXPECT_EQ(recipientState(), QVN_SPLITKEYS_STATE_TYPE_NONE);

    // Request: C's opening marks its record requested and asks R.
    ASSERT_EQ(si->updateForwardRecipientSplitKeysStateTB(recipientRelay, kHash, kRequested),
              QVN_SUCCESS);
    EXPECT_EQ(carry(receive(relayRecipient, recipientRequest())), row.carried);

    EXPECT_EQ(ownerState(), row.ownerAfter);
    EXPECT_EQ(relayState(), row.relayAfter);
    EXPECT_EQ(recipientState(), row.recipientAfter);
    if (row.owner == Owner::kNoFile) {
      // The relay logs the owner's DELETED answer as an invalid request from the owner-side chat
      // and sends nothing down.
      EXPECT_TRUE(logged("Invalid request [21] from Peer [" + std::to_string(relayOwner) + "]"));
    }
    // Only rows that end ACTIVE at C go on to decrypt.
    if (row.recipientAfter != kActive) continue;

    // C deciphers the owner's points with the recipe R passed on.
    std::string path, algo, ikm, salt, info, points;
    int minShare = 0;
    ASSERT_EQ(si->getaKdfsTB(recipientRelay, "ReceivedKdfs", "kdfF", path, algo, ikm, salt, info),
              QVN_SUCCESS);
    ASSERT_EQ(si->getOwnersForwardRecipientSplitKeysPointsTB(recipientRelay, kHash, minShare,
                                                             points),
              QVN_SUCCESS);
    QvnCrypto crypto;
    QvnKey key{}, nonce{};
    // The key comes from the recipe and images C stored at set-up and the points from its record.
    // The result equals the owner's text only if C's images are byte-equal to the owner's and the
    // relay passed the points unchanged.
    ASSERT_TRUE(crypto.deriveShareKeyPair(path, ikm, salt, info, key, nonce));
    EXPECT_EQ(crypto.decryptData(points, key, nonce), kOwnerPoints);
  }
}

}  // namespace
