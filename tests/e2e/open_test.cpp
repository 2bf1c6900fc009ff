// The main road of a protected file between two engines: the owner protects
// and grants, the recipient opens; renewal after expiry, revocation and its
// restoration, deleted shares, and chat deletion. The test carries every PDU
// as the chat application would.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_support.h"

namespace fs = std::filesystem;

namespace {

using namespace qvn_e2e;

// The two engines use different ids for the same chat; every call and delivery uses the id of the
// engine it goes to.
constexpr int kChatOnAlice = 31;
constexpr int kChatOnBob = 13;

// Bob's stored state for one file, keyed by his chat id for Alice and by the container name.
const char* kReceivedState =
    "SELECT state FROM ReceivedSplitKeys WHERE sender_id = ? AND file_name = ?;";

// Every test gets a fresh Alice and Bob, readied for the fixed chat ids, and a plain file in
// Alice's outbox; nextSeq gives each request its own sequence number.
class OpenE2E : public ::testing::Test {
 protected:
  OpenE2E() : alice("alice"), bob("bob") {}

  // Runs before each test: first the engines are readied, then the outbox and inbox are made under
  // their work directories and the plain file is written.
  void SetUp() override {
    startAliceAndBob(alice, kChatOnAlice, bob, kChatOnBob);
    outbox = alice.workdir() + "/outbox";
    inbox = bob.workdir() + "/inbox";
    fs::create_directories(outbox);
    fs::create_directories(inbox);
    writeFile(outbox + "/minutes.txt", content);
  }

  // Alice protects the file and the chat application carries the container
  // to Bob's folder.
  void protect(int accessTime) {
    // deleteInputFile is false so minutes.txt stays in the outbox and can be protected again in
    // the revocation test.
    Line reply = alice.call("encryptFile",
                            "{\"chatId\":" + std::to_string(kChatOnAlice) +
                                ",\"filePath\":" + jsonText(outbox) +
                                ",\"fileName\":\"minutes.txt\",\"deleteInputFile\":false}",
                            nextSeq++);
    containerPath = jsonMember(reply.result, "encryptedFile").value_or("");
    ASSERT_FALSE(containerPath.empty()) << reply.text;
    // The container's file name is what every later call passes as fileName or qvnFilename.
    containerName = fs::path(containerPath).filename().string();
    // protect(0) gives an access time of zero minutes; the tests that use it sleep 1100 ms before
    // Bob opens, so by then his access has expired.
    setAccessTime(accessTime);
    // Stands in for the chat application delivering the container; overwrite_existing replaces any
    // earlier copy in Bob's inbox.
    fs::copy_file(containerPath, inbox + "/" + containerName,
                  fs::copy_options::overwrite_existing);
  }

  // Grants download but not forwarding, with accessTime in minutes; the engine must reply "File
  // attributes assigned".
  void setAccessTime(int minutes) {
    EXPECT_EQ(alice.callResult("setFileAttributes",
                               "{\"chatId\":" + std::to_string(kChatOnAlice) +
                                   ",\"outgoing\":1,\"allowDownload\":1,\"allowForward\":0,"
                                   "\"accessTime\":" + std::to_string(minutes) +
                                   ",\"qvnFilename\":" + jsonText(containerName) + "}",
                               nextSeq++),
              "File attributes assigned");
  }

  // Alice's first shares leave in a PEER_OTSP_SPLITKEYS notification; once they are carried to
  // Bob, the helper polls until Bob reports "active".
  void sendFirstShares() {
    alice.sendLine(freshOtspLine(kChatOnAlice, containerPath, nextSeq++));
    std::optional<Line> otsp = alice.waitNotification(QVN_APP_STATUS_PEER_OTSP_SPLITKEYS);
    ASSERT_TRUE(otsp.has_value());
    bob.deliver(kChatOnBob, otsp->pdu, "alice");
    ASSERT_TRUE(waitForBobAccessState("active")) << "Bob's received record";
  }

  // Read with the test's own connection only once Bob is idle: a reader
  // polling while the worker writes could make the engine's write fail.
  std::optional<int> bobStateAtRest() {
    bob.settle();
    // No row means Bob keeps no record for this file; otherwise the stored integer is returned so
    // it can be compared with the state constants.
    auto row = queryRow(bob, kReceivedState, kChatOnBob, containerName);
    if (!row) return std::nullopt;
    return std::stoi((*row)[0]);
  }

  // Polls through the engine itself, as the chat application would.
  bool waitForBobAccessState(const std::string& word) {
    // waitUntil repeats the lambda, and each poll is a getFileAccessState request that uses up one
    // sequence number.
    return waitUntil([&] { return bobAccessState() == word; });
  }

  // On success decryptedFile holds the plain file's path; on refusal it holds a status word such
  // as SPLITKEYS_EXPIRED or SPLITKEYS_REQUESTED. "<no member>" makes any later comparison fail
  // where it can be seen.
  std::string bobOpens() {
    Line reply = bob.call("decryptFile",
                          "{\"chatId\":" + std::to_string(kChatOnBob) + ",\"filePath\":" +
                              jsonText(inbox) + ",\"fileName\":" + jsonText(containerName) +
                              ",\"direction\":0}",
                          nextSeq++);
    EXPECT_FALSE(reply.isError) << reply.text;
    std::optional<std::string> answer = jsonMember(reply.result, "decryptedFile");
    EXPECT_TRUE(answer.has_value()) << reply.text;
    return answer.value_or("<no member>");
  }

  std::string bobAccessState() {
    Line reply = bob.call("getFileAccessState",
                          "{\"chatId\":" + std::to_string(kChatOnBob) +
                              ",\"fileName\":" + jsonText(containerName) + ",\"outgoing\":1}",
                          nextSeq++);
    // Returns words such as "active", "requested", "revoked" or "invalid state", or "<no member>"
    // when the reply lacks the member.
    return jsonMember(reply.result, "fileAccessState").value_or("<no member>");
  }

  std::string plainPathAtBob() const {
    // Drops the last four characters of the container name, so a name of N characters gives the
    // first N-4; Bob's plain copy is expected under that name beside the container.
    return inbox + "/" + containerName.substr(0, containerName.size() - 4);
  }

  // Bob opens the container and gets the plain file back, byte for byte.
  void expectBobOpensThePlainFile() {
    const std::string opened = bobOpens();
    EXPECT_EQ(opened, plainPathAtBob());
    EXPECT_EQ(readFile(opened), content);
  }

  // Bob asks for renewal: the request leaves in a notification, before the reply.
  std::vector<uint8_t> bobAsksForRenewal() {
    // Clears earlier notifications so the wait below can only see the request that this open
    // caused.
    bob.takeNotifications();
    EXPECT_EQ(bobOpens(), "SPLITKEYS_EXPIRED");
    std::optional<Line> request = bob.waitNotification(QVN_APP_STATUS_PEER_SPLITKEYS_REQUEST, std::chrono::seconds(2));
    EXPECT_TRUE(request.has_value()) << "renewal request";
    // An empty vector lets callers stop with ASSERT_FALSE(request.empty()).
    if (!request) return {};
    EXPECT_EQ(request->chatId, kChatOnBob);
    EXPECT_EQ(pduType(request->pdu), 5);
    return request->pdu;
  }

  // Alice answers a renewal request; returns her notification.
  std::optional<Line> aliceAnswers(const std::vector<uint8_t>& request, int expectedCode) {
    // Old notifications are cleared first, and the caller picks the code to wait for: a response
    // when Alice still holds shares, a deleted answer when she does not.
    alice.takeNotifications();
    alice.deliver(kChatOnAlice, request, "bob");
    return alice.waitNotification(expectedCode, std::chrono::seconds(10));
  }

  EngineProcess alice;
  EngineProcess bob;
  std::string outbox;
  std::string inbox;
  std::string containerPath;
  std::string containerName;
  // Incremented on every request so each reply matches its own request.
  int nextSeq = 500;
  const std::string content = "Minutes of the meeting\n" + std::string(20000, 'm') + "\nend\n";
};

TEST_F(OpenE2E, RecipientOpensByteIdenticalFileAndOwnerToo) {
  protect(30);
  sendFirstShares();
  expectBobOpensThePlainFile();
  EXPECT_EQ(bobAccessState(), "active");
  EXPECT_TRUE(bob.takeNotifications().empty()) << "opening with valid shares sends nothing";

  // The owner opens its own container without any shares.
  const std::string ownCopy = alice.workdir() + "/own";
  fs::create_directories(ownCopy);
  fs::copy_file(containerPath, ownCopy + "/" + containerName);
  // direction 1 here versus 0 in bobOpens: the owner opens her own container without holding any
  // received shares.
  Line reply = alice.call("decryptFile",
                          "{\"chatId\":" + std::to_string(kChatOnAlice) + ",\"filePath\":" +
                              jsonText(ownCopy) + ",\"fileName\":" + jsonText(containerName) +
                              ",\"direction\":1}",
                          nextSeq++);
  std::optional<std::string> own = jsonMember(reply.result, "decryptedFile");
  ASSERT_TRUE(own.has_value()) << reply.text;
  EXPECT_EQ(readFile(*own), content);
}

TEST_F(OpenE2E, BeforeAnySharesRecipientAsksAndTheAnswerIsDropped) {
  // Bob never receives shares here, so his first open already asks Alice for them.
  protect(30);
  std::vector<uint8_t> request = bobAsksForRenewal();
  ASSERT_FALSE(request.empty());
  EXPECT_FALSE(fs::exists(plainPathAtBob()));

  std::optional<Line> response = aliceAnswers(request, QVN_APP_STATUS_PEER_SPLITKEYS_RESPONSE);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(pduType(response->pdu), 6);
  bob.deliver(kChatOnBob, response->pdu, "alice");
  // Bob has no record for the file, so Alice's response finds nothing to update and no state row
  // appears.
  EXPECT_FALSE(bobStateAtRest().has_value())
      << "Bob holds no shares for the file: the answer is dropped";
  EXPECT_EQ(bobAccessState(), "invalid state") << "no record";
  // Still nothing to open with: Bob asks again.
  EXPECT_FALSE(bobAsksForRenewal().empty());
}

TEST_F(OpenE2E, ExpiredAccessIsRenewedByTheOwner) {
  protect(0);
  sendFirstShares();
  // Waits 1100 ms so the zero-minute grant has run out before Bob opens.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  std::vector<uint8_t> request = bobAsksForRenewal();
  ASSERT_FALSE(request.empty());
  // Asking moves Bob's record to the request state; later opens answer SPLITKEYS_REQUESTED and
  // raise no second request.
  EXPECT_EQ(bobStateAtRest(), QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REQUEST);
  EXPECT_EQ(bobAccessState(), "requested");
  EXPECT_EQ(bobOpens(), "SPLITKEYS_REQUESTED");
  EXPECT_TRUE(bob.takeNotifications().empty()) << "one request per expiry";

  // The owner grants a longer time before answering, so the renewed grant
  // outlasts the test.
  setAccessTime(30);
  std::optional<Line> response = aliceAnswers(request, QVN_APP_STATUS_PEER_SPLITKEYS_RESPONSE);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(pduType(response->pdu), 6);
  EXPECT_EQ(bobOpens(), "SPLITKEYS_REQUESTED") << "until the response is carried";
  bob.deliver(kChatOnBob, response->pdu, "alice");
  ASSERT_TRUE(waitForBobAccessState("active"));
  expectBobOpensThePlainFile();
}

TEST_F(OpenE2E, RevokedAccessIsRestoredByProtectingAgain) {
  protect(30);
  sendFirstShares();
  ASSERT_EQ(bobOpens(), plainPathAtBob());

  alice.takeNotifications();
  EXPECT_EQ(alice.callResult("revokeMsg",
                             "{\"chatId\":" + std::to_string(kChatOnAlice) +
                                 ",\"fileName\":" + jsonText(containerName) + "}",
                             nextSeq++),
            "true");
  std::optional<Line> revoke = alice.waitNotification(QVN_APP_STATUS_PEER_SPLITKEYS_REVOKED);
  ASSERT_TRUE(revoke.has_value());
  EXPECT_EQ(pduType(revoke->pdu), 7);
  bob.deliver(kChatOnBob, revoke->pdu, "alice");
  ASSERT_TRUE(waitForBobAccessState("revoked"));
  // The revocation time is saved so the renewal below can wait until 1.1 s after it.
  const auto revokedAt = std::chrono::steady_clock::now();
  EXPECT_EQ(bobOpens(), "SPLITKEYS_REVOKED");
  EXPECT_EQ(bobAccessState(), "revoked");
  EXPECT_TRUE(bob.takeNotifications().empty());

  // Protecting the same content again restores access.
  Line again = alice.call("encryptFile",
                          "{\"chatId\":" + std::to_string(kChatOnAlice) +
                              ",\"filePath\":" + jsonText(outbox) +
                              ",\"fileName\":\"minutes.txt\",\"deleteInputFile\":false}",
                          nextSeq++);
  // Protecting the same content again yields the same container path and triggers a restore
  // notification rather than a new container.
  EXPECT_EQ(jsonMember(again.result, "encryptedFile"), containerPath);
  std::optional<Line> restore = alice.waitNotification(QVN_APP_STATUS_PEER_SPLITKEYS_UNDO_REVOKED);
  ASSERT_TRUE(restore.has_value());
  EXPECT_EQ(pduType(restore->pdu), 23);
  bob.deliver(kChatOnBob, restore->pdu, "alice");
  ASSERT_TRUE(waitForBobAccessState("active"));

  // The revocation cleared Bob's points and ended the grant: one renewal round.
  std::this_thread::sleep_until(revokedAt + std::chrono::milliseconds(1100));
  std::vector<uint8_t> request = bobAsksForRenewal();
  ASSERT_FALSE(request.empty());
  std::optional<Line> response = aliceAnswers(request, QVN_APP_STATUS_PEER_SPLITKEYS_RESPONSE);
  ASSERT_TRUE(response.has_value());
  bob.deliver(kChatOnBob, response->pdu, "alice");
  // Polls by opening until the response has taken effect; those opens may already write the plain
  // file.
  ASSERT_TRUE(waitUntil([&] { return bobOpens() != "SPLITKEYS_REQUESTED"; }));
  // The plain file is removed so the final open has to write it again before its content is
  // checked.
  fs::remove(plainPathAtBob());
  expectBobOpensThePlainFile();
}

TEST_F(OpenE2E, OwnerWithoutSharesAnswersDeleted) {
  protect(0);
  sendFirstShares();
  // Alice deletes the chat and the two add each other again.
  EXPECT_EQ(alice.callResult("deleteChat", "{\"chatId\":" + std::to_string(kChatOnAlice) + "}",
                             nextSeq++),
            "true");
  // After the chat is deleted and the peers are added again, Alice no longer holds shares for the
  // earlier container, while Bob still has the container and his expired record.
  qvn_e2e::addPeers(alice, kChatOnAlice, bob, kChatOnBob);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  std::vector<uint8_t> request = bobAsksForRenewal();
  ASSERT_FALSE(request.empty());
  std::optional<Line> deleted = aliceAnswers(request, QVN_APP_STATUS_PEER_SPLITKEYS_DELETED);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(pduType(deleted->pdu), 11);
  bob.deliver(kChatOnBob, deleted->pdu, "alice");
  // Bob applies the deleted answer asynchronously, so opening is polled until it reports
  // SPLITKEYS_DELETED.
  ASSERT_TRUE(waitUntil([&] { return bobOpens() == "SPLITKEYS_DELETED"; }));
  EXPECT_EQ(bobStateAtRest(), QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_DELETED);
  // The stored state is DELETED, yet getFileAccessState maps it to the generic "invalid state".
  EXPECT_EQ(bobAccessState(), "invalid state") << "deleted has no word of its own";
  EXPECT_TRUE(bob.takeNotifications().empty());
}

// Adds checks that Bob has forgotten a chat: not known as a peer, no key material, no file state
// and no chat folder.
class ChatDeletionE2E : public OpenE2E {
 protected:
  bool bobKnowsChat() {
    return bob.callResult("isPeerAdded", "{\"chatId\":" + std::to_string(kChatOnBob) + "}",
                          nextSeq++) == "true";
  }
  bool bobHasKeyMaterial() {
    // Key material counts if either a received or a sent recipe row exists for the chat.
    return queryRow(bob, "SELECT kdf_name FROM ReceivedKdfs WHERE sender_id = ?;", kChatOnBob,
                    std::nullopt)
               .has_value() ||
           queryRow(bob, "SELECT kdf_name FROM SentKdfs WHERE recipient_id = ?;", kChatOnBob,
                    std::nullopt)
               .has_value();
  }
  fs::path bobChatFolder() {
    return fs::path(bob.workdir()) / ".quorvane" / "chats" / std::to_string(kChatOnBob);
  }
  void expectBobForgotTheChat() {
    EXPECT_FALSE(bobKnowsChat());
    // Waits until Bob is idle before the test's own database reads, for the reason given at
    // bobStateAtRest.
    bob.settle();
    EXPECT_FALSE(bobHasKeyMaterial());
    EXPECT_FALSE(bobStateAtRest().has_value());
    EXPECT_FALSE(fs::exists(bobChatFolder()));
  }
};

TEST_F(ChatDeletionE2E, DeleteChatRequestRemovesRowsAndFolder) {
  protect(30);
  sendFirstShares();
  ASSERT_TRUE(bobKnowsChat());
  ASSERT_TRUE(fs::exists(bobChatFolder()));
  bob.settle();
  ASSERT_TRUE(bobHasKeyMaterial());
  EXPECT_EQ(bob.callResult("deleteChat", "{\"chatId\":" + std::to_string(kChatOnBob) + "}",
                           nextSeq++),
            "true");
  expectBobForgotTheChat();
}

TEST_F(ChatDeletionE2E, DeleteChatPduFromPeerDoesTheSame) {
  protect(30);
  sendFirstShares();
  ASSERT_TRUE(fs::exists(bobChatFolder()));
  // A raw two-byte PDU delivered as if from Alice; Bob removes the chat asynchronously, so both
  // checks below poll.
  bob.deliver(kChatOnBob, {0x08, 0x09}, "alice");
  ASSERT_TRUE(waitUntil([&] { return !bobKnowsChat(); }));
  ASSERT_TRUE(waitUntil([&] { return !fs::exists(bobChatFolder()); }));
  // The peer's deletion request removes everything without sending the application any
  // notification.
  EXPECT_TRUE(bob.settle().empty()) << "nothing is notified";
  expectBobForgotTheChat();
}

}  // namespace
