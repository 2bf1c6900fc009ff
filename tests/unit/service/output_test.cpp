// What reaches standard output: notification lines, the request loop's
// replies, and whole lines when two threads write at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qvn_apis.h"

namespace {

// Sends file descriptor 1 into a file for the life of the object.
class StdoutCapture {
 public:
  StdoutCapture() {
    // Flushes stdio first so output buffered before the capture is not written into the file.
    std::fflush(stdout);
    char path[] = "stdout-XXXXXX";
    // mkstemp replaces XXXXXX in place with a unique name in the current directory and opens that
    // file.
    int fd = mkstemp(path);
    path_ = path;
    saved_ = dup(STDOUT_FILENO);
    // The original descriptor 1 is kept in saved_ before the file takes its place; the extra
    // descriptor is then closed because descriptor 1 now refers to the file.
    dup2(fd, STDOUT_FILENO);
    close(fd);
  }
  // Ends the capture even when lines or text was never called.
  ~StdoutCapture() { restore(); }

  // Restoring first flushes stdout into the file before it is read; getline drops each newline.
  std::vector<std::string> lines() {
    restore();
    std::ifstream in(path_, std::ios::binary);
    std::vector<std::string> result;
    std::string line;
    while (std::getline(in, line)) result.push_back(line);
    return result;
  }

  // Returns the file as it is, newlines included, so tests can check the final newline.
  std::string text() {
    restore();
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  void restore() {
    // A saved_ of -1 marks the capture as already ended, so restore takes effect once although
    // lines, text and the destructor all call it.
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

// Runs the request loop over `input`; `lines` gets what it wrote.
void runRequestLoop(std::string input, std::vector<std::string>& lines) {
  // fmemopen reads the string as a FILE*; input is a by-value copy that outlives the stream until
  // fclose.
  std::FILE* in = fmemopen(input.data(), input.size(), "r");
  ASSERT_NE(in, nullptr);
  StdoutCapture capture;
  EXPECT_EQ(run_request_loop(in), 0);
  std::fclose(in);
  // lines() ends the capture, so the loop's replies are all in the file when it is read.
  lines = capture.lines();
}

struct NotificationCase {
  const char* what;
  int chatId;
  int statusCode;
  int fwdToChatId;
  std::string pdu;
  int seqNo;
  std::string line;
};

// The pdu is a decimal list of the bytes, zeros and values above 127 included, and fwdChatId
// appears only when fwdToChatId is nonzero, negative values included.
TEST(Notifications, LineFormat) {
  const NotificationCase cases[] = {
      {"no PDU", 5, 3, 0, "", 0,
       R"({"jsonrpc":"2.0","message_type":3,"chatId":5,"seqNo":0,"pdu":[]})"},
      {"byte values", 12, 8, 0, std::string("\x00\x7F\x80\xFF", 4), 41,
       R"({"jsonrpc":"2.0","message_type":8,"chatId":12,"seqNo":41,"pdu":[0,127,128,255]})"},
      {"zero bytes inside the PDU", 1, 10, 0, std::string("\x08\x00\x03\x00", 4), 2,
       R"({"jsonrpc":"2.0","message_type":10,"chatId":1,"seqNo":2,"pdu":[8,0,3,0]})"},
      {"negative ids", -7, 22, 0, "\x01", -3,
       R"({"jsonrpc":"2.0","message_type":22,"chatId":-7,"seqNo":-3,"pdu":[1]})"},
      {"forward target", 7, 27, 9, "\x08\x0C", 0,
       R"({"jsonrpc":"2.0","message_type":27,"chatId":7,"seqNo":0,"pdu":[8,12],"fwdChatId":9})"},
      {"negative forward target", 7, 27, -4, "", 0,
       R"({"jsonrpc":"2.0","message_type":27,"chatId":7,"seqNo":0,"pdu":[],"fwdChatId":-4})"},
  };
  for (const NotificationCase& c : cases) {
    StdoutCapture capture;
    send_async_notifications(c.chatId, c.statusCode, c.fwdToChatId, c.pdu, c.seqNo);
    EXPECT_EQ(capture.text(), c.line + "\n") << "case: " << c.what;
  }
}

// The engine callback reaches the same writer: forward target 9 adds fwdChatId, 0 leaves it out.
TEST(Notifications, EngineCallbackReachesTheWriter) {
  StdoutCapture capture;
  SystemInstance::getInstance().invokeAppMsgCallback(7, 22, 9, std::string("\x07\xFF", 2), 0);
  SystemInstance::getInstance().invokeAppMsgCallback(7, 22, 0, "", 5);
  std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            R"({"jsonrpc":"2.0","message_type":22,"chatId":7,"seqNo":0,"pdu":[7,255],"fwdChatId":9})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","message_type":22,"chatId":7,"seqNo":5,"pdu":[]})");
}

// All 256 byte values round-trip, read as unsigned so 0x80 to 0xFF give 128 to 255.
TEST(Notifications, ByteConversionsKeepEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::vector<uint8_t> bytes = stringToByteArray(all);
  ASSERT_EQ(bytes.size(), 256u);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(bytes[b], b);
  EXPECT_EQ(byteArrayToString(bytes), all);
  EXPECT_TRUE(stringToByteArray("").empty());
  EXPECT_EQ(byteArrayToString({}), "");
}

// Of the three blank-looking lines only one draws a reply, an Invalid JSON error with seqNo 0; the
// freshOtsp line without seqno gets an invalid-parameters reply with seqNo 0, a trailing \r is
// tolerated, and the last line is answered without a newline.
TEST(RequestLoop, AnswersEachLineSkipsEmptyOnesAndReadsAFinalLineWithoutNewline) {
  std::string input =
      "{\"jsonrpc\":\"2.0\",\"method\":\"version\",\"seqno\":1}\n"
      "\n"
      "\r\n"
      "  \n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"version\",\"seqno\":2}\r\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"freshOtsp\",\"params\":{\"chatId\":5,\"filePath\":\"a\"}}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"version\",\"seqno\":3}";
  std::vector<std::string> lines;
  ASSERT_NO_FATAL_FAILURE(runRequestLoop(input, lines));
  const std::vector<std::string> expected = {
      R"({"jsonrpc":"2.0","result":"{\"version\":\"0.0.9\"}","seqNo":1})",
      R"({"jsonrpc":"2.0","seqNo":0,"error":{"code":1,"message":"Invalid JSON format"}})",
      R"({"jsonrpc":"2.0","result":"{\"version\":\"0.0.9\"}","seqNo":2})",
      R"({"jsonrpc":"2.0","seqNo":0,"error":{"code":2,"message":"One or more parameters are invalid"}})",
      R"({"jsonrpc":"2.0","result":"{\"version\":\"0.0.9\"}","seqNo":3})",
  };
  EXPECT_EQ(lines, expected);
}

// A valid "version" request with seqno `seqno`, padded with spaces inside
// the object to exactly `bytes` bytes.
std::string versionRequestOfSize(size_t bytes, int seqno) {
  // head has no closing brace; spaces fill up to bytes - 1 and "}" closes, giving exactly bytes,
  // so bytes must exceed head.size() or the subtraction wraps.
  std::string head = R"({"jsonrpc":"2.0","method":"version","seqno":)" + std::to_string(seqno);
  return head + std::string(bytes - head.size() - 1, ' ') + "}";
}

// A line of exactly kMaxRequestLineBytes is served, one byte more draws Invalid JSON with seqNo 0
// and reading goes on with the next line.
TEST(RequestLoop, LinesAboveTheCapAreRefusedAndReadingGoesOn) {
  const std::string invalidJson =
      R"({"jsonrpc":"2.0","seqNo":0,"error":{"code":1,"message":"Invalid JSON format"}})";
  std::string input = versionRequestOfSize(kMaxRequestLineBytes, 1) + "\n" +
                      versionRequestOfSize(kMaxRequestLineBytes + 1, 2) + "\n" +
                      R"({"jsonrpc":"2.0","method":"version","seqno":3})" + "\n" +
                      versionRequestOfSize(3 * kMaxRequestLineBytes, 4);
  std::vector<std::string> lines;
  ASSERT_NO_FATAL_FAILURE(runRequestLoop(input, lines));
  const std::vector<std::string> expected = {
      R"({"jsonrpc":"2.0","result":"{\"version\":\"0.0.9\"}","seqNo":1})",
      invalidJson,
      R"({"jsonrpc":"2.0","result":"{\"version\":\"0.0.9\"}","seqNo":3})",
      invalidJson,  // a final line without newline is refused too
  };
  EXPECT_EQ(lines, expected);
}

// revokeMsg, named by the record's hash on a protected chat, makes a message_type 22 notification
// with seqNo 0 that is written before the reply carrying seqNo 31; only the start of its pdu, 8,7,
// is checked.
TEST(RequestLoop, NotificationRaisedByARequestPrecedesItsReply) {
  const int chatId = 93001;
  SystemInstance& engine = SystemInstance::getInstance();
  ASSERT_EQ(engine.setChat(chatId, QVN_CHAT_TYPE_SINGLE, "peer"), QVN_SUCCESS);
  ASSERT_EQ(engine.updateChatProtection(chatId, QVN_PEER_PROTECTED), QVN_SUCCESS);
  const std::string hash(64, 'a');
  ASSERT_EQ(engine.insertSentSplitKeysTB(chatId, "doc_c93001abcde.txt.qvn", hash, "kdf", 1000000000000000000ull,
                                         "1,2;", "1,2;"),
            QVN_SUCCESS);
  std::string input = R"({"jsonrpc":"2.0","method":"revokeMsg","params":{"chatId":93001,"fileName":")" +
                      hash + R"("},"seqno":31})" + "\n";
  std::vector<std::string> lines;
  ASSERT_NO_FATAL_FAILURE(runRequestLoop(input, lines));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind(R"({"jsonrpc":"2.0","message_type":22,"chatId":93001,"seqNo":0,"pdu":[8,7,)", 0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","result":"true","seqNo":31})");
}

// A worker writes 400 notifications with 300-byte pdus while this thread writes 400 version
// replies; each captured line must be one whole notification or one whole reply.
TEST(OutputLock, TwoThreadsWriteWholeLines) {
  const int perThread = 400;
  const std::string bigPdu(300, '\x80');
  StdoutCapture capture;
  std::thread worker([&] {
    for (int i = 0; i < perThread; ++i) send_async_notifications(1, 8, 0, bigPdu, i);
  });
  // Replies counted below by their version-result prefix.
  for (int i = 0; i < perThread; ++i) write_output_line(cjsonVersion(i));
  worker.join();
  std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u * perThread);
  std::string expectedPdu;
  // Builds "128,128,...,128" with 300 entries, the first one without a comma.
  for (size_t i = 0; i < bigPdu.size(); ++i) expectedPdu += (i ? ",128" : "128");
  int notifications = 0, replies = 0;
  for (const std::string& line : lines) {
    // Lines are sorted by prefix; anything that is not a notification must carry the version reply
    // prefix.
    if (line.rfind(R"({"jsonrpc":"2.0","message_type":8,)", 0) == 0) {
      ++notifications;
      EXPECT_NE(line.find(R"("pdu":[)" + expectedPdu + "]}"), std::string::npos) << line;
    } else {
      ++replies;
      EXPECT_EQ(line.rfind(R"({"jsonrpc":"2.0","result":"{\"version\":\"0.0.9\"}","seqNo":)", 0), 0u)
          << line;
    }
  }
  // Both counts at 400 mean no line was lost or merged with another.
  EXPECT_EQ(notifications, perThread);
  EXPECT_EQ(replies, perThread);
}

}  // namespace
