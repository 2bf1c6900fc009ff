// The store's split-key records: what the owner keeps per protected file and
// chat (SentSplitKeys), and what a recipient keeps per granted file
// (ReceivedSplitKeys).

#include <cstdint>
#include <mutex>
#include <string>

#include "qvn_db_statement.h"
#include "qvn_logging.h"
#include "qvn_si.h"

// ---- Sent split keys ----

qvn_status_t SystemInstance::insertSentSplitKeysTB(int chatId, std::string fName,
                                                   std::string fHash, std::string kdfName,
                                                   uint64_t tSecert, std::string mySplitKeysPts,
                                                   std::string allSplitKeysPts) {
  // The lock guard is declared before the statement, so the statement is finalised before the
  // mutex is released. With no connection the method returns QVN_NATIVE_DB_CONNECTION_FAILED
  // before preparing anything.
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // Columns not named here, such as revoked, the permissions, access_time and expiry_time, take
  // whatever defaults the table defines until updateSentSplitKeysRevokedTB or
  // updateSentSplitKeysFileAttributesTB set them.
  QvnStatement st(db,
                  "INSERT INTO SentSplitKeys (file_name, file_hash, kdf_name, top_secret, "
                  "my_share_points, all_share_points, recipient_id) VALUES (?, ?, ?, ?, ?, ?, ?);");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindText(1, fName);
  st.bindText(2, fHash);
  st.bindText(3, kdfName);
  // The unsigned secret is stored through a signed cast. For example, 2^63 is stored as INT64_MIN,
  // and the matching cast back when reading restores 2^63, so no bits are lost.
  st.bindInt64(4, static_cast<int64_t>(tSecert));
  st.bindText(5, mySplitKeysPts);
  st.bindText(6, allSplitKeysPts);
  st.bindInt(7, chatId);
  // Any step result other than SQLITE_DONE, such as a constraint failure, returns
  // QVN_NATIVE_DB_ERR_EXECUTING_STATEMENT and skips the success log.
  QVN_STORE_STEP_WRITER_OR_RETURN(st);
  QVN_LOG(QVN_LOG_INFORMATION, "Records created Successfully!");
  return QVN_SUCCESS;
}

// Sets the revoked flag on rows that match both the chat and the hash. An UPDATE that matches no
// row still ends in SQLITE_DONE, so an unknown hash also returns QVN_SUCCESS.
qvn_status_t SystemInstance::updateSentSplitKeysRevokedTB(int chatId, std::string fileHash,
                                                          bool revokeEnable) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  QvnStatement st(db,
                  "UPDATE SentSplitKeys SET revoked = ? WHERE recipient_id = ? AND file_hash = ?;");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindBool(1, revokeEnable);
  st.bindInt(2, chatId);
  st.bindText(3, fileHash);
  QVN_STORE_STEP_WRITER_OR_RETURN(st);
  QVN_LOG(QVN_LOG_INFORMATION, "TB: Revoked updated in the TB\n");
  return QVN_SUCCESS;
}

// Rows are matched by file_name, not file_hash as in revocation and deletion. Every row of this
// chat with that name gets the same permissions and the same new expiry.
qvn_status_t SystemInstance::updateSentSplitKeysFileAttributesTB(int chatId, std::string fileName,
                                                                 bool download, bool forward,
                                                                 int accessTime) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // Whatever qvnClampAccessTime returns is used both to compute the expiry and as the stored
  // access_time, so the two columns agree.
  const int32_t minutes = qvnClampAccessTime(accessTime);
  // The expiry is computed again on every call, and the UPDATE overwrites the earlier value rather
  // than adding to it.
  const int64_t expiry =
      setExpiryTimer(QVN_TIMER_TYPE_CUSTOM_SPLITKEYS_SESSION, static_cast<uint32_t>(minutes));
  QvnStatement st(db,
                  "UPDATE SentSplitKeys SET can_download = ?, can_forward = ?, access_time = ?, "
                  "expiry_time = ? WHERE recipient_id = ? AND file_name = ?;");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindBool(1, download);
  st.bindBool(2, forward);
  st.bindInt(3, minutes);
  st.bindInt64(4, expiry);
  st.bindInt(5, chatId);
  st.bindText(6, fileName);
  QVN_STORE_STEP_WRITER_OR_RETURN(st);
  QVN_LOG(QVN_LOG_INFORMATION, "TB: File attributes updated in the TB\n");
  return QVN_SUCCESS;
}

// Looks up one row by fName when it is non-empty, and otherwise by the hash passed in through
// fHash. Each output that is present receives its column and absent outputs are skipped.
// expiry_time is not returned here; getSentSplitKeysForFilehashTB returns it.
qvn_status_t SystemInstance::getSentSplitKeysTB(
    int chatId, std::string fName, qvn_out<std::string> fHash, qvn_out<std::string> kdfName,
    qvn_out<uint64_t> tSecret, qvn_out<std::string> mySplitKeysPts,
    qvn_out<std::string> allSplitKeysPts, qvn_out<bool> revoked, qvn_out<bool> canDownload,
    qvn_out<bool> canForward, qvn_out<int> accessTime) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // With no name and no fHash to take a hash from there is no lookup key, so the method returns
  // QVN_FAILURE before any SQL runs.
  if (fName.empty() && !fHash) return QVN_FAILURE;
  // The key is copied: the caller's fHash is also an output and is written
  // while the statement still refers to its bound key.
  const std::string key = fName.empty() ? fHash->get() : fName;
  // Only one of two fixed SQL texts is chosen and the key is always bound as a parameter, so the
  // logged SQL never contains the key value.
  const char* sql = fName.empty()
                        ? "SELECT * FROM SentSplitKeys WHERE recipient_id = ? AND file_hash = ?;"
                        : "SELECT * FROM SentSplitKeys WHERE recipient_id = ? AND file_name = ?;";
  QVN_LOG(QVN_LOG_INFORMATION, "%s SQL: %s\n", __func__, sql);
  QvnStatement st(db, sql);
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindInt(1, chatId);
  st.bindText(2, key);
  // Only the first matching row is read. If several rows share the chat and key, the rest are
  // ignored.
  int rc = st.step();
  if (rc == SQLITE_ROW) {
    QVN_LOG(QVN_LOG_INFORMATION, "TB: Requested KDF exists");
    // Columns are read by position from SELECT *, so this depends on the table's column order: 3
    // hash, 4 KDF name, 5 secret, 6 and 7 share points, 9 to 12 revoked, download, forward and
    // access time. Reordering the table would misread every field.
    if (fHash) fHash->get() = st.columnText(3);
    if (kdfName) kdfName->get() = st.columnText(4);
    // This reverses the signed cast made on insert and gives back the original unsigned 64-bit
    // value.
    if (tSecret) tSecret->get() = static_cast<uint64_t>(st.columnInt64(5));
    if (mySplitKeysPts) mySplitKeysPts->get() = st.columnText(6);
    if (allSplitKeysPts) allSplitKeysPts->get() = st.columnText(7);
    if (revoked) revoked->get() = st.columnBool(9);
    if (canDownload) canDownload->get() = st.columnBool(10);
    if (canForward) canForward->get() = st.columnBool(11);
    if (accessTime) accessTime->get() = st.columnInt(12);
    // Outputs are written only on this path. On zero rows or on an error they keep whatever the
    // caller put in them.
    return QVN_SUCCESS;
  }
  if (rc == SQLITE_DONE) {
    QVN_STORE_LOG_ZERO_ROW();
    return QVN_NATIVE_DB_ZERO_ROW_FOUND;
  }
  // Reached for any step result other than a row or completion, for example SQLITE_BUSY.
  QVN_STORE_LOG_EXEC_FAILED();
  return QVN_NATIVE_DB_ERR_EXECUTING_STATEMENT;
}

// Works like the hash branch of getSentSplitKeysTB and also returns expiry_time. Here fHash is a
// plain input, so it can be bound directly without a copy.
qvn_status_t SystemInstance::getSentSplitKeysForFilehashTB(
    int chatId, std::string fHash, qvn_out<std::string> kdfName, qvn_out<uint64_t> tSecret,
    qvn_out<std::string> mySplitKeysPts, qvn_out<std::string> allSplitKeysPts,
    qvn_out<int64_t> expiryTime, qvn_out<bool> revoked, qvn_out<bool> canDownload,
    qvn_out<bool> canForward, qvn_out<int> accessTime) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  QvnStatement st(db, "SELECT * FROM SentSplitKeys WHERE recipient_id = ? AND file_hash = ?;");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindInt(1, chatId);
  st.bindText(2, fHash);
  int rc = st.step();
  if (rc == SQLITE_ROW) {
    QVN_LOG(QVN_LOG_INFORMATION, "TB: Requested KDF exists");
    if (kdfName) kdfName->get() = st.columnText(4);
    if (tSecret) tSecret->get() = static_cast<uint64_t>(st.columnInt64(5));
    if (mySplitKeysPts) mySplitKeysPts->get() = st.columnText(6);
    if (allSplitKeysPts) allSplitKeysPts->get() = st.columnText(7);
    // expiry_time is column 8, between the share points and the revoked flag.
    if (expiryTime) expiryTime->get() = st.columnInt64(8);
    if (revoked) revoked->get() = st.columnBool(9);
    if (canDownload) canDownload->get() = st.columnBool(10);
    if (canForward) canForward->get() = st.columnBool(11);
    if (accessTime) accessTime->get() = st.columnInt(12);
    return QVN_SUCCESS;
  }
  if (rc == SQLITE_DONE) {
    QVN_STORE_LOG_ZERO_ROW();
    return QVN_NATIVE_DB_ZERO_ROW_FOUND;
  }
  QVN_STORE_LOG_EXEC_FAILED();
  return QVN_NATIVE_DB_ERR_EXECUTING_STATEMENT;
}

// Removes every sent record of this chat by passing the single statement to deleteRowsOfChat with
// the chat id as its only parameter.
qvn_status_t SystemInstance::deleteSentSplitKeysForPeerTB(int chatId) {
  return deleteRowsOfChat(__func__, "DELETE FROM SentSplitKeys WHERE recipient_id = ?;", chatId);
}

// As with the updates, matching zero rows still counts as success.
qvn_status_t SystemInstance::deleteSentSplitKeysForFileTB(int chatId, std::string fileHash) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  QvnStatement st(db, "DELETE FROM SentSplitKeys WHERE recipient_id = ? AND file_hash = ?;");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindInt(1, chatId);
  st.bindText(2, fileHash);
  QVN_STORE_STEP_WRITER_OR_RETURN(st);
  QVN_LOG(QVN_LOG_INFORMATION, "TB: [%s] Delete file [%s] peer [%d]\n", __func__,
          fileHash.c_str(), chatId);
  return QVN_SUCCESS;
}

// ---- Received split keys ----

qvn_status_t SystemInstance::insertReceivedSplitKeysTB(int chatId, std::string fName,
                                                       std::string fHash, std::string kdfName,
                                                       int state, int minShare,
                                                       std::string sendersSharePoints,
                                                       int allowDownload, int allowForward,
                                                       int32_t accessTime) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // The same value goes into both the expiry computation and access_time, as in the sent-side
  // attribute update.
  const int32_t minutes = qvnClampAccessTime(accessTime);
  const int64_t expiry =
      setExpiryTimer(QVN_TIMER_TYPE_CUSTOM_SPLITKEYS_SESSION, static_cast<uint32_t>(minutes));
  // One statement tests and inserts, so a repeated first delivery can neither
  // duplicate nor refresh the record.
  QvnStatement st(db,
                  "INSERT INTO ReceivedSplitKeys (sender_id, file_name, file_hash, kdf_name, "
                  "state, min_share, senders_share_points, expiry_time, can_download, "
                  "can_forward, access_time) SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? WHERE NOT "
                  "EXISTS ( SELECT 1 FROM ReceivedSplitKeys WHERE sender_id = ? AND file_name = "
                  "? AND file_hash = ?);");
  QVN_STORE_PREPARE_OR_RETURN(st);
  // Parameters 1 to 11 are the new row's values. Parameters 12 to 14 repeat chat, name and hash
  // for the NOT EXISTS test, so a file with the same name but a different hash is inserted as a
  // new row.
  st.bindInt(1, chatId);
  st.bindText(2, fName);
  st.bindText(3, fHash);
  st.bindText(4, kdfName);
  st.bindInt(5, state);
  st.bindInt(6, minShare);
  // The share points are bound as a blob with an explicit length, so zero bytes survive.
  // getPeerSplitKeysPointsTB reads them back as a blob.
  st.bindBlob(7, sendersSharePoints);
  st.bindInt64(8, expiry);
  st.bindInt(9, allowDownload);
  st.bindInt(10, allowForward);
  st.bindInt(11, minutes);
  st.bindInt(12, chatId);
  st.bindText(13, fName);
  st.bindText(14, fHash);
  // When the NOT EXISTS test finds a row, nothing is inserted but the step still ends in
  // SQLITE_DONE, so a duplicate also returns QVN_SUCCESS.
  QVN_STORE_STEP_WRITER_OR_RETURN(st);
  QVN_LOG(QVN_LOG_INFORMATION, "Records created Successfully!");
  return QVN_SUCCESS;
}

// Updates the state of the record for this chat and hash. The revoked state also wipes the grant,
// and any other state changes only the state column.
qvn_status_t SystemInstance::updateReceivedSplitKeysStateTB(int chatId, std::string fileHash,
                                                            int state) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // Declared at function scope because bindText keeps only a pointer. The string must stay alive
  // until the statement inside either branch is finalised.
  const std::string emptyPoints;
  if (state == QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED) {
    // A revocation clears everything that grants access in one statement.
    const int64_t now = setExpiryTimer(QVN_TIMER_TYPE_CUSTOM_SPLITKEYS_SESSION, 0u);
    QvnStatement st(db,
                    "UPDATE ReceivedSplitKeys SET state = ?, min_share = ?, "
                    "senders_share_points = ?, expiry_time = ?, can_download = ?, can_forward = "
                    "?, access_time = ? WHERE sender_id = ? AND file_hash = ?;");
    QVN_STORE_PREPARE_OR_RETURN(st);
    st.bindInt(1, state);
    // min_share, both permissions and access_time become zero and the share points become an empty
    // text. getPeerSplitKeysPointsTB then leaves its output string unchanged.
    st.bindInt(2, 0);
    st.bindText(3, emptyPoints);
    st.bindInt64(4, now);
    st.bindInt(5, 0);
    st.bindInt(6, 0);
    st.bindInt(7, 0);
    st.bindInt(8, chatId);
    st.bindText(9, fileHash);
    QVN_STORE_STEP_WRITER_OR_RETURN(st);
  } else {
    // Here share points, permissions and expiry stay as they were.
    QvnStatement st(db,
                    "UPDATE ReceivedSplitKeys SET state = ? WHERE sender_id = ? AND file_hash = ?;");
    QVN_STORE_PREPARE_OR_RETURN(st);
    st.bindInt(1, state);
    st.bindInt(2, chatId);
    st.bindText(3, fileHash);
    QVN_STORE_STEP_WRITER_OR_RETURN(st);
  }
  QVN_LOG(QVN_LOG_INFORMATION, "[%s] State updated successfully", __func__);
  return QVN_SUCCESS;
}

// Looks up the record by name, or by the hash passed in through fHash, with the same rule as
// getSentSplitKeysTB. It returns the KDF name (column 4), the state (column 5) and expiry_time
// (column 8).
qvn_status_t SystemInstance::getReceivedSplitKeysTB(int chatId, std::string fName,
                                                    qvn_out<std::string> fHash,
                                                    qvn_out<std::string> kdfName,
                                                    qvn_out<int> state, qvn_out<int64_t> expTime) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  if (fName.empty() && !fHash) return QVN_FAILURE;
  // The key is copied so the bound text does not depend on the caller's fHash object while the
  // statement runs.
  const std::string key = fName.empty() ? fHash->get() : fName;
  const char* sql = fName.empty()
                        ? "SELECT * FROM ReceivedSplitKeys WHERE sender_id = ? AND file_hash = ?;"
                        : "SELECT * FROM ReceivedSplitKeys WHERE sender_id = ? AND file_name = ?;";
  QvnStatement st(db, sql);
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindInt(1, chatId);
  st.bindText(2, key);
  int rc = st.step();
  if (rc == SQLITE_ROW) {
    QVN_LOG(QVN_LOG_INFORMATION, "TB: Requested hash exists");
    if (kdfName) kdfName->get() = st.columnText(4);
    if (state) state->get() = st.columnInt(5);
    if (expTime) expTime->get() = st.columnInt64(8);
    return QVN_SUCCESS;
  }
  if (rc == SQLITE_DONE) {
    QVN_STORE_LOG_ZERO_ROW();
    return QVN_NATIVE_DB_ZERO_ROW_FOUND;
  }
  QVN_STORE_LOG_EXEC_FAILED();
  return QVN_NATIVE_DB_ERR_EXECUTING_STATEMENT;
}

// Looks up the record by file name. The outputs are plain references and are assigned only when a
// row is found; otherwise they keep the caller's values.
qvn_status_t SystemInstance::getReceivedSplitKeysFileAttributesTB(int chatId, std::string fName,
                                                                  bool& canDownload,
                                                                  bool& canForward,
                                                                  int32_t& accessTime,
                                                                  int64_t& expTime) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  QvnStatement st(db, "SELECT * FROM ReceivedSplitKeys WHERE sender_id = ? AND file_name = ?;");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindInt(1, chatId);
  st.bindText(2, fName);
  int rc = st.step();
  if (rc == SQLITE_ROW) {
    QVN_LOG(QVN_LOG_INFORMATION, "TB: Requested hash exists");
    // Columns 8 to 11 hold expiry, download, forward and access time, one position before the sent
    // table's layout for the same fields.
    expTime = st.columnInt64(8);
    canDownload = st.columnBool(9);
    canForward = st.columnBool(10);
    accessTime = st.columnInt(11);
    QVN_LOG(QVN_LOG_INFORMATION, "TB: Func [%s] Filename: %s download %d forward %d accessTime %d\n",
            __func__, fName.c_str(), canDownload ? 1 : 0, canForward ? 1 : 0, accessTime);
    return QVN_SUCCESS;
  }
  if (rc == SQLITE_DONE) {
    QVN_STORE_LOG_ZERO_ROW();
    return QVN_NATIVE_DB_ZERO_ROW_FOUND;
  }
  QVN_STORE_LOG_EXEC_FAILED();
  return QVN_NATIVE_DB_ERR_EXECUTING_STATEMENT;
}

// Replaces the share points and KDF name for this chat and hash. State, permissions and expiry are
// left untouched.
qvn_status_t SystemInstance::updateReceivedSplitKeysTB(int chatId, std::string fileHash,
                                                       std::string kdfName,
                                                       std::string sendersSharePoints) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  QvnStatement st(db,
                  "UPDATE ReceivedSplitKeys SET senders_share_points = ?, kdf_name = ? WHERE "
                  "sender_id = ? AND file_hash = ?;");
  QVN_STORE_PREPARE_OR_RETURN(st);
  // Bound as a blob, like on insert, so the stored type and embedded zero bytes are kept.
  st.bindBlob(1, sendersSharePoints);
  st.bindText(2, kdfName);
  st.bindInt(3, chatId);
  st.bindText(4, fileHash);
  QVN_STORE_STEP_WRITER_OR_RETURN(st);
  return QVN_SUCCESS;
}

// Rows are matched by hash, not by name as in the sent-side counterpart. The clamped minutes give
// both the new access_time and a fresh expiry.
qvn_status_t SystemInstance::updateReceivedSplitKeysFileAttributesTB(int chatId,
                                                                     std::string fileHash,
                                                                     int allowDownload,
                                                                     int allowForward,
                                                                     int32_t accessTime) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  const int32_t minutes = qvnClampAccessTime(accessTime);
  const int64_t expiry =
      setExpiryTimer(QVN_TIMER_TYPE_CUSTOM_SPLITKEYS_SESSION, static_cast<uint32_t>(minutes));
  QvnStatement st(db,
                  "UPDATE ReceivedSplitKeys SET can_download = ?, can_forward = ?, access_time = "
                  "?, expiry_time = ? WHERE sender_id = ? AND file_hash = ?;");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindInt(1, allowDownload);
  st.bindInt(2, allowForward);
  st.bindInt(3, minutes);
  st.bindInt64(4, expiry);
  st.bindInt(5, chatId);
  st.bindText(6, fileHash);
  QVN_STORE_STEP_WRITER_OR_RETURN(st);
  return QVN_SUCCESS;
}

// minShare is always set when a row is found. peerSplitKeysPts is replaced only when the stored
// value is non-empty, so a caller that must tell an empty list from a found one should clear it
// first.
qvn_status_t SystemInstance::getPeerSplitKeysPointsTB(int chatId, std::string fileHash,
                                                      int& minShare,
                                                      std::string& peerSplitKeysPts) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  QvnStatement st(db, "SELECT * FROM ReceivedSplitKeys WHERE sender_id = ? and file_hash = ?;");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindInt(1, chatId);
  st.bindText(2, fileHash);
  int rc = st.step();
  if (rc == SQLITE_ROW) {
    QVN_LOG(QVN_LOG_INFORMATION, "TB: Requested SplitKeys points exists");
    // Column 6 is min_share and column 7 holds the sender's share points.
    minShare = st.columnInt(6);
    st.columnBlobIfAny(7, peerSplitKeysPts);
    return QVN_SUCCESS;
  }
  if (rc == SQLITE_DONE) {
    QVN_STORE_LOG_ZERO_ROW();
    return QVN_NATIVE_DB_ZERO_ROW_FOUND;
  }
  QVN_STORE_LOG_EXEC_FAILED();
  return QVN_NATIVE_DB_ERR_EXECUTING_STATEMENT;
}

// Removes every received record from this sender through deleteRowsOfChat.
qvn_status_t SystemInstance::deleteReceivedSplitKeysForPeerTB(int chatId) {
  return deleteRowsOfChat(__func__, "DELETE FROM ReceivedSplitKeys WHERE sender_id = ?;", chatId);
}

// Matches both sender and hash, and succeeds even when no row matched.
qvn_status_t SystemInstance::deleteReceivedSplitKeysForFileTB(int chatId, std::string fileHash) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  QvnStatement st(db, "DELETE FROM ReceivedSplitKeys WHERE sender_id = ? AND file_hash = ?;");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindInt(1, chatId);
  st.bindText(2, fileHash);
  QVN_STORE_STEP_WRITER_OR_RETURN(st);
  QVN_LOG(QVN_LOG_INFORMATION, "TB: [%s] Delete file [%s] peer [%d]\n", __func__,
          fileHash.c_str(), chatId);
  return QVN_SUCCESS;
}
