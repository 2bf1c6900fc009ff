// Making backups: a store and key images made by the engine itself go into
// the archive and come back out unchanged; missing or unreadable inputs and
// failed writes are reported, and never leave an archive that looks whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qvn_backup.h"
#include "qvn_fsm.h"
#include "sqlite_helpers.h"
#include "unit/backup/backup_test_support.h"
#include "unit/engine/engine_test_support.h"

namespace {

using namespace backup_test;
using qvn_engine_test::logHasMessage;
using qvn_engine_test::newChatId;
using qvn_engine_test::takeNotifications;

// The archive path of the database entry; the round-trip and long-name tests expect it as the
// first entry.
const std::string kDatabaseEntry = ".quorvane/dbase/qvnchat.db";

// Each row of a query's result, its columns joined by '|'.
std::vector<std::string> queryRows(sqlite3* db, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3_stmt* stmt = nullptr;
  // A statement that does not prepare records a failure that does not stop the test and gives no
  // rows.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    return rows;
  }
  // The loop stops at the first result other than SQLITE_ROW, so an error partway through just
  // ends the rows.
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int column = 0; column < sqlite3_column_count(stmt); ++column) {
      if (column > 0) row += "|";
      // NULL is passed as the fallback text for a column, so NULL values still show in the dump.
      row += qvn_test::columnBytesOr(stmt, column, "NULL");
    }
    rows.push_back(row);
  }
  sqlite3_finalize(stmt);
  return rows;
}

// Every row of every table, each prefixed with its table's name; then the
// integrity check's answer.
std::vector<std::string> dumpDatabase(const fs::path& path) {
  std::vector<std::string> dump;
  sqlite3* db = nullptr;
  // Opening read-only means the dump itself never changes the file. The handle is closed even on
  // failure, since sqlite3_open_v2 may still allocate one.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path;
    sqlite3_close(db);
    return dump;
  }
  for (const std::string& table :
       queryRows(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;")) {
    for (const std::string& row : queryRows(db, "SELECT * FROM \"" + table + "\";")) {
      dump.push_back(table + "|" + row);
    }
  }
  // On a sound file the integrity check answers the single row "ok", which the tests read with
  // back().
  for (const std::string& row : queryRows(db, "PRAGMA integrity_check;")) dump.push_back(row);
  sqlite3_close(db);
  return dump;
}

// The ".png" files under `dir` (links left out) in the order a recursive
// walk meets them, relative to `dir`.
std::vector<std::string> imagesUnder(const fs::path& dir) {
  std::vector<std::string> images;
  // Links are left out by the check below: is_regular_file follows links, so a link to a ".png"
  // file would count without the is_symlink test.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // The extension test is case-sensitive: "photo.PNG", "image.png.part" and a folder named
    // "folder.png" are all left out.
    if (entry.is_regular_file() && !entry.is_symlink() && entry.path().extension() == ".png") {
      images.push_back(entry.path().lexically_relative(dir).string());
    }
  }
  return images;
}

// A store and key images made by the engine: a peer-add handshake between
// two chat ids of the one engine gives both sides sent and received images
// and recipes.
class BackupTest : public qvn_engine_test::StateMachineTest {
 protected:
  // Runs one event; the PDU of the one notification it raised.
  std::string step(int eventType, int chatId, const std::string& peerName,
                   const std::string& pdu = "") {
    // Each event starts from the waiting state, whatever state the previous step left.
    si.current_state = QVN_STATE_WAITING_FOR_ACTION;
    EventPayload payload;
    payload.eventType = eventType;
    payload.chatId = chatId;
    payload.mName = peerName;
    payload.pdu = pdu;
    step_state(&payload);
    auto notes = takeNotifications();
    // Exactly one notification per step; an empty PDU is returned when none came, so later steps
    // still run.
    EXPECT_EQ(notes.size(), 1u);
    return notes.empty() ? std::string() : notes.front().pdu;
  }

  void addPeers(int a, int b) {
    // The four-message peer-add handshake, each step's PDU feeding the next: request, acceptance,
    // completion, and b handling the completion.
    const std::string request = step(QVN_EVENT_ADD_NEW_PEER, a, "bob");
    const std::string accepted = step(QVN_EVENT_RECEIVED_PEER_PDU, b, "alice", request);
    const std::string complete = step(QVN_EVENT_RECEIVED_PEER_PDU, a, "bob", accepted);
    step(QVN_EVENT_RECEIVED_PEER_PDU, b, "alice", complete);
  }

  // getHomePath ends in '/', as createBackup's argument below shows; the path join works either
  // way.
  fs::path chats() const { return fs::path(si.getHomePath()) / "chats"; }
};

TEST_F(BackupTest, RoundTripRestoresTheStoreAndEveryImage) {
  // Fresh chat ids keep this test's folders apart from other tests' chats.
  const int a = newChatId(), b = newChatId();
  const std::string folderA = std::to_string(a), folderB = std::to_string(b);
  ASSERT_NO_FATAL_FAILURE(addPeers(a, b));
  // A config row, so the database dump has a value this test set.
  ASSERT_EQ(si.setConfig("backup-test", "kept"), QVN_SUCCESS);
  // Beside the images: files and a folder that are not ".png" images.
  writeFile(chats() / folderA / "notes.txt", "not an image");
  writeFile(chats() / folderA / "sent" / "photo.PNG", "another extension");
  writeFile(chats() / folderB / "received" / "image.png.part", "another extension");
  fs::create_directories(chats() / folderB / "folder.png");
  writeFile("elsewhere.png", "an image outside the store");
  fs::create_symlink(fs::absolute("elsewhere.png"), chats() / folderA / "sent" / "link.png");
  // Every image of the store goes into the backup, other tests' chats too.
  const std::vector<std::string> images = imagesUnder(chats());
  ASSERT_GE(imagesUnder(chats() / folderA).size() + imagesUnder(chats() / folderB).size(), 8u)
      << "two sides, sent and received, two images or more each";

  const fs::path folder = fs::absolute("round-trip");
  fs::create_directories(folder);
  const fs::path tar = folder / "backup.tar";
  // Nothing is written under the final name until finish() succeeds.
  QuorvaneBackup backup(tar.string());
  // The image folder is given with a trailing '/'.
  ASSERT_TRUE(backup.createBackup(si.getDatabasePath(), si.getHomePath() + "chats/"));
  ASSERT_TRUE(backup.finish());

  // No database copy or temporary archive stays beside the tar.
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{"backup.tar"}) << "no copy or temporary left";
  EXPECT_EQ(modeOf(tar), 0600);
  std::vector<std::string> expected{kDatabaseEntry};
  // Expected entries are the database, then each image in the same recursive-walk order as
  // imagesUnder.
  for (const std::string& image : images) expected.push_back(".quorvane/chats/" + image);
  const std::vector<ListedEntry> entries = listArchive(tar);
  EXPECT_EQ(entryPaths(entries), expected);
  for (const ListedEntry& entry : entries) {
    // Only regular-file entries: no folder or link entries are archived.
    EXPECT_EQ(entry.type, static_cast<mode_t>(AE_IFREG)) << entry.path;
    EXPECT_EQ(entry.perm, 0600u) << entry.path;
  }

  const fs::path out = fs::absolute("restored");
  ASSERT_TRUE(QuorvaneBackup::extractBackup(tar.string(), out.string()));
  for (const std::string& image : images) {
    // Every image comes back byte for byte, with mode 0600.
    EXPECT_EQ(readFile(out / ".quorvane/chats" / image), readFile(chats() / image)) << image;
    EXPECT_EQ(modeOf(out / ".quorvane/chats" / image), 0600) << image;
  }
  for (const std::string& absent :
       {folderA + "/notes.txt", folderA + "/sent/photo.PNG", folderA + "/sent/link.png",
        folderB + "/received/image.png.part", folderB + "/folder.png"}) {
    EXPECT_FALSE(fs::exists(out / ".quorvane/chats" / absent)) << absent;
  }
  const std::vector<std::string> restored = dumpDatabase(out / kDatabaseEntry);
  // The restored store matches the live one row for row, and its integrity check answers "ok".
  EXPECT_EQ(restored, dumpDatabase(si.getDatabasePath()));
  EXPECT_EQ(restored.back(), "ok");
  qvn_engine_test::StoreReader restoredStore((out / kDatabaseEntry).string());
  // Rows in `table` whose `column` is either of the two chat ids.
  auto rowsOfTheTwoChats = [&](const std::string& table, const std::string& column) {
    return restoredStore.count(table, column, a) + restoredStore.count(table, column, b);
  };
  // The handshake leaves four SentKdfs rows for the two chats, and as many received key messages
  // as sent ones.
  EXPECT_EQ(rowsOfTheTwoChats("SentKdfs", "recipient_id"), 4);
  EXPECT_EQ(rowsOfTheTwoChats("ReceivedKgms", "sender_id"),
            rowsOfTheTwoChats("SentKgms", "recipient_id"));
  EXPECT_EQ(modeOf(out / kDatabaseEntry), 0600);
  for (const fs::path& created :
       {out, out / ".quorvane", out / ".quorvane/dbase", out / ".quorvane/chats" / folderA / "sent"}) {
    // Folders that extraction creates get mode 0700.
    EXPECT_EQ(modeOf(created), 0700) << created;
  }
}

TEST_F(BackupTest, StoreWithoutImagesGivesExactlyTheDatabase) {
  fs::create_directories("no-images/chats");
  {
    QuorvaneBackup backup("no-images/backup.tar");
    ASSERT_TRUE(backup.createBackup(si.getDatabasePath(), "no-images/chats"));
  }
  EXPECT_EQ(entryPaths(listArchive("no-images/backup.tar")),
            std::vector<std::string>{kDatabaseEntry});
  ASSERT_TRUE(QuorvaneBackup::extractBackup("no-images/backup.tar", "no-images/restored"));
  EXPECT_EQ(dumpDatabase("no-images/restored/" + kDatabaseEntry),
            dumpDatabase(si.getDatabasePath()));
}

// The writer's pages reach the database file before it commits once they no
// longer fit its cache: a plain copy then would hold half a transaction.
TEST_F(BackupTest, BackupWaitsForAWriteInProgressAndArchivesItWhole) {
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open_v2(si.getDatabasePath().c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  // With a 4-page cache, 400 rows of 2000-digit values spill into the file before COMMIT, so the
  // writer holds the database lock while the transaction is open.
  ASSERT_EQ(
      sqlite3_exec(writer,
                   "PRAGMA cache_size = 4; BEGIN;"
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)"
                   " INSERT INTO config (keyname, value)"
                   " SELECT 'bulk-' || i, printf('%02000d', i) FROM n;",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(si.getDatabasePath().c_str(), &reader, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  // The reader has no busy timeout, so it is refused at once.
  EXPECT_EQ(sqlite3_exec(reader, "SELECT COUNT(*) FROM config;", nullptr, nullptr, nullptr),
            SQLITE_BUSY)
      << "the writer holds the file while its pages are in it";
  sqlite3_close(reader);

  fs::create_directories("busy/chats");
  // The commit comes 300 ms later, while createBackup is running; the backup must wait it out
  // rather than fail or copy half-written pages.
  std::thread committer([writer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(writer, "COMMIT;", nullptr, nullptr, nullptr);
  });
  QuorvaneBackup backup("busy/backup.tar");
  const bool made = backup.createBackup(si.getDatabasePath(), "busy/chats");
  const bool finished = backup.finish();
  committer.join();
  sqlite3_close(writer);
  // The asserts come after join and close, so an early return never leaves the thread joinable or
  // the writer open.
  ASSERT_TRUE(made);
  ASSERT_TRUE(finished);

  ASSERT_TRUE(QuorvaneBackup::extractBackup("busy/backup.tar", "busy/restored"));
  const std::vector<std::string> restored = dumpDatabase("busy/restored/" + kDatabaseEntry);
  ASSERT_FALSE(restored.empty());
  EXPECT_EQ(restored.back(), "ok");
  // All 400 rows are present, so the archived copy holds the whole committed transaction.
  EXPECT_EQ(
      std::count_if(restored.begin(), restored.end(),
                    [](const std::string& row) { return row.find("|bulk-") != std::string::npos; }),
      400);
}

// An archive name of 255 bytes, the most a name may have: the database copy
// and the archive's temporary beside it must not need longer names.
TEST_F(BackupTest, LongestArchiveNameIsWritten) {
  ASSERT_NO_FATAL_FAILURE(addPeers(newChatId(), newChatId()));
  const fs::path folder = fs::absolute("long-name");
  fs::create_directories(folder);
  // 251 'b's plus ".tar" gives 255 bytes.
  const std::string name = std::string(255 - 4, 'b') + ".tar";
  QuorvaneBackup backup((folder / name).string());
  EXPECT_TRUE(backup.createBackup(si.getDatabasePath(), si.getHomePath() + "chats/"));
  ASSERT_TRUE(backup.finish());
  // Only the archive remains; no longer temporary name was left behind.
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{name});
  const std::vector<std::string> paths = entryPaths(listArchive(folder / name));
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), kDatabaseEntry);
}

TEST(QuorvaneBackupWrite, MissingPartsAreReportedAndTheRestIsArchived) {
  fs::create_directories("parts/images/7/sent");
  writeFile("parts/images/7/sent/a.png", "first image");
  writeFile("parts/images/b.png", "second image");
  fs::create_directories("parts/database-folder");
  sqlite3* db = nullptr;
  // A minimal store with one table and one row.
  ASSERT_EQ(sqlite3_open("parts/store.db", &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db, "CREATE TABLE t (x); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);
  std::vector<std::string> images;
  for (const std::string& image : imagesUnder("parts/images"))
    images.push_back(".quorvane/chats/" + image);

  struct Case {
    const char* name;
    std::string database;
    std::string imageFolder;
    std::vector<std::string> entries;
  };
  // The database missing or a folder, or the image folder missing; createBackup answers false but
  // still adds the other part.
  const Case cases[] = {
      {"no database file", "parts/missing.db", "parts/images", images},
      {"database is a folder", "parts/database-folder", "parts/images", images},
      {"no image folder", "parts/store.db", "parts/missing", {kDatabaseEntry}},
  };
  int n = 0;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // A separate archive per case.
    const std::string tar = "parts/backup-" + std::to_string(++n) + ".tar";
    QuorvaneBackup backup(tar);
    EXPECT_FALSE(backup.createBackup(row.database, row.imageFolder));
    // A false createBackup does not spoil finishing: what was added forms a whole archive.
    ASSERT_TRUE(backup.finish()) << "what was added is a whole archive";
    EXPECT_EQ(entryPaths(listArchive(tar)), row.entries);
  }
}

TEST(QuorvaneBackupWrite, OnlyRegularFilesAreAdded) {
  fs::create_directories("kinds/folder");
  ASSERT_EQ(::mkfifo("kinds/fifo", 0600), 0);
  // The length argument keeps the leading NUL byte.
  writeFile("kinds/plain.bin", std::string("\0\x01\x02", 3));
  QuorvaneBackup backup("kinds/backup.tar");
  // A folder, a FIFO, a character device and a missing path are each refused, without spoiling the
  // archive.
  for (const char* refused : {"kinds/folder", "kinds/fifo", "/dev/null", "kinds/missing"}) {
    EXPECT_FALSE(backup.addFile(refused, "entry")) << refused;
  }
  EXPECT_TRUE(backup.addFile("kinds/plain.bin", "plain.bin"));
  ASSERT_TRUE(backup.finish());
  const std::vector<ListedEntry> entries = listArchive("kinds/backup.tar");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].path, "plain.bin");
  EXPECT_EQ(entries[0].data, std::string("\0\x01\x02", 3));
}

TEST(QuorvaneBackupWrite, FileNotReadAsItsSizeSaidSpoilsTheBackup) {
  LogCapture log;
  fs::create_directories("unsteady");
  QuorvaneBackup backup("unsteady/backup.tar");
  // The kernel reports this file empty but reads out its text.
  EXPECT_FALSE(backup.addFile("/proc/self/status", "status"));
  EXPECT_FALSE(backup.finish());
  // Neither the archive nor any temporary file is left.
  EXPECT_TRUE(namesIn("unsteady").empty());
  EXPECT_TRUE(logHasMessage(log.path(), 1,
                            "Failed to read /proc/self/status: it changed while it was archived"));
}

TEST(QuorvaneBackupWrite, FailedWriteKeepsTheEarlierArchiveAndLeavesNoTemporary) {
  LogCapture log;
  const fs::path folder = fs::absolute("write-failure");
  fs::create_directories(folder);
  const fs::path tar = folder / "backup.tar";
  writeFile(tar, "an earlier backup");
  // 256 KiB, written before the limit is lowered so this write is not cut short.
  writeFile("large.bin", std::string(256 * 1024, 'x'));

  // Files may grow to 64 KiB only; the write past it fails with EFBIG.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit limited = saved;
  limited.rlim_cur = 64 * 1024;
  // Ignoring SIGXFSZ keeps the process alive, so the write over the limit returns EFBIG instead.
  auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  bool added;
  bool finished;
  {
    // The object is destroyed inside this block, so any writing by its destructor also runs under
    // the limit.
    QuorvaneBackup backup(tar.string());
    added = backup.addFile("large.bin", "large.bin");
    finished = backup.finish();
  }
  // The limit and handler are restored before any check can end the test.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ::signal(SIGXFSZ, previousHandler);

  EXPECT_FALSE(added);
  EXPECT_FALSE(finished);
  // The earlier archive is untouched, and no temporary stays beside it.
  EXPECT_EQ(readFile(tar), "an earlier backup");
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{"backup.tar"});
  // The log line names the archive, followed by the system's error text.
  EXPECT_TRUE(log.contains("] - Failed to write archive " + tar.string() + ": "));
}

TEST(QuorvaneBackupWrite, DestroyingTheObjectFinishesTheArchive) {
  fs::create_directories("unfinished");
  writeFile("unfinished/a.png", "image");
  {
    QuorvaneBackup backup("unfinished/backup.tar");
    ASSERT_TRUE(backup.addFile("unfinished/a.png", "a.png"));
    // The archive gets its final name only once it is whole.
    EXPECT_FALSE(fs::exists("unfinished/backup.tar")) << "named only once it is whole";
  }
  EXPECT_EQ(entryPaths(listArchive("unfinished/backup.tar")), std::vector<std::string>{"a.png"});
  EXPECT_EQ(modeOf("unfinished/backup.tar"), 0600);
  // Only the source image and the archive remain.
  EXPECT_EQ(namesIn("unfinished"), (std::vector<std::string>{"a.png", "backup.tar"}));
}

TEST(QuorvaneBackupWrite, FinishAnswersOnceAndClosesTheArchive) {
  fs::create_directories("finished");
  writeFile("finished/a.png", "image");
  QuorvaneBackup backup("finished/backup.tar");
  ASSERT_TRUE(backup.addFile("finished/a.png", "a.png"));
  EXPECT_TRUE(backup.finish());
  // A second finish() answers again with the same result.
  EXPECT_TRUE(backup.finish());
  // After finish() the archive is closed: further adds are refused and do not change it.
  EXPECT_FALSE(backup.addFile("finished/a.png", "again.png"));
  EXPECT_FALSE(backup.addDirectory("finished", "late"));
  EXPECT_EQ(entryPaths(listArchive("finished/backup.tar")), std::vector<std::string>{"a.png"});
}

TEST(QuorvaneBackupWrite, ArchiveInAMissingFolderIsReported) {
  LogCapture log;
  writeFile("orphan.png", "image");
  QuorvaneBackup backup("no-such-folder/backup.tar");
  // A missing folder is reported, not created.
  EXPECT_FALSE(backup.addFile("orphan.png", "orphan.png"));
  EXPECT_FALSE(backup.finish());
  EXPECT_FALSE(fs::exists("no-such-folder"));
  EXPECT_TRUE(logHasMessage(
      log.path(), 1,
      "Failed to write archive no-such-folder/backup.tar: No such file or directory"));
}

}  // namespace
