// The request envelope and the reading rules: each line and the exact reply
// it must get.
#include <gtest/gtest.h>

#include <string>

#include "qvn_apis.h"

namespace {

// The version result is itself JSON carried as a string, so its inner quotes arrive escaped.
const std::string kVersion7 = R"({"jsonrpc":"2.0","result":"{\"version\":\"0.0.9\"}","seqNo":7})";

// Takes the seqNo as text so a case can state the integer that a request's seqno must turn into,
// such as "7" for 7.9.
std::string versionReply(const std::string& seqNo) {
  return R"({"jsonrpc":"2.0","result":"{\"version\":\"0.0.9\"}","seqNo":)" + seqNo + "}";
}

// Error replies put seqNo before the error object and carry no result; the message goes in
// unescaped, so callers pass only plain text.
std::string errorReply(int seqNo, int code, const std::string& message) {
  return R"({"jsonrpc":"2.0","seqNo":)" + std::to_string(seqNo) + R"(,"error":{"code":)" +
         std::to_string(code) + R"(,"message":")" + message + R"("}})";
}

struct Case {
  const char* what;
  std::string line;
  std::string reply;
};

TEST(RequestEnvelope, EveryLineGetsItsExactReply) {
  // Lines that do not parse carry seqNo 0 with code 1, since no seqno could be read from them.
  const std::string invalidJson = errorReply(0, 1, "Invalid JSON format");
  const std::string missing7 = errorReply(7, 2, "Missing required fields");
  // Member names match in any case, but method values do not. jsonrpc must be present, though
  // "1.0" and null are accepted. A non-object line, or a method that is missing or a number, gives
  // code 2. seqno is cut toward zero and clamped to the int range, so 1e12 becomes 2147483647. A
  // string seqno reads as 0, and booleans read as 1 or 0. The first of two equal names wins, and
  // anything after the first complete object is ignored. freshOtsp rejects a missing or string
  // seqno and answers with seqNo 0.
  const Case cases[] = {
      {"version", R"({"jsonrpc":"2.0","method":"version","seqno":7})", kVersion7},
      {"member names in capitals", R"({"JSONRPC":"2.0","METHOD":"version","SEQNO":7})", kVersion7},
      {"seqNo spelling", R"({"jsonrpc":"2.0","method":"version","seqNo":7})", kVersion7},
      {"method name is case-sensitive", R"({"jsonrpc":"2.0","method":"Version","seqno":7})",
       errorReply(7, 4, "Method not found")},
      {"unknown method", R"({"jsonrpc":"2.0","method":"nope","seqno":3})",
       errorReply(3, 4, "Method not found")},
      {"jsonrpc of another text", R"({"jsonrpc":"1.0","method":"version","seqno":7})", kVersion7},
      {"jsonrpc null", R"({"jsonrpc":null,"method":"version","seqno":7})", kVersion7},
      {"no jsonrpc", R"({"method":"version","seqno":7})", missing7},
      {"no method", R"({"jsonrpc":"2.0","seqno":7})", missing7},
      {"method is a number", R"({"jsonrpc":"2.0","method":1,"seqno":7})", missing7},
      {"array", R"([{"jsonrpc":"2.0","method":"version","seqno":7}])",
       errorReply(0, 2, "Missing required fields")},
      {"bare number", "42", errorReply(0, 2, "Missing required fields")},
      {"spaces only", "   ", invalidJson},
      {"not JSON", "hello", invalidJson},
      {"cut object", R"({"jsonrpc":"2.0","method":"version")", invalidJson},
      {"seqno 7.9", R"({"jsonrpc":"2.0","method":"version","seqno":7.9})", versionReply("7")},
      {"seqno -7.9", R"({"jsonrpc":"2.0","method":"version","seqno":-7.9})", versionReply("-7")},
      {"seqno 1e12", R"({"jsonrpc":"2.0","method":"version","seqno":1e12})",
       versionReply("2147483647")},
      {"seqno -1e12", R"({"jsonrpc":"2.0","method":"version","seqno":-1e12})",
       versionReply("-2147483648")},
      {"seqno string", R"({"jsonrpc":"2.0","method":"version","seqno":"7"})", versionReply("0")},
      {"seqno true", R"({"jsonrpc":"2.0","method":"version","seqno":true})", versionReply("1")},
      {"seqno false", R"({"jsonrpc":"2.0","method":"version","seqno":false})", versionReply("0")},
      {"no seqno", R"({"jsonrpc":"2.0","method":"version"})", versionReply("0")},
      {"first of two equal names", R"({"jsonrpc":"2.0","method":"version","seqno":3,"SEQNO":9})",
       versionReply("3")},
      {"carriage return after the object", "{\"jsonrpc\":\"2.0\",\"method\":\"version\",\"seqno\":7}\r",
       kVersion7},
      {"second object after the first", R"({"jsonrpc":"2.0","method":"version","seqno":7}{"x":1})",
       kVersion7},
      {"zero byte after the object",
       std::string(R"({"jsonrpc":"2.0","method":"version","seqno":7})") + '\0' + "garbage", kVersion7},
      {"zero byte inside the object", std::string(R"({"jsonrpc":"2.0",)") + '\0' + R"("x":1})",
       invalidJson},
      {"stopConsumer needs no params",
       R"({"jsonrpc":"2.0","method":"stopConsumer","seqno":5})",
       R"({"jsonrpc":"2.0","result":"Native event loop stoped","seqNo":5})"},
      {"checked parameter without params", R"({"jsonrpc":"2.0","method":"isPeerAdded","seqno":5})",
       errorReply(5, 2, "One or more parameters are invalid")},
      {"params that are not an object",
       R"({"jsonrpc":"2.0","method":"isPeerAdded","params":[{"chatId":1}],"seqno":5})",
       errorReply(5, 2, "One or more parameters are invalid")},
      {"produceEvent with a bad parameter",
       R"({"jsonrpc":"2.0","method":"produceEvent","params":{},"seqno":6})",
       errorReply(6, 2, "One or more parameters are invalid")},
      {"freshOtsp without seqno",
       R"({"jsonrpc":"2.0","method":"freshOtsp","params":{"chatId":5,"filePath":"a.qvn"}})",
       errorReply(0, 2, "One or more parameters are invalid")},
      {"freshOtsp with a string seqno",
       R"({"jsonrpc":"2.0","method":"freshOtsp","params":{"chatId":5,"filePath":"a.qvn"},"seqno":"8"})",
       errorReply(0, 2, "One or more parameters are invalid")},
  };
  // EXPECT_EQ, unlike ASSERT, keeps going after a mismatch, and the message names the case and its
  // line.
  for (const Case& c : cases) {
    EXPECT_EQ(handle_request(c.line), c.reply) << "case: " << c.what << "\nline: " << c.line;
  }
}

TEST(RequestEnvelope, ReplyBuilders) {
  EXPECT_EQ(createSuccessResponse("a\"b\\c\nd", -3),
            R"({"jsonrpc":"2.0","result":"a\"b\\c\nd","seqNo":-3})");
  EXPECT_EQ(createErrorResponse(ErrorCode::METHOD_NOT_FOUND, "Method not found", 12),
            errorReply(12, 4, "Method not found"));
  // cjsonVersion must build exactly the reply that the version method gives for seqno 7.
  EXPECT_EQ(cjsonVersion(7), kVersion7);
}

TEST(RequestEnvelope, ControlCharactersNeverLeaveRawInAReply) {
  std::string result;
  // Byte 0 is left out, so the result holds each control byte from 1 to 31.
  for (int c = 1; c < 32; ++c) result.push_back(static_cast<char>(c));
  result += "\xC3\xA9\xFF";
  std::string reply = createSuccessResponse(result, 1);
  // Casting to unsigned char keeps bytes above 127 from reading as negative, so only real control
  // bytes fail this check.
  for (char c : reply) EXPECT_GE(static_cast<unsigned char>(c), 32u) << reply;
  EXPECT_NE(reply.find("\\u0001"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\xC3\xA9\xFF"), std::string::npos) << "bytes above 127 are kept";
}

}  // namespace
