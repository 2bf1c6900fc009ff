// Sent and received split-key records.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "store_test_support.h"

namespace {

using namespace store_test;

// ---- Sent split keys ----

TEST(StoreSentSplitKeys, NewRowReadsBackWithNoRights) {
  // The value is too large for a double to hold exactly, so the equality below shows the secret is
  // stored and read back as an exact 64-bit integer.
  const uint64_t secret = 8999999999999999999ULL;
  ASSERT_EQ(engine().insertSentSplitKeysTB(1401, "a_c1401xyz.txt.qvn", "hash1401", "kdf1401",
                                           secret, "1,2;2,3;3,4;4,5;", "all8"),
            QVN_SUCCESS);
  // Every output starts at a value the getter must overwrite (expiry and access -1, the three
  // flags true), so each expectation below proves that field was written.
  std::string kdf, mine, all;
  uint64_t top = 0;
  int64_t expiry = -1;
  bool revoked = true, download = true, forward = true;
  int access = -1;
  ASSERT_EQ(engine().getSentSplitKeysForFilehashTB(1401, "hash1401", kdf, top, mine, all, expiry,
                                                   revoked, download, forward, access),
            QVN_SUCCESS);
  EXPECT_EQ(kdf, "kdf1401");
  EXPECT_EQ(top, secret);
  EXPECT_EQ(mine, "1,2;2,3;3,4;4,5;");
  EXPECT_EQ(all, "all8");
  // A freshly inserted row grants nothing: expiry 0, revoked, download and forward all false, and
  // 0 access minutes.
  EXPECT_EQ(expiry, 0);
  EXPECT_FALSE(revoked);
  EXPECT_FALSE(download);
  EXPECT_FALSE(forward);
  EXPECT_EQ(access, 0);
}

TEST(StoreSentSplitKeys, LookupByNameFillsTheHashAndOnlySuppliedOutputs) {
  ASSERT_EQ(engine().insertSentSplitKeysTB(1402, "b.qvn", "hash1402", "kdf1402", 1234, "m", "a"),
            QVN_SUCCESS);
  std::string hash = "unset", kdf = "unset";
  uint64_t top = 0;
  // With a name given, the lookup goes by name and writes the stored hash into the hash output,
  // replacing "unset".
  ASSERT_EQ(engine().getSentSplitKeysTB(1402, "b.qvn", hash, kdf, top), QVN_SUCCESS);
  EXPECT_EQ(hash, "hash1402");
  EXPECT_EQ(kdf, "kdf1402");
  EXPECT_EQ(top, 1234u);

  // By hash when the name is empty; the hash output then keeps its text.
  std::string byHash = "hash1402";
  std::string mine = "unset";
  // With an empty name the hash argument becomes the search key; std::nullopt skips the kdf and
  // top outputs, and mine still receives the stored "m".
  ASSERT_EQ(engine().getSentSplitKeysTB(1402, "", byHash, std::nullopt, std::nullopt, mine),
            QVN_SUCCESS);
  EXPECT_EQ(byHash, "hash1402");
  EXPECT_EQ(mine, "m");
}

TEST(StoreSentSplitKeys, MissingKeysAndRowsLeaveOutputs) {
  std::string kdf = "unset";
  // An empty name and no hash leave nothing to search by, so the call fails with QVN_FAILURE and
  // writes no output.
  EXPECT_EQ(engine().getSentSplitKeysTB(1403, "", std::nullopt, kdf), QVN_FAILURE);
  EXPECT_EQ(kdf, "unset");

  // Capture starts after the QVN_FAILURE call, so the counts below see only the two lookups that
  // follow, in a log file of their own.
  LogCapture log;
  std::string hash = "unset";
  // A name that matches no row returns QVN_NATIVE_DB_ZERO_ROW_FOUND rather than QVN_FAILURE, and
  // both outputs keep "unset".
  EXPECT_EQ(engine().getSentSplitKeysTB(1403, "none.qvn", hash, kdf), QVN_NATIVE_DB_ZERO_ROW_FOUND);
  EXPECT_EQ(hash + kdf, "unsetunset");
  int64_t expiry = 5;
  EXPECT_EQ(engine().getSentSplitKeysForFilehashTB(1403, "nohash", kdf, std::nullopt, std::nullopt,
                                                   std::nullopt, expiry),
            QVN_NATIVE_DB_ZERO_ROW_FOUND);
  EXPECT_EQ(expiry, 5);
  // Each getter logs its miss exactly once, under its own bracketed method name.
  EXPECT_EQ(log.count("TB: [getSentSplitKeysTB] Zero row found"), 1);
  EXPECT_EQ(log.count("TB: [getSentSplitKeysForFilehashTB] Zero row found"), 1);
}

TEST(StoreSentSplitKeys, AttributesSetRightsAndRestartTheWindow) {
  ASSERT_EQ(engine().insertSentSplitKeysTB(1404, "c.qvn", "hash1404", "k", 1, "m", "a"),
            QVN_SUCCESS);
  // The arguments after the name are download, forward and access minutes; the expiry window
  // restarts from the time of this call.
  ASSERT_EQ(engine().updateSentSplitKeysFileAttributesTB(1404, "c.qvn", true, false, 10),
            QVN_SUCCESS);
  int64_t expiry = 0;
  bool download = false, forward = true;
  int access = 0;
  ASSERT_EQ(engine().getSentSplitKeysForFilehashTB(1404, "hash1404", std::nullopt, std::nullopt,
                                                   std::nullopt, std::nullopt, expiry,
                                                   std::nullopt, download, forward, access),
            QVN_SUCCESS);
  // Expiry is the call time plus access minutes in seconds, so 10 minutes gives now + 600, within
  // the two-second tolerance of expectAbout.
  expectAbout(expiry, nowSeconds() + 600);
  EXPECT_TRUE(download);
  EXPECT_FALSE(forward);
  EXPECT_EQ(access, 10);

  // Access 0 minutes puts the expiry at the current time, and the two flags swap.
  ASSERT_EQ(engine().updateSentSplitKeysFileAttributesTB(1404, "c.qvn", false, true, 0),
            QVN_SUCCESS);
  ASSERT_EQ(engine().getSentSplitKeysForFilehashTB(1404, "hash1404", std::nullopt, std::nullopt,
                                                   std::nullopt, std::nullopt, expiry,
                                                   std::nullopt, download, forward, access),
            QVN_SUCCESS);
  expectAbout(expiry, nowSeconds());
  EXPECT_FALSE(download);
  EXPECT_TRUE(forward);
  EXPECT_EQ(access, 0);
}

TEST(StoreSentSplitKeys, RevocationByHashChangesEveryRowOfThatHashOnly) {
  ASSERT_EQ(engine().insertSentSplitKeysTB(1405, "d1.qvn", "hash1405", "k", 1, "m", "a"),
            QVN_SUCCESS);
  ASSERT_EQ(engine().insertSentSplitKeysTB(1405, "d2.qvn", "hash1405", "k", 1, "m", "a"),
            QVN_SUCCESS);
  ASSERT_EQ(engine().insertSentSplitKeysTB(1405, "e.qvn", "other1405", "k", 1, "m", "a"),
            QVN_SUCCESS);
  // Only d2.qvn gets can_download, so the count of 1 after revocation shows that revoking leaves
  // the other columns as they were.
  ASSERT_EQ(engine().updateSentSplitKeysFileAttributesTB(1405, "d2.qvn", true, true, 5),
            QVN_SUCCESS);
  // Revocation is keyed by recipient and hash, so d1.qvn and d2.qvn both change while e.qvn, with
  // another hash, stays.
  EXPECT_EQ(engine().updateSentSplitKeysRevokedTB(1405, "hash1405", true), QVN_SUCCESS);
  EXPECT_EQ(countRows("SentSplitKeys", "recipient_id = 1405 AND revoked = 1"), 2);
  EXPECT_EQ(countRows("SentSplitKeys", "recipient_id = 1405 AND can_download = 1"), 1);
  // Passing false clears the flag on the same two rows.
  EXPECT_EQ(engine().updateSentSplitKeysRevokedTB(1405, "hash1405", false), QVN_SUCCESS);
  EXPECT_EQ(countRows("SentSplitKeys", "recipient_id = 1405 AND revoked = 1"), 0);
  // An update that matches no row is not an error.
  EXPECT_EQ(engine().updateSentSplitKeysRevokedTB(1406, "nohash", true), QVN_SUCCESS);
}

TEST(StoreSentSplitKeys, DeletesRemoveOnlyTheirRows) {
  ASSERT_EQ(engine().insertSentSplitKeysTB(1407, "f.qvn", "h1", "k", 1, "m", "a"), QVN_SUCCESS);
  ASSERT_EQ(engine().insertSentSplitKeysTB(1407, "g.qvn", "h2", "k", 1, "m", "a"), QVN_SUCCESS);
  ASSERT_EQ(engine().insertSentSplitKeysTB(1408, "h.qvn", "h1", "k", 1, "m", "a"), QVN_SUCCESS);
  // Deleting by recipient and hash removes f.qvn only; g.qvn (hash h2) and recipient 1408's row
  // with the same h1 stay.
  EXPECT_EQ(engine().deleteSentSplitKeysForFileTB(1407, "h1"), QVN_SUCCESS);
  EXPECT_EQ(countRows("SentSplitKeys", "recipient_id = 1407"), 1);
  // Deleting by peer then clears the rest of recipient 1407 and leaves 1408's row alone.
  EXPECT_EQ(engine().deleteSentSplitKeysForPeerTB(1407), QVN_SUCCESS);
  EXPECT_EQ(countRows("SentSplitKeys", "recipient_id = 1407"), 0);
  EXPECT_EQ(countRows("SentSplitKeys", "recipient_id = 1408"), 1);
}

// ---- Received split keys ----

const std::string kEnciphered("\x01\x00\x02\xff\x00z", 6);

TEST(StoreReceivedSplitKeys, GuardedInsertKeepsTheFirstRow) {
  // After the kdf name come the state, minimum share 4, the points blob, download 1, forward 0 and
  // access 30 minutes, as the reads further down confirm.
  ASSERT_EQ(engine().insertReceivedSplitKeysTB(1501, "r.txt", "hash1501", "kdfA",
                                               QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE, 4,
                                               kEnciphered, 1, 0, 30),
            QVN_SUCCESS);
  // A second insert with the same sender, name and hash returns QVN_SUCCESS but neither adds a row
  // nor replaces the first, so kdf_name stays kdfA.
  EXPECT_EQ(engine().insertReceivedSplitKeysTB(1501, "r.txt", "hash1501", "kdfB", 2, 4, "x", 0, 1,
                                               0),
            QVN_SUCCESS);
  EXPECT_EQ(countRows("ReceivedSplitKeys", "sender_id = 1501"), 1);
  EXPECT_EQ(firstValue("SELECT kdf_name FROM ReceivedSplitKeys WHERE sender_id = 1501;"), "kdfA");
  // Another name or another hash is another record.
  ASSERT_EQ(engine().insertReceivedSplitKeysTB(1501, "r2.txt", "hash1501", "k", 1, 4, "x", 0, 0, 0),
            QVN_SUCCESS);
  ASSERT_EQ(engine().insertReceivedSplitKeysTB(1501, "r.txt", "hash1501b", "k", 1, 4, "x", 0, 0, 0),
            QVN_SUCCESS);
  // A different name or a different hash each stored a row, so sender 1501 now has three.
  EXPECT_EQ(countRows("ReceivedSplitKeys", "sender_id = 1501"), 3);

  int minShare = 0;
  std::string points;
  // Two rows carry hash1501 (r.txt and r2.txt); the expected points match only the r.txt row, and
  // the blob is compared byte for byte at its full length.
  ASSERT_EQ(engine().getPeerSplitKeysPointsTB(1501, "hash1501", minShare, points), QVN_SUCCESS);
  EXPECT_EQ(minShare, 4);
  EXPECT_EQ(points, kEnciphered);

  bool download = false, forward = true;
  int32_t access = 0;
  int64_t expiry = 0;
  ASSERT_EQ(engine().getReceivedSplitKeysFileAttributesTB(1501, "r.txt", download, forward, access,
                                                          expiry),
            QVN_SUCCESS);
  EXPECT_TRUE(download);
  EXPECT_FALSE(forward);
  EXPECT_EQ(access, 30);
  // 30 access minutes put the expiry at now + 30 × 60 = now + 1800 seconds.
  expectAbout(expiry, nowSeconds() + 1800);
}

TEST(StoreReceivedSplitKeys, WideGetterKeysByNameOrByHash) {
  ASSERT_EQ(engine().insertReceivedSplitKeysTB(1502, "w.txt", "hash1502", "kdfW", 1, 4, "p", 0, 0,
                                               0),
            QVN_SUCCESS);
  std::string wrongHash = "not-the-hash";
  std::string kdf;
  int state = -1;
  int64_t expiry = -1;
  // A name ignores the hash entirely, and the hash is never written.
  ASSERT_EQ(engine().getReceivedSplitKeysTB(1502, "w.txt", wrongHash, kdf, state, expiry),
            QVN_SUCCESS);
  EXPECT_EQ(wrongHash, "not-the-hash");
  EXPECT_EQ(kdf, "kdfW");
  EXPECT_EQ(state, 1);
  // The row was stored with 0 access minutes, so its expiry is the insert time.
  expectAbout(expiry, nowSeconds());

  std::string hash = "hash1502";
  kdf.clear();
  // An empty name switches the lookup to the hash.
  ASSERT_EQ(engine().getReceivedSplitKeysTB(1502, "", hash, kdf), QVN_SUCCESS);
  EXPECT_EQ(kdf, "kdfW");

  kdf = "unset";
  // An empty name with no hash fails outright and an unknown name is a zero-row result; kdf keeps
  // "unset" through both calls.
  EXPECT_EQ(engine().getReceivedSplitKeysTB(1502, "", std::nullopt, kdf), QVN_FAILURE);
  EXPECT_EQ(engine().getReceivedSplitKeysTB(1502, "none.txt", std::nullopt, kdf),
            QVN_NATIVE_DB_ZERO_ROW_FOUND);
  EXPECT_EQ(kdf, "unset");
}

TEST(StoreReceivedSplitKeys, RevocationResetsEverythingThatGrantsAccess) {
  ASSERT_EQ(engine().insertReceivedSplitKeysTB(1503, "v.txt", "hash1503", "kdfV", 1, 4,
                                               kEnciphered, 1, 1, 60),
            QVN_SUCCESS);
  LogCapture log;
  // The row starts with download 1, forward 1 and 60 access minutes; setting the revoked state
  // resets all of these.
  ASSERT_EQ(engine().updateReceivedSplitKeysStateTB(1503, "hash1503",
                                                    QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED),
            QVN_SUCCESS);
  EXPECT_TRUE(log.contains("[updateReceivedSplitKeysStateTB] State updated successfully"));
  int minShare = -1;
  std::string points = "caller's";
  // After revocation the lookup still succeeds, but minShare reads 0 and points keeps the caller's
  // text, so the revoked row yields no points.
  ASSERT_EQ(engine().getPeerSplitKeysPointsTB(1503, "hash1503", minShare, points), QVN_SUCCESS);
  EXPECT_EQ(minShare, 0);
  EXPECT_EQ(points, "caller's");
  int state = 0;
  int64_t expiry = 0;
  std::string kdf;
  ASSERT_EQ(engine().getReceivedSplitKeysTB(1503, "v.txt", std::nullopt, kdf, state, expiry),
            QVN_SUCCESS);
  EXPECT_EQ(state, QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED);
  EXPECT_EQ(kdf, "kdfV");
  // Access minutes are now 0, so the expiry sits at about the current time.
  expectAbout(expiry, nowSeconds());
  // The three columns are concatenated as text, so "000" means each of them is 0.
  EXPECT_EQ(firstValue("SELECT can_download || can_forward || access_time FROM ReceivedSplitKeys "
                       "WHERE sender_id = 1503;"),
            "000");

  // Reactivation changes only the state; renewal brings the rest back.
  ASSERT_EQ(engine().updateReceivedSplitKeysStateTB(1503, "hash1503", 1), QVN_SUCCESS);
  // Renewal stores a new kdf name and new points; together with the attribute update below, it
  // brings back what revocation removed, except the minimum share.
  ASSERT_EQ(engine().updateReceivedSplitKeysTB(1503, "hash1503", "kdfNew", kEnciphered),
            QVN_SUCCESS);
  ASSERT_EQ(engine().updateReceivedSplitKeysFileAttributesTB(1503, "hash1503", 1, 0, 0),
            QVN_SUCCESS);
  points.clear();
  ASSERT_EQ(engine().getPeerSplitKeysPointsTB(1503, "hash1503", minShare, points), QVN_SUCCESS);
  EXPECT_EQ(points, kEnciphered);
  // The minimum share stays 0, because neither the renewal nor the attribute update sets it again.
  EXPECT_EQ(minShare, 0);
  ASSERT_EQ(engine().getReceivedSplitKeysTB(1503, "v.txt", std::nullopt, kdf, state, expiry),
            QVN_SUCCESS);
  EXPECT_EQ(state, 1);
  EXPECT_EQ(kdf, "kdfNew");
  // Access 0 in the attribute update puts the expiry at the current time.
  expectAbout(expiry, nowSeconds());
}

TEST(StoreReceivedSplitKeys, PeerAccessTimesAreClampedBeforeTheExpiry) {
  struct Case {
    int32_t accessTime;
    int32_t stored;
    int64_t offset;
  };
  // Using int64_t{} keeps the minutes-to-seconds product in 64 bits.
  const int64_t maxOffset = int64_t{QVN_MAX_ACCESS_TIME_MINUTES} * 60;
  int chat = 1504;
  // Each case gives the access minutes passed in, the minutes expected back, and the expected
  // expiry offset in seconds: negatives down to INT32_MIN clamp to 0, and anything above
  // QVN_MAX_ACCESS_TIME_MINUTES, up to INT32_MAX, clamps to that maximum.
  for (const auto& row : std::vector<Case>{
           {-5, 0, 0},
           {INT32_MIN, 0, 0},
           {QVN_MAX_ACCESS_TIME_MINUTES, QVN_MAX_ACCESS_TIME_MINUTES, maxOffset},
           {QVN_MAX_ACCESS_TIME_MINUTES + 1, QVN_MAX_ACCESS_TIME_MINUTES, maxOffset},
           {INT32_MAX, QVN_MAX_ACCESS_TIME_MINUTES, maxOffset},
       }) {
    SCOPED_TRACE("access time " + std::to_string(row.accessTime));
    // Each case gets a sender id of its own (1505 to 1509), because one database serves the whole
    // test process.
    ++chat;
    ASSERT_EQ(engine().insertReceivedSplitKeysTB(chat, "c.txt", "hc", "k", 1, 4, "p", 0, 0,
                                                 row.accessTime),
              QVN_SUCCESS);
    bool download, forward;
    int32_t access = -1;
    int64_t expiry = 0;
    ASSERT_EQ(engine().getReceivedSplitKeysFileAttributesTB(chat, "c.txt", download, forward,
                                                            access, expiry),
              QVN_SUCCESS);
    EXPECT_EQ(access, row.stored);
    expectAbout(expiry, nowSeconds() + row.offset);

    // The update is keyed by hash and the read by name; the update path must clamp exactly as the
    // insert does.
    ASSERT_EQ(engine().updateReceivedSplitKeysFileAttributesTB(chat, "hc", 0, 0, row.accessTime),
              QVN_SUCCESS);
    ASSERT_EQ(engine().getReceivedSplitKeysFileAttributesTB(chat, "c.txt", download, forward,
                                                            access, expiry),
              QVN_SUCCESS);
    EXPECT_EQ(access, row.stored);
    expectAbout(expiry, nowSeconds() + row.offset);
  }
}

TEST(StoreReceivedSplitKeys, MissingRowsLeaveOutputsAndWritesSucceed) {
  int minShare = 9;
  std::string points = "kept";
  EXPECT_EQ(engine().getPeerSplitKeysPointsTB(1520, "none", minShare, points),
            QVN_NATIVE_DB_ZERO_ROW_FOUND);
  // A missing row leaves both outputs as the caller gave them.
  EXPECT_EQ(std::to_string(minShare) + points, "9kept");
  bool download = true, forward = true;
  int32_t access = 7;
  int64_t expiry = 8;
  EXPECT_EQ(engine().getReceivedSplitKeysFileAttributesTB(1520, "none", download, forward, access,
                                                          expiry),
            QVN_NATIVE_DB_ZERO_ROW_FOUND);
  EXPECT_TRUE(download && forward);
  EXPECT_EQ(access, 7);
  EXPECT_EQ(expiry, 8);
  // Every write and delete aimed at a missing row returns QVN_SUCCESS, whatever state value is
  // passed.
  EXPECT_EQ(engine().updateReceivedSplitKeysStateTB(1520, "none", 3), QVN_SUCCESS);
  EXPECT_EQ(engine().updateReceivedSplitKeysStateTB(1520, "none", 2), QVN_SUCCESS);
  EXPECT_EQ(engine().updateReceivedSplitKeysTB(1520, "none", "k", "p"), QVN_SUCCESS);
  EXPECT_EQ(engine().updateReceivedSplitKeysFileAttributesTB(1520, "none", 1, 1, 1), QVN_SUCCESS);
  EXPECT_EQ(engine().deleteReceivedSplitKeysForFileTB(1520, "none"), QVN_SUCCESS);
  EXPECT_EQ(engine().deleteReceivedSplitKeysForPeerTB(1520), QVN_SUCCESS);
}

TEST(StoreReceivedSplitKeys, DeletesRemoveOnlyTheirRows) {
  ASSERT_EQ(engine().insertReceivedSplitKeysTB(1521, "a", "h1", "k", 1, 4, "p", 0, 0, 0),
            QVN_SUCCESS);
  ASSERT_EQ(engine().insertReceivedSplitKeysTB(1521, "b", "h2", "k", 1, 4, "p", 0, 0, 0),
            QVN_SUCCESS);
  ASSERT_EQ(engine().insertReceivedSplitKeysTB(1522, "a", "h1", "k", 1, 4, "p", 0, 0, 0),
            QVN_SUCCESS);
  // Only sender 1521's h1 row goes; sender 1522's row with the same hash stays.
  EXPECT_EQ(engine().deleteReceivedSplitKeysForFileTB(1521, "h1"), QVN_SUCCESS);
  EXPECT_EQ(countRows("ReceivedSplitKeys", "sender_id = 1521"), 1);
  EXPECT_EQ(engine().deleteReceivedSplitKeysForPeerTB(1521), QVN_SUCCESS);
  EXPECT_EQ(countRows("ReceivedSplitKeys", "sender_id = 1521"), 0);
  EXPECT_EQ(countRows("ReceivedSplitKeys", "sender_id = 1522"), 1);
}

}  // namespace
