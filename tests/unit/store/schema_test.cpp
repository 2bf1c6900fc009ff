// Start-up creates the fifteen tables exactly as declared; the database file
// is private to its owner; the path helper strips ".qvn".

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store_test_support.h"

namespace {

using store_test::engine;
using store_test::queryColumn;

struct Column {
  std::string name;
  std::string type;
  int notNull;
  std::string defaultValue;  // "NULL" when there is none
  int primaryKey;
};

struct Table {
  std::string name;
  std::vector<Column> columns;
};

// An id column as SQLite reports it: type INTEGER, notnull 0, no default and pk 1.
const Column kId(const std::string& name) { return {name, "INTEGER", 0, "NULL", 1}; }

// The image and recipe tables of the two directions differ only in the
// column naming the chat.
Table kgmsTable(const std::string& name, const std::string& chatColumn) {
  // N marks a column with no default, matching what the columns query produces for a missing
  // dflt_value.
  const std::string N = "NULL";
  return {name,
          {kId("kgm_id"),
           {chatColumn, "INTEGER", 1, N, 0},
           {"kgm_name", "TEXT", 0, N, 0},
           {"kgm_path", "TEXT", 0, N, 0}}};
}

Table kdfsTable(const std::string& name, const std::string& chatColumn) {
  const std::string N = "NULL";
  return {name,
          {kId("kdf_id"),
           {chatColumn, "INTEGER", 1, N, 0},
           {"kdf_name", "TEXT", 0, N, 0},
           {"kgm_path", "TEXT", 0, N, 0},
           {"algo", "TEXT", 0, N, 0},
           {"ikm", "TEXT", 0, N, 0},
           {"salt", "TEXT", 0, N, 0},
           {"info", "TEXT", 0, N, 0}}};
}

// The order is the creation order, because the first test compares against sqlite_master in rowid
// order. There are fifteen entries.
std::vector<Table> expectedTables() {
  const std::string N = "NULL";
  return {
      {"qvnstate", {{"system", "TEXT", 1, N, 0}, {"fsm_state", "INTEGER", 0, "0", 0}}},
      {"contacts",
       {kId("id"),
        {"name", "TEXT", 0, "''", 0},
        {"addr", "TEXT", 0, "''", 0},
        {"blocked", "INTEGER", 0, "0", 0},
        {"last_seen", "INTEGER", 0, "0", 0}}},
      {"chats",
       {kId("id"),
        {"type", "INTEGER", 0, "0", 0},
        {"name", "TEXT", 0, "''", 0},
        {"chat_id", "INTEGER", 0, "0", 0},
        {"from_id", "INTEGER", 0, "0", 0},
        {"to_id", "INTEGER", 0, "0", 0},
        {"am_i_admin", "INTEGER", 0, "0", 0},
        {"is_varovav_protected", "INTEGER", 0, "0", 0},
        {"is_blocked", "INTEGER", 0, "0", 0},
        {"on_quorvane_app", "INTEGER", 0, "0", 0},
        {"timestamp", "INTEGER", 0, "0", 0}}},
      {"Files",
       {kId("file_id"),
        {"recipient_id", "INTEGER", 1, N, 0},
        {"file_name", "TEXT", 0, N, 0},
        {"file_hash", "TEXT", 0, N, 0},
        {"file_path", "TEXT", 0, N, 0},
        {"qvn_file_path", "TEXT", 0, N, 0},
        {"direction", "INTEGER", 0, N, 0}}},
      kgmsTable("SentKgms", "recipient_id"),
      kdfsTable("SentKdfs", "recipient_id"),
      {"SentSplitKeys",
       {kId("splitkeys_id"),
        {"recipient_id", "INTEGER", 1, N, 0},
        {"file_name", "TEXT", 0, N, 0},
        {"file_hash", "TEXT", 0, N, 0},
        {"kdf_name", "TEXT", 0, N, 0},
        {"top_secret", "INTEGER", 0, N, 0},
        {"my_share_points", "TEXT", 0, N, 0},
        {"all_share_points", "TEXT", 0, N, 0},
        {"expiry_time", "INTEGER", 0, N, 0},
        {"revoked", "INTEGER", 0, "0", 0},
        {"can_download", "INTEGER", 0, "0", 0},
        {"can_forward", "INTEGER", 0, "0", 0},
        {"access_time", "INTEGER", 0, N, 0},
        {"last_splitkeys_updated", "TIMESTAMP", 0, "CURRENT_TIMESTAMP", 0}}},
      kgmsTable("ReceivedKgms", "sender_id"),
      kdfsTable("ReceivedKdfs", "sender_id"),
      {"ReceivedSplitKeys",
       {kId("splitkeys_id"),
        {"sender_id", "INTEGER", 1, N, 0},
        {"file_name", "TEXT", 0, N, 0},
        {"file_hash", "TEXT", 0, N, 0},
        {"kdf_name", "TEXT", 0, N, 0},
        {"state", "INTEGER", 0, "0", 0},
        {"min_share", "INTEGER", 0, N, 0},
        {"senders_share_points", "TEXT", 0, N, 0},
        {"expiry_time", "INTEGER", 0, N, 0},
        {"can_download", "INTEGER", 0, "0", 0},
        {"can_forward", "INTEGER", 0, "0", 0},
        {"access_time", "INTEGER", 0, N, 0},
        {"last_splitkeys_updated", "TIMESTAMP", 0, "CURRENT_TIMESTAMP", 0}}},
      {"ForwardOwnerSplitKeys",
       {kId("splitkeys_id"),
        {"relay_chat_id", "INTEGER", 1, N, 0},
        {"recipient_email", "TEXT", 0, N, 0},
        {"recipient_name", "TEXT", 0, N, 0},
        {"file_name", "TEXT", 0, N, 0},
        {"file_hash", "TEXT", 0, N, 0},
        {"kdf_name", "TEXT", 0, N, 0},
        {"min_share", "INTEGER", 0, N, 0},
        {"owners_share_points", "TEXT", 0, N, 0},
        {"state", "INTEGER", 0, "0", 0},
        {"expiry_time", "INTEGER", 0, N, 0},
        {"can_download", "INTEGER", 0, "0", 0},
        {"can_forward", "INTEGER", 0, "0", 0},
        {"access_time", "INTEGER", 0, N, 0},
        {"last_splitkeys_updated", "TIMESTAMP", 0, "CURRENT_TIMESTAMP", 0}}},
      {"ForwardRelaySplitKeys",
       {kId("splitkeys_id"),
        {"owner_chat_id", "INTEGER", 1, N, 0},
        {"recipient_chat_id", "INTEGER", 1, N, 0},
        {"recipient_name", "TEXT", 0, N, 0},
        {"file_name", "TEXT", 0, N, 0},
        {"file_hash", "TEXT", 0, N, 0},
        {"state", "INTEGER", 0, "0", 0},
        {"last_splitkeys_updated", "TIMESTAMP", 0, "CURRENT_TIMESTAMP", 0}}},
      {"ForwardRecipientSplitKeys",
       {kId("splitkeys_id"),
        {"owner_chat_id", "INTEGER", 1, N, 0},
        {"relay_chat_id", "INTEGER", 1, N, 0},
        {"file_name", "TEXT", 0, N, 0},
        {"file_hash", "TEXT", 0, N, 0},
        {"kdf_name", "TEXT", 0, N, 0},
        {"state", "INTEGER", 0, "0", 0},
        {"min_share", "INTEGER", 0, N, 0},
        {"owners_share_points", "TEXT", 0, N, 0},
        {"expiry_time", "INTEGER", 0, N, 0},
        {"can_download", "INTEGER", 0, "0", 0},
        {"can_forward", "INTEGER", 0, "0", 0},
        {"access_time", "INTEGER", 0, N, 0},
        {"last_splitkeys_updated", "TIMESTAMP", 0, "CURRENT_TIMESTAMP", 0}}},
      {"Messages",
       {kId("message_id"),
        {"msg_id", "INTEGER", 1, N, 0},
        {"chat_id", "INTEGER", 1, N, 0},
        {"from_id", "INTEGER", 1, N, 0},
        {"message_text", "TEXT", 0, N, 0},
        {"message_type", "TEXT", 0, "'file'", 0},
        {"media_path", "TEXT", 0, N, 0},
        {"filename", "TEXT", 0, N, 0},
        {"file_session_timeout", "INTEGER", 0, N, 0},
        {"last_msg_activity", "TIMESTAMP", 0, "CURRENT_TIMESTAMP", 0},
        {"num_peer_splitkeys_requests", "INTEGER", 0, N, 0},
        {"forwarded_to", "TEXT", 0, N, 0},
        {"sent_quorvane_protected", "INTEGER", 0, "0", 0},
        {"can_download", "INTEGER", 0, "0", 0},
        {"can_forward", "INTEGER", 0, "0", 0},
        {"is_deleted", "INTEGER", 0, "0", 0}}},
      {"config",
       {kId("id"), {"keyname", "TEXT", 1, N, 0}, {"value", "TEXT", 0, N, 0}}},
  };
}

std::string describe(const Column& c) {
  // Fields appear in the same order and with the same separator as the SQL concatenation in the
  // columns test, so the strings compare directly. For example, kId("id") gives
  // "id|INTEGER|0|NULL|1".
  return c.name + "|" + c.type + "|" + std::to_string(c.notNull) + "|" + c.defaultValue + "|" +
         std::to_string(c.primaryKey);
}

TEST(StoreSchema, CreatesTheFifteenTablesInOrder) {
  // Calling engine() makes sure start-up has created the schema before sqlite_master is read.
  engine();
  std::vector<std::string> names;
  for (const auto& table : expectedTables()) names.push_back(table.name);
  // Names starting with sqlite_ are SQLite's own tables, such as sqlite_sequence for
  // AUTOINCREMENT, so they are left out of the comparison.
  EXPECT_EQ(queryColumn("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                        "'sqlite_%' ORDER BY rowid;"),
            names);
  // No views or triggers may exist alongside the tables.
  EXPECT_TRUE(queryColumn("SELECT name FROM sqlite_master WHERE type IN ('view', 'trigger');")
                  .empty());
}

TEST(StoreSchema, ColumnsMatchTheirDeclarations) {
  engine();
  for (const auto& table : expectedTables()) {
    SCOPED_TRACE(table.name);
    std::vector<std::string> expected;
    for (const auto& column : table.columns) expected.push_back(describe(column));
    // "notnull" is quoted because it is an SQLite keyword. ifnull maps a missing default to
    // "NULL", as in the expected structs.
    EXPECT_EQ(queryColumn("SELECT name || '|' || type || '|' || \"notnull\" || '|' || "
                          "ifnull(dflt_value, 'NULL') || '|' || pk FROM pragma_table_info('" +
                          table.name + "') ORDER BY cid;"),
              expected);
  }
}

TEST(StoreSchema, ConstraintsMatchTheirDeclarations) {
  engine();
  struct UniqueCase {
    std::string table;
    std::string column;
  };
  for (const auto& row : std::vector<UniqueCase>{
           {"qvnstate", "system"}, {"Files", "file_name"}, {"config", "keyname"}}) {
    SCOPED_TRACE(row.table + "." + row.column);
    // The query lists the columns of every unique index on the table. Expecting exactly one name
    // means there must be a single unique index, on that column only.
    EXPECT_EQ(queryColumn("SELECT ii.name FROM pragma_index_list('" + row.table +
                          "') AS il, pragma_index_info(il.name) AS ii WHERE il.\"unique\" = 1;"),
              std::vector<std::string>{row.column});
  }
  EXPECT_NE(store_test::firstValue("SELECT sql FROM sqlite_master WHERE name = 'contacts';")
                .find("addr TEXT DEFAULT '' COLLATE NOCASE"),
            std::string::npos);

  struct ForeignKeyCase {
    std::string table;
    // Each entry reads "from->table(to)", listed in the same "from" order as the query. The
    // referenced table name appears as written in its declaration, hence "Chats" for Messages.
    std::vector<std::string> references;  // from -> table(to)
  };
  for (const auto& row : std::vector<ForeignKeyCase>{
           {"Files", {"recipient_id->chats(chat_id)"}},
           {"ReceivedKgms", {"sender_id->chats(chat_id)"}},
           {"ForwardRelaySplitKeys",
            {"owner_chat_id->chats(chat_id)", "recipient_chat_id->chats(chat_id)"}},
           {"ForwardRecipientSplitKeys", {"relay_chat_id->chats(chat_id)"}},
           {"Messages", {"chat_id->Chats(chat_id)"}},
           {"qvnstate", {}},
       }) {
    SCOPED_TRACE(row.table);
    EXPECT_EQ(queryColumn("SELECT \"from\" || '->' || \"table\" || '(' || \"to\" || ')' FROM "
                          "pragma_foreign_key_list('" + row.table + "') ORDER BY \"from\";"),
              row.references);
  }
}

TEST(StoreSchema, DatabaseFileIsPrivateToItsOwner) {
  struct stat info {};
  ASSERT_EQ(stat(engine().getDatabasePath().c_str(), &info), 0);
  // Only the permission bits are kept. 0600 means read and write for the owner and nothing for
  // group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(StoreSchema, RunningTheScriptAgainChangesNothing) {
  store_test::LogCapture log;
  // A config value written before the rerun must still be readable after it, which shows the
  // script does not drop or recreate populated tables.
  ASSERT_EQ(engine().setConfig("schema-rerun", "kept"), QVN_SUCCESS);
  engine().initializeDatabaseSchema();
  EXPECT_TRUE(log.contains("Tables created successfully."));
  std::string value;
  EXPECT_TRUE(engine().getConfig("schema-rerun", value));
  EXPECT_EQ(value, "kept");
  // The rerun must still leave exactly fifteen tables, without adding duplicates.
  EXPECT_EQ(queryColumn("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                        "'sqlite_%';")
                .size(),
            15u);
}

TEST(StoreSchema, RemoveQvnExtensionIfPresent) {
  const std::string sep(1, std::filesystem::path::preferred_separator);
  struct Case {
    std::string input;
    std::string expected;
  };
  // Only a lowercase ".qvn" that follows some name is removed, and the directory part is rejoined
  // with the platform separator. A bare ".qvn", with or without a directory, an uppercase suffix
  // and the empty string all come back unchanged, separator included.
  for (const auto& row : std::vector<Case>{
           {"report.qvn", "report"},
           {"dir/report.pdf.qvn", "dir" + sep + "report.pdf"},
           {"/tmp/a/report.qvn", "/tmp/a" + sep + "report"},
           {"report.QVN", "report.QVN"},
           {"report.pdf", "report.pdf"},
           {".qvn", ".qvn"},
           {"dir/.qvn", "dir/.qvn"},
           {"", ""},
       }) {
    SCOPED_TRACE("input: \"" + row.input + "\"");
    EXPECT_EQ(engine().removeQvnExtensionIfPresent(row.input), row.expected);
  }
}

}  // namespace
