// "produceEvent": how a request becomes an EventPayload in the queue. No
// test in this program starts the worker, so queued events stay for the test
// to take.
#include <gtest/gtest.h>

#include <string>

#include "qvn_apis.h"

namespace {

// The exact reply expected for every refused produceEvent below; its seqNo 4 matches the default
// seqno of produceEventLine, so only cases that keep that default compare equal to it.
const char kInvalid[] =
    R"({"jsonrpc":"2.0","seqNo":4,"error":{"code":2,"message":"One or more parameters are invalid"}})";

// Builds one produceEvent request line with params spliced in as raw JSON, unquoted, so "null" or
// "[6]" become those JSON values; for example params "{}" and seqno "9" give
// {"jsonrpc":"2.0","method":"produceEvent","params":{},"seqno":9}.
std::string produceEventLine(const std::string& params, const std::string& seqno = "4") {
  return R"({"jsonrpc":"2.0","method":"produceEvent","params":)" + params + R"(,"seqno":)" + seqno +
         "}";
}

// Empties the shared g_mQueue before and after each test, so an event left behind by an earlier
// test or an aborted assertion is never dequeued by the next one.
class ProduceEvent : public ::testing::Test {
 protected:
  void SetUp() override { drain(); }
  void TearDown() override { drain(); }
  // Keeps dequeuing until empty() reports nothing left; the payloads taken are discarded.
  static void drain() {
    while (!g_mQueue.empty()) (void)g_mQueue.dequeue();
  }
};

TEST_F(ProduceEvent, ValidRequestQueuesEveryMemberAndWritesNoReply) {
  std::string line = produceEventLine(
      R"({"eventType":6,"mID":"u1","mName":"Bob","msgId":11,"fromId":12,"chatId":13,)"
      R"("pCode":"pw","filePath":"/tmp/x","fileName":"f.qvn","direction":1,"pdu":[8,1,0,255]})",
      "77");
  // An accepted produceEvent returns an empty string, so no reply line is written for it.
  EXPECT_EQ(handle_request(line), "");
  ASSERT_FALSE(g_mQueue.empty());
  EventPayload event = g_mQueue.dequeue();
  EXPECT_EQ(event.eventType, 6);
  EXPECT_EQ(event.mID, "u1");
  EXPECT_EQ(event.mName, "Bob");
  EXPECT_EQ(event.msgId, 11);
  EXPECT_EQ(event.fromId, 12);
  EXPECT_EQ(event.chatId, 13);
  EXPECT_EQ(event.pCode, "pw");
  EXPECT_EQ(event.filePath, "/tmp/x");
  EXPECT_EQ(event.fileName, "f.qvn");
  EXPECT_EQ(event.direction, 1);
  // The pdu array [8,1,0,255] becomes four raw bytes with the zero kept, so the expected string is
  // built with an explicit length of 4; a plain literal would stop at the zero byte.
  EXPECT_EQ(event.pdu, std::string("\x08\x01\x00\xFF", 4));
  // The request's seqno 77 travels into the payload.
  EXPECT_EQ(event.seqno, 77);
  // Exactly one event is queued per request.
  EXPECT_TRUE(g_mQueue.empty());
}

// The array [1,"x",256,-1,2.7,true,null,[3]] yields four bytes: 1 gives 0x01, 256 keeps its low
// bits 0x00, -1 gives 0xFF and 2.7 gives 0x02, while the string, boolean, null and nested array
// add nothing.
TEST_F(ProduceEvent, PduElementsGiveTheirLowEightBitsAndOthersAreSkipped) {
  std::string line = produceEventLine(
      R"({"eventType":6,"mID":"","mName":"","msgId":0,"fromId":0,"chatId":1,"pCode":"",)"
      R"("filePath":"","fileName":"","direction":0,"pdu":[1,"x",256,-1,2.7,true,null,[3]]})");
  EXPECT_EQ(handle_request(line), "");
  ASSERT_FALSE(g_mQueue.empty());
  EXPECT_EQ(g_mQueue.dequeue().pdu, std::string("\x01\x00\xFF\x02", 4));
}

// Three requests queued one after another come out first in, first out, each carrying its own
// seqno 101 to 103 and an empty pdu from [].
TEST_F(ProduceEvent, EventsKeepTheirOrderAndSequenceNumbers) {
  for (int i = 1; i <= 3; ++i) {
    std::string line = produceEventLine(
        R"({"eventType":)" + std::to_string(i) +
            R"(,"mID":"","mName":"","msgId":0,"fromId":0,"chatId":1,"pCode":"",)"
            R"("filePath":"","fileName":"","direction":0,"pdu":[]})",
        std::to_string(100 + i));
    EXPECT_EQ(handle_request(line), "");
  }
  for (int i = 1; i <= 3; ++i) {
    ASSERT_FALSE(g_mQueue.empty());
    EventPayload event = g_mQueue.dequeue();
    EXPECT_EQ(event.eventType, i);
    EXPECT_EQ(event.seqno, 100 + i);
    EXPECT_TRUE(event.pdu.empty());
  }
}

// Every malformed case must draw kInvalid and leave the queue empty, so the checks finish before
// anything is enqueued.
TEST_F(ProduceEvent, AnInvalidMemberIsRefusedAndNothingIsQueued) {
  struct Case {
    const char* what;
    std::string params;
  };
  const Case cases[] = {
      {"direction as a string",
       R"({"eventType":6,"mID":"","mName":"","msgId":0,"fromId":0,"chatId":1,"pCode":"",)"
       R"("filePath":"","fileName":"","direction":"0","pdu":[]})"},
      {"pdu as an object",
       R"({"eventType":6,"mID":"","mName":"","msgId":0,"fromId":0,"chatId":1,"pCode":"",)"
       R"("filePath":"","fileName":"","direction":0,"pdu":{}})"},
      {"no pCode",
       R"({"eventType":6,"mID":"","mName":"","msgId":0,"fromId":0,"chatId":1,)"
       R"("filePath":"","fileName":"","direction":0,"pdu":[]})"},
      {"eventType true",
       R"({"eventType":true,"mID":"","mName":"","msgId":0,"fromId":0,"chatId":1,"pCode":"",)"
       R"("filePath":"","fileName":"","direction":0,"pdu":[]})"},
      {"mName as a number",
       R"({"eventType":6,"mID":"","mName":5,"msgId":0,"fromId":0,"chatId":1,"pCode":"",)"
       R"("filePath":"","fileName":"","direction":0,"pdu":[]})"},
      {"params as an array", "[6]"},
      {"no params", "null"},
  };
  for (const Case& c : cases) {
    // c.what is streamed into the failure message so a failing case can be named.
    EXPECT_EQ(handle_request(produceEventLine(c.params)), kInvalid) << c.what;
    EXPECT_TRUE(g_mQueue.empty()) << c.what;
  }
  // Member names are matched without regard to case.
  std::string upper = produceEventLine(
      R"({"EVENTTYPE":6,"mid":"","MNAME":"","MSGID":0,"fromid":0,"ChatId":1,"pcode":"",)"
      R"("FILEPATH":"","filename":"","Direction":0,"PDU":[]})");
  // The same members with mixed-case names are accepted and one event is queued.
  EXPECT_EQ(handle_request(upper), "");
  EXPECT_FALSE(g_mQueue.empty());
}

// stopConsumer answers with a result line, and a produceEvent sent afterwards still puts its event
// in the queue.
TEST_F(ProduceEvent, StopConsumerLeavesTheQueueUsable) {
  EXPECT_EQ(handle_request(R"({"jsonrpc":"2.0","method":"stopConsumer","seqno":2})"),
            R"({"jsonrpc":"2.0","result":"Native event loop stoped","seqNo":2})");
  std::string line = produceEventLine(
      R"({"eventType":5,"mID":"","mName":"B","msgId":0,"fromId":0,"chatId":9,"pCode":"",)"
      R"("filePath":"","fileName":"","direction":0,"pdu":[]})");
  EXPECT_EQ(handle_request(line), "");
  ASSERT_FALSE(g_mQueue.empty());
  EXPECT_EQ(g_mQueue.dequeue().chatId, 9);
}

}  // namespace
