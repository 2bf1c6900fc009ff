// Every UPDATE of the store changes the rows its key names and no other. Each
// case stores two records of one table, the target and a neighbour that
// differs from it in one key column only, runs the update on the target, and
// reads both rows back whole.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qvn.h"
#include "store_test_support.h"

namespace {

using namespace store_test;

// The key columns a record can have. `first` is the chat the update is keyed
// on (sender, recipient, relay or owner chat), `second` the other chat of a
// forward link.
struct Key {
  // This is the chat the update is keyed on; base steps by 10 per case, so the ids used here never
  // meet another case's ids.
  int first = 0;
  // Set to first + 5, so a neighbour's first + 1 or second + 1 stays inside this case's block of
  // ten ids.
  int second = 0;
  std::string email;
  std::string hash;
  std::string name;
};

// Names the single key column in which the neighbour differs from the target.
enum class Differs { kFirstChat, kSecondChat, kEmail, kHash, kName };

const char* describe(Differs differs) {
  switch (differs) {
    case Differs::kFirstChat: return "another chat";
    case Differs::kSecondChat: return "another linked chat";
    case Differs::kEmail: return "another recipient e-mail";
    case Differs::kHash: return "another hash";
    case Differs::kName: return "another file name";
  }
  return "?";
}

// key is taken by value, so the target stays as it was; adding 1 or appending a suffix makes sure
// the chosen column differs.
Key neighbourOf(Key key, Differs differs) {
  switch (differs) {
    case Differs::kFirstChat: key.first += 1; break;
    case Differs::kSecondChat: key.second += 1; break;
    case Differs::kEmail: key.email += ".other"; break;
    case Differs::kHash: key.hash += "-other"; break;
    case Differs::kName: key.name += ".other"; break;
  }
  return key;
}

// Describes one update method under test: initialState is given to insert for both rows, and
// neighbours lists which key columns to vary.
struct UpdateCase {
  std::string method;
  std::string table;
  int initialState;  // for the tables that have a state column
  // Stores a record for the given key and state through the engine's own insert.
  std::function<qvn_status_t(const Key&, int state)> insert;
  std::function<qvn_status_t(const Key&)> update;
  // Lists the key columns the update must honour; the test tries one neighbour for each.
  std::vector<Differs> neighbours;
};

// Each table's insert, so that a row is stored as the engine stores it.
qvn_status_t insertReceived(const Key& k, int state) {
  // The kdf, minimum share 4, points and access 5 minutes are fixed; only the chat, name, hash and
  // state come from the key.
  return engine().insertReceivedSplitKeysTB(k.first, k.name, k.hash, "kdf", state, 4, "points",
                                            0, 0, 5);
}
// Sent rows take no state, so the state argument is ignored.
qvn_status_t insertSent(const Key& k, int) {
  return engine().insertSentSplitKeysTB(k.first, k.name, k.hash, "kdf", 1234567890123456789ULL,
                                        "1,2;", "1,2;2,3;");
}
// A chat row uses only the first chat, so the chat cases vary that column alone.
qvn_status_t insertChat(const Key& k, int) {
  return engine().setChat(k.first, QVN_CHAT_TYPE_SINGLE, "peer");
}
// Keyed by relay chat (first), recipient e-mail and hash.
qvn_status_t insertForwardOwner(const Key& k, int state) {
  return engine().insertForwardOwnerTB(k.first, k.email, "name", k.name, k.hash, "kdf", 4, "pts",
                                       state, false, false, 5);
}
// Keyed by owner chat (first) or recipient chat (second), and hash.
qvn_status_t insertForwardRelay(const Key& k, int state) {
  return engine().insertForwardRelayTB(k.first, k.second, "name", k.name, k.hash, state);
}
// Keyed by relay chat (first) and hash; `second` is the owner's id.
qvn_status_t insertForwardRecipient(const Key& k, int state) {
  // The owner's id (second) is passed before the relay chat (first).
  return engine().insertForwardRecipientTB(k.second, k.first, k.name, k.hash, "kdf", state, 4,
                                           "pts", 5, false, false);
}

// Each update writes values that differ from what its insert stored, so the target row must
// change.
std::vector<UpdateCase> updateCases() {
  SystemInstance& si = engine();
  const int active = QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE;
  const int revoked = QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED;
  const int none = QVN_SPLITKEYS_STATE_TYPE_NONE;
  const std::vector<Differs> chatOrHash = {Differs::kFirstChat, Differs::kHash};
  const std::vector<Differs> relayEmailOrHash = {Differs::kFirstChat, Differs::kEmail,
                                                 Differs::kHash};
  return {
      {"updateReceivedSplitKeysFileAttributesTB", "ReceivedSplitKeys", active, insertReceived,
       [&si](const Key& k) {
         // Download 1, forward 1 and 30 minutes replace the inserted 0, 0 and 5.
         return si.updateReceivedSplitKeysFileAttributesTB(k.first, k.hash, 1, 1, 30);
       },
       chatOrHash},
      {"updateReceivedSplitKeysStateTB (request)", "ReceivedSplitKeys", active, insertReceived,
       [&si](const Key& k) {
         return si.updateReceivedSplitKeysStateTB(k.first, k.hash,
                                                  QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REQUEST);
       },
       chatOrHash},
      {"updateReceivedSplitKeysStateTB (revocation reset)", "ReceivedSplitKeys", active,
       insertReceived,
       [&si, revoked](const Key& k) {
         // Revocation resets other columns as well, and the neighbour must still keep all of them.
         return si.updateReceivedSplitKeysStateTB(k.first, k.hash, revoked);
       },
       chatOrHash},
      {"updateReceivedSplitKeysTB", "ReceivedSplitKeys", active, insertReceived,
       [&si](const Key& k) {
         return si.updateReceivedSplitKeysTB(k.first, k.hash, "kdf-renewed", "points-renewed");
       },
       chatOrHash},
      {"updateSentSplitKeysRevokedTB", "SentSplitKeys", 0, insertSent,
       [&si](const Key& k) { return si.updateSentSplitKeysRevokedTB(k.first, k.hash, true); },
       chatOrHash},
      // Keyed by the container's name: another name with the same hash stays.
      {"updateSentSplitKeysFileAttributesTB", "SentSplitKeys", 0, insertSent,
       [&si](const Key& k) {
         // Keyed by chat and name, so a neighbour differing only in hash would share the name; it
         // is not tried.
         return si.updateSentSplitKeysFileAttributesTB(k.first, k.name, true, true, 30);
       },
       {Differs::kFirstChat, Differs::kName}},
      {"updateChatProtection", "chats", 0, insertChat,
       [&si](const Key& k) { return si.updateChatProtection(k.first, 1); },
       {Differs::kFirstChat}},
      {"updateChatBlocking", "chats", 0, insertChat,
       [&si](const Key& k) { return si.updateChatBlocking(k.first, 1); },
       {Differs::kFirstChat}},
      {"updateForwardOwnerTB", "ForwardOwnerSplitKeys", active, insertForwardOwner,
       [&si](const Key& k) {
         // Keyed by relay chat, e-mail and hash, so a neighbour differing in any one of these must
         // stay.
         return si.updateForwardOwnerTB(k.first, k.email, k.hash, "kdf-granted", 4, "pts-granted",
                                        QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED, true, true, 30);
       },
       relayEmailOrHash},
      {"updateForwardOwnerStateTB (revoke)", "ForwardOwnerSplitKeys", active, insertForwardOwner,
       [&si, revoked](const Key& k) {
         return si.updateForwardOwnerStateTB(k.first, k.hash, revoked);
       },
       chatOrHash},
      {"updateForwardOwnerStateTB (restore)", "ForwardOwnerSplitKeys", revoked, insertForwardOwner,
       [&si, active](const Key& k) {
         // The row starts revoked, so restoring it to active is a real change.
         return si.updateForwardOwnerStateTB(k.first, k.hash, active);
       },
       chatOrHash},
      {"updateForwardOwnerStateTB (waiting)", "ForwardOwnerSplitKeys", active, insertForwardOwner,
       [&si](const Key& k) {
         return si.updateForwardOwnerStateTB(
             k.first, k.hash, QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_WAITING_OWNER_ACTION);
       },
       chatOrHash},
      {"updateForwardOwnerFileAttributesTB", "ForwardOwnerSplitKeys", active, insertForwardOwner,
       [&si](const Key& k) {
         return si.updateForwardOwnerFileAttributesTB(k.first, k.email, k.hash, 30, true, true);
       },
       relayEmailOrHash},
      {"updateRecipientForwardRelayStateTB (by owner chat)", "ForwardRelaySplitKeys", none,
       insertForwardRelay,
       [&si, revoked](const Key& k) {
         // Passing 0 for the recipient chat leaves the owner chat and hash as the key.
         return si.updateRecipientForwardRelayStateTB(k.first, 0, k.hash, revoked);
       },
       chatOrHash},
      {"updateRecipientForwardRelayStateTB (by recipient chat)", "ForwardRelaySplitKeys", none,
       insertForwardRelay,
       [&si](const Key& k) {
         // Passing 0 for the owner chat keys the update by recipient chat, so the neighbour
         // differs in the second chat.
         return si.updateRecipientForwardRelayStateTB(
             0, k.second, k.hash, QVN_SPLITKEYS_STATE_TYPE_RELAY_SPLITKEY_TO_OWNER);
       },
       {Differs::kSecondChat, Differs::kHash}},
      // Both ends named: the owner end keys the update, so the recipient
      // chat's link with another owner stays.
      {"updateRecipientForwardRelayStateTB (both ends)", "ForwardRelaySplitKeys", none,
       insertForwardRelay,
       [&si](const Key& k) {
         return si.updateRecipientForwardRelayStateTB(
             k.first, k.second, k.hash, QVN_SPLITKEYS_STATE_TYPE_RELAY_SPLITKEY_TO_RECIPIENT);
       },
       {Differs::kFirstChat, Differs::kHash}},
      {"updateOwnerForwardRelayTB", "ForwardRelaySplitKeys", none, insertForwardRelay,
       [&si](const Key& k) {
         return si.updateOwnerForwardRelayTB(k.first, k.hash,
                                             QVN_SPLITKEYS_STATE_TYPE_RELAY_SPLITKEY_TO_RECIPIENT);
       },
       chatOrHash},
      {"updateForwardRecipientSplitKeysStateTB (active)", "ForwardRecipientSplitKeys", none,
       insertForwardRecipient,
       [&si, active](const Key& k) {
         // Rows start at QVN_SPLITKEYS_STATE_TYPE_NONE, so setting them active is a change.
         return si.updateForwardRecipientSplitKeysStateTB(k.first, k.hash, active);
       },
       chatOrHash},
      {"updateForwardRecipientSplitKeysStateTB (revocation reset)", "ForwardRecipientSplitKeys",
       active, insertForwardRecipient,
       [&si, revoked](const Key& k) {
         return si.updateForwardRecipientSplitKeysStateTB(k.first, k.hash, revoked);
       },
       chatOrHash},
      {"updateForwardRecipientSplitKeysFileAttributesTB", "ForwardRecipientSplitKeys", active,
       insertForwardRecipient,
       [&si](const Key& k) {
         return si.updateForwardRecipientSplitKeysFileAttributesTB(k.first, k.hash, 1, 1, 30,
                                                                   "kdf-granted", "pts-granted");
       },
       chatOrHash},
  };
}

// One row of `table` read whole on a connection of its own, every column
// with its storage class, so a change of type shows as well as one of value.
std::string rowText(const std::string& table, int64_t rowid) {
  // The text stays empty if the open, the prepare or the step finds nothing, and the test treats
  // that as a missing row.
  std::string text;
  sqlite3* handle = nullptr;
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = "SELECT * FROM " + table + " WHERE rowid = ?;";
  if (sqlite3_open_v2(engine().getDatabasePath().c_str(), &handle, SQLITE_OPEN_READONLY,
                      nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_int64(stmt, 1, rowid);
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int column = 0; column < sqlite3_column_count(stmt); ++column) {
        const int type = sqlite3_column_type(stmt, column);
        const void* bytes = sqlite3_column_blob(stmt, column);
        const int size = sqlite3_column_bytes(stmt, column);
        // The storage class comes first, so an integer 1 and a text "1" do not print alike.
        text += std::to_string(type) + ":";
        // The raw bytes are taken with the length from sqlite3_column_bytes, so values holding
        // zero bytes stay whole; NULL contributes no bytes.
        if (bytes != nullptr) text.append(static_cast<const char*>(bytes), size);
        text += "|";
      }
    }
  }
  // These run on every path; SQLite treats a null statement or handle here as a no-op.
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return text;
}

int64_t lastRowid(const std::string& table) {
  // Read right after an insert, MAX(rowid) is the id of the row just stored.
  return std::stoll(firstValue("SELECT MAX(rowid) FROM " + table + ";"));
}

TEST(StoreUpdates, EachUpdateChangesOnlyTheRowsItsKeyNames) {
  int base = 3000;
  for (const UpdateCase& c : updateCases()) {
    for (Differs differs : c.neighbours) {
      // base starts at 3010 and grows by 10 for each case and neighbour, so a pair uses at most
      // chats base, base + 1, base + 5 and base + 6.
      base += 10;
      SCOPED_TRACE(c.method + ", neighbour with " + describe(differs));
      Key target;
      target.first = base;
      target.second = base + 5;
      target.email = "r" + std::to_string(base) + "@x";
      target.hash = "hash" + std::to_string(base);
      target.name = "file" + std::to_string(base) + ".qvn";
      const Key neighbour = neighbourOf(target, differs);

      // The target goes in first so its rowid can be read before the neighbour is inserted.
      ASSERT_EQ(c.insert(target, c.initialState), QVN_SUCCESS);
      const int64_t targetRow = lastRowid(c.table);
      ASSERT_EQ(c.insert(neighbour, c.initialState), QVN_SUCCESS);
      const int64_t neighbourRow = lastRowid(c.table);
      // Equal ids would mean the neighbour insert reported success without storing a row, as a
      // guarded insert does for a key it already has.
      ASSERT_NE(targetRow, neighbourRow) << "the neighbour was not stored";
      const std::string targetBefore = rowText(c.table, targetRow);
      const std::string neighbourBefore = rowText(c.table, neighbourRow);
      ASSERT_FALSE(neighbourBefore.empty());

      ASSERT_EQ(c.update(target), QVN_SUCCESS);
      // The target must change, or the neighbour check below would pass even for an update that
      // matched nothing.
      EXPECT_NE(rowText(c.table, targetRow), targetBefore) << "the update missed its own row";
      // The neighbour must read back identical, storage classes included.
      EXPECT_EQ(rowText(c.table, neighbourRow), neighbourBefore);
    }
  }
}

}  // namespace
