// Forwarding records: owner, relay and forward recipient.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "store_test_support.h"

namespace {

using namespace store_test;

// The value holds an embedded NUL byte, so its length of 9 is passed to the constructor; built
// from the literal alone it would stop at the NUL, and the round trip below would not show that
// the points survive as binary.
const std::string kPoints("1,5;\x00" "2,6;", 9);

// ---- Owner ----

TEST(StoreForwardOwner, InsertReadsBackThroughTheWideGetter) {
  // The expiry read back is now plus 1200 seconds, which is the access time of 20 times 60. Other
  // tests give the same rule: access 15 gives +900, and access 0 gives an expiry of now.
  ASSERT_EQ(engine().insertForwardOwnerTB(1701, "carol@x", "Carol", "f.txt", "hash1701", "kdf1",
                                          4, kPoints, 8, true, false, 20),
            QVN_SUCCESS);
  std::string fileName, email, name, kdf, ownerSk;
  unsigned int minShares = 0;
  int state = 0, access = 0;
  int64_t expiry = 0;
  // forward starts as true, so the EXPECT_FALSE below shows that the getter wrote false rather
  // than leaving the variable alone.
  bool download = false, forward = true;
  ASSERT_EQ(engine().getForwardOwnerTB(1701, "hash1701", fileName, email, name, kdf, minShares,
                                       ownerSk, state, expiry, download, forward, access),
            QVN_SUCCESS);
  EXPECT_EQ(fileName + "|" + email + "|" + name + "|" + kdf, "f.txt|carol@x|Carol|kdf1");
  EXPECT_EQ(minShares, 4u);
  EXPECT_EQ(ownerSk, kPoints);
  EXPECT_EQ(state, 8);
  expectAbout(expiry, nowSeconds() + 1200);
  EXPECT_TRUE(download);
  EXPECT_FALSE(forward);
  EXPECT_EQ(access, 20);

  // No outputs at all still tells whether the row exists.
  EXPECT_EQ(engine().getForwardOwnerTB(1701, "hash1701"), QVN_SUCCESS);
  // This is the same relay with another hash, so the lookup matches on the hash as well and not on
  // the relay alone.
  EXPECT_EQ(engine().getForwardOwnerTB(1701, "nohash"), QVN_NATIVE_DB_ZERO_ROW_FOUND);
}

// Two rows with the same relay, email and hash are both kept. The existence check reports the
// state of the earlier row (1), not the later one (8).
TEST(StoreForwardOwner, ExistenceTestReportsTheFirstRowsState) {
  ASSERT_EQ(engine().insertForwardOwnerTB(1702, "d@x", "D", "f", "h", "k", 4, "p", 1, false, false,
                                          0),
            QVN_SUCCESS);
  ASSERT_EQ(engine().insertForwardOwnerTB(1702, "d@x", "D", "f", "h", "k", 4, "p", 8, false, false,
                                          0),
            QVN_SUCCESS);
  // A count of 2 shows that the second insert appended a row instead of replacing the first.
  EXPECT_EQ(countRows("ForwardOwnerSplitKeys", "relay_chat_id = 1702"), 2);
  int32_t state = -1;
  LogCapture log;
  EXPECT_EQ(engine().isRecipientExistForwardOwnerTB(1702, "d@x", "h", state), QVN_SUCCESS);
  EXPECT_EQ(state, 1);
  EXPECT_TRUE(log.contains(
      "TB: Func [isRecipientExistForwardOwnerTB] Requested forwarding record exists"));
  // state is reset to -1 so the miss can be seen to leave the output untouched.
  state = -1;
  EXPECT_EQ(engine().isRecipientExistForwardOwnerTB(1702, "other@x", "h", state),
            QVN_NATIVE_DB_ZERO_ROW_FOUND);
  EXPECT_EQ(state, -1);
}

// Returns each state as text in splitkeys_id order, which is insertion order, so each position in
// the vector matches the order of the inserts.
std::vector<std::string> ownerStates(int relayId) {
  return store_test::queryColumn("SELECT state FROM ForwardOwnerSplitKeys WHERE relay_chat_id = " +
                                 std::to_string(relayId) + " ORDER BY splitkeys_id;");
}

// Three recipients of h1703 are inserted in the active, blocked and waiting states. They are
// stored as 1, 4 and 8, as the check below shows.
TEST(StoreForwardOwner, RevokeAndRestoreKeepRefusedAndUndecidedForwards) {
  for (int state : {QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE,
                    QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED,
                    QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_WAITING_OWNER_ACTION}) {
    ASSERT_EQ(engine().insertForwardOwnerTB(1703, "r" + std::to_string(state) + "@x", "n", "f",
                                            "h1703", "k", 4, "p", state, true, true, 600),
              QVN_SUCCESS);
  }
  // A row for another file on the same relay. The file-wide updates on h1703 must never touch it;
  // it is the trailing "1" in each state list.
  ASSERT_EQ(engine().insertForwardOwnerTB(1703, "other@x", "n", "f", "otherHash", "k", 4, "p", 1,
                                          true, true, 600),
            QVN_SUCCESS);

  // Restoring a file that is not revoked changes nothing.
  ASSERT_EQ(engine().updateForwardOwnerStateTB(1703, "h1703",
                                               QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE),
            QVN_SUCCESS);
  EXPECT_EQ(ownerStates(1703), (std::vector<std::string>{"1", "4", "8", "1"}));

  // The test expects the update log line while this capture is live.
  LogCapture log;
  ASSERT_EQ(engine().updateForwardOwnerStateTB(1703, "h1703",
                                               QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED),
            QVN_SUCCESS);
  EXPECT_TRUE(log.contains("TB: Updated in the TB ForwardOwnerSplitKeys "));
  // Revoking moves only the active row to 3. The blocked (4) and waiting (8) rows keep their
  // states, but all three rows of the file get their expiry set to now.
  EXPECT_EQ(ownerStates(1703), (std::vector<std::string>{"3", "4", "8", "1"}));
  // Every recipient's access of that file ends now, whatever its state.
  EXPECT_EQ(countRows("ForwardOwnerSplitKeys", "relay_chat_id = 1703 AND file_hash = 'h1703' AND "
                                               "abs(expiry_time - strftime('%s','now')) <= 2"),
            3);
  // The otherHash row still has its insert-time expiry of about now plus 36000 seconds (access 600
  // times 60), so it is not within 2 seconds of now.
  EXPECT_EQ(countRows("ForwardOwnerSplitKeys", "relay_chat_id = 1703 AND file_hash = 'otherHash' "
                                               "AND abs(expiry_time - strftime('%s','now')) <= 2"),
            0);

  // Restoring returns only the revoked row from 3 to 1. States 4 and 8 stay as they were.
  ASSERT_EQ(engine().updateForwardOwnerStateTB(1703, "h1703",
                                               QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE),
            QVN_SUCCESS);
  EXPECT_EQ(ownerStates(1703), (std::vector<std::string>{"1", "4", "8", "1"}));
}

// Raw states are inserted directly. A restore turns only the 3 into 1, giving "1", "4", "8".
TEST(StoreForwardOwner, RestoreMovesOnlyRevokedRows) {
  for (int state : {3, 4, 8}) {
    ASSERT_EQ(engine().insertForwardOwnerTB(1704, "r" + std::to_string(state) + "@x", "n", "f",
                                            "h", "k", 4, "p", state, true, true, 0),
              QVN_SUCCESS);
  }
  ASSERT_EQ(engine().updateForwardOwnerStateTB(1704, "h", QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE),
            QVN_SUCCESS);
  EXPECT_EQ(ownerStates(1704), (std::vector<std::string>{"1", "4", "8"}));
}

// State 8 is neither a revoke nor a restore. The update changes the state column and leaves the
// expiry text exactly as it was before.
TEST(StoreForwardOwner, OtherStatesLeaveTheExpiryAlone) {
  ASSERT_EQ(engine().insertForwardOwnerTB(1705, "e@x", "n", "f", "h", "k", 4, "p", 1, true, true,
                                          600),
            QVN_SUCCESS);
  const std::string before =
      firstValue("SELECT expiry_time FROM ForwardOwnerSplitKeys WHERE relay_chat_id = 1705;");
  ASSERT_EQ(engine().updateForwardOwnerStateTB(1705, "h", 8), QVN_SUCCESS);
  EXPECT_EQ(firstValue("SELECT state FROM ForwardOwnerSplitKeys WHERE relay_chat_id = 1705;"), "8");
  EXPECT_EQ(firstValue("SELECT expiry_time FROM ForwardOwnerSplitKeys WHERE relay_chat_id = 1705;"),
            before);
}

// Two recipients share the relay and the file. The full and permission updates are keyed by email,
// so only the named recipient changes.
TEST(StoreForwardOwner, FullAndPermissionUpdatesTargetOneRecipient) {
  ASSERT_EQ(engine().insertForwardOwnerTB(1706, "a@x", "n", "f", "h", "k", 4, "", 8, false, false,
                                          0),
            QVN_SUCCESS);
  ASSERT_EQ(engine().insertForwardOwnerTB(1706, "b@x", "n", "f", "h", "k", 4, "", 8, false, false,
                                          0),
            QVN_SUCCESS);
  ASSERT_EQ(engine().updateForwardOwnerTB(1706, "a@x", "h", "kdfNew", 4, kPoints, 1, true, true,
                                          10),
            QVN_SUCCESS);
  // The columns are concatenated into one string. For a@x, "kdfNew" + 1 + 1 + 1 + 10 gives
  // "kdfNew11110". The untouched b@x gives "k" + 8 + 0 + 0 + 0 = "k8000".
  EXPECT_EQ(firstValue("SELECT kdf_name || state || can_download || can_forward || access_time "
                       "FROM ForwardOwnerSplitKeys WHERE recipient_email = 'a@x';"),
            "kdfNew11110");
  EXPECT_EQ(firstValue("SELECT kdf_name || state || can_download || can_forward || access_time "
                       "FROM ForwardOwnerSplitKeys WHERE recipient_email = 'b@x';"),
            "k8000");
  // The arguments set access 0, download true and forward false. The result "100|1" means download
  // 1, forward 0 and access 0, with an expiry within 2 seconds of now because zero minutes are
  // added.
  ASSERT_EQ(engine().updateForwardOwnerFileAttributesTB(1706, "b@x", "h", 0, true, false),
            QVN_SUCCESS);
  EXPECT_EQ(firstValue("SELECT can_download || can_forward || access_time || '|' || "
                       "(abs(expiry_time - strftime('%s','now')) <= 2) FROM ForwardOwnerSplitKeys "
                       "WHERE recipient_email = 'b@x';"),
            "100|1");
  // An update or delete that matches no row still returns success. The getters, by contrast,
  // report QVN_NATIVE_DB_ZERO_ROW_FOUND.
  EXPECT_EQ(engine().updateForwardOwnerTB(1799, "none", "h", "k", 4, "", 1, true, true, 1),
            QVN_SUCCESS);
  EXPECT_EQ(engine().deleteForwardOwnerSplitKeysTB(1799), QVN_SUCCESS);
}

// ---- Relay ----

TEST(StoreForwardRelay, BothEndsNamedIsRefused) {
  ASSERT_EQ(engine().insertForwardRelayTB(1801, 1802, "R", "f", "h1801", 0), QVN_SUCCESS);
  int peer = -1;
  std::string name = "unset";
  // Giving both the owner id and the recipient id is refused before anything is looked up or
  // written, so the outputs keep their sentinels.
  EXPECT_EQ(engine().getForwardRelayTB(1801, 1802, "h1801", peer, name),
            QVN_ONLY_ONE_PEER_IS_ALLOWED);
  EXPECT_EQ(peer, -1);
  EXPECT_EQ(name, "unset");
}

// An id of 0 means that end is not named. The peer returned is the other end of the link: the
// recipient id when the owner is given, and the owner id when the recipient is given.
TEST(StoreForwardRelay, PeerIdIsTheOtherEndOfTheLink) {
  ASSERT_EQ(engine().insertForwardRelayTB(1803, 1804, "Rec", "file.txt", "h1803", 0), QVN_SUCCESS);
  struct Case {
    int ownerId;
    int recipientId;
    int expectedPeer;
  };
  for (const auto& row : std::vector<Case>{{1803, 0, 1804}, {0, 1804, 1803}}) {
    SCOPED_TRACE(std::to_string(row.ownerId) + "/" + std::to_string(row.recipientId));
    int peer = -1, state = -1;
    std::string name, fileName;
    ASSERT_EQ(engine().getForwardRelayTB(row.ownerId, row.recipientId, "h1803", peer, name,
                                         fileName, state),
              QVN_SUCCESS);
    EXPECT_EQ(peer, row.expectedPeer);
    EXPECT_EQ(name + "|" + fileName + "|" + std::to_string(state), "Rec|file.txt|0");
  }
  int peer = -1;
  // With neither end named there is no row to match, so this reports zero rows rather than the
  // one-peer error.
  EXPECT_EQ(engine().getForwardRelayTB(0, 0, "h1803", peer), QVN_NATIVE_DB_ZERO_ROW_FOUND);
  EXPECT_EQ(peer, -1);
}

TEST(StoreForwardRelay, StateUpdatesByEitherEnd) {
  ASSERT_EQ(engine().insertForwardRelayTB(1805, 1806, "A", "f", "h1805", 0), QVN_SUCCESS);
  ASSERT_EQ(engine().insertForwardRelayTB(1805, 1807, "B", "f", "h1805", 0), QVN_SUCCESS);
  const std::string stateOf =
      "SELECT state FROM ForwardRelaySplitKeys WHERE owner_chat_id = 1805 AND recipient_chat_id = ";
  // Owner 0 names only the recipient, so only recipient 1806's row moves to state 6.
  ASSERT_EQ(engine().updateRecipientForwardRelayStateTB(0, 1806, "h1805", 6), QVN_SUCCESS);
  EXPECT_EQ(firstValue(stateOf + "1806;"), "6");
  EXPECT_EQ(firstValue(stateOf + "1807;"), "0");
  // Both named: the owner end wins and every recipient's row changes.
  ASSERT_EQ(engine().updateRecipientForwardRelayStateTB(1805, 1806, "h1805", 3), QVN_SUCCESS);
  EXPECT_EQ(firstValue(stateOf + "1806;"), "3");
  EXPECT_EQ(firstValue(stateOf + "1807;"), "3");
  // The owner-wide update needs only the owner and the hash, and it reaches every recipient row of
  // that file.
  ASSERT_EQ(engine().updateOwnerForwardRelayTB(1805, "h1805", 7), QVN_SUCCESS);
  EXPECT_EQ(firstValue(stateOf + "1807;"), "7");
}

TEST(StoreForwardRelay, RecipientIdsAreAppended) {
  for (int recipient : {1811, 1812, 1813}) {
    ASSERT_EQ(engine().insertForwardRelayTB(1810, recipient, "r", "f", "h1810", 0), QVN_SUCCESS);
  }
  // The list starts non-empty to show that the getter appends, in insertion order, instead of
  // clearing the list first.
  std::vector<int> ids{5};
  EXPECT_EQ(engine().getForwardReceipientIdsTB(1810, "h1810", ids), QVN_SUCCESS);
  EXPECT_EQ(ids, (std::vector<int>{5, 1811, 1812, 1813}));
  std::vector<int> none{9};
  // An unknown hash returns success, not zero rows, and leaves the list exactly as given.
  EXPECT_EQ(engine().getForwardReceipientIdsTB(1810, "nohash", none), QVN_SUCCESS);
  EXPECT_EQ(none, std::vector<int>{9});
}

// Runs `sql` on a writing connection of its own; false, with the error, when
// it fails.
bool runOnSecondConnection(const std::string& sql) {
  sqlite3* handle = nullptr;
  // SQLITE_OPEN_CREATE is not passed, so a missing database file makes the open fail instead of
  // creating an empty database.
  bool ok = sqlite3_open_v2(engine().getDatabasePath().c_str(), &handle, SQLITE_OPEN_READWRITE,
                            nullptr) == SQLITE_OK;
  char* error = nullptr;
  // sqlite3_exec runs each semicolon-separated statement in turn and stops at the first error, so
  // a multi-statement script can be left half applied.
  ok = ok && sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
  // When the open itself failed, error is still null, and sqlite3_errmsg supplies the text
  // instead.
  if (!ok) ADD_FAILURE() << sql << ": " << (error != nullptr ? error : sqlite3_errmsg(handle));
  // The error message is allocated by SQLite and must be released with sqlite3_free, which accepts
  // null.
  sqlite3_free(error);
  // Closing is needed even after a failed open, because the handle can be set anyway. Closing a
  // null handle does nothing.
  sqlite3_close(handle);
  return ok;
}

// The relay table stands aside for a view of the same columns whose
// recipient column fails ("integer overflow") on every row of an owner's
// file after the first, so a read of the list stops part-way.
class RelayReadFailsAfterFirstRow {
 public:
  RelayReadFailsAfterFirstRow() {
    // abs() of the smallest 64-bit integer has no positive value, so SQLite raises "integer
    // overflow" when it steps onto such a row. Only the row with the lowest splitkeys_id for an
    // owner and file has no earlier row, so only that row reads cleanly.
    broken_ = runOnSecondConnection(
        "ALTER TABLE ForwardRelaySplitKeys RENAME TO ForwardRelaySplitKeysAside;"
        "CREATE VIEW ForwardRelaySplitKeys AS SELECT splitkeys_id, owner_chat_id, "
        "CASE WHEN EXISTS (SELECT 1 FROM ForwardRelaySplitKeysAside earlier WHERE "
        "earlier.owner_chat_id = later.owner_chat_id AND earlier.file_hash = later.file_hash "
        "AND earlier.splitkeys_id < later.splitkeys_id) "
        "THEN abs(-9223372036854775807 - 1) ELSE recipient_chat_id END AS recipient_chat_id, "
        "recipient_name, file_name, file_hash, state, last_splitkeys_updated "
        "FROM ForwardRelaySplitKeysAside later;");
  }
  // The original table is restored so that later tests see the real table. This runs only when
  // construction succeeded, so the cleanup never tries to drop a view that was never created.
  ~RelayReadFailsAfterFirstRow() {
    if (broken_) {
      runOnSecondConnection(
          "DROP VIEW ForwardRelaySplitKeys;"
          "ALTER TABLE ForwardRelaySplitKeysAside RENAME TO ForwardRelaySplitKeys;");
    }
  }
  bool broken() const { return broken_; }

 private:
  bool broken_ = false;
};

TEST(StoreForwardRelay, RecipientIdsReadCutShortIsAnExecutionFailure) {
  for (int recipient : {1821, 1822, 1823}) {
    ASSERT_EQ(engine().insertForwardRelayTB(1820, recipient, "r", "f", "h1820", 0), QVN_SUCCESS);
  }
  std::vector<int> ids{5};
  {
    // This scope closes before the second read, so the destructor has already put the table back
    // by then.
    RelayReadFailsAfterFirstRow failing;
    ASSERT_TRUE(failing.broken());
    LogCapture log;
    // Row 1821 is read, then the next step fails. A count of exactly one logged error shows that
    // the read stops at the failure instead of retrying or carrying on.
    EXPECT_EQ(engine().getForwardReceipientIdsTB(1820, "h1820", ids),
              QVN_NATIVE_DB_ERR_EXECUTING_STATEMENT);
    EXPECT_EQ(log.count("TB: [getForwardReceipientIdsTB] Error executing query: integer overflow"),
              1);
    EXPECT_TRUE(log.contains("TB: matching chatIds found: [1821]"));
  }
  // What was read before the failure stays, after what the list held.
  EXPECT_EQ(ids, (std::vector<int>{5, 1821}));

  std::vector<int> whole;
  // A fresh list read after the restore gets all three recipients in insertion order.
  EXPECT_EQ(engine().getForwardReceipientIdsTB(1820, "h1820", whole), QVN_SUCCESS);
  EXPECT_EQ(whole, (std::vector<int>{1821, 1822, 1823}));
}

// A request is stamped when it goes up to the owner; the owner's answer is
// for the waiting record that asked first.
std::string requestStamp(int recipientId) {
  // The lookup is by recipient id alone, so each test that uses it gives every recipient id a
  // single relay row.
  return firstValue("SELECT last_splitkeys_updated FROM ForwardRelaySplitKeys WHERE "
                    "recipient_chat_id = " +
                    std::to_string(recipientId) + ";");
}

void asks(int recipientId, const std::string& fileHash) {
  // The stamp comes before the state change. The test below shows that stamping while already
  // waiting keeps the first time, while stamping after an answer takes a new time.
  ASSERT_EQ(engine().stampForwardRelayRequestTB(recipientId, fileHash), QVN_SUCCESS);
  ASSERT_EQ(engine().updateRecipientForwardRelayStateTB(
                0, recipientId, fileHash, QVN_SPLITKEYS_STATE_TYPE_RELAY_SPLITKEY_TO_OWNER),
            QVN_SUCCESS);
}

void answered(int recipientId, const std::string& fileHash) {
  // Moving a record to the to-recipient state takes it out of the set that
  // getWaitingForwardRelayTB chooses from.
  ASSERT_EQ(engine().updateRecipientForwardRelayStateTB(
                0, recipientId, fileHash, QVN_SPLITKEYS_STATE_TYPE_RELAY_SPLITKEY_TO_RECIPIENT),
            QVN_SUCCESS);
}

int waitingRecipient(int ownerId, const std::string& fileHash) {
  int recipientId = -1;
  // This is a non-fatal check because the helper returns int, and gtest's fatal assertions need a
  // void function. If nothing is found, -1 is returned.
  EXPECT_EQ(engine().getWaitingForwardRelayTB(ownerId, fileHash, recipientId), QVN_SUCCESS);
  return recipientId;
}

TEST(StoreForwardRelay, AnswerIsForTheWaitingRecordThatAskedFirst) {
  for (int recipient : {1851, 1852, 1853}) {
    ASSERT_EQ(engine().insertForwardRelayTB(1850, recipient, "r", "f", "h1850", 0), QVN_SUCCESS);
  }
  // Waiting, but for another file or from another owner chat.
  ASSERT_EQ(engine().insertForwardRelayTB(1850, 1854, "r", "f", "other1850", 0), QVN_SUCCESS);
  ASSERT_EQ(engine().insertForwardRelayTB(1855, 1856, "r", "f", "h1850", 0), QVN_SUCCESS);
  // These two ask before any h1850 request, so their stamps are earliest. Picking either one would
  // mean the lookup ignored the file or the owner chat.
  ASSERT_NO_FATAL_FAILURE(asks(1854, "other1850"));
  ASSERT_NO_FATAL_FAILURE(asks(1856, "h1850"));

  // 1853 asks before 1851 although it was inserted after it, so the line follows the stamp and not
  // the record id.
  ASSERT_NO_FATAL_FAILURE(asks(1853, "h1850"));
  ASSERT_NO_FATAL_FAILURE(asks(1851, "h1850"));
  for (int recipient : {1853, 1851}) {
    const std::string stamp = requestStamp(recipient);
    SCOPED_TRACE(stamp);
    EXPECT_TRUE(std::regex_match(
        stamp, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}")));
    // strftime('%s', ...) reads the stamp as UTC, so being within 2 seconds of now shows the stamp
    // is a UTC time.
    EXPECT_EQ(countRows("ForwardRelaySplitKeys",
                        "recipient_chat_id = " + std::to_string(recipient) +
                            " AND abs(strftime('%s', last_splitkeys_updated) - "
                            "strftime('%s', 'now')) <= 2"),
              1)
        << "a UTC time of now";
  }
  // The fixed-width format sorts as text in time order. The strict order relies on the microsecond
  // part to tell apart two requests made in quick succession.
  EXPECT_LT(requestStamp(1853), requestStamp(1851));
  EXPECT_EQ(waitingRecipient(1850, "h1850"), 1853);

  // Asking again while waiting keeps the place in line.
  const std::string firstAsked = requestStamp(1853);
  ASSERT_NO_FATAL_FAILURE(asks(1853, "h1850"));
  EXPECT_EQ(requestStamp(1853), firstAsked);
  EXPECT_EQ(waitingRecipient(1850, "h1850"), 1853);

  // Answering the head of the line hands the place to the next oldest stamp, which is 1851.
  ASSERT_NO_FATAL_FAILURE(answered(1853, "h1850"));
  EXPECT_EQ(waitingRecipient(1850, "h1850"), 1851);
  // Once answered, asking again goes to the back of the line.
  ASSERT_NO_FATAL_FAILURE(asks(1853, "h1850"));
  // 1853's new stamp is later than 1851's, so 1851 stays first.
  EXPECT_EQ(waitingRecipient(1850, "h1850"), 1851);
  ASSERT_NO_FATAL_FAILURE(answered(1851, "h1850"));
  EXPECT_EQ(waitingRecipient(1850, "h1850"), 1853);
}

TEST(StoreForwardRelay, RequestsOfOneInstantGoInTheOrderOfTheirRecords) {
  for (int recipient : {1861, 1862}) {
    ASSERT_EQ(engine().insertForwardRelayTB(1860, recipient, "r", "f", "h1860", 0), QVN_SUCCESS);
  }
  ASSERT_NO_FATAL_FAILURE(asks(1862, "h1860"));
  ASSERT_NO_FATAL_FAILURE(asks(1861, "h1860"));
  // Both records are given one identical stamp. The tie is then broken by record order, so 1861,
  // inserted first, wins even though 1862 asked first.
  ASSERT_TRUE(runOnSecondConnection("UPDATE ForwardRelaySplitKeys SET last_splitkeys_updated = "
                                    "'2031-05-06 07:08:09.123456' WHERE owner_chat_id = 1860;"));
  EXPECT_EQ(waitingRecipient(1860, "h1860"), 1861);
  ASSERT_NO_FATAL_FAILURE(answered(1861, "h1860"));
  EXPECT_EQ(waitingRecipient(1860, "h1860"), 1862);
}

// 1871 never asked and 1872 has been answered, so nothing is waiting on h1870. An unknown hash
// gives the same zero-row result, and the output keeps its -1.
TEST(StoreForwardRelay, NoWaitingRecordLeavesTheOutput) {
  ASSERT_EQ(engine().insertForwardRelayTB(1870, 1871, "r", "f", "h1870", 0), QVN_SUCCESS);
  ASSERT_EQ(engine().insertForwardRelayTB(1870, 1872, "r", "f", "h1870", 0), QVN_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(asks(1872, "h1870"));
  ASSERT_NO_FATAL_FAILURE(answered(1872, "h1870"));
  for (const char* hash : {"h1870", "nohash"}) {
    SCOPED_TRACE(hash);
    int recipientId = -1;
    LogCapture log;
    EXPECT_EQ(engine().getWaitingForwardRelayTB(1870, hash, recipientId),
              QVN_NATIVE_DB_ZERO_ROW_FOUND);
    EXPECT_EQ(recipientId, -1);
    EXPECT_TRUE(log.contains("TB: [getWaitingForwardRelayTB] Zero row found"));
  }
}

// ---- Forward recipient ----

TEST(StoreForwardRecipient, GuardedInsertAndGrant) {
  ASSERT_EQ(engine().insertForwardRecipientTB(1901, 1902, "f.txt", "h1901", "kdf", 0, 4, "", 0,
                                              false, false),
            QVN_SUCCESS);
  // The same owner, relay and hash a second time is ignored: it returns success but adds no row,
  // and later reads still show the first row's values.
  ASSERT_EQ(engine().insertForwardRecipientTB(1901, 1902, "f.txt", "h1901", "other", 1, 4, "x", 5,
                                              true, true),
            QVN_SUCCESS);
  EXPECT_EQ(countRows("ForwardRecipientSplitKeys", "relay_chat_id = 1902"), 1);

  int minShare = 0;
  std::string points = "caller's";
  // While the record is still in state 0, minShare is written (4) but the points output keeps the
  // caller's value.
  ASSERT_EQ(engine().getOwnersForwardRecipientSplitKeysPointsTB(1902, "h1901", minShare, points),
            QVN_SUCCESS);
  EXPECT_EQ(minShare, 4);
  EXPECT_EQ(points, "caller's");

  LogCapture log;
  // The expiry read back below is now plus 900 seconds, which is 15 times 60.
  ASSERT_EQ(engine().updateForwardRecipientSplitKeysFileAttributesTB(1902, "h1901", 1, 0, 15,
                                                                     "kdfGranted", kPoints),
            QVN_SUCCESS);
  EXPECT_TRUE(log.contains(
      "TB: [updateForwardRecipientSplitKeysFileAttributesTB] Updated in the TB "
      "ForwardRecipientSplitKeys"));
  // Only after the state is set to 1 does the points getter hand back the stored points.
  ASSERT_EQ(engine().updateForwardRecipientSplitKeysStateTB(1902, "h1901", 1), QVN_SUCCESS);
  ASSERT_EQ(engine().getOwnersForwardRecipientSplitKeysPointsTB(1902, "h1901", minShare, points),
            QVN_SUCCESS);
  EXPECT_EQ(points, kPoints);
  std::string kdf;
  int state = -1;
  int64_t expiry = 0;
  ASSERT_EQ(engine().getForwardRecipientSplitKeysTB(1902, "h1901", kdf, state, expiry),
            QVN_SUCCESS);
  EXPECT_EQ(kdf, "kdfGranted");
  EXPECT_EQ(state, 1);
  expectAbout(expiry, nowSeconds() + 900);
}

TEST(StoreForwardRecipient, RevocationReset) {
  // The record is inserted fully granted, so the revoke below visibly clears each permission.
  ASSERT_EQ(engine().insertForwardRecipientTB(1903, 1904, "f", "h1903", "kdf", 1, 4, kPoints, 60,
                                              true, true),
            QVN_SUCCESS);
  ASSERT_EQ(engine().updateForwardRecipientSplitKeysStateTB(
                1904, "h1903", QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED),
            QVN_SUCCESS);
  int minShare = -1;
  std::string points = "caller's";
  // After the revoke, minShare comes back as 0 and the points output is again left alone.
  ASSERT_EQ(engine().getOwnersForwardRecipientSplitKeysPointsTB(1904, "h1903", minShare, points),
            QVN_SUCCESS);
  EXPECT_EQ(minShare, 0);
  EXPECT_EQ(points, "caller's");
  // "kdf3000|1" reads as follows: the kdf name is kept, the state is 3, download, forward and
  // access are all 0, and the expiry is now.
  EXPECT_EQ(firstValue("SELECT kdf_name || state || can_download || can_forward || access_time || "
                       "'|' || (abs(expiry_time - strftime('%s','now')) <= 2) FROM "
                       "ForwardRecipientSplitKeys WHERE relay_chat_id = 1904;"),
            "kdf3000|1");
}

TEST(StoreForwardRecipient, MissingRowsLeaveOutputs) {
  std::string kdf = "unset";
  int state = -1;
  int64_t expiry = -1;
  EXPECT_EQ(engine().getForwardRecipientSplitKeysTB(1905, "none", kdf, state, expiry),
            QVN_NATIVE_DB_ZERO_ROW_FOUND);
  // All three outputs keep their preset values, concatenated here as "unset", "-1" and "-1".
  EXPECT_EQ(kdf + std::to_string(state) + std::to_string(expiry), "unset-1-1");
  int minShare = 3;
  std::string points = "kept";
  EXPECT_EQ(engine().getOwnersForwardRecipientSplitKeysPointsTB(1905, "none", minShare, points),
            QVN_NATIVE_DB_ZERO_ROW_FOUND);
  EXPECT_EQ(std::to_string(minShare) + points, "3kept");
  // The state update and the file delete match nothing, yet both return success.
  EXPECT_EQ(engine().updateForwardRecipientSplitKeysStateTB(1905, "none", 3), QVN_SUCCESS);
  EXPECT_EQ(engine().deleteForwardRecipientSplitKeysForFileTB(1905, "none"), QVN_SUCCESS);
}

TEST(StoreForwardRecipient, DeletesRemoveOnlyTheirRows) {
  ASSERT_EQ(engine().insertForwardRecipientTB(1, 1906, "a", "h1", "k", 0, 4, "", 0, false, false),
            QVN_SUCCESS);
  ASSERT_EQ(engine().insertForwardRecipientTB(1, 1906, "b", "h2", "k", 0, 4, "", 0, false, false),
            QVN_SUCCESS);
  ASSERT_EQ(engine().insertForwardRecipientTB(1, 1907, "a", "h1", "k", 0, 4, "", 0, false, false),
            QVN_SUCCESS);
  // The file delete removes only h1 for relay 1906. Relay 1907's h1 row survives both deletes, so
  // both are keyed by relay.
  EXPECT_EQ(engine().deleteForwardRecipientSplitKeysForFileTB(1906, "h1"), QVN_SUCCESS);
  EXPECT_EQ(countRows("ForwardRecipientSplitKeys", "relay_chat_id = 1906"), 1);
  EXPECT_EQ(engine().deleteForwardRecipientSplitKeysForPeerTB(1906), QVN_SUCCESS);
  EXPECT_EQ(countRows("ForwardRecipientSplitKeys", "relay_chat_id = 1906"), 0);
  EXPECT_EQ(countRows("ForwardRecipientSplitKeys", "relay_chat_id = 1907"), 1);
}

}  // namespace
