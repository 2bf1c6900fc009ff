// The local store: connection, schema, configuration, chats, files, key
// material, messages and the state machine's state. Split-key and forwarding
// records live in qvn_db_splitkeys.cpp and qvn_db_forward.cpp.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "qvn_db_statement.h"
#include "qvn_logging.h"
#include "qvn_si.h"

namespace {

// The one place where the tables are declared. Tables that already exist keep
// their layout: nothing is ever altered or dropped.
const char* const kSchemaScript =
    "CREATE TABLE IF NOT EXISTS qvnstate ("
    "system TEXT UNIQUE NOT NULL, "
    "fsm_state INTEGER DEFAULT 0);"

    "CREATE TABLE IF NOT EXISTS contacts ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "name TEXT DEFAULT '', "
    "addr TEXT DEFAULT '' COLLATE NOCASE, "
    "blocked INTEGER DEFAULT 0, "
    "last_seen INTEGER DEFAULT 0);"

    "CREATE TABLE IF NOT EXISTS chats ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "type INTEGER DEFAULT 0, "
    "name TEXT DEFAULT '', "
    "chat_id INTEGER DEFAULT 0, "
    "from_id INTEGER DEFAULT 0, "
    "to_id INTEGER DEFAULT 0, "
    "am_i_admin INTEGER DEFAULT 0, "
    "is_varovav_protected INTEGER DEFAULT 0, "
    "is_blocked INTEGER DEFAULT 0, "
    "on_quorvane_app INTEGER DEFAULT 0, "
    "timestamp INTEGER DEFAULT 0);"

    "CREATE TABLE IF NOT EXISTS Files ("
    "file_id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "recipient_id INTEGER NOT NULL, "
    "file_name TEXT UNIQUE, "
    "file_hash TEXT, "
    "file_path TEXT, "
    "qvn_file_path TEXT, "
    "direction INTEGER, "
    "FOREIGN KEY (recipient_id) REFERENCES chats(chat_id));"

    "CREATE TABLE IF NOT EXISTS SentKgms ("
    "kgm_id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "recipient_id INTEGER NOT NULL, "
    "kgm_name TEXT, "
    "kgm_path TEXT, "
    "FOREIGN KEY (recipient_id) REFERENCES chats(chat_id));"

    "CREATE TABLE IF NOT EXISTS SentKdfs ("
    "kdf_id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "recipient_id INTEGER NOT NULL, "
    "kdf_name TEXT, "
    "kgm_path TEXT, "
    "algo TEXT, "
    "ikm TEXT, "
    "salt TEXT, "
    "info TEXT, "
    "FOREIGN KEY (recipient_id) REFERENCES chats(chat_id));"

    "CREATE TABLE IF NOT EXISTS SentSplitKeys ("
    "splitkeys_id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "recipient_id INTEGER NOT NULL, "
    "file_name TEXT, "
    "file_hash TEXT, "
    "kdf_name TEXT, "
    "top_secret INTEGER, "
    "my_share_points TEXT, "
    "all_share_points TEXT, "
    "expiry_time INTEGER, "
    "revoked INTEGER DEFAULT 0, "
    "can_download INTEGER DEFAULT 0, "
    "can_forward INTEGER DEFAULT 0, "
    "access_time INTEGER, "
    "last_splitkeys_updated TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
    "FOREIGN KEY (recipient_id) REFERENCES chats(chat_id));"

    "CREATE TABLE IF NOT EXISTS ReceivedKgms ("
    "kgm_id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "sender_id INTEGER NOT NULL, "
    "kgm_name TEXT, "
    "kgm_path TEXT, "
    "FOREIGN KEY (sender_id) REFERENCES chats(chat_id));"

    "CREATE TABLE IF NOT EXISTS ReceivedKdfs ("
    "kdf_id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "sender_id INTEGER NOT NULL, "
    "kdf_name TEXT, "
    "kgm_path TEXT, "
    "algo TEXT, "
    "ikm TEXT, "
    "salt TEXT, "
    "info TEXT, "
    "FOREIGN KEY (sender_id) REFERENCES chats(chat_id));"

    "CREATE TABLE IF NOT EXISTS ReceivedSplitKeys ("
    "splitkeys_id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "sender_id INTEGER NOT NULL, "
    "file_name TEXT, "
    "file_hash TEXT, "
    "kdf_name TEXT, "
    "state INTEGER DEFAULT 0, "
    "min_share INTEGER, "
    "senders_share_points TEXT, "
    "expiry_time INTEGER, "
    "can_download INTEGER DEFAULT 0, "
    "can_forward INTEGER DEFAULT 0, "
    "access_time INTEGER, "
    "last_splitkeys_updated TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
    "FOREIGN KEY (sender_id) REFERENCES chats(chat_id));"

    "CREATE TABLE IF NOT EXISTS ForwardOwnerSplitKeys ("
    "splitkeys_id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "relay_chat_id INTEGER NOT NULL, "
    "recipient_email TEXT, "
    "recipient_name TEXT, "
    "file_name TEXT, "
    "file_hash TEXT, "
    "kdf_name TEXT, "
    "min_share INTEGER, "
    "owners_share_points TEXT, "
    "state INTEGER DEFAULT 0, "
    "expiry_time INTEGER, "
    "can_download INTEGER DEFAULT 0, "
    "can_forward INTEGER DEFAULT 0, "
    "access_time INTEGER, "
    "last_splitkeys_updated TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
    "FOREIGN KEY (relay_chat_id) REFERENCES chats(chat_id));"

    "CREATE TABLE IF NOT EXISTS ForwardRelaySplitKeys ("
    "splitkeys_id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "owner_chat_id INTEGER NOT NULL, "
    "recipient_chat_id INTEGER NOT NULL, "
    "recipient_name TEXT, "
    "file_name TEXT, "
    "file_hash TEXT, "
    "state INTEGER DEFAULT 0, "
    "last_splitkeys_updated TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
    "FOREIGN KEY (owner_chat_id) REFERENCES chats(chat_id) "
    "FOREIGN KEY (recipient_chat_id) REFERENCES chats(chat_id));"

    "CREATE TABLE IF NOT EXISTS ForwardRecipientSplitKeys ("
    "splitkeys_id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "owner_chat_id INTEGER NOT NULL, "
    "relay_chat_id INTEGER NOT NULL, "
    "file_name TEXT, "
    "file_hash TEXT, "
    "kdf_name TEXT, "
    "state INTEGER DEFAULT 0, "
    "min_share INTEGER, "
    "owners_share_points TEXT, "
    "expiry_time INTEGER, "
    "can_download INTEGER DEFAULT 0, "
    "can_forward INTEGER DEFAULT 0, "
    "access_time INTEGER, "
    "last_splitkeys_updated TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
    "FOREIGN KEY (relay_chat_id) REFERENCES chats(chat_id));"

    "CREATE TABLE IF NOT EXISTS Messages ("
    "message_id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "msg_id INTEGER NOT NULL, "
    "chat_id INTEGER NOT NULL, "
    "from_id INTEGER NOT NULL, "
    "message_text TEXT, "
    "message_type TEXT DEFAULT 'file', "
    "media_path TEXT, "
    "filename TEXT, "
    "file_session_timeout INTEGER, "
    "last_msg_activity TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
    "num_peer_splitkeys_requests INTEGER, "
    "forwarded_to TEXT, "
    "sent_quorvane_protected INTEGER DEFAULT 0, "
    "can_download INTEGER DEFAULT 0, "
    "can_forward INTEGER DEFAULT 0, "
    "is_deleted INTEGER DEFAULT 0, "
    "FOREIGN KEY (chat_id) REFERENCES Chats(chat_id));"

    "CREATE TABLE IF NOT EXISTS config ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "keyname TEXT UNIQUE NOT NULL, "
    "value TEXT);";

// The store holds secrets in plain text, so the file is the owner's alone;
// creating it before SQLite does keeps it from ever existing with wider
// permissions, and an existing file is narrowed too.
void restrictDatabaseFile(const std::string& path) {
  // The 0600 mode passed to open only applies when the file is created here, and the umask can
  // only narrow it further. O_NOFOLLOW makes open fail on a symbolic link at the path. On that
  // failure, or any other, the function returns silently and leaves the open to SQLite.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // fchmod is what narrows a file that already existed, because open leaves an existing file with
  // whatever mode it had. A failure here is only logged, and the database is still opened
  // afterwards.
  if (fchmod(fd, 0600) != 0) {
    QVN_LOG(QVN_LOG_WARNING, "Unable to restrict the permissions of %s", path.c_str());
  }
  // Only the descriptor is released; the file stays. If it was just created it is empty, and
  // SQLite treats an empty file as a new database.
  close(fd);
}

}  // namespace

// ---- Connection and schema ----

qvn_status_t SystemInstance::connectToDatabase() {
  // The mutex is recursive, so a thread that already holds the store lock can call in again;
  // deleteChatRoom relies on this when it calls the other store methods under its own lock.
  std::lock_guard<std::recursive_mutex> storeLock(storeMutex);
  // A second call replaces the connection. The old handle is closed first, so after a failed
  // reopen db is null rather than the earlier connection.
  if (db != nullptr) {
    sqlite3_close(db);
    db = nullptr;
  }
  // Narrowing runs before every open, not only the first, so a file whose mode was widened in
  // between is narrowed again.
  restrictDatabaseFile(databaseName);
  sqlite3* handle = nullptr;
  // SQLITE_OPEN_CREATE lets SQLite create the file if restrictDatabaseFile could not, for example
  // when the folder refused the open.
  if (sqlite3_open_v2(databaseName.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK) {
    // When allocation fails the handle stays null, and sqlite3_errmsg then gives SQLite's
    // out-of-memory text instead of failing.
    QVN_LOG(QVN_LOG_ERROR, "Error open DB %s", sqlite3_errmsg(handle));
    // A failed open still allocates a handle; keeping it would let every
    // later statement run against a dead connection.
    sqlite3_close(handle);
    return QVN_NATIVE_DB_CONNECTION_FAILED;
  }
  // db is set only after a successful open, so every other method sees either null or a working
  // connection, never a half-open one.
  db = handle;
  QVN_LOG(QVN_LOG_INFORMATION, "Opened Database Successfully!");
  return QVN_SUCCESS;
}

// Returns void, so the caller gets no signal when the tables could not be created; only the log
// shows it.
void SystemInstance::initializeDatabaseSchema() {
  std::lock_guard<std::recursive_mutex> storeLock(storeMutex);
  if (db == nullptr) {
    QVN_LOG(QVN_LOG_ERROR, "Error creating tables:  %s", "no database connection");
    return;
  }
  char* errorText = nullptr;
  // sqlite3_exec runs the script's statements in order and stops at the first one that fails.
  // Tables declared before it stay created and those after it are not. Because every statement is
  // CREATE TABLE IF NOT EXISTS, running the script on each start leaves existing tables and their
  // rows untouched.
  if (sqlite3_exec(db, kSchemaScript, nullptr, nullptr, &errorText) != SQLITE_OK) {
    QVN_LOG(QVN_LOG_ERROR, "Error creating tables:  %s",
            errorText != nullptr ? errorText : sqlite3_errmsg(db));
    // errorText is allocated by SQLite and must be released with sqlite3_free, which also accepts
    // null.
    sqlite3_free(errorText);
    return;
  }
  QVN_LOG(QVN_LOG_INFORMATION, "Tables created successfully.");
}

// Closing twice is harmless: the second call finds db null and returns without logging.
void SystemInstance::closeDatabase() {
  std::lock_guard<std::recursive_mutex> storeLock(storeMutex);
  if (db == nullptr) return;
  sqlite3_close(db);
  db = nullptr;
  QVN_LOG(QVN_LOG_INFORMATION, "Closed Database Successfully!");
}

// Strips only a final ".qvn". For example "a/b.png.qvn" gives "a/b.png", "x.qvn" gives "x", and
// "a/b.txt" is returned as it is. A name that is only ".qvn" counts as having no extension in
// std::filesystem, so it is also returned unchanged.
std::string SystemInstance::removeQvnExtensionIfPresent(const std::filesystem::path& path) {
  if (path.extension() != ".qvn") return path.string();
  // A bare file name has no folder to keep, so its stem alone is the result.
  if (!path.has_parent_path()) return path.stem().string();
  // The folder is kept and operator/ puts the separator back between it and the stem.
  return (path.parent_path() / path.stem()).string();
}

// ---- Configuration ----

qvn_status_t SystemInstance::setConfig(std::string key, std::string value) {
  // The return value is QVN_SUCCESS only after the statement ran to the end; the failure code
  // given to the first macro is the one this method reports when there is no usable store.
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // keyname is UNIQUE, so a second write for the same key replaces the first. With INSERT OR
  // REPLACE, SQLite deletes the old row and inserts a new one, which gets a new id.
  QvnStatement st(db, "INSERT OR REPLACE INTO config (keyname, value) VALUES (?, ?);");
  if (!st.prepared()) {
    QVN_LOG(QVN_LOG_ERROR, "TB: Failed in [%s] to prepare statement: %s\n", __func__,
            sqlite3_errmsg(db));
    return QVN_NATIVE_DB_ERR_PREPARING_STATEMENT;
  }
  // SQLite numbers parameters from 1, in the order the question marks appear.
  st.bindText(1, key);
  st.bindText(2, value);
  QVN_STORE_STEP_WRITER_OR_RETURN(st);
  QVN_LOG(QVN_LOG_INFORMATION, "TB: [%s] Records created Successfully!", __func__);
  return QVN_SUCCESS;
}

bool SystemInstance::getConfig(std::string key, std::string& value) {
  QVN_STORE_LOCK_OR_RETURN(false);
  QvnStatement st(db, "SELECT value FROM config WHERE keyname = ?;");
  if (!st.prepared()) {
    QVN_LOG(QVN_LOG_ERROR, "TB: Failed in [%s] to prepare statement: %s\n", __func__,
            sqlite3_errmsg(db));
    return false;
  }
  st.bindText(1, key);
  int rc = st.step();
  // value is written only when a row is found. On a missing key or an error it keeps the caller's
  // contents, and both cases return false.
  if (rc == SQLITE_ROW) {
    QVN_LOG(QVN_LOG_INFORMATION, "TB: [%s] Requested user exists\n", __func__);
    value = st.columnText(0);
    return true;
  }
  // SQLITE_DONE on the first step means the key is absent, a normal outcome that is not logged;
  // anything else is a real error.
  if (rc != SQLITE_DONE) QVN_STORE_LOG_EXEC_FAILED();
  return false;
}

// A database error also reads as absent, so false does not prove the key is missing.
bool SystemInstance::hasConfig(std::string key) {
  std::string scratch;
  return getConfig(key, scratch);
}

// ---- Chats ----

bool SystemInstance::chatExist(int chatId, int& type, std::string& name) {
  QVN_STORE_LOCK_OR_RETURN(false);
  // SELECT * returns columns in the order of kSchemaScript. For chats that is 0 id, 1 type, 2
  // name, 3 chat_id, 4 from_id, 5 to_id, 6 am_i_admin, 7 is_varovav_protected, 8 is_blocked, 9
  // on_quorvane_app, 10 timestamp. Every positional read below depends on that order. chat_id has
  // no UNIQUE constraint, so LIMIT 1 takes whichever matching row SQLite returns first.
  QvnStatement st(db, "SELECT * FROM chats WHERE chat_id = ? LIMIT 1;");
  if (!st.prepared()) {
    QVN_STORE_LOG_PREPARE_FAILED();
    return false;
  }
  st.bindInt(1, chatId);
  int rc = st.step();
  if (rc == SQLITE_ROW) {
    type = st.columnInt(1);
    name = st.columnText(2);
    QVN_LOG(QVN_LOG_INFORMATION, "TB: [%s] Requested chat exists %d\n", __func__, chatId);
    return true;
  }
  // An error returns false just like a missing chat and is logged only at information level. type
  // and name are written only when a row was found.
  if (rc != SQLITE_DONE) {
    QVN_LOG(QVN_LOG_INFORMATION, "TB: [%s] Error executing query: %s\n", __func__,
            sqlite3_errmsg(db));
  }
  return false;
}

// Existence only; the chat's type and name are read into locals and dropped.
bool SystemInstance::chatExist(int chatId) {
  int type = 0;
  std::string name;
  return chatExist(chatId, type, name);
}

// There are three outcomes: QVN_SUCCESS with both outputs set, QVN_FAILURE for an unknown chat, or
// the executing-statement error code. The outputs are untouched unless a row is found.
qvn_status_t SystemInstance::getChatStatus(int chatId, int& ready, int& blocked) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  QvnStatement st(db, "SELECT * FROM chats WHERE chat_id = ? LIMIT 1;");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindInt(1, chatId);
  int rc = st.step();
  if (rc == SQLITE_ROW) {
    // Column 7 is is_varovav_protected and column 8 is is_blocked in the chats layout, so "ready"
    // reports the protection flag.
    ready = st.columnInt(7);
    blocked = st.columnInt(8);
    return QVN_SUCCESS;
  }
  if (rc == SQLITE_DONE) return QVN_FAILURE;
  QVN_STORE_LOG_EXEC_FAILED();
  return QVN_NATIVE_DB_ERR_EXECUTING_STATEMENT;
}

qvn_status_t SystemInstance::updateChatProtection(int chatId, int isVarovavProtected) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // Every chats row with this chat_id is updated. SQLite reports an UPDATE that matches no row as
  // done, so an unknown chat changes nothing and is not reported differently.
  QvnStatement st(db, "UPDATE chats SET is_varovav_protected = ? WHERE chat_id = ?");
  QVN_STORE_PREPARE_OR_RETURN(st);
  // Any nonzero argument is passed as true, so the column keeps only two states.
  st.bindBool(1, isVarovavProtected != 0);
  st.bindInt(2, chatId);
  QVN_STORE_STEP_WRITER_OR_RETURN(st);
  return QVN_SUCCESS;
}

qvn_status_t SystemInstance::updateChatBlocking(int chatId, int blocked) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // As with protection, an unknown chat id updates nothing and is not told apart from a real
  // update.
  QvnStatement st(db, "UPDATE chats SET is_blocked = ? WHERE chat_id = ?");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindBool(1, blocked != 0);
  st.bindInt(2, chatId);
  QVN_STORE_STEP_WRITER_OR_RETURN(st);
  return QVN_SUCCESS;
}

qvn_status_t SystemInstance::setGroupChat(int chatId, qvn_chat_types_t chatType,
                                          std::string chatName, bool admin) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // This is a plain INSERT, and chat_id is not unique, so calling it twice for one chat adds a
  // second row instead of failing. on_quorvane_app is always set to 1. The remaining columns take
  // their defaults, and id comes from AUTOINCREMENT.
  QvnStatement st(db,
                  "INSERT INTO chats (chat_id, type, name, am_i_admin, on_quorvane_app) VALUES "
                  "(?, ?, ?, ?, ?);");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindInt(1, chatId);
  st.bindInt(2, static_cast<int>(chatType));
  st.bindText(3, chatName);
  st.bindBool(4, admin);
  st.bindInt(5, 1);
  QVN_STORE_STEP_WRITER_OR_RETURN(st);
  QVN_LOG(QVN_LOG_INFORMATION, "TB: [%s] Records created Successfully!", __func__);
  return QVN_SUCCESS;
}

// Same insert with am_i_admin set to false.
qvn_status_t SystemInstance::setChat(int chatId, qvn_chat_types_t chatType, std::string chatName) {
  return setGroupChat(chatId, chatType, chatName, false);
}

// Shared by every deletion that filters on a single chat id. sql must contain exactly one
// placeholder, which is bound to chatId, and method names the caller in the log lines. The method
// takes the store lock and checks the connection itself.
qvn_status_t SystemInstance::deleteRowsOfChat(const char* method, const char* sql, int chatId) {
  std::lock_guard<std::recursive_mutex> storeLock(storeMutex);
  if (db == nullptr) {
    QVN_LOG(QVN_LOG_ERROR, "TB: [%s] No database connection\n", method);
    return QVN_NATIVE_DB_CONNECTION_FAILED;
  }
  QvnStatement st(db, sql);
  if (!st.prepared()) {
    QVN_LOG(QVN_LOG_ERROR, "TB: Failed in %s to prepare statement: %s\n", method, sqlite3_errmsg(db));
    return QVN_NATIVE_DB_ERR_PREPARING_STATEMENT;
  }
  st.bindInt(1, chatId);
  // A DELETE that matches nothing still ends in SQLITE_DONE, so clearing a table that holds no
  // rows for the chat counts as success.
  if (st.step() != SQLITE_DONE) {
    QVN_LOG(QVN_LOG_ERROR, "TB: [%s] Error executing query: %s\n", method, sqlite3_errmsg(db));
    return QVN_NATIVE_DB_ERR_EXECUTING_STATEMENT;
  }
  // The same log line is written whichever table was cleared.
  QVN_LOG(QVN_LOG_INFORMATION, "TB: Delete peer [%d]\n", chatId);
  return QVN_SUCCESS;
}

qvn_status_t SystemInstance::deleteChat(int chatId) {
  // Removes every chats row carrying this chat_id, including duplicates left by repeated
  // setGroupChat calls.
  return deleteRowsOfChat(__func__, "DELETE FROM chats WHERE chat_id = ?;", chatId);
}

// ---- Files ----

qvn_status_t SystemInstance::insertFilesTB(int chatId, std::string fName, std::string fHash,
                                           std::string fPath, std::string qvnFilePath, int dir) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // file_name is UNIQUE across all chats, not per chat. With OR IGNORE, a name already stored for
  // any chat leaves the old row in place and the call still completes, so success does not prove
  // this row was written. The columns are listed in a different order from the parameters, which
  // is why recipient_id is bound last, at position 6.
  QvnStatement st(db,
                  "INSERT OR IGNORE INTO Files (file_name, file_hash, file_path, qvn_file_path, "
                  "direction, recipient_id) VALUES (?, ?, ?, ?, ?, ?);");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindText(1, fName);
  st.bindText(2, fHash);
  st.bindText(3, fPath);
  st.bindText(4, qvnFilePath);
  // direction is stored as 0 or 1; any nonzero value becomes 1.
  st.bindBool(5, dir != 0);
  st.bindInt(6, chatId);
  QVN_STORE_STEP_WRITER_OR_RETURN(st);
  QVN_LOG(QVN_LOG_INFORMATION, "Records created Successfully!");
  return QVN_SUCCESS;
}

// Matches on chat and hash together. False covers both "no such file" and a failed query, which
// only the log tells apart.
bool SystemInstance::isFileDuplicateTB(int chatId, std::string fHash) {
  QVN_STORE_LOCK_OR_RETURN(false);
  QvnStatement st(db, "SELECT * FROM Files WHERE recipient_id = ? AND file_hash = ?;");
  if (!st.prepared()) {
    QVN_STORE_LOG_PREPARE_FAILED();
    return false;
  }
  st.bindInt(1, chatId);
  st.bindText(2, fHash);
  int rc = st.step();
  if (rc == SQLITE_ROW) {
    QVN_LOG(QVN_LOG_INFORMATION, "TB: requested file exists");
    return true;
  }
  if (rc == SQLITE_DONE) {
    QVN_STORE_LOG_ZERO_ROW();
  } else {
    QVN_STORE_LOG_EXEC_FAILED();
  }
  return false;
}

qvn_status_t SystemInstance::getFileTB(int chatId, std::string fHash, std::string& qvnFilepath) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // When several rows share a hash in this chat, the first one stepped is used.
  QvnStatement st(db, "SELECT * FROM Files WHERE recipient_id = ? AND file_hash = ?;");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindInt(1, chatId);
  st.bindText(2, fHash);
  int rc = st.step();
  if (rc == SQLITE_ROW) {
    // Column 5 is qvn_file_path in the Files layout: 0 file_id, 1 recipient_id, 2 file_name, 3
    // file_hash, 4 file_path, 5 qvn_file_path, 6 direction.
    qvnFilepath = st.columnText(5);
    return QVN_SUCCESS;
  }
  if (rc == SQLITE_DONE) return QVN_FAILURE;
  QVN_STORE_LOG_EXEC_FAILED();
  return QVN_NATIVE_DB_ERR_EXECUTING_STATEMENT;
}

qvn_status_t SystemInstance::getFilePathDirectionTB(int chatId, std::string filename,
                                                    std::string& appPath, std::string& qvnPath,
                                                    int& direction) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // Because file_name is unique in the table, at most one row can match. The chat id filter then
  // only confirms that the file belongs to this chat.
  QvnStatement st(db, "SELECT * FROM Files WHERE recipient_id = ? AND file_name = ?;");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindInt(1, chatId);
  st.bindText(2, filename);
  int rc = st.step();
  if (rc == SQLITE_ROW) {
    // Columns 4, 5 and 6 are file_path, qvn_file_path and direction. The outputs are set only on
    // QVN_SUCCESS.
    appPath = st.columnText(4);
    qvnPath = st.columnText(5);
    direction = st.columnInt(6);
    QVN_LOG(QVN_LOG_INFORMATION, "TB: [%s] get path for file [%s] peer [%d]\n", __func__,
            filename.c_str(), chatId);
    return QVN_SUCCESS;
  }
  if (rc == SQLITE_DONE) return QVN_FAILURE;
  QVN_STORE_LOG_EXEC_FAILED();
  return QVN_NATIVE_DB_ERR_EXECUTING_STATEMENT;
}

qvn_status_t SystemInstance::deleteFilesForPeerTB(int chatId) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  QvnStatement st(db, "DELETE FROM Files WHERE recipient_id = ?;");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindInt(1, chatId);
  QVN_STORE_STEP_WRITER_OR_RETURN(st);
  QVN_LOG(QVN_LOG_INFORMATION, "TB: [%s] Delete all files for peer [%d]\n", __func__, chatId);
  return QVN_SUCCESS;
}

qvn_status_t SystemInstance::deleteFileFormFileTB(int chatId, std::string fileHash) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // Every row with this hash in the chat is removed, not only one.
  QvnStatement st(db, "DELETE FROM Files WHERE recipient_id = ? AND file_hash = ?;");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindInt(1, chatId);
  st.bindText(2, fileHash);
  QVN_STORE_STEP_WRITER_OR_RETURN(st);
  QVN_LOG(QVN_LOG_INFORMATION, "TB: [%s] Delete file [%s] for peer [%d]\n", __func__,
          fileHash.c_str(), chatId);
  return QVN_SUCCESS;
}

// ---- Key images and recipes ----

qvn_status_t SystemInstance::insertSentKgmsTB(int chatId, std::string kgmName,
                                              std::string kgmPath) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // There is no uniqueness here, so repeated calls store duplicate rows. Each duplicate gives that
  // image one more chance of being picked by getRandomKgmsTB.
  QvnStatement st(db, "INSERT INTO SentKgms (kgm_name, kgm_path, recipient_id) VALUES (?, ?, ?);");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindText(1, kgmName);
  st.bindText(2, kgmPath);
  st.bindInt(3, chatId);
  QVN_STORE_STEP_WRITER_OR_RETURN(st);
  QVN_LOG(QVN_LOG_INFORMATION, "Records created Successfully!");
  return QVN_SUCCESS;
}

qvn_status_t SystemInstance::insertReceivedKgmsTB(int chatId, std::string kgmName,
                                                  std::string kgmPath) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // Received images are keyed by sender_id where sent ones use recipient_id; the column positions
  // are otherwise the same.
  QvnStatement st(db,
                  "INSERT INTO ReceivedKgms (kgm_name, kgm_path, sender_id) VALUES (?, ?, ?);");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindText(1, kgmName);
  st.bindText(2, kgmPath);
  st.bindInt(3, chatId);
  QVN_STORE_STEP_WRITER_OR_RETURN(st);
  QVN_LOG(QVN_LOG_INFORMATION, "Records created Successfully!");
  return QVN_SUCCESS;
}

qvn_status_t SystemInstance::insertSentKdfsTB(int chatId, std::string kdfName, std::string kgmPath,
                                              std::string algo, std::string ikm, std::string salt,
                                              std::string info) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // The chat id is bound last, at position 7, following the column list rather than the argument
  // order.
  QvnStatement st(db,
                  "INSERT INTO SentKdfs (kdf_name, kgm_path, algo, ikm, salt, info, recipient_id) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?);");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindText(1, kdfName);
  st.bindText(2, kgmPath);
  st.bindText(3, algo);
  st.bindText(4, ikm);
  st.bindText(5, salt);
  st.bindText(6, info);
  st.bindInt(7, chatId);
  QVN_STORE_STEP_WRITER_OR_RETURN(st);
  QVN_LOG(QVN_LOG_INFORMATION, "Records created Successfully!");
  return QVN_SUCCESS;
}

qvn_status_t SystemInstance::insertReceivedKdfsTB(int chatId, std::string kdfName,
                                                  std::string kgmPath, std::string algo,
                                                  std::string ikm, std::string salt,
                                                  std::string info) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // Same layout as SentKdfs, with sender_id in place of recipient_id.
  QvnStatement st(db,
                  "INSERT INTO ReceivedKdfs (kdf_name, kgm_path, algo, ikm, salt, info, "
                  "sender_id) VALUES (?, ?, ?, ?, ?, ?, ?);");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindText(1, kdfName);
  st.bindText(2, kgmPath);
  st.bindText(3, algo);
  st.bindText(4, ikm);
  st.bindText(5, salt);
  st.bindText(6, info);
  st.bindInt(7, chatId);
  QVN_STORE_STEP_WRITER_OR_RETURN(st);
  QVN_LOG(QVN_LOG_INFORMATION, "Records created Successfully!");
  return QVN_SUCCESS;
}

qvn_status_t SystemInstance::getKgmsForPeerTB(int chatId, std::vector<std::string>& kgmPath) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // The SentKgms layout is 0 kgm_id, 1 recipient_id, 2 kgm_name, 3 kgm_path.
  QvnStatement st(db, "SELECT * FROM SentKgms WHERE recipient_id = ?;");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindInt(1, chatId);
  while (st.step() == SQLITE_ROW) kgmPath.push_back(st.columnText(3));
  return QVN_SUCCESS;
}

qvn_status_t SystemInstance::getKdfsForPeerTB(int chatId, std::vector<std::string>& kdfName,
                                              std::vector<std::string>& algo,
                                              std::vector<std::string>& ikm,
                                              std::vector<std::string>& salt,
                                              std::vector<std::string>& info) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // The SentKdfs layout is 0 kdf_id, 1 recipient_id, 2 kdf_name, 3 kgm_path, 4 algo, 5 ikm, 6
  // salt, 7 info.
  QvnStatement st(db, "SELECT * FROM SentKdfs WHERE recipient_id = ?;");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindInt(1, chatId);
  // The five vectors grow together, so index i in each belongs to the same row. Column 3
  // (kgm_path) is not collected, and existing contents are kept and appended to.
  while (st.step() == SQLITE_ROW) {
    QVN_LOG(QVN_LOG_INFORMATION, "TB: Requested user exists %d\n", chatId);
    kdfName.push_back(st.columnText(2));
    algo.push_back(st.columnText(4));
    ikm.push_back(st.columnText(5));
    salt.push_back(st.columnText(6));
    info.push_back(st.columnText(7));
  }
  return QVN_SUCCESS;
}

qvn_status_t SystemInstance::getRandomKgmsTB(int chatId, std::string& kgmName,
                                             std::string& kgmPath) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // ORDER BY RANDOM() LIMIT 1 shuffles this chat's rows and keeps one. With no rows the result is
  // QVN_FAILURE and the outputs stay untouched.
  QvnStatement st(db, "SELECT * FROM SentKgms WHERE recipient_id = ? ORDER BY RANDOM() LIMIT 1;");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindInt(1, chatId);
  int rc = st.step();
  if (rc == SQLITE_ROW) {
    QVN_LOG(QVN_LOG_INFORMATION, "TB: Requested user exists %d\n", chatId);
    // Column 2 is kgm_name and column 3 is kgm_path.
    kgmName = st.columnText(2);
    kgmPath = st.columnText(3);
    return QVN_SUCCESS;
  }
  if (rc == SQLITE_DONE) return QVN_FAILURE;
  QVN_STORE_LOG_EXEC_FAILED();
  return QVN_NATIVE_DB_ERR_EXECUTING_STATEMENT;
}

qvn_status_t SystemInstance::getRandomKdfsTB(int chatId, std::string& kdfName,
                                             std::string& kdfPath, std::string& algo,
                                             std::string& ikm, std::string& salt,
                                             std::string& info) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // Picks one recipe at random the same way; kdfPath receives column 3, the recipe's kgm_path.
  QvnStatement st(db, "SELECT * FROM SentKdfs WHERE recipient_id = ? ORDER BY RANDOM() LIMIT 1;");
  if (!st.prepared()) {
    QVN_LOG(QVN_LOG_ERROR, "TB: Failed in %s to prepare statement: %s", __func__,
            sqlite3_errmsg(db));
    return QVN_NATIVE_DB_ERR_PREPARING_STATEMENT;
  }
  st.bindInt(1, chatId);
  int rc = st.step();
  if (rc == SQLITE_ROW) {
    QVN_LOG(QVN_LOG_INFORMATION, "TB: Requested user exists %d\n", chatId);
    kdfName = st.columnText(2);
    kdfPath = st.columnText(3);
    algo = st.columnText(4);
    ikm = st.columnText(5);
    salt = st.columnText(6);
    info = st.columnText(7);
    return QVN_SUCCESS;
  }
  if (rc == SQLITE_DONE) return QVN_FAILURE;
  QVN_LOG(QVN_LOG_ERROR, "TB: [%s] Error executing query: %s", __func__, sqlite3_errmsg(db));
  return QVN_NATIVE_DB_ERR_EXECUTING_STATEMENT;
}

qvn_status_t SystemInstance::getaKdfsTB(int chatId, std::string table, std::string kdfName,
                                        std::string& kdfPath, std::string& algo, std::string& ikm,
                                        std::string& salt, std::string& info) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // Only the two recipe tables are ever named, so no caller text reaches SQL.
  const char* sql = nullptr;
  // The match is exact and case-sensitive, so "sentkdfs" is rejected with the preparing-statement
  // code before any SQL runs.
  if (table == "SentKdfs") {
    sql = "SELECT * FROM SentKdfs WHERE recipient_id = ? AND kdf_name = ? LIMIT 1;";
  } else if (table == "ReceivedKdfs") {
    // Both tables place their chat id at column 1 and share every later position, so the reads
    // below fit either one.
    sql = "SELECT * FROM ReceivedKdfs WHERE sender_id = ? AND kdf_name = ? LIMIT 1;";
  } else {
    QVN_LOG(QVN_LOG_ERROR, "TB: Failed in %s to prepare statement: %s", __func__,
            "not a recipe table");
    return QVN_NATIVE_DB_ERR_PREPARING_STATEMENT;
  }
  QvnStatement st(db, sql);
  if (!st.prepared()) {
    QVN_LOG(QVN_LOG_ERROR, "TB: Failed in %s to prepare statement: %s", __func__,
            sqlite3_errmsg(db));
    return QVN_NATIVE_DB_ERR_PREPARING_STATEMENT;
  }
  st.bindInt(1, chatId);
  st.bindText(2, kdfName);
  int rc = st.step();
  if (rc == SQLITE_ROW) {
    QVN_LOG(QVN_LOG_INFORMATION, "TB: Requested KDF exists");
    // Columns 3 to 7 are kgm_path, algo, ikm, salt and info. kdf_name (column 2) is not read back
    // because the caller supplied it.
    kdfPath = st.columnText(3);
    algo = st.columnText(4);
    ikm = st.columnText(5);
    salt = st.columnText(6);
    info = st.columnText(7);
    return QVN_SUCCESS;
  }
  if (rc == SQLITE_DONE) {
    QVN_LOG(QVN_LOG_WARNING, "TB: Func [%s] Select query retuns no result", __func__);
    // A missing recipe returns QVN_NATIVE_DB_ZERO_ROW_FOUND, unlike the other lookups here, which
    // return QVN_FAILURE; callers must test for this code.
    return QVN_NATIVE_DB_ZERO_ROW_FOUND;
  }
  QVN_LOG(QVN_LOG_ERROR, "TB: [%s] Error executing query: %s", __func__, sqlite3_errmsg(db));
  return QVN_NATIVE_DB_ERR_EXECUTING_STATEMENT;
}

qvn_status_t SystemInstance::deleteSentKgmsToPeerTB(int chatId) {
  // Sent tables are cleared by recipient_id and received tables by sender_id.
  return deleteRowsOfChat(__func__, "DELETE FROM SentKgms WHERE recipient_id = ?;", chatId);
}

qvn_status_t SystemInstance::deleteReceivedKgmsForPeerTB(int chatId) {
  return deleteRowsOfChat(__func__, "DELETE FROM ReceivedKgms WHERE sender_id = ?;", chatId);
}

qvn_status_t SystemInstance::deleteSentKdfsToPeerTB(int chatId) {
  return deleteRowsOfChat(__func__, "DELETE FROM SentKdfs WHERE recipient_id = ?;", chatId);
}

qvn_status_t SystemInstance::deleteReceivedKdfsForPeerTB(int chatId) {
  return deleteRowsOfChat(__func__, "DELETE FROM ReceivedKdfs WHERE sender_id = ?;", chatId);
}

// ---- Messages ----

qvn_status_t SystemInstance::insertMessagesTB(int msgId, int chatId, int fromId,
                                              std::string msgText, std::string msgType,
                                              std::string mediaPath, std::string filename,
                                              int fileSessionTimeout, int canDownload,
                                              int canForward, int numPeerSplitKeysRequest,
                                              std::string forwardedTo,
                                              int sentQuorvaneProtected) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  // msg_id is not unique, so a repeated insert adds another row. last_msg_activity, is_deleted and
  // message_id take their defaults, while the given msgType replaces the 'file' default.
  QvnStatement st(db,
                  "INSERT INTO Messages (msg_id, chat_id, from_id, message_text, message_type, "
                  "media_path, filename, file_session_timeout, num_peer_splitkeys_requests, "
                  "forwarded_to, sent_quorvane_protected, can_download, can_forward) VALUES (?, "
                  "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindInt(1, msgId);
  st.bindInt(2, chatId);
  st.bindInt(3, fromId);
  st.bindText(4, msgText);
  st.bindText(5, msgType);
  st.bindText(6, mediaPath);
  st.bindText(7, filename);
  st.bindInt(8, fileSessionTimeout);
  st.bindInt(9, numPeerSplitKeysRequest);
  st.bindText(10, forwardedTo);
  st.bindBool(11, sentQuorvaneProtected != 0);
  // The binds follow the column list, not the argument list: sentQuorvaneProtected goes to 11,
  // then canDownload and canForward to 12 and 13.
  st.bindBool(12, canDownload != 0);
  st.bindBool(13, canForward != 0);
  QVN_STORE_STEP_WRITER_OR_RETURN(st);
  QVN_LOG(QVN_LOG_INFORMATION, "Records created Successfully!");
  return QVN_SUCCESS;
}

bool SystemInstance::sentMessageProtectedTB(int chatId, int msgId) {
  QVN_STORE_LOCK_OR_RETURN(false);
  QvnStatement st(db, "SELECT * FROM Messages WHERE chat_id = ? and msg_id = ?;");
  if (!st.prepared()) {
    // A message whose record cannot be read is not reported as protected.
    QVN_LOG(QVN_LOG_INFORMATION, "TB: Failed in %s to prepare statement: %s\n", __func__,
            sqlite3_errmsg(db));
    return false;
  }
  st.bindInt(1, chatId);
  st.bindInt(2, msgId);
  int rc = st.step();
  // Column 12 is sent_quorvane_protected in the Messages layout (0 message_id, 1 msg_id, 2
  // chat_id, 3 from_id, 4 message_text, 5 message_type, 6 media_path, 7 filename, 8
  // file_session_timeout, 9 last_msg_activity, 10 num_peer_splitkeys_requests, 11 forwarded_to).
  // When rows are duplicated, the first stepped decides.
  if (rc == SQLITE_ROW) return st.columnInt(12) != 0;
  if (rc == SQLITE_DONE) {
    QVN_LOG(QVN_LOG_WARNING, "TB: [%s] Zero row found for chatId: %d msgId %d\n", __func__, chatId,
            msgId);
  } else {
    QVN_STORE_LOG_EXEC_FAILED();
  }
  return false;
}

qvn_status_t SystemInstance::deletePeerMessagesTB(int chatId) {
  return deleteRowsOfChat(__func__, "DELETE FROM Messages WHERE chat_id = ?;", chatId);
}

// ---- State-machine state ----

qvn_status_t SystemInstance::updateQvnStateTB(int current_state) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  const std::string systemName = "quorvane";
  // system is UNIQUE, so INSERT OR REPLACE keeps exactly one row for "quorvane". The name must
  // match the one getGetQvnStateTB looks up.
  QvnStatement st(db, "INSERT OR REPLACE INTO qvnstate (fsm_state, system) VALUES (?, ?);");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindInt(1, current_state);
  st.bindText(2, systemName);
  QVN_STORE_STEP_WRITER_OR_RETURN(st);
  QVN_LOG(QVN_LOG_INFORMATION, "Insert/Update of System state is successful");
  return QVN_SUCCESS;
}

qvn_status_t SystemInstance::getGetQvnStateTB(int& current_state) {
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  const std::string systemName = "quorvane";
  QvnStatement st(db, "SELECT * FROM qvnstate WHERE system = ? LIMIT 1;");
  QVN_STORE_PREPARE_OR_RETURN(st);
  st.bindText(1, systemName);
  int rc = st.step();
  if (rc == SQLITE_ROW) {
    QVN_LOG(QVN_LOG_INFORMATION, "TB: Requested qvnstate exists\n");
    // Column 1 is fsm_state, after system at 0. Before the first update no row exists, so the
    // result is QVN_FAILURE and current_state keeps the caller's value.
    current_state = st.columnInt(1);
    return QVN_SUCCESS;
  }
  if (rc == SQLITE_DONE) return QVN_FAILURE;
  QVN_STORE_LOG_EXEC_FAILED();
  return QVN_NATIVE_DB_ERR_EXECUTING_STATEMENT;
}

// ---- Chat deletion ----

qvn_status_t SystemInstance::deleteChatRoom(int chatId) {
  // One lock over the whole sequence, so the other thread never sees a chat
  // deleted in part.
  QVN_STORE_LOCK_OR_RETURN(QVN_NATIVE_DB_CONNECTION_FAILED);
  qvn_status_t result = QVN_SUCCESS;
  // Keeps the first non-success status. For example, the sequence SUCCESS, X, Y leaves X.
  auto keepFirstFailure = [&result](qvn_status_t status) {
    if (result == QVN_SUCCESS && status != QVN_SUCCESS) result = status;
  };

  // The chat row goes first: once it is gone the engine no longer treats the
  // chat as usable, whatever a later step leaves behind.
  keepFirstFailure(deleteChat(chatId));
  QVN_LOG(QVN_LOG_INFORMATION, "TB: Done deleteChat\n");
  // Every step runs even after an earlier one failed, so one bad table does not leave the rest of
  // the chat behind.
  keepFirstFailure(deleteSentKgmsToPeerTB(chatId));
  QVN_LOG(QVN_LOG_INFORMATION, "TB: Done deleteSentKgmsToPeerTB\n");
  keepFirstFailure(deleteSentKdfsToPeerTB(chatId));
  QVN_LOG(QVN_LOG_INFORMATION, "TB: Done deleteSentKdfsToPeerTB\n");
  keepFirstFailure(deleteSentSplitKeysForPeerTB(chatId));
  QVN_LOG(QVN_LOG_INFORMATION, "TB: Done deleteSentSplitKeysForPeerTB\n");
  keepFirstFailure(deleteReceivedKgmsForPeerTB(chatId));
  QVN_LOG(QVN_LOG_INFORMATION, "TB: Done deleteReceivedKgmsForPeerTB\n");
  keepFirstFailure(deleteReceivedKdfsForPeerTB(chatId));
  QVN_LOG(QVN_LOG_INFORMATION, "TB: Done deleteReceivedKdfsForPeerTB\n");
  keepFirstFailure(deleteReceivedSplitKeysForPeerTB(chatId));
  QVN_LOG(QVN_LOG_INFORMATION, "TB: Done deleteReceivedSplitKeysForPeerTB\n");
  keepFirstFailure(deletePeerMessagesTB(chatId));
  QVN_LOG(QVN_LOG_INFORMATION, "TB: Done deletePeerMessagesTB\n");
  keepFirstFailure(deleteFilesForPeerTB(chatId));
  QVN_LOG(QVN_LOG_INFORMATION, "TB: Done deleteFilesForPeerTB\n");
  keepFirstFailure(deleteForwardOwnerSplitKeysTB(chatId));
  QVN_LOG(QVN_LOG_INFORMATION, "TB: Done deleteForwardOwnerSplitKeysTB\n");
  keepFirstFailure(deleteForwardRelaySplitKeysTB(chatId));
  QVN_LOG(QVN_LOG_INFORMATION, "TB: Done deleteForwardRelaySplitKeysTB\n");
  keepFirstFailure(deleteForwardRecipientSplitKeysForPeerTB(chatId));
  QVN_LOG(QVN_LOG_INFORMATION, "TB: Done deleteForwardRecipientSplitKeysForPeerTB\n");

  // The key images go last: recipes that still name them are gone by now.
  deleteDirectoryRecursively(getHomePath() + "chats/" + std::to_string(chatId));
  return result;
}
