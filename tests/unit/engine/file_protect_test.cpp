// Protecting a file, delivering the owner's shares, revoking and restoring.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "QuorvaneBlob.pb.h"
#include "QuorvaneProtocol.pb.h"
#include "log_capture.h"
#include "qvn_crypto.h"
#include "qvn_si.h"
#include "qvn_splitkeys.h"
#include "unit/engine/engine_test_support.h"

namespace fs = std::filesystem;

namespace {

using namespace qvn_engine_test;

// Tests the engine's file protection through the SystemInstance singleton. Each case builds a chat
// with ChatSetup, calls qvn_encrypt_a_file, qvn_decrypt_a_file, qvn_send_first_otsp or
// revokeMessage, then checks the container on disk, the rows in the engine's SQLite database, the
// log lines and the notifications raised. countRows and runSql read and change that database
// directly, so effects the engine's own getters do not show can still be checked or provoked.
// Notifications go to a capture sink set in SetUp and unset in TearDown. Tests drain pending
// notifications with takeNotifications before the call under check, so counts start from zero.
SystemInstance& si() { return SystemInstance::getInstance(); }

// Filled by libsodium's randombytes_buf, so contents are arbitrary binary, zero bytes included,
// and no check depends on the data being text.
std::string randomBytes(size_t length) {
  std::string bytes(length, '\0');
  randombytes_buf(bytes.data(), bytes.size());
  return bytes;
}

// Rows of `table` whose chat column holds chatId, read straight from the
// engine's database.
int countRows(const std::string& table, const std::string& chatColumn, int chatId) {
  sqlite3* db = nullptr;
  // -1 is the answer when the database cannot be opened, the statement does not prepare, or no row
  // comes back, so a failed read never passes for zero rows.
  int count = -1;
  if (sqlite3_open_v2(si().getDatabasePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    // Table and column names are spliced into the SQL text because SQLite cannot bind identifiers;
    // only the chat id is bound as a parameter.
    std::string sql = "SELECT COUNT(*) FROM " + table + " WHERE " + chatColumn + " = ?;";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_int(st, 1, chatId);
      if (sqlite3_step(st) == SQLITE_ROW) count = sqlite3_column_int(st, 0);
    }
    // Reached even when preparing failed; sqlite3_finalize on a null statement is a harmless
    // no-op.
    sqlite3_finalize(st);
  }
  // Closed even when opening failed, since sqlite3_open_v2 can still hand back a handle that must
  // be released.
  sqlite3_close(db);
  return count;
}

// Opens read-write so a test can add triggers or delete rows behind the engine's back; ASSERT_EQ
// here leaves only this helper, not the calling test.
void runSql(const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(si().getDatabasePath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  char* error = nullptr;
  // SQLite's own error message is streamed into the failure, so a bad statement shows why it
  // failed.
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// Lists plain names, not paths, sorted so results compare directly with expected vectors; the
// error_code overload turns a missing folder into an empty list instead of an exception.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// x values of a share-point text, in order ("1,5;2,9;" gives {1, 2}); -1
// marks an item that is not two decimal numbers joined by ",".
std::vector<int> pointXs(const std::string& text) {
  std::vector<int> xs;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(';', start);
    // An item with no closing ';' counts as malformed, so "1,5;2" gives {1, -1}.
    if (end == std::string::npos) {
      xs.push_back(-1);
      break;
    }
    std::string item = text.substr(start, end - start);
    size_t comma = item.find(',');
    // Exactly one comma with digits on both sides: "1,5" gives 1, while ",5", "1,", "1,2,3" and
    // "a,5" each give -1.
    bool wellFormed = comma != std::string::npos && comma > 0 && comma + 1 < item.size() &&
                      item.find_first_not_of("0123456789,") == std::string::npos &&
                      item.find(',', comma + 1) == std::string::npos;
    xs.push_back(wellFormed ? std::stoi(item.substr(0, comma)) : -1);
    start = end + 1;
  }
  return xs;
}

// Only ASCII digits and letters, 62 characters in all. That is the alphabet behind the 62^5 count
// used for the drawn part of a container name. Explicit ranges keep the locale from widening the
// set, as isalnum could.
bool isNameCharacter(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// One chat as the handshake leaves it: stored, protected, with one recipe
// whose two images lie in a folder of their own; plus a folder for files.
struct ChatSetup {
  // Also the value stored as recipient_id in the engine's tables, which countRows filters on.
  int chatId = 0;
  // "kdf_" plus the chat id; the refusal test's log text "No key recipe kdf_%d" relies on this
  // form.
  std::string kdfName;
  std::string imageDir;  // ends in "/"
  // ikm and salt are image file names inside imageDir, not key material; the recipe refers to the
  // images by these names.
  std::string ikm = "1700000000_1.png";
  std::string salt = "1700000000_2.png";
  std::string filesDir;

  // The flags let refusal tests build a chat without protection or without a recipe; the folders
  // and images are made in every case. Folders sit under the working directory and are named by
  // chat id, so cases do not share files. EXPECT is used because gtest's ASSERT macros cannot be
  // used in a constructor.
  explicit ChatSetup(int id, bool protectedChat = true, bool withRecipe = true) : chatId(id) {
    kdfName = "kdf_" + std::to_string(id);
    std::string base = fs::current_path().string() + "/chat" + std::to_string(id);
    imageDir = base + "/images/";
    filesDir = base + "/files";
    fs::create_directories(imageDir);
    fs::create_directories(filesDir);
    // Random image contents give every chat its own derived keys.
    writeFile(imageDir + ikm, randomBytes(300));
    writeFile(imageDir + salt, randomBytes(280));
    EXPECT_EQ(si().setChat(id, QVN_CHAT_TYPE_SINGLE, "peer" + std::to_string(id)), QVN_SUCCESS);
    if (protectedChat) {
      EXPECT_EQ(si().updateChatProtection(id, 1), QVN_SUCCESS);
    }
    if (withRecipe) {
      // Registers the recipe with "HKDF-SHA256" and info "info"; shareKeys and the tests' own
      // deriveFileKeyPair calls must pass the same info text to reach the engine's keys.
      EXPECT_EQ(si().insertSentKdfsTB(id, kdfName, imageDir, "HKDF-SHA256", ikm, salt, "info"),
                QVN_SUCCESS);
    }
  }

  // Returns the full path, but qvn_encrypt_a_file takes the folder and the name separately.
  std::string plain(const std::string& name, const std::string& content) const {
    std::string path = filesDir + "/" + name;
    writeFile(path, content);
    return path;
  }

  // Derives from the chat's recipe the key pair under which the peer's points are enciphered. A
  // failed ASSERT ends only this helper.
  void shareKeys(QvnKey& key, QvnKey& nonce) const {
    QvnCrypto crypto;
    ASSERT_TRUE(crypto.deriveShareKeyPair(imageDir, ikm, salt, "info", key, nonce));
  }
};

// Routes engine notifications to captureNotification for each test and drains whatever an earlier
// test left behind; TearDown detaches the sink so nothing is captured between tests.
class FileProtectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SystemInstance::setNotificationSink(&captureNotification);
    takeNotifications();
  }
  void TearDown() override { SystemInstance::setNotificationSink(nullptr); }
};

// A container is named stem + "_c" + chat id + five drawn characters + extension + ".qvn". The
// stem is split at the last dot, so "archive.tar.gz" gives "archive.tar" and ".gz", and ".bashrc"
// keeps its leading dot with no extension. For example, "report.pdf" in chat 123456 gives
// "report_c123456" + five characters + ".pdf.qvn".
TEST_F(FileProtectTest, ContainerIsNamedAfterThePlainFile) {
  struct Case {
    std::string plainName;
    std::string stem;
    std::string extension;
  } cases[] = {
      {"report.pdf", "report", ".pdf"},
      {"README", "README", ""},
      {"archive.tar.gz", "archive.tar", ".gz"},
      {".bashrc", ".bashrc", ""},
  };
  for (const Case& c : cases) {
    ChatSetup chat(newChatId());
    chat.plain(c.plainName, "contents of " + c.plainName);
    std::string path = si().qvn_encrypt_a_file(chat.chatId, chat.filesDir, c.plainName, false);
    std::string prefix = c.stem + "_c" + std::to_string(chat.chatId);
    std::string name = fs::path(path).filename();
    EXPECT_EQ(path, chat.filesDir + "/" + name) << c.plainName;
    const std::string suffix = c.extension + ".qvn";
    // Checks the length first, so the substr calls below cannot run past the name; for "README"
    // the suffix is just ".qvn".
    ASSERT_EQ(name.size(), prefix.size() + 5 + suffix.size()) << c.plainName << " gave " << name;
    EXPECT_EQ(name.substr(0, prefix.size()), prefix) << c.plainName << " gave " << name;
    EXPECT_EQ(name.substr(prefix.size() + 5), suffix) << c.plainName << " gave " << name;
    const std::string drawn = name.substr(prefix.size(), 5);
    EXPECT_TRUE(std::all_of(drawn.begin(), drawn.end(), isNameCharacter)) << name;

    Blob blob;
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(blob.ParseFromIstream(&in)) << c.plainName;
    // The blob's filename field holds the container name without ".qvn", the name under which the
    // plain file is later restored.
    EXPECT_EQ(blob.filename() + ".qvn", name) << c.plainName;
    // With deleteInputFile false, the plain file stays beside its container.
    EXPECT_TRUE(fs::exists(chat.filesDir + "/" + c.plainName)) << c.plainName;
  }
}

TEST_F(FileProtectTest, TwoProtectionsDrawDifferentNames) {
  ChatSetup chat(newChatId());
  chat.plain("a.txt", "first");
  chat.plain("b.txt", "second");
  std::string first = si().qvn_encrypt_a_file(chat.chatId, chat.filesDir, "a.txt", false);
  std::string second = si().qvn_encrypt_a_file(chat.chatId, chat.filesDir, "b.txt", false);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  // "a_c" and the six digits of the chat id come before the drawn part.
  std::string randomFirst = fs::path(first).filename().string().substr(9, 5);
  std::string randomSecond = fs::path(second).filename().string().substr(9, 5);
  // 62^5 names: equal parts mean the draw is not random.
  EXPECT_NE(randomFirst, randomSecond);
}

TEST_F(FileProtectTest, ContainerHoldsWhatTheOwnerAndThePeerNeed) {
  ChatSetup chat(newChatId());
  const std::string content = randomBytes(100);
  chat.plain("report.pdf", content);
  LogCapture log;
  // deleteInputFile is true here, so the plain file must be gone after a successful protection.
  std::string path = si().qvn_encrypt_a_file(chat.chatId, chat.filesDir, "report.pdf", true);
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(log.contains("Blob serialized successfully!"));
  EXPECT_TRUE(log.contains("Orignal file " + chat.filesDir + "/report.pdf deleted succsessfully"));
  EXPECT_FALSE(fs::exists(chat.filesDir + "/report.pdf"));
  // Only the container is left: no temporary file stays behind.
  EXPECT_EQ(filesIn(chat.filesDir), std::vector<std::string>{fs::path(path).filename().string()});

  const std::string bytes = readFile(path);
  // Payload message of 135 bytes holding a ciphertext of 132 bytes.
  ASSERT_GE(bytes.size(), 6u);
  EXPECT_EQ(bytes.substr(0, 6), std::string("\x0a\x87\x01\x0a\x84\x01", 6));
  Blob blob;
  ASSERT_TRUE(blob.ParseFromString(bytes));
  QvnCrypto crypto;
  // The hash of the plain content is the key that ties the blob, the share record and the Files
  // row together.
  const std::string hash = crypto.hashData(content);
  EXPECT_EQ(blob.hash().data(), hash);
  ASSERT_EQ(blob.kdfs_size(), 1);
  EXPECT_EQ(blob.kdfs(0), chat.kdfName);
  ASSERT_EQ(blob.kgms_size(), 1);
  EXPECT_EQ(blob.kgms(0), chat.ikm);

  // The owner's record.
  const std::string containerName = fs::path(path).filename();
  std::string recordHash, kdfName, myPts, allPts;
  uint64_t secret = 0;
  // Each out value starts opposite to what the record should hold, so a getter that writes nothing
  // fails the checks.
  bool revoked = true, canDownload = true, canForward = true;
  int accessTime = -1;
  ASSERT_EQ(si().getSentSplitKeysTB(chat.chatId, containerName, recordHash, kdfName, secret, myPts,
                                    allPts, revoked, canDownload, canForward, accessTime),
            QVN_SUCCESS);
  EXPECT_EQ(recordHash, hash);
  EXPECT_EQ(kdfName, chat.kdfName);
  // Bounds make the secret a 19-digit number; the reconstruction below compares its decimal text.
  EXPECT_GE(secret, 1000000000000000000ull);
  EXPECT_LE(secret, 9000000000000000000ull);
  // Eight points are drawn: the owner keeps x = 1 to 4 and the peer receives x = 5 to 8, with the
  // owner's text as the prefix of allPts.
  EXPECT_EQ(pointXs(myPts), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(pointXs(allPts), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(allPts.substr(0, myPts.size()), myPts);
  EXPECT_FALSE(revoked);
  EXPECT_FALSE(canDownload);
  EXPECT_FALSE(canForward);
  // A new record grants neither download nor forward, with access time 0, until
  // updateSentSplitKeysFileAttributesTB changes them.
  EXPECT_EQ(accessTime, 0);

  std::string recordedContainer;
  // The Files table finds the container path by content hash; getFilePathDirectionTB finds it by
  // stored name, together with the path where the plain file belongs.
  ASSERT_EQ(si().getFileTB(chat.chatId, hash, recordedContainer), QVN_SUCCESS);
  EXPECT_EQ(recordedContainer, path);
  std::string appPath, qvnPath;
  int direction = 0;
  ASSERT_EQ(si().getFilePathDirectionTB(chat.chatId, blob.filename(), appPath, qvnPath, direction),
            QVN_SUCCESS);
  EXPECT_EQ(appPath, chat.filesDir + "/" + blob.filename());
  EXPECT_EQ(qvnPath, path);
  EXPECT_EQ(direction, 1);

  // The peer's four points, enciphered under the recipe's share key pair.
  QvnKey shareKey{}, shareNonce{};
  chat.shareKeys(shareKey, shareNonce);
  std::string peerPts = crypto.decryptData(blob.splitkeyspts().data(), shareKey, shareNonce);
  EXPECT_EQ(pointXs(peerPts), (std::vector<int>{5, 6, 7, 8}));
  EXPECT_EQ(myPts + peerPts, allPts);
  QvnSplitKeys splitKeys;
  std::string rebuilt;
  // The peer's points come first here, the reverse of allPts, and the secret is still rebuilt, so
  // the points need not be in x order.
  ASSERT_TRUE(splitKeys.reconstructSecretFromText(peerPts + myPts, rebuilt));
  EXPECT_EQ(rebuilt, std::to_string(secret));

  // The payload opens with the file key pair of the stored secret.
  QvnKey fileKey{}, fileNonce{};
  ASSERT_TRUE(crypto.deriveFileKeyPair(chat.imageDir, chat.ikm, chat.salt, "info", secret, fileKey,
                                       fileNonce));
  std::string payload = blob.payload().data();
  ASSERT_TRUE(crypto.decryptInPlace(payload, fileKey, fileNonce));
  EXPECT_EQ(payload, content);
}

TEST_F(FileProtectTest, FlippedBitInEitherCiphertextIsRefused) {
  ChatSetup chat(newChatId());
  chat.plain("small.bin", randomBytes(40));
  std::string path = si().qvn_encrypt_a_file(chat.chatId, chat.filesDir, "small.bin", false);
  ASSERT_FALSE(path.empty());
  Blob blob;
  ASSERT_TRUE(blob.ParseFromString(readFile(path)));
  uint64_t secret = 0;
  // Trailing fields are std::nullopt or left off, so only the ones a test needs are read; here
  // only the secret is read.
  ASSERT_EQ(si().getSentSplitKeysTB(chat.chatId, fs::path(path).filename(), std::nullopt,
                                    std::nullopt, secret),
            QVN_SUCCESS);
  QvnCrypto crypto;
  QvnKey fileKey{}, fileNonce{}, shareKey{}, shareNonce{};
  ASSERT_TRUE(crypto.deriveFileKeyPair(chat.imageDir, chat.ikm, chat.salt, "info", secret, fileKey,
                                       fileNonce));
  chat.shareKeys(shareKey, shareNonce);

  const std::string payload = blob.payload().data();
  // Every single-bit flip of the payload must make decryptInPlace fail, so the payload is
  // authenticated as well as enciphered.
  for (size_t bit = 0; bit < payload.size() * 8; ++bit) {
    std::string damaged = payload;
    // Bit 13, for example, flips byte 1 with mask 1 << 5.
    damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
    EXPECT_FALSE(crypto.decryptInPlace(damaged, fileKey, fileNonce)) << "payload bit " << bit;
  }
  const std::string shares = blob.splitkeyspts().data();
  // The share text is sampled every 7th bit to save time; 7 and 8 have no common factor, so the
  // flips still reach every bit position within a byte.
  for (size_t bit = 0; bit < shares.size() * 8; bit += 7) {
    std::string damaged = shares;
    damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
    // decryptData answers an empty string when decryption fails.
    EXPECT_EQ(crypto.decryptData(damaged, shareKey, shareNonce), "") << "share bit " << bit;
  }
}

TEST_F(FileProtectTest, OwnerCannotOpenAContainerWithAFlippedPayloadBit) {
  ChatSetup chat(newChatId());
  const std::string content = randomBytes(40);
  chat.plain("small.bin", content);
  std::string path = si().qvn_encrypt_a_file(chat.chatId, chat.filesDir, "small.bin", false);
  ASSERT_FALSE(path.empty());
  const std::string containerName = fs::path(path).filename();
  // Drops ".qvn" (four characters), giving the name decryption writes.
  const std::string storedName = containerName.substr(0, containerName.size() - 4);
  const std::string bytes = readFile(path);
  // 0A <payload length> 0A <ciphertext length>, then the 72 ciphertext bytes.
  ASSERT_EQ(bytes.substr(0, 4), std::string("\x0a\x4a\x0a\x48", 4));

  // The container is copied into a subfolder and opened there.
  const std::string openDir = chat.filesDir + "/open";
  fs::create_directories(openDir);
  writeFile(openDir + "/" + containerName, bytes);
  ASSERT_EQ(si().qvn_decrypt_a_file(chat.chatId, openDir, containerName, true),
            openDir + "/" + storedName);
  ASSERT_EQ(readFile(openDir + "/" + storedName), content);
  // Removed so the checks below, which expect nothing written, start from a folder without it.
  fs::remove(openDir + "/" + storedName);

  // Starts past the 4 header bytes and stops after the 72 ciphertext bytes, stepping 11 bits. Only
  // ciphertext is touched, so the blob still parses and the refusal must come from decryption.
  for (size_t bit = 4 * 8; bit < (4 + 72) * 8; bit += 11) {
    std::string damaged = bytes;
    damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
    writeFile(openDir + "/" + containerName, damaged);
    EXPECT_EQ(si().qvn_decrypt_a_file(chat.chatId, openDir, containerName, true), "")
        << "bit " << bit;
    // A refused container leaves no plain file, not even a partial one.
    EXPECT_FALSE(fs::exists(openDir + "/" + storedName)) << "bit " << bit;
  }
}

// The duplicate road's one notification: the restore PDU for `content`,
// raised by the operation itself (no request number).
void expectOneRestoreSent(int chatId, const std::string& content) {
  // ASSERT failures here end only this helper; one caller wraps it in ASSERT_NO_FATAL_FAILURE to
  // stop as well.
  std::vector<Notification> sent = takeNotifications();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].statusCode, QVN_APP_STATUS_PEER_SPLITKEYS_UNDO_REVOKED);
  EXPECT_EQ(sent[0].chatId, chatId);
  // 0 marks a notification raised without a request number; other tests pass 7 or 42 and see them
  // echoed.
  EXPECT_EQ(sent[0].seqNo, 0);
  QvanPDU pdu;
  ASSERT_TRUE(pdu.ParseFromString(sent[0].pdu));
  EXPECT_EQ(pdu.msgtype(), QVN_PDU_MSG_TYPE_SPLITKEYS_UNDO_REVOKED);
  EXPECT_EQ(pdu.splitkeysreq().hash().data(), QvnCrypto().hashData(content));
}

TEST_F(FileProtectTest, SameContentTakesTheRecordedContainerAndRestoresAccess) {
  ChatSetup chat(newChatId());
  const std::string content = "the same bytes twice";
  chat.plain("report.pdf", content);
  std::string first = si().qvn_encrypt_a_file(chat.chatId, chat.filesDir, "report.pdf", false);
  ASSERT_FALSE(first.empty());
  // Marks the record revoked straight in the engine's store, without a revoke PDU; the
  // takeNotifications below drops anything that raised.
  ASSERT_EQ(si().updateSentSplitKeysRevokedTB(chat.chatId, QvnCrypto().hashData(content), true),
            QVN_SUCCESS);
  takeNotifications();

  // Another name, same bytes: the recorded container answers, and the plain
  // file goes because that container is still there.
  chat.plain("copy.pdf", content);
  // A second protection with removal asked; it must answer the first container instead of making a
  // new one.
  std::string second = si().qvn_encrypt_a_file(chat.chatId, chat.filesDir, "copy.pdf", true);
  EXPECT_EQ(second, first);
  EXPECT_FALSE(fs::exists(chat.filesDir + "/copy.pdf"));
  // The first call kept its plain file (removal not asked), so it is still there.
  EXPECT_TRUE(fs::exists(chat.filesDir + "/report.pdf"));
  EXPECT_EQ(filesIn(chat.filesDir),
            (std::vector<std::string>{"report.pdf", fs::path(first).filename().string()}));
  // The duplicate road adds no share record and no Files row.
  EXPECT_EQ(countRows("SentSplitKeys", "recipient_id", chat.chatId), 1);
  EXPECT_EQ(countRows("Files", "recipient_id", chat.chatId), 1);

  ASSERT_NO_FATAL_FAILURE(expectOneRestoreSent(chat.chatId, content));
  bool revoked = true;
  // Only the revoked flag is read; the five std::nullopt arguments skip the fields before it.
  ASSERT_EQ(
      si().getSentSplitKeysTB(chat.chatId, fs::path(first).filename(), std::nullopt, std::nullopt,
                              std::nullopt, std::nullopt, std::nullopt, revoked),
      QVN_SUCCESS);
  EXPECT_FALSE(revoked);
}

// The name a new container would take does not matter on the duplicate
// road: content already protected for the chat answers with its recorded
// container even under a name that is not UTF-8.
TEST_F(FileProtectTest, SameContentUnderANameNotUtf8TakesTheRecordedContainer) {
  const std::string notUtf8 = "r\xe9sum\xe9.txt";
  // Both removal settings are run, and each gets its own chat.
  for (bool deleteInputFile : {false, true}) {
    SCOPED_TRACE(deleteInputFile ? "input removal asked" : "input kept");
    ChatSetup chat(newChatId());
    const std::string content = "protected once, offered twice";
    chat.plain("resume.txt", content);
    const std::string first =
        si().qvn_encrypt_a_file(chat.chatId, chat.filesDir, "resume.txt", false);
    ASSERT_FALSE(first.empty());
    const std::string plainPath = chat.plain(notUtf8, content);
    takeNotifications();

    LogCapture log;
    EXPECT_EQ(si().qvn_encrypt_a_file(chat.chatId, chat.filesDir, notUtf8, deleteInputFile), first);
    // The UTF-8 check on the name is never reached, since the content hash already matched a
    // record.
    EXPECT_FALSE(log.contains("File name is not valid UTF-8")) << log.text();
    std::vector<std::string> expectedFiles{"resume.txt", fs::path(first).filename().string()};
    if (!deleteInputFile) expectedFiles.push_back(notUtf8);
    std::sort(expectedFiles.begin(), expectedFiles.end());
    EXPECT_EQ(filesIn(chat.filesDir), expectedFiles);
    EXPECT_EQ(log.contains("Orignal file " + plainPath + " deleted succsessfully"),
              deleteInputFile);
    EXPECT_EQ(countRows("SentSplitKeys", "recipient_id", chat.chatId), 1);
    EXPECT_EQ(countRows("Files", "recipient_id", chat.chatId), 1);
    // Not wrapped in ASSERT_NO_FATAL_FAILURE, so a failure inside the helper ends only the helper
    // and the loop goes on.
    expectOneRestoreSent(chat.chatId, content);
  }
}

// The recorded container is deleted before the second call, which still answers its path but must
// keep the plain file although removal was asked.
TEST_F(FileProtectTest, SameContentKeepsThePlainFileWhenTheRecordedContainerIsGone) {
  ChatSetup chat(newChatId());
  chat.plain("notes.txt", "notes");
  std::string first = si().qvn_encrypt_a_file(chat.chatId, chat.filesDir, "notes.txt", false);
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(fs::remove(first));
  std::string second = si().qvn_encrypt_a_file(chat.chatId, chat.filesDir, "notes.txt", true);
  EXPECT_EQ(second, first);
  EXPECT_TRUE(fs::exists(chat.filesDir + "/notes.txt"));
}

// The input of the duplicate road goes only while another file still holds
// its content as a container; otherwise it may be the last copy.
TEST_F(FileProtectTest, SameContentDeletesTheInputOnlyWhileItsContainerHoldsIt) {
  // Each setup, except kContainerIntact, leaves the recorded path without a valid container of the
  // input's content.
  enum Setup {
    kContainerIntact,
    kInputIsTheContainer,
    kPlainOverContainer,
    kTruncatedContainer,
    kOtherContainer
  };
  struct Case {
    const char* label;
    Setup setup;
    bool inputRemoved;
  } cases[] = {
      {"recorded container intact", kContainerIntact, true},
      {"plain content saved under the container's name", kInputIsTheContainer, false},
      {"plain content saved over the container", kPlainOverContainer, false},
      {"container cut short", kTruncatedContainer, false},
      {"container of other content under the recorded name", kOtherContainer, false},
  };
  for (const Case& c : cases) {
    ChatSetup chat(newChatId());
    const std::string content = std::string("last copy of ") + c.label;
    chat.plain("notes.txt", content);
    const std::string recorded =
        si().qvn_encrypt_a_file(chat.chatId, chat.filesDir, "notes.txt", true);
    ASSERT_FALSE(recorded.empty()) << c.label;
    const std::string recordedName = fs::path(recorded).filename();

    std::string input = "copy.txt";
    switch (c.setup) {
      case kContainerIntact:
        break;
      case kInputIsTheContainer:
        input = recordedName;
        // The container's bytes are replaced by the plain content, and that same path is then
        // offered as the input.
        writeFile(recorded, content);
        break;
      case kPlainOverContainer:
        writeFile(recorded, content);
        break;
      case kTruncatedContainer:
        // Cuts the last 16 bytes, so the container no longer parses in full.
        fs::resize_file(recorded, fs::file_size(recorded) - 16);
        break;
      case kOtherContainer: {
        chat.plain("other.txt", "other bytes");
        std::string other = si().qvn_encrypt_a_file(chat.chatId, chat.filesDir, "other.txt", true);
        ASSERT_FALSE(other.empty()) << c.label;
        // A valid container of other content now sits at the recorded path; its hash does not
        // match, so it cannot stand in for the input.
        fs::rename(other, recorded);
        break;
      }
    }
    // Writes the input unless the input is the recorded path, which the kInputIsTheContainer case
    // has already filled.
    if (input != recordedName) chat.plain(input, content);
    takeNotifications();

    LogCapture log;
    EXPECT_EQ(si().qvn_encrypt_a_file(chat.chatId, chat.filesDir, input, true), recorded)
        << c.label;
    const std::string inputPath = chat.filesDir + "/" + input;
    EXPECT_EQ(fs::exists(inputPath), !c.inputRemoved) << c.label;
    if (c.inputRemoved) {
      EXPECT_TRUE(log.contains("Orignal file " + inputPath + " deleted succsessfully")) << c.label;
    } else {
      EXPECT_EQ(readFile(inputPath), content) << c.label;
      EXPECT_TRUE(log.contains("Kept " + inputPath + ": no other container of its content at " +
                               recorded))
          << c.label << ": " << log.text();
    }
    // kOtherContainer protected a second file, so its chat holds two share records.
    EXPECT_EQ(countRows("SentSplitKeys", "recipient_id", chat.chatId),
              c.setup == kOtherContainer ? 2 : 1)
        << c.label;
    // One notification in every case, the restore PDU, whether or not the input was kept.
    ASSERT_EQ(takeNotifications().size(), 1u) << c.label;
  }
}

// A container name of 255 bytes, the most a name may have, is written and
// opened: the temporary files on the way must not need longer names.
TEST_F(FileProtectTest, LongestContainerNameProtectsAndOpens) {
  struct Case {
    size_t containerNameBytes;
    bool fits;
  } cases[] = {{255, true}, {256, false}};
  for (const Case& c : cases) {
    ChatSetup chat(newChatId());
    // stem + "_c" + chat id + five drawn characters + ".txt" + ".qvn"
    const size_t fixed = 2 + std::to_string(chat.chatId).size() + 5 + 4 + 4;
    const std::string plainName = std::string(c.containerNameBytes - fixed, 'n') + ".txt";
    const std::string content = randomBytes(300);
    chat.plain(plainName, content);

    std::string path = si().qvn_encrypt_a_file(chat.chatId, chat.filesDir, plainName, true);
    if (!c.fits) {
      // The 256-byte case is refused, with the plain file untouched and no records stored.
      EXPECT_EQ(path, "") << c.containerNameBytes;
      EXPECT_EQ(filesIn(chat.filesDir), std::vector<std::string>{plainName})
          << c.containerNameBytes;
      EXPECT_EQ(readFile(chat.filesDir + "/" + plainName), content) << c.containerNameBytes;
      EXPECT_EQ(countRows("SentSplitKeys", "recipient_id", chat.chatId), 0);
      EXPECT_EQ(countRows("Files", "recipient_id", chat.chatId), 0);
      continue;
    }
    ASSERT_FALSE(path.empty()) << c.containerNameBytes;
    const std::string containerName = fs::path(path).filename();
    EXPECT_EQ(containerName.size(), c.containerNameBytes);
    EXPECT_EQ(filesIn(chat.filesDir), std::vector<std::string>{containerName});

    const std::string storedName = containerName.substr(0, containerName.size() - 4);
    // Opening writes the stored name, four bytes shorter, beside the container.
    EXPECT_EQ(si().qvn_decrypt_a_file(chat.chatId, chat.filesDir, containerName, true),
              chat.filesDir + "/" + storedName)
        << c.containerNameBytes;
    EXPECT_EQ(readFile(chat.filesDir + "/" + storedName), content) << c.containerNameBytes;
    EXPECT_EQ(filesIn(chat.filesDir), (std::vector<std::string>{storedName, containerName}));
  }
}

// The share record is stored after the container is in place; when it cannot
// be, the container goes again and the plain file stays, even if its removal
// was asked for.
TEST_F(FileProtectTest, FailedShareRecordLeavesNoContainerAndKeepsThePlainFile) {
  ChatSetup chat(newChatId());
  chat.plain("ledger.csv", "the only copy");
  // The trigger aborts every insert into SentSplitKeys, so recording the shares fails after the
  // container has been written.
  runSql(
      "CREATE TRIGGER refuse_shares BEFORE INSERT ON SentSplitKeys "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  struct DropTrigger {
    // Drops the trigger as the test ends, even when an ASSERT returns early, so later tests can
    // record shares again.
    ~DropTrigger() { runSql("DROP TRIGGER IF EXISTS refuse_shares;"); }
  } dropTrigger;

  LogCapture log;
  EXPECT_EQ(si().qvn_encrypt_a_file(chat.chatId, chat.filesDir, "ledger.csv", true), "");
  // The log names the container path, which begins with the plain file's stem and "_c".
  EXPECT_TRUE(log.contains("Failed to record the shares of " + chat.filesDir + "/ledger_c"))
      << log.text();
  EXPECT_FALSE(log.contains("deleted succsessfully"));
  EXPECT_EQ(filesIn(chat.filesDir), std::vector<std::string>{"ledger.csv"});
  EXPECT_EQ(readFile(chat.filesDir + "/ledger.csv"), "the only copy");
  EXPECT_EQ(countRows("SentSplitKeys", "recipient_id", chat.chatId), 0);
  EXPECT_EQ(countRows("Files", "recipient_id", chat.chatId), 0);
  EXPECT_TRUE(takeNotifications().empty());
}

TEST_F(FileProtectTest, SameContentForAnotherChatGetsItsOwnContainer) {
  ChatSetup one(newChatId());
  ChatSetup other(newChatId());
  one.plain("shared.txt", "shared bytes");
  other.plain("shared.txt", "shared bytes");
  std::string first = si().qvn_encrypt_a_file(one.chatId, one.filesDir, "shared.txt", false);
  std::string second = si().qvn_encrypt_a_file(other.chatId, other.filesDir, "shared.txt", false);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  // The duplicate road works within one chat: another chat gets a new container and no restore
  // PDU.
  EXPECT_NE(first, second);
  EXPECT_TRUE(takeNotifications().empty());
}

TEST_F(FileProtectTest, RefusalsStoreNothingAndKeepThePlainFile) {
  enum Setup {
    kNoChat,
    kNotProtected,
    kBlocked,
    kDirectory,
    kMissingFile,
    kTooLarge,
    kNotUtf8,
    kNoRecipe,
    kMissingImage
  };
  struct Case {
    const char* label;
    Setup setup;
    std::string logText;
  } cases[] = {
      {"no chat", kNoChat, "User doesn't exist: %d\n"},
      {"not protected", kNotProtected, "Peer %d has not accepted invite yet."},
      {"blocked", kBlocked, "Peer %d has blocked me"},
      {"directory", kDirectory, "Not a regular file: "},
      {"missing file", kMissingFile, "Not a regular file: "},
      // Its container would pass the largest message the parser accepts.
      {"too large", kTooLarge, "File too large to protect: "},
      {"name not UTF-8", kNotUtf8, "File name is not valid UTF-8: "},
      {"no recipe", kNoRecipe, "No key recipe was sent to peer %d"},
      {"missing image", kMissingImage, "Key image missing, no key derived"},
  };
  for (const Case& c : cases) {
    int chatId = newChatId();
    // For kNoChat this folder is used as it is, so no chat row is ever stored for the id.
    std::string filesDir = fs::current_path().string() + "/refusal" + std::to_string(chatId);
    fs::create_directories(filesDir);
    if (c.setup != kNoChat) {
      // Builds the chat without protection for kNotProtected and without a recipe for kNoRecipe.
      ChatSetup chat(chatId, c.setup != kNotProtected, c.setup != kNoRecipe);
      filesDir = chat.filesDir;
      if (c.setup == kBlocked) {
        ASSERT_EQ(si().updateChatBlocking(chatId, 1), QVN_SUCCESS);
      }
      // Removing the salt image leaves the recipe in place but makes key derivation fail.
      if (c.setup == kMissingImage) fs::remove(chat.imageDir + chat.salt);
    }
    std::string name = "plain.txt";
    if (c.setup == kDirectory) {
      name = "folder";
      fs::create_directories(filesDir + "/folder");
    } else if (c.setup == kNotUtf8) {
      name = "r\xe9sum\xe9.txt";
      writeFile(filesDir + "/" + name, "keep me");
    } else if (c.setup != kMissingFile) {
      writeFile(filesDir + "/" + name, "keep me");
    }
    // The size is 2^31 - 64 bytes, just below 2 GiB.
    if (c.setup == kTooLarge) {
      // Sparse: nothing of it is ever stored or read.
      fs::resize_file(filesDir + "/" + name, (uint64_t{1} << 31) - 64);
    }

    LogCapture log;
    EXPECT_EQ(si().qvn_encrypt_a_file(chatId, filesDir, name, true), "") << c.label;
    char expected[256];
    std::snprintf(expected, sizeof expected, c.logText.c_str(), chatId);
    EXPECT_TRUE(log.contains(expected)) << c.label << ": " << log.text();
    EXPECT_EQ(countRows("SentSplitKeys", "recipient_id", chatId), 0) << c.label;
    EXPECT_EQ(countRows("Files", "recipient_id", chatId), 0) << c.label;
    std::vector<std::string> left = filesIn(filesDir);
    std::vector<std::string> expectedLeft;
    if (c.setup != kMissingFile) expectedLeft.push_back(name);
    EXPECT_EQ(left, expectedLeft) << c.label;
    // Content is compared only where a file with "keep me" was written and kept its size.
    if (c.setup != kMissingFile && c.setup != kDirectory && c.setup != kTooLarge) {
      EXPECT_EQ(readFile(filesDir + "/" + name), "keep me") << c.label;
    }
    // Removes the sparse file so it does not linger in the working directory.
    if (c.setup == kTooLarge) fs::remove(filesDir + "/" + name);
    EXPECT_TRUE(takeNotifications().empty()) << c.label;
  }
}

TEST_F(FileProtectTest, ChatIdMustBeAboveZero) {
  LogCapture log;
  // Chat id 0 is refused before any lookup; the send below with -4 likewise raises no
  // notification, unlike the failures in SendsNothingItMustNot, which raise QVN_APP_STATUS_FAILED.
  EXPECT_EQ(si().qvn_encrypt_a_file(0, ".", "x", false), "");
  si().qvn_send_first_otsp(-4, "x.qvn");
  EXPECT_TRUE(takeNotifications().empty());
  EXPECT_TRUE(log.contains("Refused: chat id 0 is not above 0"));
  EXPECT_TRUE(log.contains("Refused: chat id -4 is not above 0"));
}

class FirstShareDeliveryTest : public FileProtectTest {
 protected:
  // A chat with one protected file; answers the container's path.
  std::string protect(ChatSetup& chat, const std::string& content = "granted bytes") {
    chat.plain("doc.txt", content);
    std::string path = si().qvn_encrypt_a_file(chat.chatId, chat.filesDir, "doc.txt", false);
    // EXPECT, not ASSERT, since gtest's ASSERT cannot be used in a function that returns a value.
    EXPECT_FALSE(path.empty());
    // Drops notifications from protecting, so the delivery under test starts from zero.
    takeNotifications();
    return path;
  }
};

TEST_F(FirstShareDeliveryTest, SendsTheOwnersPointsWithThePermissions) {
  ChatSetup chat(newChatId());
  std::string path = protect(chat);
  std::string containerName = fs::path(path).filename();
  // Grants download, refuses forwarding and sets access time 30, so the PDU's permissions can be
  // told apart from the defaults.
  ASSERT_EQ(si().updateSentSplitKeysFileAttributesTB(chat.chatId, containerName, true, false, 30),
            QVN_SUCCESS);

  // Only the file name of the path counts.
  LogCapture log;
  // The folder part is made up; the record is still found by the container name alone.
  si().qvn_send_first_otsp(chat.chatId, "/somewhere/else/" + containerName);
  EXPECT_TRUE(log.contains("allowDownload: 1 allowForward: 0 accessTime: 30"));
  std::vector<Notification> sent = takeNotifications();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].statusCode, QVN_APP_STATUS_PEER_OTSP_SPLITKEYS);
  EXPECT_EQ(sent[0].chatId, chat.chatId);
  EXPECT_EQ(sent[0].fwdToChatId, 0);
  EXPECT_EQ(sent[0].seqNo, 0);

  QvanPDU pdu;
  ASSERT_TRUE(pdu.ParseFromString(sent[0].pdu));
  EXPECT_EQ(pdu.msgtype(), QVN_PDU_MSG_TYPE_PEER_OTSP_SPLITKEYS);
  const PeerSplitKeysPtsResponse& response = pdu.splitkeysresp();
  EXPECT_EQ(response.filename(), containerName);
  EXPECT_EQ(response.hash().data(), QvnCrypto().hashData(std::string("granted bytes")));
  EXPECT_EQ(response.kdfs(), chat.kdfName);
  EXPECT_TRUE(response.allowdownload());
  EXPECT_FALSE(response.allowforward());
  EXPECT_EQ(response.accesstime(), 30);
  // Both fields are 0 for a first delivery by the owner.
  EXPECT_EQ(response.ownerid(), 0);
  EXPECT_EQ(response.peermsg(), 0);
  EXPECT_FALSE(pdu.has_splitkeysreq());
  EXPECT_EQ(pdu.kgm_collection_size(), 0);

  std::string myPts;
  ASSERT_EQ(si().getSentSplitKeysTB(chat.chatId, containerName, std::nullopt, std::nullopt,
                                    std::nullopt, myPts),
            QVN_SUCCESS);
  QvnKey shareKey{}, shareNonce{};
  chat.shareKeys(shareKey, shareNonce);
  // The response carries exactly the owner's four points, enciphered under the recipe's share key
  // pair.
  EXPECT_EQ(QvnCrypto().decryptData(response.splitkeyspts().data(), shareKey, shareNonce), myPts);
  // The owner's point text must never reach the log.
  EXPECT_EQ(log.text().find(myPts), std::string::npos) << "share points reached the log";

  // A request number given to the call comes back as the notification's seqNo.
  si().qvn_send_first_otsp(chat.chatId, path, 7u);
  sent = takeNotifications();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].seqNo, 7);
}

TEST_F(FirstShareDeliveryTest, UnknownChatGetsNothingAtAll) {
  LogCapture log;
  si().qvn_send_first_otsp(newChatId(), "/x/file.qvn");
  EXPECT_TRUE(takeNotifications().empty());
  // An unknown chat is refused before any record lookup, so not even the missing-record line is
  // logged.
  EXPECT_FALSE(log.contains("No share record"));
}

TEST_F(FirstShareDeliveryTest, SendsNothingItMustNot) {
  enum Setup { kNoRecord, kRevoked, kBlocked, kNotProtected, kNoRecipe, kMissingImage };
  struct Case {
    const char* label;
    Setup setup;
    std::string logText;
  } cases[] = {
      {"no share record", kNoRecord, "No share record for unknown.qvn in chat %d"},
      {"revoked", kRevoked, "is revoked for chat %d: no shares sent"},
      {"blocked", kBlocked, "Peer %d is not protected or is blocked: no shares sent"},
      {"not protected", kNotProtected, "Peer %d is not protected or is blocked: no shares sent"},
      {"no recipe", kNoRecipe, "No key recipe kdf_%d for chat %d"},
      {"missing image", kMissingImage, "Key image missing, no key derived"},
  };
  for (const Case& c : cases) {
    ChatSetup chat(newChatId());
    std::string path = protect(chat);
    std::string name = fs::path(path).filename();
    switch (c.setup) {
      case kNoRecord:
        name = "unknown.qvn";
        break;
      case kRevoked:
        // Revoking by container name marks the record revoked before delivery is tried.
        ASSERT_TRUE(si().revokeMessage(chat.chatId, name, true));
        break;
      case kBlocked:
        ASSERT_EQ(si().updateChatBlocking(chat.chatId, 1), QVN_SUCCESS);
        break;
      case kNotProtected:
        ASSERT_EQ(si().updateChatProtection(chat.chatId, 0), QVN_SUCCESS);
        break;
      case kNoRecipe:
        // Deletes the recipe rows, while the share record still names kdf_<id>.
        runSql("DELETE FROM SentKdfs WHERE recipient_id = " + std::to_string(chat.chatId) + ";");
        break;
      case kMissingImage:
        fs::remove(chat.imageDir + chat.ikm);
        break;
    }
    takeNotifications();

    LogCapture log;
    si().qvn_send_first_otsp(chat.chatId, chat.filesDir + "/" + name);
    char expected[256];
    // The chat id is passed twice because the no-recipe text holds two %d; the other texts ignore
    // the extra argument.
    std::snprintf(expected, sizeof expected, c.logText.c_str(), chat.chatId, chat.chatId);
    EXPECT_TRUE(log.contains(expected)) << c.label << ": " << log.text();
    std::vector<Notification> sent = takeNotifications();
    ASSERT_EQ(sent.size(), 1u) << c.label;
    // Each refusal answers with exactly one FAILED notification and an empty PDU.
    EXPECT_EQ(sent[0].statusCode, QVN_APP_STATUS_FAILED) << c.label;
    EXPECT_EQ(sent[0].pdu, "") << c.label;
    EXPECT_EQ(sent[0].chatId, chat.chatId) << c.label;
  }
}

class RevocationTest : public FirstShareDeliveryTest {};

TEST_F(RevocationTest, RevokeAndRestoreByHashSendTheirPdus) {
  ChatSetup chat(newChatId());
  std::string path = protect(chat, "revocable");
  const std::string hash = QvnCrypto().hashData(std::string("revocable"));
  const std::string containerName = fs::path(path).filename();

  struct Step {
    bool revoke;
    int status;
    // The message type byte expected in the serialized PDU.
    char type;
  } steps[] = {{true, QVN_APP_STATUS_PEER_SPLITKEYS_REVOKED, '\x07'},
               {true, QVN_APP_STATUS_PEER_SPLITKEYS_REVOKED, '\x07'},
               {false, QVN_APP_STATUS_PEER_SPLITKEYS_UNDO_REVOKED, '\x17'}};
  // Revoking twice is not refused: the second call still sends a revoke PDU, and the record stays
  // revoked until the restore step.
  for (const Step& step : steps) {
    EXPECT_TRUE(si().revokeMessage(chat.chatId, hash, step.revoke)) << step.revoke;
    std::vector<Notification> sent = takeNotifications();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].statusCode, step.status);
    EXPECT_EQ(sent[0].chatId, chat.chatId);
    EXPECT_EQ(sent[0].seqNo, 0);
    // Type, then the request holding only the hash.
    std::string expected =
        std::string("\x08") + step.type + std::string("\x22\x44\x12\x42\x0a\x40") + hash;
    EXPECT_EQ(sent[0].pdu, expected);
    // Starts opposite to the expected flag, so a getter that writes nothing fails the check.
    bool revoked = !step.revoke;
    ASSERT_EQ(si().getSentSplitKeysTB(chat.chatId, containerName, std::nullopt, std::nullopt,
                                      std::nullopt, std::nullopt, std::nullopt, revoked),
              QVN_SUCCESS);
    EXPECT_EQ(revoked, step.revoke);
  }
  // A request number passes through to seqNo here as well.
  EXPECT_TRUE(si().revokeMessage(chat.chatId, hash, true, 42u));
  std::vector<Notification> sent = takeNotifications();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].seqNo, 42);
}

TEST_F(RevocationTest, ContainerNameFindsTheHash) {
  ChatSetup chat(newChatId());
  std::string path = protect(chat, "named");
  // Given a container name instead of a hash, revokeMessage finds the record's hash and sends it.
  EXPECT_TRUE(si().revokeMessage(chat.chatId, fs::path(path).filename(), true));
  std::vector<Notification> sent = takeNotifications();
  ASSERT_EQ(sent.size(), 1u);
  QvanPDU pdu;
  ASSERT_TRUE(pdu.ParseFromString(sent[0].pdu));
  EXPECT_EQ(pdu.msgtype(), QVN_PDU_MSG_TYPE_SPLITKEYS_REVOKED);
  EXPECT_EQ(pdu.splitkeysreq().hash().data(), QvnCrypto().hashData(std::string("named")));
}

TEST_F(RevocationTest, NothingIsSentForAFileWithoutRecord) {
  ChatSetup chat(newChatId());
  std::string path = protect(chat, "recorded");
  const std::string otherHash = QvnCrypto().hashData(std::string("never protected"));
  struct Case {
    int chatId;
    std::string name;
  } cases[] = {
      {chat.chatId, otherHash},
      {chat.chatId, "unknown.qvn"},
      {chat.chatId, ""},
      // A hash in upper case is no hash text; no container has that name.
      {chat.chatId,
       [] {
         std::string upper = QvnCrypto().hashData(std::string("recorded"));
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return upper;
       }()},
      // The file belongs to another chat.
      {newChatId(), fs::path(path).filename()},
  };
  for (const Case& c : cases) {
    LogCapture log;
    // Each case answers false, logs the text it was given and sends nothing.
    EXPECT_FALSE(si().revokeMessage(c.chatId, c.name, true)) << c.name;
    EXPECT_TRUE(log.contains("No share record for " + c.name)) << c.name;
    EXPECT_TRUE(takeNotifications().empty()) << c.name;
  }
  bool revoked = true;
  ASSERT_EQ(
      si().getSentSplitKeysTB(chat.chatId, fs::path(path).filename(), std::nullopt, std::nullopt,
                              std::nullopt, std::nullopt, std::nullopt, revoked),
      QVN_SUCCESS);
  // None of the refused names touched the real record.
  EXPECT_FALSE(revoked);
}

TEST_F(RevocationTest, RestoringReactivatesOnlyRevokedForwards) {
  ChatSetup chat(newChatId());
  std::string path = protect(chat, "forwarded");
  const std::string name = fs::path(path).filename();
  const std::string hash = QvnCrypto().hashData(std::string("forwarded"));
  struct Row {
    std::string recipient;
    int initial;
    int afterRevoke;
  } rows[] = {
      {"active@x", QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE,
       QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED},
      {"refused@x", QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED, -1},
      {"waiting@x", QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_WAITING_OWNER_ACTION, -1},
  };
  for (const Row& row : rows) {
    // Rows of three states; only the active one is expected to change when the file is revoked.
    ASSERT_EQ(si().insertForwardOwnerTB(chat.chatId, row.recipient, "name", name, hash,
                                        chat.kdfName, 4, "pts", row.initial, true, false, 5),
              QVN_SUCCESS);
  }
  ASSERT_TRUE(si().revokeMessage(chat.chatId, hash, true));
  for (const Row& row : rows) {
    // -1 marks the rows whose state is not checked after revoking.
    if (row.afterRevoke < 0) continue;
    int state = 0;
    ASSERT_EQ(si().isRecipientExistForwardOwnerTB(chat.chatId, row.recipient, hash, state),
              QVN_SUCCESS);
    EXPECT_EQ(state, row.afterRevoke) << row.recipient;
  }
  // Restoring must put every row back to its first state.
  ASSERT_TRUE(si().revokeMessage(chat.chatId, hash, false));
  // Restoring the file gives back what revoking took, and never grants a
  // forward that the owner refused or has not decided.
  for (const Row& row : rows) {
    int state = 0;
    ASSERT_EQ(si().isRecipientExistForwardOwnerTB(chat.chatId, row.recipient, hash, state),
              QVN_SUCCESS);
    EXPECT_EQ(state, row.initial) << row.recipient;
  }
}

}  // namespace
