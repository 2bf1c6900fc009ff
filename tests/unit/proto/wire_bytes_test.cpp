// Round trips against fixed byte vectors: what peers send each other and what
// containers hold on disk must not drift with the generated code.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "QuorvaneBlob.pb.h"
#include "QuorvaneProtocol.pb.h"
#include "Shared.pb.h"

namespace {

// Builds a byte string from a list of byte values, so expected wire images can be written as
// literal bytes mixed with text.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Renders each byte as two uppercase hex digits separated by spaces. For example "ab" becomes "61
// 62". Comparing hex strings makes gtest failures show readable bytes.
std::string hex(const std::string& data) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : data) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// 64 ASCII characters, so its length prefix is 0x40. It is stored as text, not as raw digest
// bytes.
const std::string kHashText = "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8";

// Records a failure if serialization fails but still returns what was written, so the caller's
// comparison runs too.
std::string serialize(const google::protobuf::Message& message) {
  std::string out;
  EXPECT_TRUE(message.SerializeToString(&out));
  return out;
}

// Fills only msgType and splitKeysReq.hash.data. Every other field stays at its default and is
// left off the wire.
QvanPDU hashOnlyRequest(int msgType) {
  QvanPDU pdu;
  pdu.set_msgtype(msgType);
  pdu.mutable_splitkeysreq()->mutable_hash()->set_data(kHashText);
  return pdu;
}

TEST(SharedWire, FileHashEncodesAsOneLengthDelimitedField) {
  Shared::EncryptedFileHash hash;
  hash.set_data("abc");
  // Key 0x0A is field 1 with the length-delimited wire type ((1<<3)|2), followed by length 3 and
  // the raw bytes.
  EXPECT_EQ(hex(serialize(hash)), "0A 03 61 62 63");
  // In proto3 an empty string is a default and is omitted, so the whole message serializes to
  // nothing.
  hash.set_data("");
  EXPECT_EQ(serialize(hash), "");
}

// The data field is bytes, so any byte value is accepted. C3 28 is not valid UTF-8 but still
// round-trips.
TEST(SharedWire, SplitKeysPointsTakeRawBytesFromPointerAndLength) {
  const unsigned char raw[] = {0x00, 0xFF, 0xC3, 0x28};
  Shared::EncryptedSplitKeysPts points;
  points.set_data(raw, sizeof raw);
  std::string wire = serialize(points);
  EXPECT_EQ(hex(wire), "0A 04 00 FF C3 28");
  Shared::EncryptedSplitKeysPts back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.data(), std::string(reinterpret_cast<const char*>(raw), sizeof raw));
}

// Each row pairs a msgType with its exact wire image. A value of 0 is the default and writes
// nothing.
TEST(PduWire, MessageTypeAloneAndDefaults) {
  struct Row {
    int msgType;
    std::string wire;
  };
  // Negative int32 values are sign-extended to 64 bits and take the full 10-byte varint.
  // 2147483647 (0x7FFFFFFF) takes 5 bytes: four 0xFF bytes, then 0x07.
  const std::vector<Row> rows = {
      {3, bytes({0x08, 0x03})},
      {0, ""},
      {-1, bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {2147483647, bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x07})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.msgType);
    QvanPDU pdu;
    pdu.set_msgtype(row.msgType);
    EXPECT_EQ(hex(serialize(pdu)), hex(row.wire));
    QvanPDU back;
    ASSERT_TRUE(back.ParseFromString(row.wire));
    EXPECT_EQ(back.msgtype(), row.msgType);
  }
}

// Only the msgType value differs between the two requests; the rest of the bytes must be
// identical.
TEST(PduWire, RevokedAndUndoRevokedCarryOnlyTheHash) {
  std::string revoked = serialize(hashOnlyRequest(7));
  // That is 2 bytes for msgType, plus 2 for the field 4 key and length 0x44, plus 2 for hash key
  // and length 0x42, plus 2 for data key and length 0x40, plus 64 hash characters: 72 in total.
  ASSERT_EQ(revoked.size(), 72u);
  EXPECT_EQ(hex(revoked.substr(0, 8)), "08 07 22 44 12 42 0A 40");
  EXPECT_EQ(revoked.substr(8), kHashText);

  std::string undo = serialize(hashOnlyRequest(23));
  ASSERT_EQ(undo.size(), 72u);
  // 23 fits in one varint byte (0x17), so the total length stays 72.
  EXPECT_EQ(static_cast<unsigned char>(undo[1]), 0x17);
  EXPECT_EQ(undo.substr(0, 1), revoked.substr(0, 1));
  EXPECT_EQ(undo.substr(2), revoked.substr(2));

  QvanPDU back;
  ASSERT_TRUE(back.ParseFromString(revoked));
  EXPECT_EQ(back.msgtype(), 7);
  EXPECT_EQ(back.splitkeysreq().hash().data(), kHashText);
  // Reading an unset sub-message returns a default instance, so this yields "" rather than
  // failing.
  EXPECT_EQ(back.splitkeysresp().hash().data(), "");
}

// Field 5 (ownerId) and field 9 (peerMsg) stay at zero and are omitted. Every field that is set
// appears in ascending tag order.
TEST(PduWire, FullResponseEncodesFieldsInNumberOrder) {
  QvanPDU pdu;
  pdu.set_msgtype(8);
  PeerSplitKeysPtsResponse* resp = pdu.mutable_splitkeysresp();
  resp->set_filename("a.qvn");
  resp->mutable_hash()->set_data("h");
  resp->mutable_splitkeyspts()->set_data("s");
  resp->set_kdfs("k");
  resp->set_allowdownload(true);
  resp->set_allowforward(true);
  resp->set_accesstime(300);
  // 0x2A 0x1B is field 5 with length 27 = 7 + 5 + 5 + 3 + 7. The byte 0x30 is field 6 as a varint.
  // The value 300 encodes as AC 02, from low 7 bits 0x2C with the continuation bit set, then 2.
  const std::string expected =
      bytes({0x08, 0x08, 0x2A, 0x1B}) + bytes({0x0A, 0x05}) + "a.qvn" +
      bytes({0x12, 0x03, 0x0A, 0x01}) + "h" + bytes({0x1A, 0x03, 0x0A, 0x01}) + "s" +
      bytes({0x22, 0x01}) + "k" + bytes({0x30, 0x01, 0x38, 0x01, 0x40, 0xAC, 0x02});
  EXPECT_EQ(hex(serialize(pdu)), hex(expected));

  QvanPDU back;
  ASSERT_TRUE(back.ParseFromString(expected));
  EXPECT_EQ(back.splitkeysresp().filename(), "a.qvn");
  EXPECT_EQ(back.splitkeysresp().splitkeyspts().data(), "s");
  EXPECT_EQ(back.splitkeysresp().kdfs(), "k");
  EXPECT_TRUE(back.splitkeysresp().allowdownload());
  EXPECT_TRUE(back.splitkeysresp().allowforward());
  EXPECT_EQ(back.splitkeysresp().accesstime(), 300);
}

// False booleans are proto3 defaults and are not written. Only accessTime (0x40 05) remains inside
// field 5, whose length is 2.
TEST(PduWire, FalseRightsAreAbsentAndReadBackFalse) {
  QvanPDU pdu;
  pdu.set_msgtype(17);
  pdu.mutable_splitkeysresp()->set_allowdownload(false);
  pdu.mutable_splitkeysresp()->set_allowforward(false);
  pdu.mutable_splitkeysresp()->set_accesstime(5);
  std::string wire = serialize(pdu);
  // 0x11 is msgType 17.
  EXPECT_EQ(hex(wire), "08 11 2A 02 40 05");
  QvanPDU back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_FALSE(back.splitkeysresp().allowdownload());
  EXPECT_FALSE(back.splitkeysresp().allowforward());
}

// Repeated sub-messages are written one key per element, in insertion order, and parse back in the
// same order.
TEST(PduWire, RepeatedCollectionsKeepElementOrder) {
  QvanPDU pdu;
  pdu.set_msgtype(1);
  KgmCollection* first = pdu.add_kgm_collection();
  first->set_kgm_name("1_1.png");
  first->set_mime_type("image/png");
  first->set_data(std::string("\x89PNG", 4));
  pdu.add_kgm_collection()->set_kgm_name("1_2.png");
  KdfCollection* kdf = pdu.add_kdf_collection();
  kdf->set_kdf_name("n");
  kdf->set_alo("a");
  kdf->set_ikm("i");
  kdf->set_salt("s");
  kdf->set_info("f");
  // The first KgmCollection has length 0x1A = 26: 9 bytes for the name, 11 for the mime type, and
  // 6 for the four data bytes.
  const std::string expected = bytes({0x08, 0x01, 0x12, 0x1A, 0x0A, 0x07}) + "1_1.png" +
                               bytes({0x12, 0x09}) + "image/png" + bytes({0x1A, 0x04, 0x89}) +
                               "PNG" + bytes({0x12, 0x09, 0x0A, 0x07}) + "1_2.png" +
                               bytes({0x1A, 0x0F, 0x0A, 0x01}) + "n" + bytes({0x12, 0x01}) + "a" +
                               bytes({0x1A, 0x01}) + "i" + bytes({0x22, 0x01}) + "s" +
                               bytes({0x2A, 0x01}) + "f";
  EXPECT_EQ(hex(serialize(pdu)), hex(expected));

  QvanPDU back;
  ASSERT_TRUE(back.ParseFromString(expected));
  std::vector<std::string> names;
  for (const KgmCollection& kgm : back.kgm_collection()) names.push_back(kgm.kgm_name());
  EXPECT_EQ(names, (std::vector<std::string>{"1_1.png", "1_2.png"}));
  EXPECT_EQ(back.kdf_collection(0).info(), "f");
}

// Calling mutable_hash() marks the sub-message present even when it is empty. It is therefore
// written as field 2 with length 0 (12 00) instead of being omitted.
TEST(PduWire, TouchedEmptySubMessageIsWrittenAsZeroLength) {
  Blob blob;
  blob.mutable_hash();
  EXPECT_EQ(hex(serialize(blob)), "12 00");
  PeerSplitKeysPtsResponse resp;
  resp.mutable_hash()->set_data("");
  EXPECT_EQ(hex(serialize(resp)), "12 00");
}

TEST(PduWire, InvalidUtf8FailsOnlyInStringFields) {
  // KdfCollection field 3 (ikm) is a string; KgmCollection field 3 is bytes.
  const std::string field3 = bytes({0x1A, 0x02, 0xC3, 0x28});
  KdfCollection kdf;
  // Proto3 string fields are checked for UTF-8 on parse, and C3 followed by 28 is not a valid
  // sequence.
  EXPECT_FALSE(kdf.ParseFromString(field3));
  KgmCollection kgm;
  ASSERT_TRUE(kgm.ParseFromString(field3));
  EXPECT_EQ(kgm.data(), bytes({0xC3, 0x28}));
}

// Key 0x48 is field 9 with the varint wire type, and QvanPDU declares no field 9. The value is
// kept as an unknown field and re-emitted after the known ones.
TEST(PduWire, UndeclaredFieldParsesAndIsWrittenBack) {
  const std::string wire = bytes({0x08, 0x05, 0x48, 0x2A});  // field 9 varint 42
  QvanPDU pdu;
  ASSERT_TRUE(pdu.ParseFromString(wire));
  EXPECT_EQ(pdu.msgtype(), 5);
  EXPECT_EQ(hex(serialize(pdu)), hex(wire));
}

// For a singular scalar the last occurrence on the wire wins.
TEST(PduWire, RepeatedSingularFieldTakesTheLastValue) {
  QvanPDU pdu;
  ASSERT_TRUE(pdu.ParseFromString(bytes({0x08, 0x03, 0x08, 0x05})));
  EXPECT_EQ(pdu.msgtype(), 5);
}

// Each row breaks the encoding differently. Key 0x07 decodes to field 0 with wire type 7, and both
// are invalid.
TEST(PduWire, MalformedInputFailsToParse) {
  const std::vector<std::string> rows = {
      bytes({0x08}),                    // key without value
      bytes({0x22, 0x44, 0x12}),        // length beyond the end
      bytes({0x08, 0x80, 0x80}),        // unterminated varint
      bytes({0x07}),                    // field number 0
  };
  for (const std::string& wire : rows) {
    SCOPED_TRACE(hex(wire));
    QvanPDU pdu;
    EXPECT_FALSE(pdu.ParseFromString(wire));
  }
}

// Sets every Blob field once, with one entry each in the repeated kgms and kdfs.
Blob sampleBlob(const std::string& ciphertext) {
  Blob blob;
  blob.mutable_payload()->set_data(ciphertext);
  blob.mutable_hash()->set_data(kHashText);
  blob.add_kgms("1700000000_1.png");
  blob.add_kdfs("kdf-1");
  blob.mutable_splitkeyspts()->set_data("pts");
  blob.set_filename("report_c7Ab3xY.pdf");
  return blob;
}

TEST(BlobWire, ContainerLayoutFollowsFieldOrder) {
  std::string wire = serialize(sampleBlob(std::string(132, 'c')));
  // A 100-byte plain file gives 132 bytes of ciphertext with its tag.
  EXPECT_EQ(hex(wire.substr(0, 6)), "0A 87 01 0A 84 01");
  const std::string tail = bytes({0x12, 0x42, 0x0A, 0x40}) + kHashText + bytes({0x1A, 0x10}) +
                           "1700000000_1.png" + bytes({0x22, 0x05}) + "kdf-1" +
                           bytes({0x2A, 0x05, 0x0A, 0x03}) + "pts" + bytes({0x32, 0x12}) +
                           "report_c7Ab3xY.pdf";
  // Everything after the payload: hash, one kgms entry, one kdfs entry, splitKeyspts and filename,
  // in tag order 2 to 6.
  EXPECT_EQ(hex(wire.substr(6 + 132)), hex(tail));
  EXPECT_EQ(wire.size(), 6 + 132 + tail.size());
}

// ParseFromIstream consumes the stream to its end, so any trailing bytes become part of the
// message.
TEST(BlobWire, ParsesFromAStreamReadToItsEnd) {
  std::string wire = serialize(sampleBlob("cipher"));
  std::istringstream whole(wire);
  Blob back;
  ASSERT_TRUE(back.ParseFromIstream(&whole));
  EXPECT_EQ(back.payload().data(), "cipher");
  EXPECT_EQ(back.hash().data(), kHashText);
  ASSERT_EQ(back.kdfs().size(), 1);
  EXPECT_EQ(back.kdfs(0), "kdf-1");
  EXPECT_EQ(back.splitkeyspts().data(), "pts");
  EXPECT_EQ(back.filename(), "report_c7Ab3xY.pdf");

  // A lone 0x0A is the key of field 1 with no length after it, so the whole parse fails instead of
  // ignoring the extra byte.
  std::istringstream trailing(wire + bytes({0x0A}));
  Blob broken;
  EXPECT_FALSE(broken.ParseFromIstream(&trailing));
}

// Zero bytes are a valid encoding of a message with every field at its default. Callers see empty
// repeated fields and empty strings, not a parse failure.
TEST(BlobWire, EmptyInputIsABlobWithoutRecipe) {
  std::istringstream empty("");
  Blob blob;
  ASSERT_TRUE(blob.ParseFromIstream(&empty));
  EXPECT_EQ(blob.kdfs().size(), 0);
  EXPECT_EQ(blob.payload().data(), "");
  EXPECT_EQ(blob.hash().data(), "");
}

// A repeated string keeps its entries in order through a round trip, so the first kdfs entry stays
// at index 0.
TEST(BlobWire, SecondRecipeEntryKeepsTheFirstInFront) {
  Blob blob = sampleBlob("c");
  blob.add_kdfs("kdf-2");
  Blob back;
  ASSERT_TRUE(back.ParseFromString(serialize(blob)));
  ASSERT_EQ(back.kdfs().size(), 2);
  EXPECT_EQ(back.kdfs(0), "kdf-1");
}

}  // namespace
