// The split-key exchange handlers: what each PDU does to the stored records
// and what it sends back.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "QuorvaneProtocol.pb.h"
#include "qvn.h"
#include "qvn_crypto.h"
#include "qvn_fsm.h"
#include "qvn_si.h"
#include "unit/engine/engine_test_support.h"

namespace fs = std::filesystem;

namespace {

using namespace qvn_engine_test;

// Two distinct 64-character hashes: kHash is the file the tests set up, kOtherHash one no record
// holds.
const std::string kHash(64, 'a');
const std::string kOtherHash(64, 'b');

// Builds the split-key response body that first shares, renewal responses and deletion notices
// carry. The fixed filename is the one received() looks up for file attributes. accessTime is in
// minutes.
QvanPDU responsePdu(int type, const std::string& hash, const std::string& points,
                    const std::string& kdf = "kdfA", bool download = true, bool forward = false,
                    int accessTime = 30) {
  QvanPDU pdu;
  pdu.set_msgtype(type);
  PeerSplitKeysPtsResponse* resp = pdu.mutable_splitkeysresp();
  resp->set_filename("doc_c1Ab3xY.txt.qvn");
  resp->mutable_hash()->set_data(hash);
  resp->set_kdfs(kdf);
  resp->mutable_splitkeyspts()->set_data(points);
  resp->set_allowdownload(download);
  resp->set_allowforward(forward);
  resp->set_accesstime(accessTime);
  return pdu;
}

// The filename is set only when given, so revocation PDUs carry none (checked in the
// forward-revocation test). The hash is always set.
QvanPDU requestPdu(int type, const std::string& hash, const std::string& fileName = "") {
  QvanPDU pdu;
  pdu.set_msgtype(type);
  if (!fileName.empty()) pdu.mutable_splitkeysreq()->set_filename(fileName);
  pdu.mutable_splitkeysreq()->mutable_hash()->set_data(hash);
  return pdu;
}

class SplitKeyHandlersTest : public ProtectedChatTest {
 protected:
  // Called again at the start of each table row, giving every row a fresh chat and a fresh log.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(setUpChat());
    startLog();
  }

  // Wraps the PDU as a received-PDU event for this fixture's chat. A serialization failure is
  // flagged, though the payload is still returned.
  EventPayload event(const QvanPDU& pdu, int seqno = 5) {
    EventPayload payload;
    payload.eventType = QVN_EVENT_RECEIVED_PEER_PDU;
    payload.chatId = chat;
    payload.mName = "peer";
    payload.seqno = seqno;
    EXPECT_TRUE(pdu.SerializeToString(&payload.pdu));
    return payload;
  }

  // Runs the handler that the dispatcher picks for this PDU type.
  void deliver(QvanPDU pdu, int seqno = 5) {
    EventPayload payload = event(pdu, seqno);
    // The request, response, deleted and revoked handlers also take the parsed PDU. The
    // first-shares and delete-chat handlers parse it from the payload themselves.
    switch (pdu.msgtype()) {
      case QVN_PDU_MSG_TYPE_PEER_OTSP_SPLITKEYS: qvn_cb_peer_otsp_splitkeys(*si, &payload); break;
      case QVN_PDU_MSG_TYPE_SPLITKEYS_REQUEST:
        qvn_cb_peer_received_splitkeys_request(*si, &payload, &pdu);
        break;
      case QVN_PDU_MSG_TYPE_SPLITKEYS_RESPONSE:
        qvn_cb_peer_received_splitkeys_response(*si, &payload, &pdu);
        break;
      case QVN_PDU_MSG_TYPE_SPLITKEYS_DELETED:
        qvn_cb_peer_received_splitkeys_deleted(*si, &payload, &pdu);
        break;
      case QVN_PDU_MSG_TYPE_SPLITKEYS_REVOKED:
      case QVN_PDU_MSG_TYPE_SPLITKEYS_UNDO_REVOKED:
        qvn_cb_peer_received_splitkeys_revoked(*si, &payload, &pdu);
        break;
      case QVN_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REVOKED:
        qvn_cb_peer_forwarded_splitkeys_revoked(*si, &payload, &pdu);
        break;
      case QVN_PDU_MSG_TYPE_DELETE_CHAT: qvn_cb_delete_chat(*si, &payload); break;
      // A PDU type with no handler here fails the test rather than passing silently.
      default: FAIL() << "no handler for type " << pdu.msgtype();
    }
  }

  // The defaults (-1, false, 0) stay in place for any field a lookup does not fill, so a missing
  // row shows as these values.
  struct Received {
    bool exists = false;
    int state = 0;
    std::string kdf;
    std::string points;
    int minShare = -1;
    bool download = false;
    bool forward = false;
    int32_t accessTime = -1;
    int64_t expiry = 0;
  };
  // Only the first lookup decides exists; the other two are read for their outputs and their
  // status is ignored. The hash is copied because it is passed by reference. expiry goes to both
  // the first and the third lookup, so the file-attribute value stands whenever that lookup writes
  // it.
  Received received(const std::string& hash = kHash) {
    Received r;
    std::string key = hash;
    r.exists = si->getReceivedSplitKeysTB(chat, "", std::ref(key), std::ref(r.kdf),
                                          std::ref(r.state), std::ref(r.expiry)) == QVN_SUCCESS;
    (void)si->getPeerSplitKeysPointsTB(chat, hash, r.minShare, r.points);
    (void)si->getReceivedSplitKeysFileAttributesTB(chat, "doc_c1Ab3xY.txt.qvn", r.download,
                                                   r.forward, r.accessTime, r.expiry);
    return r;
  }
};

// PDU in, record state out. Each row starts from a fresh chat: `setup` runs
// first (nothing, or the first OTSP and then a state), then the PDU.
TEST_F(SplitKeyHandlersTest, RecipientRecordFollowsThePdus) {
  // initialState set means the row first receives "first-cipher" under kdfA and is then forced
  // into that state. exists false means no record is expected, and the other fields are not
  // checked.
  struct Row {
    const char* what;
    std::optional<int> initialState;  // nullopt: no record at all
    QvanPDU pdu;
    bool exists;
    int state;
    std::string points;  // expected stored points
    std::string kdf;
  };
  // Rows expecting "first-cipher" and kdfA show the PDU left the stored points or recipe
  // untouched. Revocation clears the points, and undoing it restores the state but not the points.
  const std::vector<Row> rows = {
      {"first shares create an active record", std::nullopt,
       responsePdu(QVN_PDU_MSG_TYPE_PEER_OTSP_SPLITKEYS, kHash, "owner-cipher"), true,
       QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE, "owner-cipher", "kdfA"},
      {"repeated first shares leave the record", QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE,
       responsePdu(QVN_PDU_MSG_TYPE_PEER_OTSP_SPLITKEYS, kHash, "other-cipher", "kdfB"), true,
       QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE, "first-cipher", "kdfA"},
      {"response renews a requested record", QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REQUEST,
       responsePdu(QVN_PDU_MSG_TYPE_SPLITKEYS_RESPONSE, kHash, "renewed", "kdfB"), true,
       QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE, "renewed", "kdfB"},
      {"response without points blocks", QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REQUEST,
       responsePdu(QVN_PDU_MSG_TYPE_SPLITKEYS_RESPONSE, kHash, "", "kdfB"), true,
       QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED, "", "kdfB"},
      {"recipe name ends at its first zero byte", QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REQUEST,
       responsePdu(QVN_PDU_MSG_TYPE_SPLITKEYS_RESPONSE, kHash, "renewed",
                   std::string("kdfC\0junk", 9)),
       true, QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE, "renewed", "kdfC"},
      {"response for a file never received is dropped", std::nullopt,
       responsePdu(QVN_PDU_MSG_TYPE_SPLITKEYS_RESPONSE, kHash, "renewed"), false, -1, "", ""},
      {"deletion notice", QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE,
       responsePdu(QVN_PDU_MSG_TYPE_SPLITKEYS_DELETED, kHash, ""), true,
       QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_DELETED, "first-cipher", "kdfA"},
      {"deletion notice for another file changes nothing", QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE,
       responsePdu(QVN_PDU_MSG_TYPE_SPLITKEYS_DELETED, kOtherHash, ""), true,
       QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE, "first-cipher", "kdfA"},
      {"revocation resets the grant", QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE,
       requestPdu(QVN_PDU_MSG_TYPE_SPLITKEYS_REVOKED, kHash), true,
       QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED, "", "kdfA"},
      {"undoing restores the state only", QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED,
       requestPdu(QVN_PDU_MSG_TYPE_SPLITKEYS_UNDO_REVOKED, kHash), true,
       QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE, "", "kdfA"},
  };
  // SetUp is called again so each row starts from a fresh chat and log.
  for (const Row& row : rows) {
    SetUp();
    if (row.initialState) {
      // The setup's first shares always use kHash, so rows about kOtherHash find an unrelated
      // active record.
      deliver(responsePdu(QVN_PDU_MSG_TYPE_PEER_OTSP_SPLITKEYS, kHash, "first-cipher", "kdfA"));
      ASSERT_EQ(si->updateReceivedSplitKeysStateTB(chat, kHash, *row.initialState), QVN_SUCCESS);
    }
    // Setup may raise notifications of its own; clearing them leaves only those from the row's
    // PDU.
    notifications().clear();
    deliver(row.pdu);
    Received r = received();
    EXPECT_EQ(r.exists, row.exists) << row.what;
    // Without a record there is nothing more to compare for this row.
    if (!row.exists) continue;
    EXPECT_EQ(r.state, row.state) << row.what;
    EXPECT_EQ(r.points, row.points) << row.what;
    EXPECT_EQ(r.kdf, row.kdf) << row.what;
    // None of these PDUs is answered or forwarded.
    EXPECT_TRUE(notifications().empty()) << row.what;
  }
}

// Permissions and access time come from each response, not only from the first shares. An empty
// points field blocks the record while still updating its attributes.
TEST_F(SplitKeyHandlersTest, ResponseRenewsPermissionsAndExpiry) {
  deliver(responsePdu(QVN_PDU_MSG_TYPE_PEER_OTSP_SPLITKEYS, kHash, "first", "kdfA", true, true, 0));
  Received before = received();
  EXPECT_TRUE(before.download);
  EXPECT_TRUE(before.forward);
  EXPECT_EQ(before.accessTime, 0);
  deliver(responsePdu(QVN_PDU_MSG_TYPE_SPLITKEYS_RESPONSE, kHash, "", "kdfA", false, false, 30));
  Received after = received();
  EXPECT_EQ(after.state, QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED);
  EXPECT_FALSE(after.download);
  EXPECT_FALSE(after.forward);
  EXPECT_EQ(after.accessTime, 30);
  // 30 minutes is 1800 seconds, with 5 seconds of slack for the time the handler takes.
  EXPECT_GE(after.expiry, static_cast<int64_t>(std::time(nullptr)) + 30 * 60 - 5);
}

// A response for a hash this chat never received creates nothing and is answered with nothing,
// only logged.
TEST_F(SplitKeyHandlersTest, UnknownResponseIsLoggedAndDropped) {
  deliver(responsePdu(QVN_PDU_MSG_TYPE_SPLITKEYS_RESPONSE, kOtherHash, "points"));
  EXPECT_FALSE(received(kOtherHash).exists);
  EXPECT_TRUE(notifications().empty());
  EXPECT_TRUE(logged("Invalid shared secret request by peer " + std::to_string(chat)));
}

TEST_F(SplitKeyHandlersTest, PeerAccessTimeIsClampedBeforeExpiry) {
  struct Row {
    int32_t sent;
    int32_t stored;
  };
  // A negative time is stored as 0 and INT32_MAX is capped at QVN_MAX_ACCESS_TIME_MINUTES, while
  // 45 stays 45. The expiry must then be now plus the stored minutes times 60, within 5 seconds.
  // The minutes are widened to int64 before multiplying.
  const Row rows[] = {{-5, 0}, {INT32_MAX, QVN_MAX_ACCESS_TIME_MINUTES}, {45, 45}};
  for (const Row& row : rows) {
    SetUp();
    deliver(responsePdu(QVN_PDU_MSG_TYPE_PEER_OTSP_SPLITKEYS, kHash, "p", "kdfA", true, true,
                        row.sent));
    Received r = received();
    EXPECT_EQ(r.accessTime, row.stored) << row.sent;
    int64_t now = std::time(nullptr);
    EXPECT_GE(r.expiry, now + int64_t(row.stored) * 60 - 5) << row.sent;
    EXPECT_LE(r.expiry, now + int64_t(row.stored) * 60 + 5) << row.sent;

    // The renewal response must apply the same clamp as the first shares.
    deliver(responsePdu(QVN_PDU_MSG_TYPE_SPLITKEYS_RESPONSE, kHash, "p", "kdfA", true, true,
                        row.sent));
    r = received();
    EXPECT_EQ(r.accessTime, row.stored) << "response " << row.sent;
    EXPECT_GE(r.expiry, now + int64_t(row.stored) * 60 - 5) << "response " << row.sent;
  }
}

// The payload is built by hand from three bytes that do not parse. The failure notification must
// still carry its seqno, 9, and an empty PDU.
TEST_F(SplitKeyHandlersTest, UndecodableFirstSharesReportFailure) {
  EventPayload payload;
  payload.chatId = chat;
  payload.seqno = 9;
  payload.pdu = std::string("\xff\xff\xff", 3);
  qvn_cb_peer_otsp_splitkeys(*si, &payload);
  ASSERT_EQ(notifications().size(), 1u);
  EXPECT_EQ(notifications()[0].statusCode, QVN_APP_STATUS_FAILED);
  EXPECT_EQ(notifications()[0].pdu, "");
  EXPECT_EQ(notifications()[0].seqNo, 9);
  EXPECT_TRUE(logged("Failed to parse qvanPdu from byte stream"));
}

// Two relay rows hold the same file. Revocation must send one forward-revocation PDU per row,
// addressed through fwdToChatId and carrying the hash with no filename, and must mark both rows
// and the own record revoked.
TEST_F(SplitKeyHandlersTest, RevocationTellsEveryForwardRecipient) {
  deliver(responsePdu(QVN_PDU_MSG_TYPE_PEER_OTSP_SPLITKEYS, kHash, "first"));
  const int forwardA = newChatId();
  const int forwardB = newChatId();
  ASSERT_EQ(si->insertForwardRelayTB(chat, forwardA, "a", "doc.qvn", kHash,
                                     QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE),
            QVN_SUCCESS);
  ASSERT_EQ(si->insertForwardRelayTB(chat, forwardB, "b", "doc.qvn", kHash,
                                     QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE),
            QVN_SUCCESS);
  deliver(requestPdu(QVN_PDU_MSG_TYPE_SPLITKEYS_REVOKED, kHash), 12);

  ASSERT_EQ(notifications().size(), 2u);
  std::vector<int> targets;
  for (const Notification& n : notifications()) {
    EXPECT_EQ(n.chatId, chat);
    EXPECT_EQ(n.statusCode, QVN_APP_STATUS_FORWARD_SPLITKEYS_REVOKED);
    EXPECT_EQ(n.seqNo, 12);
    targets.push_back(n.fwdToChatId);
    QvanPDU pdu;
    ASSERT_TRUE(pdu.ParseFromString(n.pdu));
    EXPECT_EQ(pdu.msgtype(), QVN_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REVOKED);
    EXPECT_EQ(pdu.splitkeysreq().hash().data(), kHash);
    EXPECT_EQ(pdu.splitkeysreq().filename(), "");
  }
  // Sorted because the test does not fix the order of the two notifications.
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<int>{forwardA, forwardB}));
  EXPECT_EQ(received().state, QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED);
  for (int id : {forwardA, forwardB}) {
    int state = 0;
    // Only the state output is asked for; the other outputs are left as nullopt.
    ASSERT_EQ(si->getForwardRelayTB(0, id, kHash, std::nullopt, std::nullopt, std::nullopt,
                                    std::ref(state)),
              QVN_SUCCESS);
    EXPECT_EQ(state, QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED) << id;
  }
  EXPECT_TRUE(logged("Access revoked for fileHash : " + kHash));
}

// The list of forward recipients breaks off after the first (a view in the
// relay table's place fails on the second row): the one read is still told,
// the gap is logged, and this engine's own revocation still happens.
TEST_F(SplitKeyHandlersTest, RevocationWithAForwardListCutShortTellsThoseReadAndRevokes) {
  deliver(responsePdu(QVN_PDU_MSG_TYPE_PEER_OTSP_SPLITKEYS, kHash, "first"));
  const int forwardA = newChatId();
  const int forwardB = newChatId();
  for (int id : {forwardA, forwardB}) {
    ASSERT_EQ(si->insertForwardRelayTB(chat, id, "r", "doc.qvn", kHash,
                                       QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE),
              QVN_SUCCESS);
  }
  // A second connection changes the schema under the engine's own connection.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(si->getDatabasePath().c_str(), &other), SQLITE_OK);
  // The view keeps the table's column order. For this chat's rows other than forwardA, the
  // recipient column evaluates abs of the smallest 64-bit integer. SQLite rejects that with an
  // integer overflow error, so reading that row fails while forwardA's row reads normally.
  const std::string breakSql =
      "ALTER TABLE ForwardRelaySplitKeys RENAME TO RelayRowsAside;"
      "CREATE VIEW ForwardRelaySplitKeys AS SELECT splitkeys_id, owner_chat_id, "
      "CASE WHEN owner_chat_id = " + std::to_string(chat) + " AND recipient_chat_id <> " +
      std::to_string(forwardA) + " THEN abs(-9223372036854775807 - 1) "
      "ELSE recipient_chat_id END, recipient_name, file_name, file_hash, state, "
      "last_splitkeys_updated FROM RelayRowsAside;";
  ASSERT_EQ(sqlite3_exec(other, breakSql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(other);
  deliver(requestPdu(QVN_PDU_MSG_TYPE_SPLITKEYS_REVOKED, kHash), 14);
  // The real table is restored at once so later lookups and the fixture's teardown see it again.
  EXPECT_EQ(sqlite3_exec(other,
                         "DROP VIEW ForwardRelaySplitKeys;"
                         "ALTER TABLE RelayRowsAside RENAME TO ForwardRelaySplitKeys;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(other);
  sqlite3_close(other);

  ASSERT_EQ(notifications().size(), 1u);
  const Notification& told = notifications()[0];
  EXPECT_EQ(told.chatId, chat);
  EXPECT_EQ(told.statusCode, QVN_APP_STATUS_FORWARD_SPLITKEYS_REVOKED);
  EXPECT_EQ(told.fwdToChatId, forwardA);
  EXPECT_EQ(told.seqNo, 14);
  QvanPDU pdu;
  ASSERT_TRUE(pdu.ParseFromString(told.pdu));
  EXPECT_EQ(pdu.msgtype(), QVN_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REVOKED);
  EXPECT_EQ(pdu.splitkeysreq().hash().data(), kHash);
  // The read that broke off is logged, and the one recipient that was read is still told.
  EXPECT_TRUE(logged(1, "Forward recipients of file " + kHash + " could not all be read"))
      << log();
  Received r = received();
  EXPECT_EQ(r.state, QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED);
  // The own record is still revoked, with its minimum share and access time reset to 0.
  EXPECT_EQ(r.minShare, 0);
  EXPECT_EQ(r.accessTime, 0);
  EXPECT_TRUE(logged(4, "Access revoked for fileHash : " + kHash));
}

// With no relay rows, revocation only changes the own record: revoked state, minimum share 0,
// download off, access time 0.
TEST_F(SplitKeyHandlersTest, RevocationWithoutForwardsSendsNothing) {
  deliver(responsePdu(QVN_PDU_MSG_TYPE_PEER_OTSP_SPLITKEYS, kHash, "first"));
  deliver(requestPdu(QVN_PDU_MSG_TYPE_SPLITKEYS_REVOKED, kHash));
  EXPECT_TRUE(notifications().empty());
  Received r = received();
  EXPECT_EQ(r.state, QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED);
  EXPECT_EQ(r.minShare, 0);
  EXPECT_FALSE(r.download);
  EXPECT_EQ(r.accessTime, 0);
}

// The relay's row for a file forwarded to us is keyed by this chat. A forwarded revocation marks
// that row revoked and sends nothing.
TEST_F(SplitKeyHandlersTest, ForwardedRevocationRevokesTheForwardRecipientRow) {
  const int ownerAtTheRelay = newChatId();
  ASSERT_EQ(si->insertForwardRecipientTB(ownerAtTheRelay, chat, "doc.qvn", kHash, "kdfA",
                                         QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE, 4, "pts", 30,
                                         true, true),
            QVN_SUCCESS);
  deliver(requestPdu(QVN_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REVOKED, kHash));
  int state = 0;
  ASSERT_EQ(si->getForwardRecipientSplitKeysTB(chat, kHash, std::nullopt, std::ref(state)),
            QVN_SUCCESS);
  EXPECT_EQ(state, QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED);
  EXPECT_TRUE(notifications().empty());

  // A hash no row holds: only the two log lines.
  deliver(requestPdu(QVN_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REVOKED, kOtherHash));
  // The forwarder and the unknown hash appear in the log line.
  EXPECT_TRUE(logged("Forwarder " + std::to_string(chat) + " revoked file access " + kOtherHash));
  EXPECT_TRUE(notifications().empty());
}

// One received record, one sent record and an image in the received folder are set up, so the
// delete can be shown to remove each of them along with the chat and its whole folder, and to send
// nothing.
TEST_F(SplitKeyHandlersTest, DeleteChatFromPeerRemovesEverything) {
  deliver(responsePdu(QVN_PDU_MSG_TYPE_PEER_OTSP_SPLITKEYS, kHash, "first"));
  ASSERT_EQ(si->insertSentSplitKeysTB(chat, "mine.qvn", kOtherHash, "kdfA", 1234567890123456789ull,
                                      "1,2;", "1,2;"),
            QVN_SUCCESS);
  // The folder path is built from the home path, as the engine's chat folders are laid out.
  const std::string folder = si->getHomePath() + "chats/" + std::to_string(chat) + "/received";
  fs::create_directories(folder);
  std::ofstream(folder + "/1_1.png") << "image";
  QvanPDU pdu;
  pdu.set_msgtype(QVN_PDU_MSG_TYPE_DELETE_CHAT);
  deliver(pdu);
  EXPECT_FALSE(si->chatExist(chat));
  EXPECT_FALSE(received().exists);
  EXPECT_EQ(si->getSentSplitKeysTB(chat, "mine.qvn"), QVN_NATIVE_DB_ZERO_ROW_FOUND);
  EXPECT_FALSE(fs::exists(si->getHomePath() + "chats/" + std::to_string(chat)));
  EXPECT_TRUE(notifications().empty());
}

// ---- At the owner: answering a renewal request ----

class RenewalRequestTest : public SplitKeyHandlersTest {
 protected:
  // At the owner: two image files whose contents differ per chat, a recipe kdfA naming them as ikm
  // and salt, and a sent share record for the fixed filename holding kOwnerPoints.
  void SetUp() override {
    SplitKeyHandlersTest::SetUp();
    imageDir = fs::absolute("renewal-images-" + std::to_string(chat)).string() + "/";
    fs::create_directories(imageDir);
    std::ofstream(imageDir + "1_1.png") << "ikm " << chat;
    std::ofstream(imageDir + "1_2.png") << "salt " << chat;
    ASSERT_EQ(si->insertSentKdfsTB(chat, "kdfA", imageDir, "HKDF", "1_1.png", "1_2.png", "info"),
              QVN_SUCCESS);
    ASSERT_EQ(si->insertSentSplitKeysTB(chat, "doc_c1Ab3xY.txt.qvn", kHash, "kdfA",
                                        1234567890123456789ull, kOwnerPoints, kOwnerPoints),
              QVN_SUCCESS);
  }
  // Four point pairs. A valid renewal must return exactly this text once decrypted.
  const std::string kOwnerPoints = "1,11;2,22;3,33;4,44;";
  std::string imageDir;
};

// The stored permissions (download on, forward off, 15 minutes) must be copied into the response.
// The points must decrypt with the key derived from the recipe's images and info, and the plain
// text must never reach the log.
TEST_F(RenewalRequestTest, ValidRequestGetsFreshPointsAndStoredPermissions) {
  ASSERT_EQ(si->updateSentSplitKeysFileAttributesTB(chat, "doc_c1Ab3xY.txt.qvn", true, false, 15),
            QVN_SUCCESS);
  deliver(requestPdu(QVN_PDU_MSG_TYPE_SPLITKEYS_REQUEST, kHash, "doc_c1Ab3xY.txt.qvn"), 41);
  ASSERT_EQ(notifications().size(), 1u);
  EXPECT_EQ(notifications()[0].statusCode, QVN_APP_STATUS_PEER_SPLITKEYS_RESPONSE);
  EXPECT_EQ(notifications()[0].chatId, chat);
  EXPECT_EQ(notifications()[0].fwdToChatId, 0);
  EXPECT_EQ(notifications()[0].seqNo, 41);
  QvanPDU pdu;
  ASSERT_TRUE(pdu.ParseFromString(notifications()[0].pdu));
  EXPECT_EQ(pdu.msgtype(), QVN_PDU_MSG_TYPE_SPLITKEYS_RESPONSE);
  const PeerSplitKeysPtsResponse& resp = pdu.splitkeysresp();
  EXPECT_EQ(resp.filename(), "doc_c1Ab3xY.txt.qvn");
  EXPECT_EQ(resp.hash().data(), kHash);
  EXPECT_EQ(resp.kdfs(), "kdfA");
  EXPECT_TRUE(resp.allowdownload());
  EXPECT_FALSE(resp.allowforward());
  EXPECT_EQ(resp.accesstime(), 15);
  QvnCrypto crypto;
  QvnKey key{}, nonce{};
  // Derives the key and nonce from the same folder, ikm, salt and info the recipe was stored with.
  ASSERT_TRUE(crypto.deriveShareKeyPair(imageDir, "1_1.png", "1_2.png", "info", key, nonce));
  EXPECT_EQ(crypto.decryptData(resp.splitkeyspts().data(), key, nonce), kOwnerPoints);
  EXPECT_FALSE(logged(kOwnerPoints)) << "plain share text must not be logged";
}

// A hash with no sent record is answered with a deletion notice. It echoes the requested name and
// hash, with empty points and an empty recipe.
TEST_F(RenewalRequestTest, UnknownFileGetsDeletionNotice) {
  deliver(requestPdu(QVN_PDU_MSG_TYPE_SPLITKEYS_REQUEST, kOtherHash, "gone.qvn"), 3);
  ASSERT_EQ(notifications().size(), 1u);
  EXPECT_EQ(notifications()[0].statusCode, QVN_APP_STATUS_PEER_SPLITKEYS_DELETED);
  QvanPDU pdu;
  ASSERT_TRUE(pdu.ParseFromString(notifications()[0].pdu));
  EXPECT_EQ(pdu.msgtype(), QVN_PDU_MSG_TYPE_SPLITKEYS_DELETED);
  EXPECT_EQ(pdu.splitkeysresp().filename(), "gone.qvn");
  EXPECT_EQ(pdu.splitkeysresp().hash().data(), kOtherHash);
  EXPECT_EQ(pdu.splitkeysresp().splitkeyspts().data(), "");
  EXPECT_EQ(pdu.splitkeysresp().kdfs(), "");
}

// A lookup that fails is not a missing record: a deletion notice would end
// the recipient's access for good, so nothing at all is sent.
TEST_F(RenewalRequestTest, StoreFailureDuringTheLookupSendsNoDeletionNotice) {
  // An exclusive transaction on another connection makes executing the lookup fail. Renaming the
  // table makes preparing it fail. The status code appears in the log line.
  struct Case {
    const char* label;
    const char* breakSql;
    const char* mendSql;
    int status;
  } cases[] = {
      {"database locked by another connection", "BEGIN EXCLUSIVE;", "ROLLBACK;",
       QVN_NATIVE_DB_ERR_EXECUTING_STATEMENT},
      {"table renamed away", "ALTER TABLE SentSplitKeys RENAME TO SentSplitKeysAway;",
       "ALTER TABLE SentSplitKeysAway RENAME TO SentSplitKeys;",
       QVN_NATIVE_DB_ERR_PREPARING_STATEMENT},
  };
  for (const Case& c : cases) {
    // The log is restarted per case, so the line is checked against this case alone.
    startLog();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(si->getDatabasePath().c_str(), &other), SQLITE_OK) << c.label;
    ASSERT_EQ(sqlite3_exec(other, c.breakSql, nullptr, nullptr, nullptr), SQLITE_OK) << c.label;
    notifications().clear();
    deliver(requestPdu(QVN_PDU_MSG_TYPE_SPLITKEYS_REQUEST, kHash, "doc_c1Ab3xY.txt.qvn"), 6);
    // The store is mended before the checks, so a failed check cannot leave it broken for the next
    // case.
    EXPECT_EQ(sqlite3_exec(other, c.mendSql, nullptr, nullptr, nullptr), SQLITE_OK) << c.label;
    sqlite3_close(other);

    // Neither a deletion notice (32, PDU type 11) nor anything else.
    EXPECT_TRUE(notifications().empty()) << c.label;
    EXPECT_TRUE(logged("Share record lookup failed (" + std::to_string(c.status) + ") for peer " +
                       std::to_string(chat)))
        << c.label << ": " << log();
  }
  // The record is still there and answered once the store works again.
  deliver(requestPdu(QVN_PDU_MSG_TYPE_SPLITKEYS_REQUEST, kHash, "doc_c1Ab3xY.txt.qvn"));
  // The same request, once the store works again, must be answered with fresh points, proving the
  // record was never removed.
  ASSERT_EQ(notifications().size(), 1u);
  EXPECT_EQ(notifications()[0].statusCode, QVN_APP_STATUS_PEER_SPLITKEYS_RESPONSE);
}

// The same with the connection closed for good, in a child process.
TEST_F(RenewalRequestTest, ClosedStoreSendsNoDeletionNotice) {
  // Runs in a child process so closing the database cannot affect the parent fixture. The child
  // exits 0 on success, 10 if anything was sent, and 11 if the log line is missing. std::_Exit
  // skips destructors and atexit handlers.
  EXPECT_EXIT(
      {
        si->closeDatabase();
        notifications().clear();
        deliver(requestPdu(QVN_PDU_MSG_TYPE_SPLITKEYS_REQUEST, kHash, "doc_c1Ab3xY.txt.qvn"));
        int failed = 0;
        if (!notifications().empty()) {
          failed = 10;
        } else if (!logged("Share record lookup failed (" +
                           std::to_string(QVN_NATIVE_DB_CONNECTION_FAILED) + ") for peer " +
                           std::to_string(chat))) {
          failed = 11;
        }
        std::_Exit(failed);
      },
      ::testing::ExitedWithCode(0), "");
}

// Once the owner marks the file revoked, a renewal request is only logged, never answered.
TEST_F(RenewalRequestTest, RevokedFileIsNotAnswered) {
  ASSERT_EQ(si->updateSentSplitKeysRevokedTB(chat, kHash, true), QVN_SUCCESS);
  deliver(requestPdu(QVN_PDU_MSG_TYPE_SPLITKEYS_REQUEST, kHash, "doc_c1Ab3xY.txt.qvn"));
  EXPECT_TRUE(notifications().empty());
  EXPECT_TRUE(logged("Peer " + std::to_string(chat) + " is requesting for revoked file " + kHash));
}

// First the ikm image is missing, so the recipe cannot be hashed. Then the recipe rows are gone,
// so it is not found. Neither case sends anything.
TEST_F(RenewalRequestTest, MissingKeyMaterialSendsNothing) {
  fs::remove(imageDir + "1_1.png");
  deliver(requestPdu(QVN_PDU_MSG_TYPE_SPLITKEYS_REQUEST, kHash, "doc_c1Ab3xY.txt.qvn"));
  EXPECT_TRUE(notifications().empty());
  EXPECT_TRUE(logged("cannot be hashed; no response sent"));

  ASSERT_EQ(si->deleteSentKdfsToPeerTB(chat), QVN_SUCCESS);
  deliver(requestPdu(QVN_PDU_MSG_TYPE_SPLITKEYS_REQUEST, kHash, "doc_c1Ab3xY.txt.qvn"));
  EXPECT_TRUE(notifications().empty());
  EXPECT_TRUE(logged("Key recipe kdfA not found for peer " + std::to_string(chat)));
}

// Each call is a mismatch: a request PDU given to the revoked handler, a null PDU, a request given
// to the deleted handler, chat id 0, and a null payload. None may change the record or the chat,
// or notify.
TEST_F(SplitKeyHandlersTest, HandlersRefuseWrongEvents) {
  deliver(responsePdu(QVN_PDU_MSG_TYPE_PEER_OTSP_SPLITKEYS, kHash, "first"));
  QvanPDU wrongType = requestPdu(QVN_PDU_MSG_TYPE_SPLITKEYS_REQUEST, kHash);
  EventPayload payload = event(wrongType);
  qvn_cb_peer_received_splitkeys_revoked(*si, &payload, &wrongType);
  qvn_cb_peer_received_splitkeys_revoked(*si, &payload, nullptr);
  qvn_cb_peer_received_splitkeys_deleted(*si, &payload, &wrongType);
  payload.chatId = 0;
  QvanPDU revoke = requestPdu(QVN_PDU_MSG_TYPE_SPLITKEYS_REVOKED, kHash);
  qvn_cb_peer_received_splitkeys_revoked(*si, &payload, &revoke);
  qvn_cb_delete_chat(*si, &payload);
  qvn_cb_peer_otsp_splitkeys(*si, nullptr);
  EXPECT_EQ(received().state, QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE);
  EXPECT_TRUE(si->chatExist(chat));
  EXPECT_TRUE(notifications().empty());
}

}  // namespace
