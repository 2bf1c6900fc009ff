// Vault creation and the peer-add handshake, run through step_state inside
// one engine: two chat ids stand for the two sides of a handshake.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "QuorvaneProtocol.pb.h"
#include "qvn_fsm.h"
#include "qvn_si.h"
#include "unit/engine/engine_test_support.h"

namespace fs = std::filesystem;

namespace {

using namespace qvn_engine_test;

// Header fields as read by readPngHeader; valid stays false and every number zero when the bytes
// are not a PNG.
struct PngInfo {
  bool valid = false;
  uint32_t width = 0;
  uint32_t height = 0;
  int bitDepth = 0;
  int colorType = 0;
};

// Reads the header the PNG format puts first: the 8-byte signature, then the first chunk's length
// at 8 and type at 12. IHDR data follows: big-endian width at 16, height at 20, bit depth at 24,
// colour type at 25. Fewer than 26 bytes, a wrong signature or another chunk type gives an invalid
// result.
PngInfo readPngHeader(const std::string& bytes) {
  PngInfo info;
  static const std::string kSignature("\x89PNG\r\n\x1a\n", 8);
  if (bytes.size() < 26 || bytes.compare(0, 8, kSignature) != 0 ||
      bytes.compare(12, 4, "IHDR") != 0) {
    return info;
  }
  // Each byte passes through uint8_t before widening, so a byte above 0x7F does not sign-extend;
  // bytes 00 00 00 0D at offset 16 give width 13.
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
           (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
  };
  info.valid = true;
  info.width = be32(16);
  info.height = be32(20);
  info.bitDepth = uint8_t(bytes[24]);
  info.colorType = uint8_t(bytes[25]);
  return info;
}

using HandshakeTest = EventTest;

// A parse failure is a non-fatal test failure; the message is still returned so the checks after
// it run.
QvanPDU parse(const std::string& bytes) {
  QvanPDU pdu;
  EXPECT_TRUE(pdu.ParseFromString(bytes));
  return pdu;
}

// Walks both sides through four steps: a's add request, b's acceptance, a's PEER_ADD_COMPLETE and
// b's conclusion, with seqnos 41 to 44 echoed back in turn.
TEST_F(HandshakeTest, FullHandshakeExchangesImagesAndRecipes) {
  const int a = newChatId(), b = newChatId();
  Notification request = expectOne(QVN_EVENT_ADD_NEW_PEER, a, "bob", "", 41);
  EXPECT_EQ(request.statusCode, QVN_APP_STATUS_SEND_PEER_PDU);
  EXPECT_EQ(request.chatId, a);
  EXPECT_EQ(request.seqNo, 41);
  EXPECT_TRUE(logged(4, "New peer added Request sent: " + std::to_string(a)));
  QvanPDU requestPdu = parse(request.pdu);
  EXPECT_EQ(requestPdu.msgtype(), QVN_PDU_MSG_TYPE_PEER_ADD_REQUEST);
  // a is recorded as soon as it sends its request, but stays unprotected until the acceptance
  // returns.
  EXPECT_TRUE(si.chatExist(a));
  EXPECT_EQ(protection(a), 0);

  Notification accepted = expectOne(QVN_EVENT_RECEIVED_PEER_PDU, b, "alice", request.pdu, 42);
  EXPECT_EQ(accepted.statusCode, QVN_APP_STATUS_SEND_PEER_PDU);
  EXPECT_EQ(accepted.chatId, b);
  EXPECT_TRUE(logged(4, "New peer added response sent: " + std::to_string(b)));
  QvanPDU acceptedPdu = parse(accepted.pdu);
  EXPECT_EQ(acceptedPdu.msgtype(), QVN_PDU_MSG_TYPE_PEER_ADD_ACCEPTED);
  EXPECT_EQ(protection(b), 0) << "unprotected until PEER_ADD_COMPLETE arrives";

  // Receiving the acceptance completes a's side: it answers PEER_ADD_COMPLETE and becomes
  // protected.
  Notification complete = expectOne(QVN_EVENT_RECEIVED_PEER_PDU, a, "bob", accepted.pdu, 43);
  EXPECT_EQ(complete.statusCode, QVN_APP_STATUS_PEER_ADD_COMPLETE);
  // The completion PDU is compared as a fixed two-byte string.
  EXPECT_EQ(complete.pdu, std::string("\x08\x03", 2));
  EXPECT_EQ(complete.seqNo, 43);
  EXPECT_EQ(protection(a), 1);

  // Delivering that PDU to b concludes the handshake and protects b, with nothing further to send.
  Notification concluded = expectOne(QVN_EVENT_RECEIVED_PEER_PDU, b, "alice", complete.pdu, 44);
  EXPECT_EQ(concluded.statusCode, QVN_APP_STATUS_PEER_ADD_CONCLUDED);
  EXPECT_TRUE(concluded.pdu.empty());
  EXPECT_EQ(protection(b), 1);

  // Each side's images: 2 to 5 PNGs named <epoch>_<n>.png, numbered from 1.
  for (int chat : {a, b}) {
    SCOPED_TRACE(chat);
    auto sent = readFolder(chatFolder(chat, "sent"));
    ASSERT_GE(sent.size(), 2u);
    ASSERT_LE(sent.size(), 5u);
    std::string epoch;
    std::vector<int> numbers;
    for (const auto& [name, bytes] : sent) {
      // <epoch>_<n>.png with n a single digit.
      ASSERT_EQ(name.size(), 16u) << name;
      ASSERT_TRUE(isEpochText(name.substr(0, 10)) && name[10] == '_' && endsWith(name, ".png"))
          << name;
      // The first name fixes the epoch and every other image must share it, so a side draws a
      // single batch.
      if (epoch.empty()) epoch = name.substr(0, 10);
      EXPECT_EQ(name.substr(0, 10), epoch) << "one batch";
      numbers.push_back(name[11] - '0');
      PngInfo png = readPngHeader(bytes);
      ASSERT_TRUE(png.valid) << name;
      // Every image is 12 to 15 pixels on each side, with 8-bit samples.
      EXPECT_GE(png.width, 12u);
      EXPECT_LE(png.width, 15u);
      EXPECT_GE(png.height, 12u);
      EXPECT_LE(png.height, 15u);
      EXPECT_EQ(png.bitDepth, 8);
      EXPECT_EQ(png.colorType, 2) << "three channels";
    }
    // Once sorted, the numbers must read 1, 2, ... with no gap or repeat, such as 1 2 3 for a
    // batch of three.
    std::sort(numbers.begin(), numbers.end());
    for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], static_cast<int>(i + 1));
  }
  // Each side's received folder mirrors the other side's sent folder byte for byte.
  EXPECT_EQ(readFolder(chatFolder(b, "received")), readFolder(chatFolder(a, "sent")));
  EXPECT_EQ(readFolder(chatFolder(a, "received")), readFolder(chatFolder(b, "sent")));
  // a's request carries its whole batch, one entry per image.
  EXPECT_EQ(static_cast<size_t>(requestPdu.kgm_collection_size()),
            readFolder(chatFolder(a, "sent")).size());
  for (const KgmCollection& kgm : requestPdu.kgm_collection())
    EXPECT_EQ(kgm.mime_type(), "image/png");

  StoreReader store(si.getDatabasePath());
  // Each side stores two sent recipes, and the other side stores the same two as received ones;
  // image rows count one per image in the request.
  auto aSent = store.recipes("SentKdfs", a);
  auto bSent = store.recipes("SentKdfs", b);
  ASSERT_EQ(aSent.size(), 2u);
  ASSERT_EQ(bSent.size(), 2u);
  EXPECT_EQ(store.recipes("ReceivedKdfs", b), aSent);
  EXPECT_EQ(store.recipes("ReceivedKdfs", a), bSent);
  EXPECT_EQ(store.count("SentKgms", "recipient_id", a), requestPdu.kgm_collection_size());
  EXPECT_EQ(store.count("ReceivedKgms", "sender_id", b), requestPdu.kgm_collection_size());

  // Recipe texts: names end in _1 and _2, labels carry the peer's name, and
  // the batch's first image never keys anything.
  for (size_t i = 0; i < 2; ++i) {
    const auto& [kdfName, algo, ikm, salt, info] = aSent[i];
    EXPECT_TRUE(matchesEpochName(kdfName, "kdf_", "_" + std::to_string(i + 1))) << kdfName;
    EXPECT_TRUE(matchesEpochName(algo, "Qvan_HKDF_bob_")) << algo;
    EXPECT_TRUE(matchesEpochName(info, "Qvan_FooBar_bob_")) << info;
    EXPECT_FALSE(endsWith(ikm, "_1.png")) << ikm;
    EXPECT_FALSE(endsWith(salt, "_1.png")) << salt;
    // In a batch of two the first image is excluded, so the second is the only one left to serve
    // as both ikm and salt.
    if (readFolder(chatFolder(a, "sent")).size() == 2) {
      EXPECT_EQ(ikm, salt) << "a batch of two keys both with its second image";
    }
  }
}

// After b has answered once, the same request takes the known-chat path: b resends its stored
// batch and recipes and draws no new images.
TEST_F(HandshakeTest, RepeatedRequestFromKnownChatResendsStoredMaterial) {
  const int a = newChatId(), b = newChatId();
  Notification request = expectOne(QVN_EVENT_ADD_NEW_PEER, a, "bob");
  Notification first = expectOne(QVN_EVENT_RECEIVED_PEER_PDU, b, "alice", request.pdu);
  ASSERT_EQ(first.statusCode, QVN_APP_STATUS_SEND_PEER_PDU);
  const auto bSentBefore = readFolder(chatFolder(b, "sent"));

  Notification again = expectOne(QVN_EVENT_RECEIVED_PEER_PDU, b, "alice", request.pdu, 7);
  ASSERT_EQ(again.statusCode, QVN_APP_STATUS_SEND_PEER_PDU);
  EXPECT_EQ(again.seqNo, 7);
  EXPECT_TRUE(logged(4, "Received PDU msg: QVN_PDU_MSG_TYPE_PEER_ADD_REQUEST when User Exists"));
  QvanPDU answer = parse(again.pdu);
  EXPECT_EQ(answer.msgtype(), QVN_PDU_MSG_TYPE_PEER_ADD_ACCEPTED);
  // The resent images, by name, must equal b's sent folder as it was before the repeat.
  std::map<std::string, std::string> resent;
  for (const KgmCollection& kgm : answer.kgm_collection()) resent[kgm.kgm_name()] = kgm.data();
  EXPECT_EQ(resent, bSentBefore);
  EXPECT_EQ(readFolder(chatFolder(b, "sent")), bSentBefore) << "nothing new generated";

  StoreReader store(si.getDatabasePath());
  std::vector<Recipe> resentRecipes;
  for (const KdfCollection& kdf : answer.kdf_collection()) {
    resentRecipes.emplace_back(kdf.kdf_name(), kdf.alo(), kdf.ikm(), kdf.salt(), kdf.info());
  }
  EXPECT_EQ(resentRecipes, store.recipes("SentKdfs", b));
  // Receiving a's two recipes again adds two more rows, four in all.
  EXPECT_EQ(store.count("ReceivedKdfs", "sender_id", b), 4) << "rows are added again";
}

// A second add of the same chat answers PEER_ALREADY_ADDED with no PDU, keeps the seqno and leaves
// the sent folder as it was.
TEST_F(HandshakeTest, SecondAddOfSameChatAnswersAlreadyAdded) {
  const int a = newChatId();
  ASSERT_EQ(expectOne(QVN_EVENT_ADD_NEW_PEER, a, "bob").statusCode, QVN_APP_STATUS_SEND_PEER_PDU);
  const auto sentBefore = readFolder(chatFolder(a, "sent"));
  Notification again = expectOne(QVN_EVENT_ADD_NEW_PEER, a, "bob", "", 5);
  EXPECT_EQ(again.statusCode, QVN_APP_STATUS_PEER_ALREADY_ADDED);
  EXPECT_TRUE(again.pdu.empty());
  EXPECT_EQ(again.seqNo, 5);
  EXPECT_TRUE(logged(1, "Peer bob [" + std::to_string(a) + "] already added"));
  EXPECT_EQ(readFolder(chatFolder(a, "sent")), sentBefore);
}

// An empty peer name leaves nothing between the underscores around it, so the labels start
// Qvan_HKDF__ and Qvan_FooBar__.
TEST_F(HandshakeTest, EmptyPeerNameLeavesTwoUnderscores) {
  const int a = newChatId();
  ASSERT_EQ(expectOne(QVN_EVENT_ADD_NEW_PEER, a, "").statusCode, QVN_APP_STATUS_SEND_PEER_PDU);
  StoreReader store(si.getDatabasePath());
  for (const auto& [kdfName, algo, ikm, salt, info] : store.recipes("SentKdfs", a)) {
    EXPECT_TRUE(matchesEpochName(algo, "Qvan_HKDF__")) << algo;
    EXPECT_TRUE(matchesEpochName(info, "Qvan_FooBar__")) << info;
  }
}

// An answer without images or recipes is still a completed handshake; a
// later recipe may name an image the chat received before.
TEST_F(HandshakeTest, AcceptanceMayCarryNoMaterialOrNameEarlierImages) {
  const int a = newChatId();
  ASSERT_EQ(expectOne(QVN_EVENT_ADD_NEW_PEER, a, "bob").statusCode, QVN_APP_STATUS_SEND_PEER_PDU);

  // Acceptances reach a three times here, and each one answers PEER_ADD_COMPLETE.
  QvanPDU empty;
  empty.set_msgtype(QVN_PDU_MSG_TYPE_PEER_ADD_ACCEPTED);
  Notification done = expectOne(QVN_EVENT_RECEIVED_PEER_PDU, a, "bob", empty.SerializeAsString());
  EXPECT_EQ(done.statusCode, QVN_APP_STATUS_PEER_ADD_COMPLETE);
  EXPECT_EQ(protection(a), 1);

  QvanPDU withImage;
  withImage.set_msgtype(QVN_PDU_MSG_TYPE_PEER_ADD_ACCEPTED);
  KgmCollection* kgm = withImage.add_kgm_collection();
  kgm->set_kgm_name("old.png");
  // Nine bytes with an embedded NUL are stored exactly, so the data is not cut short at the NUL.
  kgm->set_data(std::string("png\0bytes", 9));
  ASSERT_EQ(expectOne(QVN_EVENT_RECEIVED_PEER_PDU, a, "bob", withImage.SerializeAsString()).statusCode,
            QVN_APP_STATUS_PEER_ADD_COMPLETE);
  EXPECT_EQ(readFile(chatFolder(a, "received") / "old.png"), std::string("png\0bytes", 9));

  // This recipe names old.png, which arrived in the previous PDU rather than this one, and it is
  // accepted. Only this recipe is stored, since the earlier PDUs carried none.
  QvanPDU recipeOnly;
  recipeOnly.set_msgtype(QVN_PDU_MSG_TYPE_PEER_ADD_ACCEPTED);
  KdfCollection* kdf = recipeOnly.add_kdf_collection();
  kdf->set_kdf_name("kdf_1_1");
  kdf->set_ikm("old.png");
  kdf->set_salt("old.png");
  ASSERT_EQ(expectOne(QVN_EVENT_RECEIVED_PEER_PDU, a, "bob", recipeOnly.SerializeAsString()).statusCode,
            QVN_APP_STATUS_PEER_ADD_COMPLETE);
  StoreReader store(si.getDatabasePath());
  EXPECT_EQ(store.count("ReceivedKdfs", "sender_id", a), 1);
}

// Refusal checks shared by the bad-name tests; each request comes from a peer named "mallory".
class HostileNameTest : public HandshakeTest {
 protected:
  // Sends the row's add request from `chatId`: one refusal comes back, and
  // the row's image lands nowhere.
  void expectRefused(int chatId, const BadNameRow& row, int seqno) {
    Notification note = expectOne(QVN_EVENT_RECEIVED_PEER_PDU, chatId, "mallory",
                                  pduWithNames(QVN_PDU_MSG_TYPE_PEER_ADD_REQUEST, row), seqno);
    EXPECT_EQ(note.statusCode, QVN_APP_STATUS_FAILED);
    EXPECT_TRUE(note.pdu.empty());
    EXPECT_EQ(note.chatId, chatId);
    EXPECT_EQ(note.seqNo, seqno);
    std::error_code ec;
    // The error_code overload keeps the check from throwing on a path that cannot be examined.
    EXPECT_FALSE(fs::is_regular_file(landingPath(chatFolder(chatId, "received"), row), ec));
  }
};

// Names that would leave the received folder, or recipes naming images the
// chat does not hold: the request is refused whole and nothing is stored.
TEST_F(HostileNameTest, RefusedPeerNamesLeaveNothingStored) {
  StoreReader store(si.getDatabasePath());
  // Each bad row uses a fresh chat id the engine does not know.
  for (const BadNameRow& row : badNameRows()) {
    const int chatId = newChatId();
    SCOPED_TRACE(row.label);
    expectRefused(chatId, row, 3);
    EXPECT_FALSE(si.chatExist(chatId)) << "no half-added chat";
    std::error_code ec;
    // Refused whole: no chat row, and no folder for the chat under chats.
    EXPECT_FALSE(fs::exists(fs::path(si.getHomePath()) / "chats" / std::to_string(chatId), ec));
    EXPECT_EQ(store.count("ReceivedKgms", "sender_id", chatId), 0);
    EXPECT_EQ(store.count("ReceivedKdfs", "sender_id", chatId), 0);
    // No sent images either, so nothing was drawn for an answer.
    EXPECT_EQ(store.count("SentKgms", "recipient_id", chatId), 0);
  }
}

// A repeated request from a known chat takes the road of its own and must
// pass the same checks: nothing is written, in the chat's folder or outside.
TEST_F(HostileNameTest, RepeatedRequestWithHostileNamesIsRefused) {
  // a and b complete the first exchange, so b is a known chat whose received folder already holds
  // a's images.
  const int a = newChatId(), b = newChatId();
  Notification request = expectOne(QVN_EVENT_ADD_NEW_PEER, a, "bob");
  ASSERT_EQ(expectOne(QVN_EVENT_RECEIVED_PEER_PDU, b, "alice", request.pdu).statusCode,
            QVN_APP_STATUS_SEND_PEER_PDU);
  const fs::path received = chatFolder(b, "received");
  const auto receivedBefore = readFolder(received);
  // Non-empty, so the equality checks below would notice any added or replaced file.
  ASSERT_FALSE(receivedBefore.empty());
  StoreReader store(si.getDatabasePath());
  const int kgmsBefore = store.count("ReceivedKgms", "sender_id", b);
  const int kdfsBefore = store.count("ReceivedKdfs", "sender_id", b);

  // Every bad row goes to the same known chat b; after each one, the folder and the row counts are
  // unchanged.
  for (const BadNameRow& row : badNameRows()) {
    SCOPED_TRACE(row.label);
    expectRefused(b, row, 9);
    EXPECT_EQ(readFolder(received), receivedBefore);
    EXPECT_EQ(store.count("ReceivedKgms", "sender_id", b), kgmsBefore);
    EXPECT_EQ(store.count("ReceivedKdfs", "sender_id", b), kdfsBefore);
  }
  // Confirms these requests took the known-chat path.
  EXPECT_TRUE(logged(4, "Received PDU msg: QVN_PDU_MSG_TYPE_PEER_ADD_REQUEST when User Exists"));
  EXPECT_TRUE(si.chatExist(b));
}

// A 255-character name without separators is accepted, and the image is written under that name in
// the received folder.
TEST_F(HandshakeTest, LongestPlainNameIsAccepted) {
  QvanPDU pdu;
  pdu.set_msgtype(QVN_PDU_MSG_TYPE_PEER_ADD_REQUEST);
  const std::string name(255, 'n');
  KgmCollection* kgm = pdu.add_kgm_collection();
  kgm->set_kgm_name(name);
  kgm->set_data("image");
  KdfCollection* kdf = pdu.add_kdf_collection();
  kdf->set_ikm(name);
  kdf->set_salt(name);
  const int chatId = newChatId();
  Notification note =
      expectOne(QVN_EVENT_RECEIVED_PEER_PDU, chatId, "peer", pdu.SerializeAsString());
  EXPECT_EQ(note.statusCode, QVN_APP_STATUS_SEND_PEER_PDU);
  EXPECT_EQ(readFile(chatFolder(chatId, "received") / name), "image");
}

// A refused acceptance is not a completed handshake: the chat stays
// unprotected and no PEER_ADD_COMPLETE goes out.
TEST_F(HandshakeTest, RefusedAcceptanceDoesNotCompleteHandshake) {
  const int a = newChatId();
  ASSERT_EQ(expectOne(QVN_EVENT_ADD_NEW_PEER, a, "bob").statusCode, QVN_APP_STATUS_SEND_PEER_PDU);
  QvanPDU evil;
  evil.set_msgtype(QVN_PDU_MSG_TYPE_PEER_ADD_ACCEPTED);
  KgmCollection* kgm = evil.add_kgm_collection();
  // A name with "../" parts in an acceptance.
  kgm->set_kgm_name("../../../owned.png");
  kgm->set_data("x");
  Notification note = expectOne(QVN_EVENT_RECEIVED_PEER_PDU, a, "bob", evil.SerializeAsString(), 8);
  EXPECT_EQ(note.statusCode, QVN_APP_STATUS_FAILED);
  EXPECT_TRUE(note.pdu.empty());
  EXPECT_EQ(protection(a), 0);
  std::error_code ec;
  // The received folder was never created, so the name is refused before anything is written.
  EXPECT_FALSE(fs::exists(chatFolder(a, "received"), ec));
}

TEST_F(HandshakeTest, ReceivedFolderFailureDoesNotCompleteHandshake) {
  const int a = newChatId();
  Notification request = expectOne(QVN_EVENT_ADD_NEW_PEER, a, "bob");
  ASSERT_EQ(request.statusCode, QVN_APP_STATUS_SEND_PEER_PDU);
  // A plain file where the folder must go makes its creation fail.
  { std::ofstream blocker(chatFolder(a, "received")); }
  QvanPDU accepted;
  accepted.set_msgtype(QVN_PDU_MSG_TYPE_PEER_ADD_ACCEPTED);
  Notification note =
      expectOne(QVN_EVENT_RECEIVED_PEER_PDU, a, "bob", accepted.SerializeAsString());
  // The acceptance fails and a stays unprotected, so the handshake is not complete.
  EXPECT_EQ(note.statusCode, QVN_APP_STATUS_FAILED);
  EXPECT_TRUE(logged(1, "Unable to create " + chatFolder(a, "received").string() + "/"));
  EXPECT_EQ(protection(a), 0);
}

TEST_F(HandshakeTest, SentFolderFailureSendsNothing) {
  const int a = newChatId();
  fs::create_directories(chatFolder(a, "").parent_path());
  { std::ofstream blocker(chatFolder(a, "sent")); }
  Notification note = expectOne(QVN_EVENT_ADD_NEW_PEER, a, "bob");
  // Without a sent folder no batch can be drawn, so the add fails with no PDU.
  EXPECT_EQ(note.statusCode, QVN_APP_STATUS_FAILED);
  EXPECT_TRUE(note.pdu.empty());
  EXPECT_TRUE(logged(1, "Unable to create " + chatFolder(a, "sent").string() + "/"));
}

// Links on the names the next batches would take, pointing into a folder
// that does not exist, make every image write fail while no image of the
// name exists: the batch is a failure and nothing is sent or recorded.
TEST_F(HandshakeTest, UnwritableKeyImageSendsNothing) {
  const int a = newChatId();
  const fs::path sent = chatFolder(a, "sent");
  fs::create_directories(sent);
  const long now = std::stol(si.getEpoch());
  // Links cover each second from now-1 to now+30, so the first image of any batch drawn in that
  // span cannot be written.
  for (long epoch = now - 1; epoch <= now + 30; ++epoch) {
    fs::create_symlink(chatFolder(a, "missing") / "image.png",
                       sent / (std::to_string(epoch) + "_1.png"));
  }
  // The failure keeps the seqno and sends no PDU.
  Notification note = expectOne(QVN_EVENT_ADD_NEW_PEER, a, "bob", "", 6);
  EXPECT_EQ(note.statusCode, QVN_APP_STATUS_FAILED);
  EXPECT_TRUE(note.pdu.empty());
  EXPECT_EQ(note.seqNo, 6);
  EXPECT_TRUE(logged(1, "Unable to create key images in " + sent.string() + "/"));
  // No image or recipe rows were stored for a.
  StoreReader store(si.getDatabasePath());
  EXPECT_EQ(store.count("SentKgms", "recipient_id", a), 0);
  EXPECT_EQ(store.count("SentKdfs", "recipient_id", a), 0);
}

// The second image of every batch keys a recipe. One already in the sent
// folder under the name a new batch would take is never replaced: the
// handshake fails before a single image is drawn.
TEST_F(HandshakeTest, KeyImageOfTheSameSecondIsNeverReplaced) {
  const int a = newChatId();
  const fs::path sent = chatFolder(a, "sent");
  fs::create_directories(sent);
  const long now = std::stol(si.getEpoch());
  // Only the second image of each batch is placed, for every second from now-1 to now+10, each
  // file holding its own epoch.
  for (long epoch = now - 1; epoch <= now + 10; ++epoch) {
    writeFile(sent / (std::to_string(epoch) + "_2.png"), "kept " + std::to_string(epoch));
  }
  const auto before = readFolder(sent);
  Notification note = expectOne(QVN_EVENT_ADD_NEW_PEER, a, "bob", "", 7);
  EXPECT_EQ(note.statusCode, QVN_APP_STATUS_FAILED);
  EXPECT_TRUE(note.pdu.empty());
  EXPECT_EQ(note.seqNo, 7);
  // The epoch in the message is not known, so only the text after it is matched.
  EXPECT_TRUE(loggedContaining(" already exist for chat [" + std::to_string(a) + "]"));
  // Every kept image is unchanged and no new file appeared.
  EXPECT_EQ(readFolder(sent), before);
  StoreReader store(si.getDatabasePath());
  EXPECT_EQ(store.count("SentKgms", "recipient_id", a), 0);
  EXPECT_EQ(store.count("SentKdfs", "recipient_id", a), 0);
}

TEST_F(HandshakeTest, ChatFoldersArePrivate) {
  const int a = newChatId();
  ASSERT_EQ(expectOne(QVN_EVENT_ADD_NEW_PEER, a, "bob").statusCode, QVN_APP_STATUS_SEND_PEER_PDU);
  std::error_code ec;
  for (const fs::path& dir : {chatFolder(a, "sent"), chatFolder(a, "sent").parent_path()}) {
    // Masking with perms::all drops the special bits. The sent folder and the folder above it must
    // be owner_all: read, write and search for the owner only.
    EXPECT_EQ(fs::status(dir, ec).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
  }
}

// The request handler checks the request before it stores the chat.
TEST_F(HandshakeTest, UndecodableAddRequestStoresNoChat) {
  // The handler is called directly with undecodable bytes and must store no chat.
  expectUndecodableRefused(
      [this](EventPayload* payload) { qvn_cb_peer_received_add_request(si, payload); },
      newChatId());
}

// ---- Vault creation ----

class VaultTest : public HandshakeTest {
 protected:
  // Removes the profile keys and puts the engine in INIT, both in the stored state and in memory,
  // so QVN_EVENT_CREATE_VAULT is taken.
  void SetUp() override {
    HandshakeTest::SetUp();
    StoreReader(si.getDatabasePath())
        .exec("DELETE FROM config WHERE keyname IN ('user_id', 'username', 'password');");
    ASSERT_EQ(si.updateQvnStateTB(QVN_STATE_INIT), QVN_SUCCESS);
    si.current_state = QVN_STATE_INIT;
  }
  // Puts the engine back in the waiting state before the base teardown runs.
  void TearDown() override {
    si.current_state = QVN_STATE_WAITING_FOR_ACTION;
    HandshakeTest::TearDown();
  }
  // getConfig's result is ignored; if it does not write value, the sentinel "<missing>" is
  // returned and shows in a failed comparison.
  std::string config(const std::string& key) {
    std::string value = "<missing>";
    (void)si.getConfig(key, value);
    return value;
  }
};

TEST_F(VaultTest, BlankUserIdIsRefused) {
  // An empty id, one space, and the six standard whitespace characters; each counts as blank.
  for (const std::string& id : {std::string(""), std::string(" "), std::string(" \t\n\v\f\r")}) {
    SCOPED_TRACE("[" + id + "]");
    run(QVN_EVENT_CREATE_VAULT, 0, "alice", "", 1, id, "pw");
    // A blank id is refused without a notification, the state stays INIT and no profile key is
    // written.
    EXPECT_TRUE(takeNotifications().empty());
    EXPECT_EQ(si.current_state, QVN_STATE_INIT);
    EXPECT_FALSE(si.hasConfig("user_id"));
    EXPECT_FALSE(si.hasConfig("username"));
    EXPECT_FALSE(si.hasConfig("password"));
  }
}

TEST_F(VaultTest, CreatesProfileWithHashedPasswordAndAnswersExistingOne) {
  // Chat 55 is passed here, yet the notification goes to chat 0.
  run(QVN_EVENT_CREATE_VAULT, 55, "alice", "", 12, "alice-id", "correct horse");
  auto notes = takeNotifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].chatId, 0) << "vault notifications go to chat 0";
  EXPECT_EQ(notes[0].statusCode, QVN_APP_STATUS_VAULT_IS_READY);
  EXPECT_EQ(notes[0].seqNo, 12);
  EXPECT_TRUE(logged(4, "alice [alice-id] profile created"));
  EXPECT_EQ(si.current_state, QVN_STATE_WAITING_FOR_ACTION);
  // The new state is persisted as well as held in memory.
  int persisted = -1;
  (void)si.getGetQvnStateTB(persisted);
  EXPECT_EQ(persisted, QVN_STATE_WAITING_FOR_ACTION);
  EXPECT_EQ(config("user_id"), "alice-id");
  EXPECT_EQ(config("username"), "alice");
  const std::string stored = config("password");
  EXPECT_NE(stored, "correct horse");
  // The password is stored as an argon2id hash string. rfind at position 0 checks the prefix, and
  // 13 is the length of "correct horse".
  EXPECT_EQ(stored.rfind("$argon2id$", 0), 0u) << stored;
  EXPECT_EQ(crypto_pwhash_str_verify(stored.c_str(), "correct horse", 13), 0);

  // Same process, vault made: the creation event has no cell any more.
  EXPECT_EQ(run(QVN_EVENT_CREATE_VAULT, 0, "eve", "", 13, "eve-id", "x"),
            QVN_INCORRECT_REQUEST_IN_THIS_STATE);
  // The rejection is logged at level 1, and no notification follows.
  EXPECT_TRUE(logged(1, "Incorrect event [1] in current state [1]"));
  EXPECT_TRUE(takeNotifications().empty());

  // A state that says INIT while a profile exists: answered 5, nothing changed.
  ASSERT_EQ(si.updateQvnStateTB(QVN_STATE_INIT), QVN_SUCCESS);
  si.current_state = QVN_STATE_INIT;
  // The existing profile wins: user_id, username and password stay as they were, while the state
  // still moves to waiting.
  run(QVN_EVENT_CREATE_VAULT, 56, "eve", "", 14, "eve-id", "other");
  notes = takeNotifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].chatId, 0);
  EXPECT_EQ(notes[0].statusCode, QVN_APP_STATUS_USER_ALREADY_EXISTS);
  EXPECT_EQ(notes[0].seqNo, 14);
  EXPECT_TRUE(logged(4, "eve [eve-id] profile exists"));
  EXPECT_EQ(si.current_state, QVN_STATE_WAITING_FOR_ACTION);
  EXPECT_EQ(config("user_id"), "alice-id");
  EXPECT_EQ(config("username"), "alice");
  EXPECT_EQ(config("password"), stored);
}

// The store is closed for good in a child process: the profile cannot be
// written, the client hears VAULT_FAILED and the engine stays in INIT.
TEST_F(VaultTest, WriteFailureAnswersVaultFailed) {
  // The database is closed only in the child. Exit codes 10 to 13 tell which check failed and 0
  // that all held, since the parent sees only the code.
  EXPECT_EXIT(
      {
        si.closeDatabase();
        run(QVN_EVENT_CREATE_VAULT, 0, "alice", "", 21, "alice-id", "pw");
        auto notes = takeNotifications();
        int failed = 0;
        if (notes.size() != 1)
          failed = 10;
        else if (notes[0].chatId != 0 || notes[0].statusCode != QVN_APP_STATUS_VAULT_FAILED)
          failed = 11;
        else if (notes[0].seqNo != 21)
          failed = 12;
        else if (si.current_state != QVN_STATE_INIT)
          failed = 13;
        std::_Exit(failed);
      },
      ::testing::ExitedWithCode(0), "");
  // This process's connection was never closed, and no user_id reached the database.
  EXPECT_FALSE(si.hasConfig("user_id"));
}

}  // namespace
