// The engine instance and its utilities.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "qvn_si.h"

namespace fs = std::filesystem;

namespace {

// Wall-clock seconds since the epoch, the unit the expiry times below are compared in.
int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The size check comes first, so text.size() - tail.size() never wraps below zero for a short
// text.
bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Every test here works on the one process-wide SystemInstance.
SystemInstance& si() { return SystemInstance::getInstance(); }

}  // namespace

TEST(SystemInstanceTest, IsOneObjectWithPrivateHome) {
  // Two calls must return the same address, the one instance.
  EXPECT_EQ(&SystemInstance::getInstance(), &SystemInstance::getInstance());
  EXPECT_TRUE(endsWith(si().getHomePath(), ".quorvane/")) << si().getHomePath();
  EXPECT_TRUE(endsWith(si().getDatabasePath(), ".quorvane/dbase/qvnchat.db")) << si().getDatabasePath();
  // Both the home folder and its dbase folder must exist and be owner-only. Masking with 0777
  // drops the file-type bits from st_mode before comparing with 0700.
  for (const std::string& dir : {si().getHomePath(), si().getHomePath() + "dbase"}) {
    struct stat info {};
    ASSERT_EQ(stat(dir.c_str(), &info), 0) << dir;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << dir;
  }
}

TEST(SystemInstanceTest, IsErrorCode) {
  // Only non-empty text made wholly of digits counts: the empty string, a letter, a path and a
  // minus sign all fail.
  struct Case {
    std::string text;
    bool expected;
  } cases[] = {{"25", true}, {"0", true}, {"", false}, {"2a", false}, {"C:/x.qvn", false}, {"-1", false}};
  for (const Case& c : cases) EXPECT_EQ(si().isErrorCode(c.text), c.expected) << "'" << c.text << "'";
}

TEST(SystemInstanceTest, NotificationCallbackPassesEverythingToTheSink) {
  // Static so the lambda can reach it without a capture. Clearing it drops anything left from an
  // earlier run in the same process.
  static std::vector<std::string> seen;
  seen.clear();
  SystemInstance::setNotificationSink(
      [](int chatId, int statusCode, int fwdToChatId, const std::string& pdu, int seqNo) {
        seen.push_back(std::to_string(chatId) + "|" + std::to_string(statusCode) + "|" +
                       std::to_string(fwdToChatId) + "|" + pdu + "|" + std::to_string(seqNo));
      });
  // The PDU holds an embedded zero byte, so the sink must get all three bytes, not the text up to
  // the zero.
  si().invokeAppMsgCallback(7, 22, 9, std::string("a\0b", 3), 0);
  si().invokeAppMsgCallback(7, 1, 0, "", 12);
  // The sink is reset so later tests do not write into seen.
  SystemInstance::setNotificationSink(nullptr);
  ASSERT_EQ(seen.size(), 2u);
  // 12 characters: "7|22|9|" is 7, the three PDU bytes make 10, and "|0" makes 12.
  EXPECT_EQ(seen[0], std::string("7|22|9|a\0b|0", 12));
  EXPECT_EQ(seen[1], "7|1|0||12");
}

TEST(EngineUtilitiesTest, GenUuidDrawsFromTheAlphabet) {
  // The 62 digits and letters an id may contain.
  const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string id = si().genUUID(5);
  ASSERT_EQ(id.size(), 5u);
  for (char c : id) EXPECT_NE(alphabet.find(c), std::string::npos) << id;
  // A zero or negative length gives an empty id rather than failing.
  EXPECT_EQ(si().genUUID(0), "");
  EXPECT_EQ(si().genUUID(-3), "");
  // Two 20-character draws are expected to differ, showing the ids are not fixed.
  EXPECT_NE(si().genUUID(20), si().genUUID(20));
}

TEST(EngineUtilitiesTest, ExpiryTimer) {
  // offset is the seconds expected on top of now. 15 minutes gives 900, and the plain session type
  // gives 900 without minutes. A custom timer without time or with 0 minutes gives now. 71582788
  // minutes gives 4294967280, the largest multiple of 60 below 2^32. One more minute gives
  // 4294967340, which wraps to 44 in 32 bits. The none and last types log "Invalid timer type" and
  // give now.
  struct Case {
    const char* name;
    qvn_timers_t type;
    std::optional<uint32_t> minutes;
    int64_t offset;
    bool logsInvalid;
  } cases[] = {
      {"custom 15 minutes", QVN_TIMER_TYPE_CUSTOM_SPLITKEYS_SESSION, 15u, 900, false},
      {"session", QVN_TIMER_TYPE_SPLITKEYS_SESSION, std::nullopt, 900, false},
      {"custom without time", QVN_TIMER_TYPE_CUSTOM_SPLITKEYS_SESSION, std::nullopt, 0, false},
      {"custom 0 minutes", QVN_TIMER_TYPE_CUSTOM_SPLITKEYS_SESSION, 0u, 0, false},
      {"largest exact", QVN_TIMER_TYPE_CUSTOM_SPLITKEYS_SESSION, 71582788u, 4294967280LL, false},
      {"wraps in 32 bits", QVN_TIMER_TYPE_CUSTOM_SPLITKEYS_SESSION, 71582789u, 44, false},
      {"none", QVN_TIMER_TYPE_NONE, 15u, 0, true},
      {"last", QVN_TIMER_TYPE_LAST, 15u, 0, true},
  };
  for (const Case& c : cases) {
    LogCapture log;
    // The clock may tick during the call, so the expiry is bracketed between readings taken before
    // and after it.
    int64_t before = now();
    int64_t expiry = si().setExpiryTimer(c.type, c.minutes);
    int64_t after = now();
    EXPECT_GE(expiry, before + c.offset) << c.name;
    EXPECT_LE(expiry, after + c.offset) << c.name;
    // A fresh LogCapture per case ties the invalid-type line to this case alone.
    EXPECT_EQ(log.contains("Invalid timer type"), c.logsInvalid) << c.name;
  }
}

TEST(EngineUtilitiesTest, IsExpiredIsStrict) {
  // Five seconds ahead is not expired and one second back is; the current second itself is covered
  // by the test below.
  EXPECT_FALSE(si().isExpired(now() + 5));
  EXPECT_TRUE(si().isExpired(now() - 1));
  LogCapture log;
  // The call logs its input and its verdict, 1 for expired.
  si().isExpired(12);
  EXPECT_TRUE(log.contains("expiry_time 12 expired 1")) << log.text();
}

// Access granted until this very second still holds during it.
TEST(EngineUtilitiesTest, CurrentSecondIsNotExpired) {
  // When the clock passes a second boundary between the readings, the second
  // asked about is already past: read again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int64_t second = now();
    const bool expired = si().isExpired(second);
    if (now() != second) continue;
    EXPECT_FALSE(expired);
    return;
  }
  FAIL() << "the clock moved on during every attempt";
}

TEST(EngineUtilitiesTest, SplitStringKeepsNonEmptyPieces) {
  struct Case {
    std::string combined;
    std::vector<std::string> expected;
  } cases[] = {
      {"a.png;b.png;", {"a.png", "b.png"}},
      {";;a.png;;", {"a.png"}},
      {"", {}},
      {"no-delimiter", {"no-delimiter"}},
  };
  for (const Case& c : cases) {
    // The vector starts with "kept" to show that splitString appends to it rather than replacing
    // it, and that empty pieces between or after delimiters are dropped.
    std::vector<std::string> pieces = {"kept"};
    si().splitString(pieces, c.combined, ";");
    std::vector<std::string> expected = {"kept"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(pieces, expected) << "'" << c.combined << "'";
  }
}

TEST(EngineUtilitiesTest, ImageFilesRoundTripEveryByte) {
  // Eight bytes including zero bytes and high bytes, so a copy that stops at a zero or alters
  // bytes would not round-trip.
  const std::string data("\x89PNG\0\0\xff\x01", 8);
  ASSERT_TRUE(si().saveImageToFile("utility-image.png", data));
  std::vector<unsigned char> read = si().readImageFile("utility-image.png");
  EXPECT_EQ(std::string(read.begin(), read.end()), data);

  LogCapture log;
  // A missing file yields no bytes and no log line, while a failed save logs the path it could not
  // write.
  EXPECT_TRUE(si().readImageFile("missing-image.png").empty());
  EXPECT_EQ(log.text(), "");
  EXPECT_FALSE(si().saveImageToFile("no-such-folder/image.png", data));
  EXPECT_TRUE(log.contains("Error saving image file: no-such-folder/image.png")) << log.text();
}

TEST(EngineUtilitiesTest, DeleteDirectoryRecursively) {
  // Three items in all: the tree folder, its sent folder and the one file.
  fs::create_directories("tree/sent");
  std::ofstream("tree/sent/1_1.png") << "x";
  {
    LogCapture log;
    si().deleteDirectoryRecursively("tree");
    EXPECT_FALSE(fs::exists("tree"));
    EXPECT_TRUE(log.contains("Successfully deleted: 3 items from: tree")) << log.text();
  }
  LogCapture log;
  // A second call on the now-missing tree only logs that it does not exist.
  si().deleteDirectoryRecursively("tree");
  EXPECT_TRUE(log.contains("Directory does not exist: tree")) << log.text();
}

TEST(EngineUtilitiesTest, DeleteFile) {
  fs::create_directories("a-folder");
  std::ofstream("a-file.txt") << "x";
  // The cases run in order: the second relies on the first having deleted the file, and the third
  // must leave the folder in place.
  struct Case {
    std::string path;
    std::string logText;
  } cases[] = {
      {"a-file.txt", "Successfully deleted file: a-file.txt"},
      {"a-file.txt", "File does not exist: a-file.txt"},
      {"a-folder", "Path is not a file: a-folder"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    si().deleteFile(c.path);
    EXPECT_TRUE(log.contains(c.logText)) << c.path << ": " << log.text();
  }
  EXPECT_TRUE(fs::is_directory("a-folder"));
}

TEST(EngineUtilitiesTest, MetadataOfFilesThatAreNotContainers) {
  std::ofstream("plain.txt") << "hello";
  std::ofstream("broken.qvn") << "\xff\xff\xff";
  // Each path fails before any metadata is read. The extension check tells case apart (upper.QVN
  // is refused), then opening fails, then decoding fails. Both outputs must stay "unchanged".
  struct Case {
    std::string path;
    std::string logText;
  } cases[] = {
      {"plain.txt", "Not a Quorvane file format: plain.txt"},
      {"upper.QVN", "Not a Quorvane file format: upper.QVN"},
      {"missing.qvn", "Failed to open file for reading: missing.qvn"},
      {"broken.qvn", "Failed to deserialize blob data"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    std::string hash = "unchanged", name = "unchanged";
    // The two outputs are passed as references through std::ref and are only written on success.
    si().getMetadataFromQvnfile(c.path, std::ref(hash), std::ref(name));
    EXPECT_EQ(hash, "unchanged") << c.path;
    EXPECT_EQ(name, "unchanged") << c.path;
    EXPECT_TRUE(log.contains(c.logText)) << c.path << ": " << log.text();
  }
}

TEST(EngineUtilitiesTest, ContainsChatVersion) {
  // The header may sit on a later line. The name must match in case and the version must be
  // exactly 1.0.
  struct Case {
    std::string header;
    bool expected;
  } cases[] = {
      {"Chat-Version: 1.0", true},
      {"Subject: hi\r\nChat-Version: 1.0\r\n", true},
      {"chat-version: 1.0", false},
      {"Chat-Version: 2.0", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(si().containsChatVersion(c.header), c.expected) << c.header;
}
