// Writes the fuzz targets' seed corpora (tests/fuzz/corpus/<target>/) and,
// when they are missing, the fixture's key images (tests/fuzz/fixture/).
// With --check it writes nothing and fails when a checked-in seed differs
// from what it would write, so the seeds keep naming what the fixture holds.
//
//   fuzz_make_seeds [--check] [tests/fuzz folder]
//
// Files in a corpus folder that the generator does not make (inputs a
// fuzzer found) are left alone.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "QuorvaneBlob.pb.h"
#include "QuorvaneProtocol.pb.h"
#include "fuzz_fixture.h"
#include "qvn.h"
#include "qvn_crypto.h"
#include "qvn_nft.h"

namespace fs = std::filesystem;
using namespace qvn_fuzz;

namespace {

// One corpus file to be made. `target` is the folder under corpus/, `name` is the file name in it,
// and `bytes` are its exact contents, which main either writes or compares with what is on disk.
struct Seed {
  std::string target;
  std::string name;
  std::string bytes;
};

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string rather
// than an error. This is why main confirms the key images exist before any seed reads them.
std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Ends the whole generator with status 1 on failure. Seeds are only built in memory before main
// writes them, so a failure here leaves no corpus file half-made.
std::string serialized(const google::protobuf::MessageLite& message) {
  std::string bytes;
  if (!message.SerializeToString(&bytes)) {
    std::fprintf(stderr, "fuzz_make_seeds: a seed does not serialise\n");
    std::exit(1);
  }
  return bytes;
}

// ---- PDUs ----

QvanPDU typed(int msgType) {
  // A PDU with only its type set. It is used for message types whose seed carries no body, and for
  // the out-of-range types of seeds 24 to 27.
  QvanPDU pdu;
  pdu.set_msgtype(msgType);
  return pdu;
}

// Key material as a peer sends it: three images drawn at `epoch` (the bytes
// of the fixture's images) and two recipes over the last two.
QvanPDU withMaterial(int msgType, const std::string& epoch, const std::string& name) {
  // Every seed built here needs at least three image names from relayImages(), because the recipe
  // loop reads images[1] and images[2].
  QvanPDU pdu = typed(msgType);
  std::vector<std::string> source = relayImages();
  std::vector<std::string> images;
  // Names count from 1. With epoch "1700000300", the names are 1700000300_1.png, 1700000300_2.png
  // and 1700000300_3.png.
  for (size_t i = 0; i < source.size(); ++i) {
    images.push_back(epoch + "_" + std::to_string(i + 1) + ".png");
    KgmCollection* kgm = pdu.add_kgm_collection();
    kgm->set_kgm_name(images.back());
    kgm->set_mime_type("image/png");
    // Image data comes from the fixture's image files in relayImages() order. A missing file would
    // give empty data, which main rules out beforehand.
    kgm->set_data(readBytes(imageFolder() + source[i]));
  }
  // The two recipes swap ikm and salt over images 2 and 3. With epoch E, kdf_E_1 uses ikm E_2.png
  // and salt E_3.png, while kdf_E_2 uses ikm E_3.png and salt E_2.png. Image 1 is sent but no
  // recipe names it.
  for (int i = 0; i < 2; ++i) {
    KdfCollection* kdf = pdu.add_kdf_collection();
    kdf->set_kdf_name("kdf_" + epoch + "_" + std::to_string(i + 1));
    kdf->set_alo("Qvan_HKDF_" + name + "_" + epoch);
    kdf->set_ikm(images[1 + i]);
    kdf->set_salt(images[2 - i]);
    kdf->set_info("Qvan_FooBar_" + name + "_" + epoch);
  }
  return pdu;
}

// An empty fileName leaves the filename field unset rather than set to an empty string. Seeds 07,
// 22_by_relay and 23 rely on this to name a file by its hash alone.
QvanPDU request(int msgType, const std::string& fileName, const std::string& hash) {
  QvanPDU pdu = typed(msgType);
  PeerSplitKeysPtsRequest* req = pdu.mutable_splitkeysreq();
  if (!fileName.empty()) req->set_filename(fileName);
  req->mutable_hash()->set_data(hash);
  return pdu;
}

// Unlike request(), this always sets the file name, even when it is empty. No points, recipe or
// permissions are set, so on its own this makes a refusal.
QvanPDU response(int msgType, const std::string& fileName, const std::string& hash) {
  QvanPDU pdu = typed(msgType);
  PeerSplitKeysPtsResponse* resp = pdu.mutable_splitkeysresp();
  resp->set_filename(fileName);
  resp->mutable_hash()->set_data(hash);
  return pdu;
}

// A response that carries the owner's points 1-4 of `f` under `recipe`.
QvanPDU grant(int msgType, const std::string& fileName, const FixtureFile& f,
              const FixtureRecipe& recipe, bool download, bool forward, int accessTime) {
  // The hash and the enciphered points are both derived from `f`, so they agree with each other.
  // The name passed in need not match `f`.
  QvanPDU pdu = response(msgType, fileName, hashOf(f));
  PeerSplitKeysPtsResponse* resp = pdu.mutable_splitkeysresp();
  resp->mutable_splitkeyspts()->set_data(encipherPoints(recipe, ownerPoints(f)));
  resp->set_kdfs(recipe.name);
  resp->set_allowdownload(download);
  resp->set_allowforward(forward);
  resp->set_accesstime(accessTime);
  return pdu;
}

// The container name for a fixture file is its stored name with ".qvn" added.
std::string container(const FixtureFile& f) { return std::string(f.storedName) + ".qvn"; }

// Every seed goes to corpus/dispatcher/ with a ".pdu" suffix. The leading number orders the files
// by message type.
void addDispatcherSeeds(std::vector<Seed>& seeds) {
  auto add = [&](const std::string& name, const QvanPDU& pdu) {
    seeds.push_back({"dispatcher", name + ".pdu", serialized(pdu)});
  };
  const FixtureFile& own = file(FileRole::kOwn);
  const FixtureFile& ownRevoked = file(FileRole::kOwnRevoked);
  const FixtureFile& photo = file(FileRole::kReceivedActive);
  const FixtureFile& invoice = file(FileRole::kReceivedRequested);
  const FixtureFile& contract = file(FileRole::kReceivedRevoked);
  const FixtureFile& map = file(FileRole::kForwarded);
  // A file the peer protects for us now: its first shares.
  FixtureFile receipt = photo;
  // The copy keeps every other field of the photo file. Only the name and content change, so
  // grant() derives its hash and points from this new content.
  receipt.storedName = "receipt_c3Ab1Cd.pdf";
  receipt.content = "%PDF-1.4 receipt 7\n";

  // A zero-byte input, written directly because there is no message to serialise.
  seeds.push_back({"dispatcher", "00_none.pdu", ""});
  add("01_peer_add_request", withMaterial(QVN_PDU_MSG_TYPE_PEER_ADD_REQUEST, "1700000300", "Grace"));
  add("02_peer_add_accepted", withMaterial(QVN_PDU_MSG_TYPE_PEER_ADD_ACCEPTED, "1700000400", "Bob"));
  add("03_peer_add_complete", typed(QVN_PDU_MSG_TYPE_PEER_ADD_COMPLETE));
  add("04_peer_add_blocked", typed(QVN_PDU_MSG_TYPE_PEER_ADD_BLOCKED));
  add("05_splitkeys_request", request(QVN_PDU_MSG_TYPE_SPLITKEYS_REQUEST, container(own), hashOf(own)));
  add("05_splitkeys_request_revoked",
      request(QVN_PDU_MSG_TYPE_SPLITKEYS_REQUEST, container(ownRevoked), hashOf(ownRevoked)));
  // This name is built from no fixture file, and its hash is 64 repetitions of 'a'.
  add("05_splitkeys_request_unknown_file",
      request(QVN_PDU_MSG_TYPE_SPLITKEYS_REQUEST, "gone_c7Aa0Bb.txt.qvn", std::string(64, 'a')));
  add("06_splitkeys_response", grant(QVN_PDU_MSG_TYPE_SPLITKEYS_RESPONSE, container(invoice), invoice,
                                     receivedRecipe(), true, true, 60));
  // A response with only a name and hash, and no points, recipe or permissions.
  add("06_splitkeys_response_refused",
      response(QVN_PDU_MSG_TYPE_SPLITKEYS_RESPONSE, container(invoice), hashOf(invoice)));
  // The name is empty, so the request names the photo by its hash alone.
  add("07_splitkeys_revoked", request(QVN_PDU_MSG_TYPE_SPLITKEYS_REVOKED, "", hashOf(photo)));
  add("08_peer_otsp_splitkeys", grant(QVN_PDU_MSG_TYPE_PEER_OTSP_SPLITKEYS, container(receipt),
                                      receipt, receivedRecipe(), true, false, 1440));
  add("09_delete_chat", typed(QVN_PDU_MSG_TYPE_DELETE_CHAT));
  add("10_group_add_request", withMaterial(QVN_PDU_MSG_TYPE_GROUP_ADD_REQUEST, "1700000500", "Harbour"));
  add("11_splitkeys_deleted",
      response(QVN_PDU_MSG_TYPE_SPLITKEYS_DELETED, container(photo), hashOf(photo)));
  add("12_file_forward_request", typed(QVN_PDU_MSG_TYPE_FILE_FORWARD_REQUEST));
  add("13_file_forward_response", typed(QVN_PDU_MSG_TYPE_FILE_FORWARD_RESPONSE));
  {
    // The relay sends the recipe and its images along: ikm image first.
    FixtureFile chart = map;
    // A copy of the forwarded file with a new name and content, so its hash differs from the
    // stored forwarded file.
    chart.storedName = "chart_c5Ww2Ee.png";
    chart.content = "\x89PNG a chart of the tides\n";
    QvanPDU pdu = response(QVN_PDU_MSG_TYPE_FORWARD_PEER_ADD_REQUEST, container(chart), hashOf(chart));
    PeerSplitKeysPtsResponse* resp = pdu.mutable_splitkeysresp();
    resp->set_kdfs("kdf_1700000600_1");
    resp->set_ownerid(5);
    std::vector<std::string> source = relayImages();
    // The loop visits i = 2, then i = 1. It adds 1700000600_3.png with source[2], then
    // 1700000600_2.png with source[1], which matches the recipe below taking _3 as ikm and _2 as
    // salt.
    for (int i : {2, 1}) {
      KgmCollection* kgm = pdu.add_kgm_collection();
      kgm->set_kgm_name("1700000600_" + std::to_string(i + 1) + ".png");
      kgm->set_mime_type("image/png");
      kgm->set_data(readBytes(imageFolder() + source[i]));
    }
    KdfCollection* kdf = pdu.add_kdf_collection();
    kdf->set_kdf_name("kdf_1700000600_1");
    kdf->set_alo("Qvan_HKDF_Carol_1700000600");
    kdf->set_ikm("1700000600_3.png");
    kdf->set_salt("1700000600_2.png");
    kdf->set_info("Qvan_FooBar_Carol_1700000600");
    add("14_forward_peer_add_request", pdu);
  }
  {
    // No images and no recipe body are sent. Only the recipe's name and the peer message that
    // marks it as already shared are set.
    QvanPDU pdu = response(QVN_PDU_MSG_TYPE_FORWARD_PEER_ADD_REQUEST, container(map), hashOf(map));
    pdu.mutable_splitkeysresp()->set_kdfs(relayRecipe().name);
    pdu.mutable_splitkeysresp()->set_ownerid(5);
    pdu.mutable_splitkeysresp()->set_peermsg(QVN_PEER_MSG_TYPE_KDF_ALREADY_SHARED);
    add("14_forward_peer_add_request_recipe_shared", pdu);
  }
  {
    // The forward recipient asks the relay; the relay passes it to the owner.
    QvanPDU pdu = request(QVN_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REQUEST, photo.storedName, hashOf(photo));
    // The forward recipient's id and name travel in the request, alongside the file name and hash.
    pdu.mutable_splitkeysreq()->set_forid("dave@example.org");
    pdu.mutable_splitkeysreq()->set_forname("Dave");
    add("15_forward_splitkeys_request", pdu);
    // The relayed request names the owner's own file instead of the photo, with a different
    // recipient.
    QvanPDU relayed =
        request(QVN_PDU_MSG_TYPE_RELAY_FORWARD_SPLITKEYS_REQUEST, own.storedName, hashOf(own));
    relayed.mutable_splitkeysreq()->set_forid("erin@example.org");
    relayed.mutable_splitkeysreq()->set_forname("Erin");
    add("16_relay_forward_splitkeys_request", relayed);
  }
  // Grants that allow neither download nor forward, with an access time of 60.
  add("17_revert_forward_splitkeys_request",
      grant(QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_REQUEST, photo.storedName, photo,
            receivedRecipe(), false, false, 60));
  add("18_relay_backward_splitkeys_response",
      grant(QVN_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_RESPONSE, map.storedName, map, relayRecipe(),
            true, false, 120));
  add("19_revert_forward_splitkeys_blocked",
      response(QVN_PDU_MSG_TYPE_REVERT_FORWARD_SPLITKEYS_BLOCKED, photo.storedName, hashOf(photo)));
  add("20_relay_backward_splitkeys_blocked",
      response(QVN_PDU_MSG_TYPE_RELAY_BACKWARD_SPLITKEYS_BLOCKED, map.storedName, hashOf(map)));
  add("21_forward_splitkeys_deleted",
      response(QVN_PDU_MSG_TYPE_FORWARD_SPLITKEYS_DELETED, photo.storedName, hashOf(photo)));
  add("22_forward_splitkeys_revoked_by_owner",
      request(QVN_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REVOKED, photo.storedName, hashOf(photo)));
  add("22_forward_splitkeys_revoked_by_relay",
      request(QVN_PDU_MSG_TYPE_FORWARD_SPLITKEYS_REVOKED, "", hashOf(map)));
  add("23_splitkeys_undo_revoked",
      request(QVN_PDU_MSG_TYPE_SPLITKEYS_UNDO_REVOKED, "", hashOf(contract)));
  // These four seeds probe the type boundaries: the last valid type, one past it, a negative type,
  // and the largest int.
  add("24_last", typed(QVN_PDU_MSG_TYPE_LAST));
  add("25_beyond_last", typed(QVN_PDU_MSG_TYPE_LAST + 1));
  add("26_negative_type", typed(-1));
  add("27_largest_type", typed(2147483647));
  {
    // Hostile names: an image that would land outside the chat's folder,
    // and a file name that would forge a log line.
    QvanPDU escape = withMaterial(QVN_PDU_MSG_TYPE_PEER_ADD_REQUEST, "1700000700", "Mallory");
    // Only the first image is renamed. The recipes name images 2 and 3, so they still resolve and
    // only the write path is hostile.
    escape.mutable_kgm_collection(0)->set_kgm_name("../../../escape.png");
    add("28_peer_add_request_escaping_image", escape);
    // The newline sits inside the file name of an otherwise valid grant.
    add("29_otsp_name_with_newline",
        grant(QVN_PDU_MSG_TYPE_PEER_OTSP_SPLITKEYS, "x.qvn\n[4] forged line", receipt,
              receivedRecipe(), true, true, 60));
  }
  // The message is serialised first and then cut to half its byte length, using integer division
  // (for example, 1001 bytes becomes 500), so parsing meets a message that stops partway.
  std::string truncated = serialized(withMaterial(QVN_PDU_MSG_TYPE_PEER_ADD_REQUEST, "1700000800", "Trent"));
  truncated.resize(truncated.size() / 2);
  seeds.push_back({"dispatcher", "30_truncated.pdu", truncated});
}

// ---- Containers ----

std::string withBlob(const FixtureFile& f, void (*change)(Blob&)) {
  // Each container seed changes one thing in a real fixture container. The change is applied to
  // the parsed Blob, which is then serialised again.
  Blob blob;
  blob.ParseFromString(containerBytes(f));
  change(blob);
  return serialized(blob);
}

// Seeds go to corpus/open/ with a ".qvn" suffix. Seeds 01 to 08 are unchanged containers in each
// file role.
void addOpenSeeds(std::vector<Seed>& seeds) {
  auto add = [&](const std::string& name, const std::string& bytes) {
    seeds.push_back({"open", name + ".qvn", bytes});
  };
  add("01_own", containerBytes(file(FileRole::kOwn)));
  add("02_own_revoked", containerBytes(file(FileRole::kOwnRevoked)));
  add("03_received", containerBytes(file(FileRole::kReceivedActive)));
  add("04_received_requested", containerBytes(file(FileRole::kReceivedRequested)));
  add("05_received_revoked", containerBytes(file(FileRole::kReceivedRevoked)));
  add("06_received_deleted", containerBytes(file(FileRole::kReceivedDeleted)));
  add("07_received_expired", containerBytes(file(FileRole::kReceivedExpired)));
  add("08_forwarded", containerBytes(file(FileRole::kForwarded)));
  // An empty container.
  add("09_empty", "");
  const FixtureFile& photo = file(FileRole::kReceivedActive);
  std::string truncated = containerBytes(photo);
  // The last 20 bytes are dropped.
  truncated.resize(truncated.size() - 20);
  add("10_truncated", truncated);
  // This flips the lowest bit of the payload's fourth byte (index 3).
  add("11_flipped_payload_bit", withBlob(photo, [](Blob& b) {
        (*b.mutable_payload()->mutable_data())[3] ^= 0x01;
      }));
  add("12_no_recipe", withBlob(photo, [](Blob& b) { b.clear_kdfs(); }));
  // Seed 13 adds a second recipe name, and seed 14 replaces the first recipe name with one built
  // for no fixture file.
  add("13_two_recipes", withBlob(photo, [](Blob& b) { b.add_kdfs("kdf_1700000000_2"); }));
  add("14_unknown_recipe", withBlob(photo, [](Blob& b) { b.set_kdfs(0, "kdf_0_9"); }));
  add("15_name_escapes", withBlob(photo, [](Blob& b) { b.set_filename("../escape.txt"); }));
  add("16_name_with_folder", withBlob(photo, [](Blob& b) { b.set_filename("sub/photo.jpg"); }));
  // The points come from the expired file's container, so they do not belong to the photo's
  // content or hash.
  add("17_points_of_other_file", withBlob(photo, [](Blob& b) {
        Blob other;
        other.ParseFromString(containerBytes(file(FileRole::kReceivedExpired)));
        *b.mutable_splitkeyspts() = other.splitkeyspts();
      }));
  // The own file's container is given the hash of the revoked own file.
  add("18_hash_of_other_file", withBlob(file(FileRole::kOwn), [](Blob& b) {
        b.mutable_hash()->set_data(hashOf(file(FileRole::kOwnRevoked)));
      }));
  add("19_no_points", withBlob(photo, [](Blob& b) { b.clear_splitkeyspts(); }));
}

// ---- Request lines ----

std::string byteArray(const std::string& bytes) {
  // Renders bytes as a JSON array of decimal numbers from 0 to 255. For example, "\x01A" gives
  // "[1,65]" and an empty string gives "[]". The unsigned cast makes byte 0x89 print as 137, not
  // -119.
  std::string text = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += ",";
    text += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return text + "]";
}

std::string produceEvent(int eventType, int chatId, const std::string& mId, const std::string& mName,
                         const std::string& pCode, const std::string& pdu, int seqno) {
  // Strings are spliced in without escaping, so every value passed must contain no quote or
  // backslash for the line to stay valid JSON. msgId, fromId and direction are always 0, and
  // filePath and fileName are always empty.
  return "{\"jsonrpc\":\"2.0\",\"method\":\"produceEvent\",\"params\":{\"eventType\":" +
         std::to_string(eventType) + ",\"mID\":\"" + mId + "\",\"mName\":\"" + mName +
         "\",\"pCode\":\"" + pCode + "\",\"msgId\":0,\"fromId\":0,\"chatId\":" +
         std::to_string(chatId) +
         ",\"direction\":0,\"filePath\":\"\",\"fileName\":\"\",\"pdu\":" + byteArray(pdu) +
         "},\"seqno\":" + std::to_string(seqno) + "}";
}

// `params` is inserted as written, so it must already be JSON text such as "{}".
std::string call(const std::string& method, const std::string& params, int seqno) {
  return "{\"jsonrpc\":\"2.0\",\"method\":\"" + method + "\",\"params\":" + params +
         ",\"seqno\":" + std::to_string(seqno) + "}";
}

void addServiceSeeds(std::vector<Seed>& seeds) {
  auto add = [&](const std::string& name, const std::string& line) {
    // Each seed is one request line ending in a newline, under corpus/service/ with a ".json"
    // suffix.
    seeds.push_back({"service", name + ".json", line + "\n"});
  };
  const FixtureFile& own = file(FileRole::kOwn);
  const FixtureFile& photo = file(FileRole::kReceivedActive);
  const std::string ownContainer = container(own);
  const std::string photoContainer = container(photo);

  // This request has no params member at all.
  add("01_version", "{\"jsonrpc\":\"2.0\",\"method\":\"version\",\"seqno\":7}");
  add("02_is_chat_client", call("isChatClient", "{\"mimeHeader\":\"Chat-Version: 1.0\\r\\nContent-Type: text/plain\"}", 2));
  add("03_set_configuration", call("setConfiguration", "{\"key\":\"notify_on_access\",\"value\":\"true\"}", 3));
  add("04_set_password", call("setConfiguration", "{\"key\":\"password\",\"value\":\"correct horse\"}", 4));
  add("05_is_peer_added", call("isPeerAdded", "{\"chatId\":7}", 5));
  add("06_add_message",
      call("addMessage",
           "{\"msgId\":31,\"chatId\":7,\"fromId\":2,\"msgText\":\"see attached\",\"msgType\":\"file\","
           "\"mediaPath\":\"docs\",\"fileName\":\"" + ownContainer + "\",\"fileSessionTimeout\":60,"
           "\"canDownload\":1,\"canForward\":0,\"numPeerSplitKeysRequest\":0,\"forwardedTo\":\"\","
           "\"sentQuorvaneProtected\":1}", 6));
  add("07_is_chat_protected", call("isChatQuorvaneProtected", "{\"chatId\":7}", 7));
  add("08_is_msg_protected", call("isMsgQuorvaneProtected", "{\"chatId\":7,\"msgId\":31}", 8));
  add("09_delete_chat", call("deleteChat", "{\"chatId\":9}", 9));
  add("10_encrypt_file", call("encryptFile", "{\"chatId\":7,\"filePath\":\"docs\",\"fileName\":\"draft.txt\",\"deleteInputFile\":false}", 10));
  // This encrypts a file whose plain name is the own fixture file's, so the new container collides
  // with an existing one.
  add("11_encrypt_duplicate", call("encryptFile", "{\"chatId\":7,\"filePath\":\"docs\",\"fileName\":\"" + std::string(own.plainName) + "\",\"deleteInputFile\":true}", 11));
  // Some calls give the folder and name separately, while freshOtsp and revokeMsg take a single
  // path "docs/<container>".
  add("12_fresh_otsp", call("freshOtsp", "{\"chatId\":7,\"filePath\":\"docs/" + ownContainer + "\"}", 12));
  add("13_decrypt_own", call("decryptFile", "{\"chatId\":7,\"filePath\":\"docs\",\"fileName\":\"" + ownContainer + "\",\"direction\":1}", 13));
  add("14_decrypt_received", call("decryptFile", "{\"chatId\":7,\"filePath\":\"docs\",\"fileName\":\"" + photoContainer + "\",\"direction\":0}", 14));
  add("15_revoke", call("revokeMsg", "{\"chatId\":7,\"fileName\":\"docs/" + ownContainer + "\"}", 15));
  add("16_file_access_state", call("getFileAccessState", "{\"chatId\":7,\"fileName\":\"" + photoContainer + "\",\"outgoing\":1}", 16));
  add("17_set_file_attributes", call("setFileAttributes", "{\"chatId\":7,\"qvnFilename\":\"" + ownContainer + "\",\"outgoing\":1,\"allowDownload\":1,\"allowForward\":1,\"accessTime\":1440}", 17));
  add("18_forward_access_state", call("getFileForwardAccessState", "{\"chatId\":7,\"fileName\":\"" + ownContainer + "\",\"outgoing\":0}", 18));
  add("19_stop_consumer", call("stopConsumer", "{}", 19));
  add("20_add_new_peer", produceEvent(QVN_EVENT_ADD_NEW_PEER, 15, "", "Heidi", "", "", 20));
  add("21_receive_splitkeys_request",
      produceEvent(QVN_EVENT_RECEIVED_PEER_PDU, 7, "", "Bob", "",
                   serialized(request(QVN_PDU_MSG_TYPE_SPLITKEYS_REQUEST, ownContainer, hashOf(own))), 21));
  add("22_receive_revoked",
      produceEvent(QVN_EVENT_RECEIVED_PEER_PDU, 7, "", "Bob", "",
                   serialized(request(QVN_PDU_MSG_TYPE_SPLITKEYS_REVOKED, "", hashOf(photo))), 22));
  add("23_receive_peer_add_request",
      produceEvent(QVN_EVENT_RECEIVED_PEER_PDU, 16, "", "Ivan", "",
                   serialized(withMaterial(QVN_PDU_MSG_TYPE_PEER_ADD_REQUEST, "1700000900", "Ivan")), 23));
  add("24_create_vault", produceEvent(QVN_EVENT_CREATE_VAULT, 0, "alice@example.org", "Alice", "secret", "", 24));
  add("25_deinit", produceEvent(QVN_EVENT_DEINIT, 0, "", "", "", "", 25));
  // Seeds 26 to 31 are malformed on purpose: cut-off JSON, no method, an unknown method, wrongly
  // typed fields, member names in other letter cases with fractional numbers, and out-of-range
  // numbers with a seqno of the largest int.
  add("26_invalid_json", "{\"jsonrpc\":\"2.0\",\"method\":");
  add("27_missing_method", "{\"jsonrpc\":\"2.0\",\"seqno\":27}");
  add("28_unknown_method", call("noSuchMethod", "{}", 28));
  add("29_wrong_types", call("encryptFile", "{\"chatId\":\"7\",\"filePath\":7,\"fileName\":null,\"deleteInputFile\":1}", 29));
  add("30_letter_case", "{\"JSONRPC\":\"2.0\",\"Method\":\"isPeerAdded\",\"PARAMS\":{\"CHATID\":7.9},\"SeqNo\":-3.5}");
  add("31_huge_numbers", call("isMsgQuorvaneProtected", "{\"chatId\":1e300,\"msgId\":-1e300}", 2147483647));
}

// ---- Share-point texts ----

void addSharePointSeeds(std::vector<Seed>& seeds) {
  // Seeds go to corpus/share_points/ with a ".txt" suffix, in the "x,y;" item form seen in seeds
  // 06 onward.
  auto add = [&](const std::string& name, const std::string& text) {
    seeds.push_back({"share_points", name + ".txt", text});
  };
  const FixtureFile& own = file(FileRole::kOwn);
  // Seeds 08 and 09 put y at this value and at one below it.
  const std::string prime = "340282366920938463463374607431768211507";
  add("01_owner_points", ownerPoints(own));
  add("02_container_points", containerPoints(own));
  add("03_all_points", allPoints(own));
  add("04_owner_and_container", ownerPoints(own) + containerPoints(own));
  // This keeps the text before the first "4,". When the points are listed with x from 1 in order,
  // that leaves points 1 to 3. If "4," is absent, npos keeps the whole text.
  add("05_three_points", allPoints(own).substr(0, allPoints(own).find("4,")));
  add("06_repeated_x", "1,5;1,5;2,7;3,9;");
  add("07_x_nine", "9,1;2,2;3,3;4,4;");
  add("08_y_is_prime", "1," + prime + ";2,1;3,1;4,1;");
  add("09_y_below_prime", "1,340282366920938463463374607431768211506;2,1;3,1;4,1;");
  add("10_leading_zeros", "1,0007;2,0;3,00;4,1;");
  add("11_no_trailing_semicolon", "1,1;2,2;3,3;4,4");
  add("12_empty_items", ";;1,1;;");
  add("13_forty_digits", "1,1234567890123456789012345678901234567890;");
  add("14_spaces_and_signs", "1, 5;2,-3;+3,4;4,4 ;");
  add("15_nine_points", "1,1;2,2;3,3;4,4;5,5;6,6;7,7;8,8;1,9;");
  // The own file's owner points before the first "3," are followed by another file's container
  // points, mixing shares of different files in one text.
  add("16_other_polynomials", ownerPoints(own).substr(0, ownerPoints(own).find("3,")) +
                                  containerPoints(file(FileRole::kReceivedActive)));
}

// ---- Writing and checking ----

bool drawMissingImages() {
  // Existing regular files are skipped, so images already in place are never redrawn. The first
  // failed draw stops the loop and returns false, and images drawn before it stay on disk.
  QvnNFT nft;
  for (const auto& set : {sentImages(), receivedImages(), relayImages()}) {
    for (const std::string& name : set) {
      std::error_code ec;
      if (fs::is_regular_file(imageFolder() + name, ec)) continue;
      if (!nft.createNft(imageFolder() + name)) return false;
    }
  }
  return true;
}

}  // namespace

// The arguments may come in any order. "--check" sets check mode, and any other argument replaces
// the folder, so the last one given wins.
int main(int argc, char** argv) {
  bool check = false;
  std::string root = QVN_FUZZ_SOURCE_DIR;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--check") == 0) {
      check = true;
    } else {
      root = argv[i];
    }
  }
  // Only a writing run draws images. A check run must find them already present.
  if (!check) {
    std::error_code ec;
    fs::create_directories(imageFolder(), ec);
    if (ec || !drawMissingImages()) {
      std::fprintf(stderr, "fuzz_make_seeds: cannot draw the key images in %s\n",
                   imageFolder().c_str());
      return 1;
    }
  }
  // Both modes need every image, since several seeds embed image bytes read from these files.
  if (!imagesPresent()) {
    std::fprintf(stderr, "fuzz_make_seeds: key images missing in %s\n", imageFolder().c_str());
    return 1;
  }

  // All seeds are built before any is written or checked.
  std::vector<Seed> seeds;
  addDispatcherSeeds(seeds);
  addOpenSeeds(seeds);
  addServiceSeeds(seeds);
  addSharePointSeeds(seeds);

  int differing = 0;
  for (const Seed& seed : seeds) {
    const std::string folder = root + "/corpus/" + seed.target;
    const std::string path = folder + "/" + seed.name;
    // A check counts a missing file or different bytes and carries on, so a single run reports
    // every stale seed.
    if (check) {
      std::error_code ec;
      if (!fs::is_regular_file(path, ec) || readBytes(path) != seed.bytes) {
        std::fprintf(stderr, "fuzz_make_seeds: %s differs from what the fixture gives\n",
                     path.c_str());
        ++differing;
      }
      continue;
    }
    std::error_code ec;
    // An error creating the folder is not checked here. It shows up as a failed write below.
    fs::create_directories(folder, ec);
    // Truncation replaces a longer old seed completely. Files in the folder that are not in
    // `seeds` are never touched.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(seed.bytes.data(), static_cast<std::streamsize>(seed.bytes.size()));
    if (!out) {
      std::fprintf(stderr, "fuzz_make_seeds: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  // `differing` only grows in check mode, so only a check run ends here.
  if (differing > 0) {
    std::fprintf(stderr, "fuzz_make_seeds: run it without --check to remake the seeds\n");
    return 1;
  }
  std::printf("%s %zu seeds\n", check ? "checked" : "wrote", seeds.size());
  return 0;
}
