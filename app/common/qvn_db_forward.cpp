// The store's forwarding records: the owner's view of each forward recipient
// (ForwardOwnerSplitKeys), the relay's links between an owner chat and a
// recipient chat (ForwardRelaySplitKeys) and the forward recipient's grant
// (ForwardRecipientSplitKeys).

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "qvn_db_statement.h"
#include "qvn_logging.h"
#include "qvn_si.h"

namespace {

// UTC "YYYY-MM-DD HH:MM:SS.ffffff": the shape of the column's default
// CURRENT_TIMESTAMP plus a fraction, so stamps sort among default values.
// Microseconds, because two requests can fall within one millisecond.
std::string requestStamp() {
  // The clock is read once as whole microseconds since the epoch, so the seconds and the fraction
  // below come from the same instant and cannot disagree across a second boundary.
  const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  // Integer division keeps whole seconds. For example, micros = 5000042 gives seconds = 5 here and
  // a fraction of 42 below.
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm utc{};
  // gmtime_r fills the caller's own struct instead of shared static storage, so concurrent callers
  // do not overwrite each other's broken-down time.
  gmtime_r(&seconds, &utc);
  char date[32];
  // The formatted part is always 19 characters, so the 32-byte buffer has room for it and the
  // terminator.
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &utc);
  char fraction[16];
  // Zero padding to six digits keeps text order equal to time order. For example, 42 becomes
  // ".000042" and sorts before ".000100", where an unpadded ".42" would not.
  std::snprintf(fraction, sizeof fraction, ".%06d", static_cast<int>(micros % 1000000));
  return std::string(date) + fraction;
}

}  // namespace

// ---- Forward owner records ----

qvn_status_t SystemInstance::insertForwardOwnerTB(int32_t relayId, std::string recipientEmail,
                                                  std::string recipientName, std::string fileName,
                                                  std::string fileHash, std::string kdfName,
                                                  int32_t minShares, std::string ownerSk,
                                                  int state, bool download, bool forward,
                                                  int32_t accessTime) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // The clamped minutes feed both the expiry and the stored access_time column, so the two values
  // stored in the row cannot disagree.
  const int32_t minutes = qvnClampAccessTime(accessTime);
  const int64_t expiry =
      setExpiryTimer(QVN_TIMER_TYPE_CUSTOM_SPLITKEYS_SESSION, static_cast<uint32_t>(minutes));
  // Placeholder numbers follow the column list in order, and the bind calls below must match them
  // one for one. Adding a column means renumbering every later bind.
  QvnStatement st(db,
                  "INSERT INTO ForwardOwnerSplitKeys (relay_chat_id, recipient_email, "
                  "recipient_name, file_name, file_hash, kdf_name, min_share, "
                  "owners_share_points, state, expiry_time, can_download, can_forward, "
                  "access_time) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindInt(1, relayId);
  st.bindText(2, recipientEmail);
  st.bindText(3, recipientName);
  st.bindText(4, fileName);
  st.bindText(5, fileHash);
  st.bindText(6, kdfName);
  st.bindInt(7, minShares);
  // The owner's share points are bound as a blob rather than text, so binary bytes, including
  // embedded zeros, are stored whole.
  st.bindBlob(8, ownerSk);
  st.bindInt(9, state);
  st.bindInt64(10, expiry);
  st.bindBool(11, download);
  st.bindBool(12, forward);
  st.bindInt(13, minutes);
  QVN_STORE_STEP_WRITER_OR_RETURN(st);
  QVN_LOG(QVN_LOG_INFORMATION, "Records created Successfully!");
  return QVN_SUCCESS;
}

qvn_status_t SystemInstance::updateForwardOwnerTB(int32_t relayId, std::string recipientEmail,
                                                  std::string fileHash, std::string kdfName,
                                                  int32_t minShares, std::string ownerSk,
                                                  int32_t state, bool download, bool forward,
                                                  int32_t accessTime) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // Expiry is worked out again from the clamped minutes on each call rather than kept from the
  // stored row.
  const int32_t minutes = qvnClampAccessTime(accessTime);
  const int64_t expiry =
      setExpiryTimer(QVN_TIMER_TYPE_CUSTOM_SPLITKEYS_SESSION, static_cast<uint32_t>(minutes));
  // The row is keyed by relay chat, recipient email and file hash together. If no row matches, the
  // UPDATE changes nothing and no record is created, so a new recipient needs
  // insertForwardOwnerTB.
  QvnStatement st(db,
                  "UPDATE ForwardOwnerSplitKeys SET kdf_name = ?, min_share = ?, "
                  "owners_share_points = ?, state = ?, expiry_time = ?, can_download = ?, "
                  "can_forward = ?, access_time = ? WHERE relay_chat_id = ? AND recipient_email "
                  "= ? AND file_hash = ?;");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindText(1, kdfName);
  st.bindInt(2, minShares);
  st.bindBlob(3, ownerSk);
  st.bindInt(4, state);
  st.bindInt64(5, expiry);
  st.bindBool(6, download);
  st.bindBool(7, forward);
  st.bindInt(8, minutes);
  // The key values take placeholders 9 to 11 because they come after the SET list in the statement
  // text.
  st.bindInt(9, relayId);
  st.bindText(10, recipientEmail);
  st.bindText(11, fileHash);
  QVN_STORE_STEP_WRITER_OR_RETURN(st);
  QVN_LOG(QVN_LOG_INFORMATION, "Records created Successfully!");
  return QVN_SUCCESS;
}

qvn_status_t SystemInstance::isRecipientExistForwardOwnerTB(int relayId,
                                                            std::string recipientEmail,
                                                            std::string fileHash,
                                                            int32_t& state) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // SELECT * is used so that the state is read by position below. That position holds only while
  // the table keeps its column order.
  QvnStatement st(db,
                  "SELECT * FROM ForwardOwnerSplitKeys WHERE relay_chat_id = ? AND "
                  "recipient_email = ? AND file_hash = ?;");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindInt(1, relayId);
  st.bindText(2, recipientEmail);
  st.bindText(3, fileHash);
  // Only the first matching row is stepped. A second row with the same three keys would never be
  // seen.
  int rc = st.step();
  if (rc == SQLITE_ROW) {
    QVN_LOG(QVN_LOG_INFORMATION, "TB: Func [%s] Requested forwarding record exists", __func__);
    // With a leading column at index 0 and the inserted columns following in insert order, index 9
    // is state. The caller's state is written only when a row is found, and is left untouched on
    // the zero-row and error paths.
    state = st.columnInt(9);
    return QVN_SUCCESS;
  }
  if (rc == SQLITE_DONE) {
    QVN_STORE_LOG_ZERO_ROW();
    return QVN_NATIVE_DB_ZERO_ROW_FOUND;
  }
  QVN_STORE_LOG_EXEC_FAILED();
  return QVN_NATIVE_DB_ERR_EXECUTING_STATEMENT;
}

qvn_status_t SystemInstance::getForwardOwnerTB(
    int relayId, std::string fileHash, qvn_out<std::string> fileName,
    qvn_out<std::string> recipientEmail, qvn_out<std::string> recipientName,
    qvn_out<std::string> kdfName, qvn_out<unsigned int> minShares, qvn_out<std::string> ownerSk,
    qvn_out<int> state, qvn_out<int64_t> expTime, qvn_out<bool> download, qvn_out<bool> forward,
    qvn_out<int> accessTime) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // The match is on relay chat and file hash only, not recipient email. If several recipients
  // share them, the row returned is whichever the query yields first, as there is no ORDER BY.
  QvnStatement st(db,
                  "SELECT * FROM ForwardOwnerSplitKeys WHERE relay_chat_id = ? AND file_hash = ?;");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindInt(1, relayId);
  st.bindText(2, fileHash);
  int rc = st.step();
  if (rc == SQLITE_ROW) {
    QVN_LOG(QVN_LOG_INFORMATION, "TB: Requested forwarding record exists");
    // Each output is written only when the caller's out wrapper tests true, so callers can ask for
    // just the fields they need. Column indexes follow the insert order, with index 0 being the
    // leading column.
    if (recipientEmail) recipientEmail->get() = st.columnText(2);
    if (recipientName) recipientName->get() = st.columnText(3);
    if (fileName) fileName->get() = st.columnText(4);
    if (kdfName) kdfName->get() = st.columnText(6);
    // min_share is read as a signed int and cast. A negative stored value would come back as a
    // large unsigned number.
    if (minShares) minShares->get() = static_cast<unsigned int>(st.columnInt(7));
    if (ownerSk) st.columnBlobIfAny(8, ownerSk->get());
    if (state) state->get() = st.columnInt(9);
    if (expTime) expTime->get() = st.columnInt64(10);
    if (download) download->get() = st.columnBool(11);
    if (forward) forward->get() = st.columnBool(12);
    if (accessTime) accessTime->get() = st.columnInt(13);
    return QVN_SUCCESS;
  }
  if (rc == SQLITE_DONE) {
    QVN_STORE_LOG_ZERO_ROW();
    return QVN_NATIVE_DB_ZERO_ROW_FOUND;
  }
  QVN_STORE_LOG_EXEC_FAILED();
  return QVN_NATIVE_DB_ERR_EXECUTING_STATEMENT;
}

// recipientId is matched against relay_chat_id in every branch below, so it selects the relay chat
// whose rows change.
qvn_status_t SystemInstance::updateForwardOwnerStateTB(int recipientId, std::string fileHash,
                                                       int state) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // Revocation touches every recipient row of this relay chat and file at once.
  if (state == QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED) {
    // Every recipient's access ends now, but a refused or undecided forward
    // keeps its state, so that restoring the file cannot turn it active.
    const int64_t now = setExpiryTimer(QVN_TIMER_TYPE_CUSTOM_SPLITKEYS_SESSION, 0u);
    // The CASE keeps blocked and waiting rows as they are, while the expiry of every matched row
    // is set to now. For example, rows that are active, blocked and waiting become revoked,
    // blocked and waiting, and all three expire.
    QvnStatement st(db,
                    "UPDATE ForwardOwnerSplitKeys SET state = CASE WHEN state IN (?, ?) THEN "
                    "state ELSE ? END, expiry_time = ? WHERE relay_chat_id = ? AND file_hash = ?;");
    QVN_STORE_PREPARE_OR_RETURN(st);
    st.bindInt(1, QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED);
    st.bindInt(2, QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_WAITING_OWNER_ACTION);
    st.bindInt(3, state);
    st.bindInt64(4, now);
    st.bindInt(5, recipientId);
    st.bindText(6, fileHash);
    QVN_STORE_STEP_WRITER_OR_RETURN(st);
  } else if (state == QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE) {
    // Restoring access undoes a revocation only: a forward the owner refused
    // or has not decided on must not become active through it.
    QvnStatement st(db,
                    "UPDATE ForwardOwnerSplitKeys SET state = ? WHERE relay_chat_id = ? AND "
                    "file_hash = ? AND state = ?;");
    QVN_STORE_PREPARE_OR_RETURN(st);
    st.bindInt(1, state);
    st.bindInt(2, recipientId);
    st.bindText(3, fileHash);
    st.bindInt(4, QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED);
    QVN_STORE_STEP_WRITER_OR_RETURN(st);
  } else {
    // Any other state overwrites every matching row unconditionally, including blocked and waiting
    // ones. It also leaves expiry_time as it was.
    QvnStatement st(db,
                    "UPDATE ForwardOwnerSplitKeys SET state = ? WHERE relay_chat_id = ? AND "
                    "file_hash = ?;");
    QVN_STORE_PREPARE_OR_RETURN(st);
    st.bindInt(1, state);
    st.bindInt(2, recipientId);
    st.bindText(3, fileHash);
    QVN_STORE_STEP_WRITER_OR_RETURN(st);
  }
  QVN_LOG(QVN_LOG_INFORMATION, "TB: Updated in the TB ForwardOwnerSplitKeys \n");
  return QVN_SUCCESS;
}

qvn_status_t SystemInstance::updateForwardOwnerFileAttributesTB(int relayId,
                                                                std::string recipientEmail,
                                                                std::string fileHash,
                                                                int32_t accessTime, bool download,
                                                                bool forward) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // The expiry is recomputed from the clamped minutes at the time of this call, so changing the
  // attributes also resets the access window.
  const int32_t minutes = qvnClampAccessTime(accessTime);
  const int64_t expiry =
      setExpiryTimer(QVN_TIMER_TYPE_CUSTOM_SPLITKEYS_SESSION, static_cast<uint32_t>(minutes));
  // This changes only access settings. The state, share count and share points of the row stay as
  // they were.
  QvnStatement st(db,
                  "UPDATE ForwardOwnerSplitKeys SET expiry_time = ?, can_download = ?, "
                  "can_forward = ?, access_time = ? WHERE relay_chat_id = ? AND recipient_email "
                  "= ? AND file_hash = ?;");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindInt64(1, expiry);
  st.bindBool(2, download);
  st.bindBool(3, forward);
  st.bindInt(4, minutes);
  st.bindInt(5, relayId);
  st.bindText(6, recipientEmail);
  st.bindText(7, fileHash);
  QVN_STORE_STEP_WRITER_OR_RETURN(st);
  QVN_LOG(QVN_LOG_INFORMATION, "TB: Updated in the TB ForwardOwnerSplitKeys \n");
  return QVN_SUCCESS;
}

qvn_status_t SystemInstance::deleteForwardOwnerSplitKeysTB(int chatId) {
  // All owner rows for the chat are removed, across every recipient email and every file hash.
  return deleteRowsOfChat(__func__, "DELETE FROM ForwardOwnerSplitKeys WHERE relay_chat_id = ?;", chatId);
}

// ---- Forward relay records ----

qvn_status_t SystemInstance::insertForwardRelayTB(int ownerId, int recipientId,
                                                  std::string recipientName, std::string fileName,
                                                  std::string fileHash, int state) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // Nothing here checks for an existing link with the same owner, recipient and file. Any
  // uniqueness comes from the table definition alone.
  QvnStatement st(db,
                  "INSERT INTO ForwardRelaySplitKeys (owner_chat_id, recipient_chat_id, "
                  "recipient_name, file_name, file_hash, state) VALUES (?, ?, ?, ?, ?, ?);");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindInt(1, ownerId);
  st.bindInt(2, recipientId);
  st.bindText(3, recipientName);
  st.bindText(4, fileName);
  st.bindText(5, fileHash);
  st.bindInt(6, state);
  QVN_STORE_STEP_WRITER_OR_RETURN(st);
  QVN_LOG(QVN_LOG_INFORMATION, "Records created Successfully!");
  return QVN_SUCCESS;
}

qvn_status_t SystemInstance::updateRecipientForwardRelayStateTB(int ownerId, int recipientId,
                                                                std::string fileHash, int state) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // A nonzero ownerId picks the owner-side key and recipientId is then ignored. For example,
  // ownerId=0 with recipientId=7 updates every row whose recipient_chat_id is 7 for that file.
  const bool byOwner = ownerId != 0;
  QvnStatement st(db, byOwner ? "UPDATE ForwardRelaySplitKeys SET state = ? WHERE owner_chat_id = "
                                "? AND file_hash = ?;"
                              : "UPDATE ForwardRelaySplitKeys SET state = ? WHERE "
                                "recipient_chat_id = ? AND file_hash = ?;");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindInt(1, state);
  // One placeholder serves both statement shapes, so the value bound must follow the same choice
  // made for the text.
  st.bindInt(2, byOwner ? ownerId : recipientId);
  st.bindText(3, fileHash);
  QVN_STORE_STEP_WRITER_OR_RETURN(st);
  QVN_LOG(QVN_LOG_INFORMATION, "TB: Updated in the TB ForwardRequest \n");
  return QVN_SUCCESS;
}

qvn_status_t SystemInstance::getForwardRelayTB(int ownerId, int recipientId, std::string fileHash,
                                               qvn_out<int> peerId,
                                               qvn_out<std::string> recipientName,
                                               qvn_out<std::string> fileName,
                                               qvn_out<int> state) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // Exactly one side may be given. If both are zero, the recipient path runs with
  // recipient_chat_id = 0.
  if (ownerId != 0 && recipientId != 0) return QVN_ONLY_ONE_PEER_IS_ALLOWED;
  const bool byOwner = ownerId != 0;
  QvnStatement st(db, byOwner ? "SELECT * FROM ForwardRelaySplitKeys WHERE owner_chat_id = ? AND "
                                "file_hash = ?;"
                              : "SELECT * FROM ForwardRelaySplitKeys WHERE recipient_chat_id = ? "
                                "AND file_hash = ?;");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindInt(1, byOwner ? ownerId : recipientId);
  st.bindText(2, fileHash);
  int rc = st.step();
  if (rc == SQLITE_ROW) {
    QVN_LOG(QVN_LOG_INFORMATION, "TB: Requested forwarding record exists");
    // The peer is the opposite side of the lookup. Searching by owner returns the recipient chat
    // in column 2, and searching by recipient returns the owner chat in column 1.
    if (peerId) peerId->get() = st.columnInt(byOwner ? 2 : 1);
    if (recipientName) recipientName->get() = st.columnText(3);
    if (fileName) fileName->get() = st.columnText(4);
    // state is column 6 because the relay table's inserted columns follow its leading column in
    // insert order.
    if (state) state->get() = st.columnInt(6);
    return QVN_SUCCESS;
  }
  if (rc == SQLITE_DONE) {
    QVN_STORE_LOG_ZERO_ROW();
    return QVN_NATIVE_DB_ZERO_ROW_FOUND;
  }
  QVN_STORE_LOG_EXEC_FAILED();
  return QVN_NATIVE_DB_ERR_EXECUTING_STATEMENT;
}

qvn_status_t SystemInstance::updateOwnerForwardRelayTB(int ownerId, std::string fileHash,
                                                       int state) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // This is the same statement as the owner branch of updateRecipientForwardRelayStateTB, without
  // the choice between keys.
  QvnStatement st(db,
                  "UPDATE ForwardRelaySplitKeys SET state = ? WHERE owner_chat_id = ? AND "
                  "file_hash = ?;");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindInt(1, state);
  st.bindInt(2, ownerId);
  st.bindText(3, fileHash);
  QVN_STORE_STEP_WRITER_OR_RETURN(st);
  QVN_LOG(QVN_LOG_INFORMATION, "TB: Updated in the TB ForwardRequest \n");
  return QVN_SUCCESS;
}

qvn_status_t SystemInstance::getForwardReceipientIdsTB(int ownerId, std::string fileHash,
                                                       std::vector<int>& ids) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // Every relay link of this owner chat and file is read, one per recipient chat.
  QvnStatement st(db,
                  "SELECT * FROM ForwardRelaySplitKeys WHERE owner_chat_id = ? AND file_hash = ?;");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindInt(1, ownerId);
  st.bindText(2, fileHash);
  int rc;
  // Entries are appended to whatever the caller's vector already holds. The vector is never
  // cleared here.
  while ((rc = st.step()) == SQLITE_ROW) {
    // Column 2 is recipient_chat_id in the relay table's column order.
    const int id = st.columnInt(2);
    ids.push_back(id);
    QVN_LOG(QVN_LOG_INFORMATION, "TB: matching chatIds found: [%d]", id);
  }
  // A read cut short must not pass for the whole list: a revocation would
  // leave the recipients past the failure uninformed.
  if (rc != SQLITE_DONE) {
    // Rows read before the failure stay in ids even though an error is returned.
    QVN_STORE_LOG_EXEC_FAILED();
    return QVN_NATIVE_DB_ERR_EXECUTING_STATEMENT;
  }
  return QVN_SUCCESS;
}

qvn_status_t SystemInstance::deleteForwardRelaySplitKeysTB(int chatId) {
  // Only links where the chat is the owner are deleted. Links where it appears as
  // recipient_chat_id stay.
  return deleteRowsOfChat(__func__, "DELETE FROM ForwardRelaySplitKeys WHERE owner_chat_id = ?;", chatId);
}

qvn_status_t SystemInstance::stampForwardRelayRequestTB(int recipientId, std::string fileHash) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // The stamp is taken before the statement is prepared. Its text form sorts in time order, which
  // getWaitingForwardRelayTB relies on.
  const std::string stamp = requestStamp();
  QvnStatement st(db,
                  "UPDATE ForwardRelaySplitKeys SET last_splitkeys_updated = ? WHERE "
                  "recipient_chat_id = ? AND file_hash = ? AND state <> 6;");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindText(1, stamp);
  st.bindInt(2, recipientId);
  st.bindText(3, fileHash);
  QVN_STORE_STEP_WRITER_OR_RETURN(st);
  QVN_LOG(QVN_LOG_INFORMATION, "TB: [%s] Request of peer [%d] for file [%s] stamped %s\n",
          __func__, recipientId, fileHash.c_str(), stamp.c_str());
  return QVN_SUCCESS;
}

qvn_status_t SystemInstance::getWaitingForwardRelayTB(int ownerId, std::string fileHash,
                                                      int& recipientId) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  QvnStatement st(db,
                  "SELECT recipient_chat_id FROM ForwardRelaySplitKeys WHERE owner_chat_id = ? "
                  "AND file_hash = ? AND state = 6 ORDER BY last_splitkeys_updated, splitkeys_id "
                  "LIMIT 1;");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindInt(1, ownerId);
  st.bindText(2, fileHash);
  int rc = st.step();
  if (rc == SQLITE_ROW) {
    // The one selected column is at index 0 here, unlike the SELECT * readers. recipientId is
    // written only when a row is found.
    recipientId = st.columnInt(0);
    QVN_LOG(QVN_LOG_INFORMATION, "TB: [%s] Peer [%d] waits for file [%s]\n", __func__,
            recipientId, fileHash.c_str());
    return QVN_SUCCESS;
  }
  if (rc == SQLITE_DONE) {
    QVN_STORE_LOG_ZERO_ROW();
    return QVN_NATIVE_DB_ZERO_ROW_FOUND;
  }
  QVN_STORE_LOG_EXEC_FAILED();
  return QVN_NATIVE_DB_ERR_EXECUTING_STATEMENT;
}

// ---- Forward recipient records ----

qvn_status_t SystemInstance::insertForwardRecipientTB(int ownerId, int relayId,
                                                      std::string fileName, std::string fileHash,
                                                      std::string kdfName, int state,
                                                      int minShares, std::string ownerSk,
                                                      int32_t accessTime, bool allowDownload,
                                                      bool allowForward) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // As on the owner side, the clamped minutes set both the expiry and the stored access_time.
  const int32_t minutes = qvnClampAccessTime(accessTime);
  const int64_t expiry =
      setExpiryTimer(QVN_TIMER_TYPE_CUSTOM_SPLITKEYS_SESSION, static_cast<uint32_t>(minutes));
  // INSERT ... SELECT ... WHERE NOT EXISTS adds the row only when no grant with the same owner
  // chat, relay chat, file name and hash exists. A repeat call succeeds but leaves the first
  // grant, with its old expiry and points, untouched.
  QvnStatement st(db,
                  "INSERT INTO ForwardRecipientSplitKeys (owner_chat_id, relay_chat_id, "
                  "file_name, file_hash, kdf_name, state, min_share, owners_share_points, "
                  "expiry_time, can_download, can_forward, access_time) SELECT ?, ?, ?, ?, ?, ?, "
                  "?, ?, ?, ?, ?, ? WHERE NOT EXISTS ( SELECT 1 FROM ForwardRecipientSplitKeys "
                  "WHERE owner_chat_id = ? AND relay_chat_id = ? AND file_name = ? AND file_hash "
                  "= ?);");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindInt(1, ownerId);
  st.bindInt(2, relayId);
  st.bindText(3, fileName);
  st.bindText(4, fileHash);
  st.bindText(5, kdfName);
  st.bindInt(6, state);
  st.bindInt(7, minShares);
  st.bindBlob(8, ownerSk);
  st.bindInt64(9, expiry);
  st.bindBool(10, allowDownload);
  st.bindBool(11, allowForward);
  st.bindInt(12, minutes);
  // Placeholders 13 to 16 repeat the key values for the NOT EXISTS subquery. They must match binds
  // 1 to 4 or the duplicate check would test different keys.
  st.bindInt(13, ownerId);
  st.bindInt(14, relayId);
  st.bindText(15, fileName);
  st.bindText(16, fileHash);
  QVN_STORE_STEP_WRITER_OR_RETURN(st);
  QVN_LOG(QVN_LOG_INFORMATION, "Records created Successfully!");
  return QVN_SUCCESS;
}

qvn_status_t SystemInstance::updateForwardRecipientSplitKeysStateTB(int relayId,
                                                                    std::string fileHash,
                                                                    int state) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // The empty string is bound as text to clear owners_share_points, unlike the blob binds used
  // elsewhere.
  const std::string emptyPoints;
  if (state == QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED) {
    // Revocation here applies to every matching row regardless of its current state, unlike the
    // owner-side revocation.
    const int64_t now = setExpiryTimer(QVN_TIMER_TYPE_CUSTOM_SPLITKEYS_SESSION, 0u);
    // Revoking wipes the grant in one statement: share count 0, no points, expiry now, no
    // download, no forward, zero access time. A later state change alone does not restore these,
    // while updateForwardRecipientSplitKeysFileAttributesTB writes points and limits again.
    QvnStatement st(db,
                    "UPDATE ForwardRecipientSplitKeys SET state = ?, min_share = ?, "
                    "owners_share_points = ?, expiry_time = ?, can_download = ?, can_forward = ?, "
                    "access_time = ? WHERE relay_chat_id = ? AND file_hash = ?;");
    QVN_STORE_PREPARE_OR_RETURN(st);
    st.bindInt(1, state);
    st.bindInt(2, 0);
    st.bindText(3, emptyPoints);
    st.bindInt64(4, now);
    st.bindInt(5, 0);
    st.bindInt(6, 0);
    st.bindInt(7, 0);
    st.bindInt(8, relayId);
    st.bindText(9, fileHash);
    QVN_STORE_STEP_WRITER_OR_RETURN(st);
  } else {
    // Non-revoke states change only the state column, leaving expiry and points as they are.
    QvnStatement st(db,
                    "UPDATE ForwardRecipientSplitKeys SET state = ? WHERE relay_chat_id = ? AND "
                    "file_hash = ?;");
    QVN_STORE_PREPARE_OR_RETURN(st);
    st.bindInt(1, state);
    st.bindInt(2, relayId);
    st.bindText(3, fileHash);
    QVN_STORE_STEP_WRITER_OR_RETURN(st);
  }
  return QVN_SUCCESS;
}

qvn_status_t SystemInstance::getForwardRecipientSplitKeysTB(int relayId, std::string filehash,
                                                            qvn_out<std::string> kdfName,
                                                            qvn_out<int> state,
                                                            qvn_out<int64_t> expTime) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  QVN_LOG(QVN_LOG_INFORMATION, "TB: Func [%s] relayId %d Filename: %s\n", __func__, relayId,
          filehash.c_str());
  // Only the first matching row is read, and there is no ORDER BY to pick between rows.
  QvnStatement st(db,
                  "SELECT * FROM ForwardRecipientSplitKeys WHERE relay_chat_id = ? AND file_hash "
                  "= ?;");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindInt(1, relayId);
  st.bindText(2, filehash);
  int rc = st.step();
  if (rc == SQLITE_ROW) {
    QVN_LOG(QVN_LOG_INFORMATION, "TB: Requested hash exists");
    // kdf_name, state and expiry_time sit at 5, 6 and 9 in the recipient table's column order,
    // counted from a leading column at index 0.
    if (kdfName) kdfName->get() = st.columnText(5);
    if (state) state->get() = st.columnInt(6);
    if (expTime) expTime->get() = st.columnInt64(9);
    return QVN_SUCCESS;
  }
  if (rc == SQLITE_DONE) {
    QVN_STORE_LOG_ZERO_ROW();
    return QVN_NATIVE_DB_ZERO_ROW_FOUND;
  }
  QVN_STORE_LOG_EXEC_FAILED();
  return QVN_NATIVE_DB_ERR_EXECUTING_STATEMENT;
}

qvn_status_t SystemInstance::updateForwardRecipientSplitKeysFileAttributesTB(
    int relayId, std::string fileHash, int allowDownload, int allowForward, int32_t accessTime,
    std::string kdfName, std::string ownersSharePoints) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // Expiry is computed again from the clamped minutes, which restarts the access window at the
  // time of the call.
  const int32_t minutes = qvnClampAccessTime(accessTime);
  const int64_t expiry =
      setExpiryTimer(QVN_TIMER_TYPE_CUSTOM_SPLITKEYS_SESSION, static_cast<uint32_t>(minutes));
  QvnStatement st(db,
                  "UPDATE ForwardRecipientSplitKeys SET can_download = ?, can_forward = ?, "
                  "access_time = ?, expiry_time = ?, kdf_name = ?, owners_share_points = ? WHERE "
                  "relay_chat_id = ? AND file_hash = ?;");
  QVN_STORE_PREPARE_OR_RETURN(st);
  // The permission flags arrive as int and are stored as given, so any nonzero value is kept as
  // that number rather than as 1.
  st.bindInt(1, allowDownload);
  st.bindInt(2, allowForward);
  st.bindInt(3, minutes);
  st.bindInt64(4, expiry);
  st.bindText(5, kdfName);
  // New points replace the old blob entirely. After a revocation this is the statement that puts
  // points back.
  st.bindBlob(6, ownersSharePoints);
  st.bindInt(7, relayId);
  st.bindText(8, fileHash);
  QVN_STORE_STEP_WRITER_OR_RETURN(st);
  QVN_LOG(QVN_LOG_INFORMATION, "TB: [%s] Updated in the TB ForwardRecipientSplitKeys", __func__);
  return QVN_SUCCESS;
}

qvn_status_t SystemInstance::getOwnersForwardRecipientSplitKeysPointsTB(
    int relayId, std::string filehash, int& minShare, std::string& ownersSplitKeysPts) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  QvnStatement st(db,
                  "SELECT * FROM ForwardRecipientSplitKeys WHERE relay_chat_id = ? and file_hash "
                  "= ?;");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindInt(1, relayId);
  st.bindText(2, filehash);
  int rc = st.step();
  if (rc == SQLITE_ROW) {
    QVN_LOG(QVN_LOG_INFORMATION, "TB: Requested SplitKeys points exists");
    // min_share and owners_share_points are columns 7 and 8. After a revocation they read back as
    // 0 and as the empty value that was written.
    minShare = st.columnInt(7);
    st.columnBlobIfAny(8, ownersSplitKeysPts);
    return QVN_SUCCESS;
  }
  if (rc == SQLITE_DONE) {
    QVN_STORE_LOG_ZERO_ROW();
    return QVN_NATIVE_DB_ZERO_ROW_FOUND;
  }
  QVN_STORE_LOG_EXEC_FAILED();
  return QVN_NATIVE_DB_ERR_EXECUTING_STATEMENT;
}

qvn_status_t SystemInstance::deleteForwardRecipientSplitKeysForPeerTB(int relayId) {
  // Every recipient grant received through this relay chat is deleted, for all files.
  return deleteRowsOfChat(__func__, "DELETE FROM ForwardRecipientSplitKeys WHERE relay_chat_id = ?;", relayId);
}

qvn_status_t SystemInstance::deleteForwardRecipientSplitKeysForFileTB(int relayId,
                                                                      std::string fileHash) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // Only the grant for this one file is removed, narrower than
  // deleteForwardRecipientSplitKeysForPeerTB.
  QvnStatement st(db,
                  "DELETE FROM ForwardRecipientSplitKeys WHERE relay_chat_id = ? AND file_hash = "
                  "?;");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindInt(1, relayId);
  st.bindText(2, fileHash);
  QVN_STORE_STEP_WRITER_OR_RETURN(st);
  QVN_LOG(QVN_LOG_INFORMATION, "TB: [%s] Delete file [%s] peer [%d]\n", __func__,
          fileHash.c_str(), relayId);
  return QVN_SUCCESS;
}
