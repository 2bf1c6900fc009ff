// Forwarding between three engines: the owner O protects a file for the
// relay R, R forwards the container into its chat with C, and C asks the
// owner for access through R. O and R are peers, R and C are peers; the
// router carries every PDU by the notification's chat and "fwdChatId" alone.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "QuorvaneProtocol.pb.h"
#include "e2e/e2e_support.h"
#include "e2e/pdu_router.h"

namespace fs = std::filesystem;

namespace {

using namespace qvn_e2e;

// Each engine names the chat by its own id.
constexpr int kOwnerToRelay = 41;
// Each pair names one chat from its two ends. The values differ, so the assertions show which
// end's id a PDU or a record carries.
constexpr int kRelayToOwner = 14;
constexpr int kRelayToRecipient = 43;
constexpr int kRecipientToRelay = 34;

// Each query reads one engine's record of a forward. Its first placeholder is a chat id and its
// second the file hash, in the order stateOf and the tests pass them, and state comes first so
// that stateOf can read column 0.
const char* kOwnerRecord =
    "SELECT state, recipient_email, can_download, can_forward, access_time FROM "
    "ForwardOwnerSplitKeys WHERE relay_chat_id = ? AND file_hash = ?;";
const char* kRelayRecord =
    "SELECT state, owner_chat_id, recipient_name, file_name FROM ForwardRelaySplitKeys WHERE "
    "recipient_chat_id = ? AND file_hash = ?;";
const char* kRecipientRecord =
    "SELECT state, owner_chat_id, file_name, access_time FROM ForwardRecipientSplitKeys WHERE "
    "relay_chat_id = ? AND file_hash = ?;";

// Blocks until the clock has moved on to a new second.
void waitForNextSecond() {
  // std::time has one-second resolution, so this polls every 20 ms. Called at 12.98 s, it returns
  // shortly after 13.00 s, and it never waits much more than a second.
  const std::time_t now = std::time(nullptr);
  while (std::time(nullptr) == now) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The fixture runs three test engines, so that testForwardFile, testDecryptForwardedFile and
// testOwnerForwardDecision are available. A PduRouter carries their PDUs, and nextSeq numbers
// every call.
class ForwardE2E : public ::testing::Test {
 protected:
  // One protected file as it travels: O's container, R's copy of it and the
  // forward copy that C receives.
  struct Forwarded {
    // plainName is the file O protects; content is what every successful opening must reproduce
    // byte for byte.
    std::string plainName;
    std::string content;
    std::string containerName;  // at O and at R
    // The hash is read from O's SentSplitKeys after sharing; every record query keys on it, and it
    // stays empty when sharing failed.
    std::string hash;
    std::string forwardCopyName;  // at R and at C
  };

  // Members are built in declaration order, so owner, relay and recipient start before router
  // exists, and each engine gets its own temporary folder.
  ForwardE2E()
      : owner("owner", testEnginePath()),
        relay("relay", testEnginePath()),
        recipient("recipient", testEnginePath()) {}

  // All three vaults must be ready before either handshake. ASSERT_NO_FATAL_FAILURE stops SetUp,
  // and with it the test body, when a handshake asserts.
  void SetUp() override {
    owner.startAndCreateVault("owner-id", "Olivia", "owner password");
    relay.startAndCreateVault("relay-id", "Robin", "relay password");
    recipient.startAndCreateVault("carol-id", "Carol", "recipient password");
    ASSERT_NO_FATAL_FAILURE(router.addPeers(owner, kOwnerToRelay, relay, kRelayToOwner));
    // Key images and recipes are named by the second they were made in:
    // the two handshakes must not share one.
    waitForNextSecond();
    ASSERT_NO_FATAL_FAILURE(
        router.addPeers(relay, kRelayToRecipient, recipient, kRecipientToRelay));
    // Each engine gets a "files" folder in its workdir. Copying a file between these folders plays
    // the chat application's file transfer.
    for (EngineProcess* engine : {&owner, &relay, &recipient}) {
      fs::create_directories(folder(*engine));
    }
  }

  static std::string folder(const EngineProcess& engine) { return engine.workdir() + "/files"; }

  // O protects a file for R with these rights and sends the first shares;
  // the chat application carries the container to R.
  Forwarded ownerShares(const std::string& plainName, bool canForward, int accessTime) {
    Forwarded file;
    file.plainName = plainName;
    // The content is about 30 KB. For "minutes.txt" it is 10 + 11 + 1 + 30000 + 5 = 30027 bytes.
    file.content = "Forwarded " + plainName + "\n" + std::string(30000, 'q') + "\nend\n";
    writeFile(folder(owner) + "/" + plainName, file.content);
    // deleteInputFile is false, so the plain file stays in O's folder. The reply's result holds
    // the container path under "encryptedFile".
    Line reply = owner.call("encryptFile",
                            "{\"chatId\":" + std::to_string(kOwnerToRelay) + ",\"filePath\":" +
                                jsonText(folder(owner)) + ",\"fileName\":" + jsonText(plainName) +
                                ",\"deleteInputFile\":false}",
                            nextSeq++);
    const std::string containerPath = jsonMember(reply.result, "encryptedFile").value_or("");
    EXPECT_FALSE(containerPath.empty()) << reply.text;
    // On failure, containerName and hash stay empty, which the callers' checks on hash or
    // forwardCopyName then catch.
    if (containerPath.empty()) return file;
    file.containerName = fs::path(containerPath).filename().string();
    // Rights are set on the container before the first shares go out, and the container is copied
    // into R's folder as the chat application would deliver it.
    setOwnerRights(file, canForward, accessTime);
    fs::copy_file(containerPath, folder(relay) + "/" + file.containerName);
    owner.sendLine(freshOtspLine(kOwnerToRelay, containerPath, nextSeq++));
    // The router must carry exactly one PDU for this send, from O to R on R's id of their chat.
    EXPECT_EQ(router.pump(), (std::vector<Delivery>{Delivery(
                                 "owner", QVN_APP_STATUS_PEER_OTSP_SPLITKEYS,
                                 QVN_PDU_MSG_TYPE_PEER_OTSP_SPLITKEYS, "relay", kRelayToOwner)}));
    // Reads the hash O recorded for this container on the chat with R.
    auto row = queryRow(owner,
                        "SELECT file_hash FROM SentSplitKeys WHERE recipient_id = ? AND "
                        "file_name = ?;",
                        kOwnerToRelay, file.containerName);
    EXPECT_TRUE(row.has_value());
    if (row) file.hash = (*row)[0];
    return file;
  }

  void setOwnerRights(const Forwarded& file, bool canForward, int accessTime) {
    // Download is always allowed, and only forwarding and the access time vary; outgoing is 1
    // because O is the sender on that chat.
    EXPECT_EQ(owner.callResult("setFileAttributes",
                               "{\"chatId\":" + std::to_string(kOwnerToRelay) +
                                   ",\"outgoing\":1,\"allowDownload\":1,\"allowForward\":" +
                                   (canForward ? "1" : "0") +
                                   ",\"accessTime\":" + std::to_string(accessTime) +
                                   ",\"qvnFilename\":" + jsonText(file.containerName) + "}",
                               nextSeq++),
              "File attributes assigned");
  }

  // R forwards its container to C; answers the set-up PDU that the router
  // carried, and the chat application carries the copy to C.
  QvanPDU relayForwards(Forwarded& file) {
    // srcChatId is R's id of the chat with O, and forwardToChatId is R's id of the chat with C, so
    // the forward copy belongs to the C chat.
    Line reply =
        relay.call("testForwardFile",
                   "{\"srcChatId\":" + std::to_string(kRelayToOwner) +
                       ",\"forwardToChatId\":" + std::to_string(kRelayToRecipient) +
                       ",\"forwardToName\":\"Carol\",\"filePath\":" + jsonText(folder(relay)) +
                       ",\"fileName\":" + jsonText(file.containerName) + ",\"outgoing\":true}",
                   nextSeq++);
    const std::string copyPath = jsonMember(reply.result, "filePath").value_or("");
    EXPECT_NE(reply.result.find("\"success\":true"), std::string::npos) << reply.text;
    // Exactly one PDU must travel, from R to C, and C sees it on C's id of the chat.
    const std::vector<Delivery> carried = router.pump();
    EXPECT_EQ(carried, (std::vector<Delivery>{Delivery("relay", QVN_APP_STATUS_FORWARD_PDU,
                                                       QVN_PDU_MSG_TYPE_FORWARD_PEER_ADD_REQUEST,
                                                       "recipient", kRecipientToRelay)}));
    // If the delivery count is not 1, setUp stays default-constructed, and the caller's checks on
    // it fail instead of reading missing data.
    QvanPDU setUp;
    if (carried.size() == 1u) {
      // Noted on the owner chat, for the recipient chat.
      EXPECT_EQ(carried[0].chatId, kRelayToOwner);
      EXPECT_EQ(carried[0].fwdChatId, kRelayToRecipient);
      EXPECT_TRUE(
          setUp.ParseFromArray(carried[0].pdu.data(), static_cast<int>(carried[0].pdu.size())));
    }
    // The copy goes into C's folder only when the reply named a path, so forwardCopyName stays
    // empty otherwise.
    if (!copyPath.empty()) {
      file.forwardCopyName = fs::path(copyPath).filename().string();
      fs::copy_file(copyPath, folder(recipient) + "/" + file.forwardCopyName);
    }
    return setUp;
  }

  std::string recipientOpens(const Forwarded& file) {
    return opens(recipient, kRecipientToRelay, file.forwardCopyName, false);
  }

  // Returns the reply's "decryptedFile" text, or "<no member>" when it is absent. Tests compare it
  // either with the expected plain-file path or with a status word such as "SPLITKEYS_DENIED".
  std::string opens(EngineProcess& engine, int chat, const std::string& name, bool outgoing) {
    Line reply = engine.call("testDecryptForwardedFile",
                             "{\"chatId\":" + std::to_string(chat) + ",\"filePath\":" +
                                 jsonText(folder(engine)) + ",\"fileName\":" + jsonText(name) +
                                 ",\"outgoing\":" + (outgoing ? "true" : "false") + "}",
                             nextSeq++);
    EXPECT_FALSE(reply.isError) << reply.text;
    return jsonMember(reply.result, "decryptedFile").value_or("<no member>");
  }

  std::string storedName(const Forwarded& file) const {
    // Drops the last four characters, so a 20-character container name gives its first 16. An
    // empty name wraps the count, and substr then returns the empty string.
    return file.containerName.substr(0, file.containerName.size() - 4);
  }

  void expectRecipientOpensThePlainFile(const Forwarded& file) {
    const std::string opened = recipientOpens(file);
    // A successful opening writes the plain file into C's own folder, under the container's name
    // without its last four characters.
    EXPECT_EQ(opened, folder(recipient) + "/" + storedName(file));
    EXPECT_EQ(readFile(opened), file.content);
  }

  // The request that C's first opening sends goes up to O.
  std::vector<Delivery> requestGoesUp() const {
    // C's first opening must produce exactly these two hops: C to R, then R to O, each on the
    // receiver's id of its chat.
    return {Delivery("recipient", QVN_APP_STATUS_FORWARD_SPLITKEYS_REQUEST,
                     QVN_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REQUEST, "relay", kRelayToRecipient),
            Delivery("relay", QVN_APP_STATUS_RELAY_FORWARD_SPLITKEYS_REQUEST,
                     QVN_PDU_MSG_TYPE_RELAY_FORWARD_SPLITKEYS_REQUEST, "owner", kOwnerToRelay)};
  }
  // O's answer of `ownerType`, passed down to C as `relayType`.
  static std::vector<Delivery> answerComesDown(int ownerType, int relayType) {
    // Two hops back down: O to R with ownerType, then R to C with relayType. A grant and a block
    // differ only in these two types.
    return {Delivery("owner", QVN_APP_STATUS_REVERT_FORWARD_SPLITKEYS_REQUEST, ownerType, "relay",
                     kRelayToOwner),
            Delivery("relay", QVN_APP_STATUS_RELAY_BACKWARD_SPLITKEYS_RESPONSE, relayType,
                     "recipient", kRecipientToRelay)};
  }
  // a is taken by value, so the caller's vector is not changed.
  static std::vector<Delivery> concat(std::vector<Delivery> a, const std::vector<Delivery>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  int stateOf(const EngineProcess& engine, const char* sql, int chat, const Forwarded& file) {
    auto row = queryRow(engine, sql, chat, file.hash);
    // -1 means no record at all; RefusedWhenTheOwnerNoLongerAllowsForwarding relies on it.
    return row ? std::stoi((*row)[0]) : -1;
  }
  int ownerState(const Forwarded& file) {
    return stateOf(owner, kOwnerRecord, kOwnerToRelay, file);
  }
  int relayState(const Forwarded& file) {
    return stateOf(relay, kRelayRecord, kRelayToRecipient, file);
  }
  int recipientState(const Forwarded& file) {
    return stateOf(recipient, kRecipientRecord, kRecipientToRelay, file);
  }

  // With the owner deciding later, C's request reaches O and waits there.
  Forwarded waitingForTheOwner(const std::string& plainName) {
    // With "notify_forward_access" set to true, O holds C's request for a decision instead of
    // answering.
    EXPECT_EQ(owner.callResult("setConfiguration",
                               "{\"key\":\"notify_forward_access\",\"value\":\"true\"}", nextSeq++),
              "true");
    Forwarded file = ownerShares(plainName, true, 30);
    relayForwards(file);
    EXPECT_FALSE(file.forwardCopyName.empty());
    // The opening sends the request, so the pump carries only the two upward hops and O's record
    // then waits for the owner's action.
    EXPECT_EQ(recipientOpens(file), "SPLITKEYS_REQUESTING");
    EXPECT_EQ(router.pump(), requestGoesUp()) << "no answer until the owner decides";
    EXPECT_EQ(ownerState(file), QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_WAITING_OWNER_ACTION);
    return file;
  }

  void decides(const Forwarded& file, bool grant) {
    // The owner's decision names the file by its stored name, not by the container name.
    EXPECT_EQ(owner.callResult("testOwnerForwardDecision",
                               "{\"chatId\":" + std::to_string(kOwnerToRelay) +
                                   ",\"fileHash\":" + jsonText(file.hash) +
                                   ",\"fileName\":" + jsonText(storedName(file)) +
                                   ",\"grant\":" + (grant ? "true" : "false") + "}",
                               nextSeq++),
              "done");
  }

  EngineProcess owner;
  EngineProcess relay;
  EngineProcess recipient;
  PduRouter router;
  // 700 keeps these numbers apart from the engines' own counter, which starts at 1000000.
  int nextSeq = 700;
};

TEST_F(ForwardE2E, GrantedAtOnce) {
  Forwarded file = ownerShares("minutes.txt", /*canForward=*/true, /*accessTime=*/30);
  ASSERT_FALSE(file.hash.empty());
  const QvanPDU setUp = relayForwards(file);
  ASSERT_FALSE(file.forwardCopyName.empty());
  // The first forward to C carries the single recipe and at least one more item, with no peer
  // message, and ownerid is R's id of the chat with O.
  EXPECT_EQ(setUp.splitkeysresp().peermsg(), QVN_PEER_MSG_TYPE_NONE);
  ASSERT_EQ(setUp.kdf_collection_size(), 1);
  EXPECT_GE(setUp.kgm_collection_size(), 1);
  EXPECT_EQ(setUp.splitkeysresp().ownerid(), kRelayToOwner);
  const std::string recipe = setUp.kdf_collection(0).kdf_name();

  // C asks once; a second opening before the answer asks nothing.
  EXPECT_EQ(recipientOpens(file), "SPLITKEYS_REQUESTING");
  EXPECT_EQ(recipientOpens(file), "SPLITKEYS_REQUESTED");
  // One pump carries all four hops: the request up to O and the grant back down to C.
  EXPECT_EQ(
      router.pump(),
      concat(requestGoesUp(), answerComesDown(QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST,
                                              QVN_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_RESPONSE)));
  expectRecipientOpensThePlainFile(file);
  EXPECT_TRUE(router.pump().empty()) << "opening with a grant sends nothing";

  EXPECT_EQ(ownerState(file), QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE);
  auto ownerRow = queryRow(owner, kOwnerRecord, kOwnerToRelay, file.hash);
  ASSERT_TRUE(ownerRow.has_value());
  // The recipient is recorded by C's user id, and C's download and forward rights are stored as 0
  // even though O gave R both; the access time of 30 carries over.
  EXPECT_EQ((*ownerRow)[1], "carol-id");
  EXPECT_EQ((*ownerRow)[2], "0");
  EXPECT_EQ((*ownerRow)[3], "0");
  EXPECT_EQ((*ownerRow)[4], "30");
  EXPECT_EQ(relayState(file), QVN_SPLITKEYS_STATE_TYPE_RELAY_SPLITKEY_TO_RECIPIENT);
  auto relayRow = queryRow(relay, kRelayRecord, kRelayToRecipient, file.hash);
  ASSERT_TRUE(relayRow.has_value());
  // R links the forward to O through its own id of the owner chat, names C as given in
  // forwardToName, and keeps the container's name.
  EXPECT_EQ((*relayRow)[1], std::to_string(kRelayToOwner));
  EXPECT_EQ((*relayRow)[2], "Carol");
  EXPECT_EQ((*relayRow)[3], file.containerName);
  EXPECT_EQ(recipientState(file), QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE);
  auto recipientRow = queryRow(recipient, kRecipientRecord, kRecipientToRelay, file.hash);
  ASSERT_TRUE(recipientRow.has_value());
  EXPECT_EQ((*recipientRow)[1], std::to_string(kRelayToOwner)) << "R's id of the owner chat";
  EXPECT_EQ((*recipientRow)[3], "30");

  // R opens its own forward copy with its own shares.
  const std::string atRelay = opens(relay, kRelayToRecipient, file.forwardCopyName, true);
  EXPECT_EQ(atRelay, folder(relay) + "/" + storedName(file));
  EXPECT_EQ(readFile(atRelay), file.content);

  // A second file under the same recipe: C holds it already, so the set-up
  // names it and carries nothing else.
  Forwarded second;
  // The test cannot choose which recipe an encryption uses, so it shares up to 24 new files,
  // agenda0.txt to agenda23.txt. It keeps the first file whose kdf_name equals the recipe of the
  // first file, and resets the slot otherwise.
  for (int attempt = 0; attempt < 24; ++attempt) {
    second = ownerShares("agenda" + std::to_string(attempt) + ".txt", true, 30);
    auto row = queryRow(owner,
                        "SELECT kdf_name FROM SentSplitKeys WHERE recipient_id = ? AND "
                        "file_name = ?;",
                        kOwnerToRelay, second.containerName);
    if (row && (*row)[0] == recipe) break;
    second = Forwarded();
  }
  ASSERT_FALSE(second.containerName.empty()) << "no second file under recipe " << recipe;
  // A snapshot of what R has sent to C so far, compared after the forward to show that nothing was
  // sent again.
  const std::vector<Recipe> sentBefore = readRecipes(relay, "SentKdfs", kRelayToRecipient);
  const QvanPDU again = relayForwards(second);
  // This set-up names the recipe C already holds and carries no items, yet C's request and O's
  // grant still travel as before.
  EXPECT_EQ(again.splitkeysresp().peermsg(), QVN_PEER_MSG_TYPE_KDF_ALREADY_SHARED);
  EXPECT_EQ(again.splitkeysresp().kdfs(), recipe);
  EXPECT_EQ(again.kdf_collection_size(), 0);
  EXPECT_EQ(again.kgm_collection_size(), 0);
  EXPECT_EQ(readRecipes(relay, "SentKdfs", kRelayToRecipient), sentBefore) << "nothing re-sent";
  EXPECT_EQ(recipientOpens(second), "SPLITKEYS_REQUESTING");
  EXPECT_EQ(
      router.pump(),
      concat(requestGoesUp(), answerComesDown(QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST,
                                              QVN_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_RESPONSE)));
  expectRecipientOpensThePlainFile(second);
}

TEST_F(ForwardE2E, OwnerDecidesLaterAndGrants) {
  Forwarded file = waitingForTheOwner("later.txt");
  // The second opening while O has not decided only reports that the request is out, and sends
  // nothing new.
  EXPECT_EQ(recipientOpens(file), "SPLITKEYS_REQUESTED");

  decides(file, true);
  // After the grant, only the two downward hops travel, because the request already reached O.
  EXPECT_EQ(router.pump(), answerComesDown(QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST,
                                           QVN_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_RESPONSE));
  EXPECT_EQ(ownerState(file), QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE);
  expectRecipientOpensThePlainFile(file);
}

TEST_F(ForwardE2E, OwnerDecidesLaterAndRefuses) {
  Forwarded file = waitingForTheOwner("refused.txt");
  decides(file, false);
  // A refusal travels down as the two blocked types, leaves O and C in the blocked state, and no
  // plain file is written for C.
  EXPECT_EQ(router.pump(), answerComesDown(QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_BLOCKED,
                                           QVN_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_BLOCKED));
  EXPECT_EQ(recipientOpens(file), "SPLITKEYS_DENIED");
  EXPECT_EQ(ownerState(file), QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED);
  EXPECT_EQ(recipientState(file), QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_BLOCKED);
  EXPECT_FALSE(fs::exists(folder(recipient) + "/" + storedName(file)));
}

TEST_F(ForwardE2E, RefusedWhenTheOwnerNoLongerAllowsForwarding) {
  Forwarded file = ownerShares("private.txt", true, 30);
  relayForwards(file);
  // The owner withdraws forwarding after the copy reached C but before C asks, so the request is
  // answered with a block.
  setOwnerRights(file, /*canForward=*/false, 30);

  EXPECT_EQ(recipientOpens(file), "SPLITKEYS_REQUESTING");
  EXPECT_EQ(
      router.pump(),
      concat(requestGoesUp(), answerComesDown(QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_BLOCKED,
                                              QVN_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_BLOCKED)));
  EXPECT_EQ(recipientOpens(file), "SPLITKEYS_DENIED");
  EXPECT_EQ(ownerState(file), -1) << "the owner keeps no record of a refused forward";
}

TEST_F(ForwardE2E, RevokedAfterTheGrant) {
  Forwarded file = ownerShares("revoked.txt", true, 30);
  relayForwards(file);
  EXPECT_EQ(recipientOpens(file), "SPLITKEYS_REQUESTING");
  // This pump's deliveries are not checked; it only carries the request and the grant.
  router.pump();
  expectRecipientOpensThePlainFile(file);

  // Revoking the container on O's chat with R also reaches C's forward copy through R.
  EXPECT_EQ(owner.callResult("revokeMsg",
                             "{\"chatId\":" + std::to_string(kOwnerToRelay) +
                                 ",\"fileName\":" + jsonText(file.containerName) + "}",
                             nextSeq++),
            "true");
  EXPECT_EQ(router.pump(), (std::vector<Delivery>{
                               Delivery("owner", QVN_APP_STATUS_PEER_SPLITKEYS_REVOKED,
                                        QVN_PDU_MSG_TYPE_SPLITKEYS_REVOKED, "relay", kRelayToOwner),
                               Delivery("relay", QVN_APP_STATUS_FORWARD_SPLITKEYS_REVOKED,
                                        QVN_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REVOKED, "recipient",
                                        kRecipientToRelay)}));
  EXPECT_EQ(recipientOpens(file), "SPLITKEYS_REVOKED");
  // R's own forward copy is revoked as well, not just C's.
  EXPECT_EQ(opens(relay, kRelayToRecipient, file.forwardCopyName, true), "SPLITKEYS_REVOKED");
  EXPECT_EQ(ownerState(file), QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED);
  EXPECT_EQ(relayState(file), QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED);
  EXPECT_EQ(recipientState(file), QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REVOKED);
  EXPECT_TRUE(router.pump().empty());
}

TEST_F(ForwardE2E, ExpiredGrantIsAskedForAgain) {
  // An access time of 0 lets the grant run out once the clock moves on.
  Forwarded file = ownerShares("brief.txt", true, /*accessTime=*/0);
  relayForwards(file);
  EXPECT_EQ(recipientOpens(file), "SPLITKEYS_REQUESTING");
  router.pump();
  ASSERT_EQ(recipientState(file), QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE);

  // The first call may return within milliseconds if a second was about to turn, but after the
  // second call std::time reads at least two past its earlier value, so more than a full second
  // has passed.
  waitForNextSecond();
  waitForNextSecond();
  // An expired opening writes no plain file, puts C's record back into the request state, and
  // sends a new request, which the next pump carries.
  EXPECT_EQ(recipientOpens(file), "SPLITKEYS_EXPIRED");
  EXPECT_FALSE(fs::exists(folder(recipient) + "/" + storedName(file)));
  EXPECT_EQ(recipientState(file), QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_REQUEST);
  // The owner renews a known recipient whose time ran out.
  EXPECT_EQ(
      router.pump(),
      concat(requestGoesUp(), answerComesDown(QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST,
                                              QVN_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_RESPONSE)));
  EXPECT_EQ(recipientState(file), QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE);
}

}  // namespace
