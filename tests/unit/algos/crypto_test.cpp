/*
 * Pins QvnCrypto's observable behaviour with known answers and failure cases: file and in-memory
 * hashing, the hex XOR of two texts, the HKDF-based key schedule fed from two image files,
 * AEGIS-256 sealing in memory, in place and to files, and random strings. Most checks compare hex
 * against fixed vectors or against libsodium called directly, so one changed byte in a schedule
 * shows as a mismatch. CryptoTest initialises libsodium once per suite and holds the CFRG key and
 * nonce the sealing tests share. KeyScheduleTest adds two small image files under kgm/ before each
 * test. Failure tests read the engine's log from the file named by QVN_LOG_FILE.
 */
#include "qvn_crypto.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "QuorvaneBlob.pb.h"
#include "Shared.pb.h"

namespace {

namespace fs = std::filesystem;

// Decodes hex through libsodium with no separator characters allowed; a decoding error fails the
// current test, and the result is trimmed to the bytes actually decoded, so "0a0b" gives two
// bytes.
std::string fromHex(const std::string& hex) {
  std::string out(hex.size() / 2, '\0');
  size_t length = 0;
  EXPECT_EQ(sodium_hex2bin(reinterpret_cast<unsigned char*>(&out[0]), out.size(), hex.c_str(),
                           hex.size(), nullptr, &length, nullptr),
            0);
  out.resize(length);
  return out;
}

// libsodium writes a terminating NUL after the digits, so the buffer needs one extra byte, which
// the resize then drops; 3 bytes give 6 digits.
std::string toHex(const unsigned char* data, size_t length) {
  std::string out(length * 2 + 1, '\0');
  sodium_bin2hex(&out[0], out.size(), data, length);
  out.resize(length * 2);
  return out;
}
std::string toHex(const std::string& data) {
  return toHex(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

// Fails the test unless the decoded length equals the key's size.
QvnKey keyFromHex(const std::string& hex) {
  QvnKey key{};
  std::string raw = fromHex(hex);
  EXPECT_EQ(raw.size(), key.size());
  std::copy(raw.begin(), raw.end(), key.begin());
  return key;
}

// Binary and truncating, so zero bytes survive and a shorter rewrite of a reused name keeps no
// tail of older content.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Collects the engine's log lines for one test through QVN_LOG_FILE.
class LogCapture {
 public:
  // The path is made absolute once, against the working directory at construction. The file is
  // removed first because the destructor leaves it behind, so without the removal a capture would
  // also see an earlier test's lines.
  LogCapture() : path_(fs::absolute("crypto-test.log").string()) {
    fs::remove(path_);
    setenv("QVN_LOG_FILE", path_.c_str(), 1);
  }
  // Only unsets the variable: an earlier value is not restored and the file stays on disk.
  ~LogCapture() { unsetenv("QVN_LOG_FILE"); }
  // Rereads the whole file on each call, so it sees every line written since the capture began.
  bool contains(const std::string& text) const { return readFile(path_).find(text) != std::string::npos; }
  std::string all() const { return readFile(path_); }

 private:
  std::string path_;
};

// libsodium is initialised once for the whole suite: sodium_init returns 0, 1 when already
// initialised, and -1 on failure. Each test gets a fresh QvnCrypto.
class CryptoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
  QvnCrypto crypto;
  // AEGIS-256 key and nonce of the CFRG test vectors.
  const QvnKey cfrgKey = keyFromHex("1001000000000000000000000000000000000000000000000000000000000000");
  // The nonce is held in a QvnKey because AEGIS-256 takes a 32-byte nonce, the same length as its
  // key.
  const QvnKey cfrgNonce = keyFromHex("1000020000000000000000000000000000000000000000000000000000000000");
};

TEST_F(CryptoTest, Blake2b256KnownAnswers) {
  struct Row {
    std::string content;
    const char* hash;
  };
  // Lengths 0, 3, 4096 and 4097; the last two lie on either side of a 4096-byte boundary.
  const std::vector<Row> rows = {
      {"", "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8"},
      {"abc", "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319"},
      {std::string(4096, 'a'), "641be7b9c328f6083871e8a9003a6c7f3cade93a97ead99e328d486fe53267d2"},
      {std::string(4097, 'a'), "621d8dd9bbad5b47f877209966403a63dd73c2f168f618b5e816e9676483bea8"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("length " + std::to_string(row.content.size()));
    // The same content is hashed from a file, from memory and while loading, and all three must
    // give the same hex digest.
    writeFile("hash-input", row.content);
    EXPECT_EQ(crypto.getFileHash("hash-input"), row.hash);
    EXPECT_EQ(crypto.hashData(row.content), row.hash);
    std::string loaded;
    EXPECT_EQ(crypto.loadFileWithHash("hash-input", loaded), row.hash);
    EXPECT_EQ(loaded, row.content);
    // The loaded string must have spare capacity for QvnCrypto::tagBytes more bytes, the room a
    // tag needs when the buffer is sealed in place.
    EXPECT_GE(loaded.capacity(), row.content.size() + QvnCrypto::tagBytes);
  }
}

TEST_F(CryptoTest, FileHashOfUnreadableFileIsEmpty) {
  LogCapture log;
  // A missing file gives an empty hash, not the hash of nothing, and the reason appears in the
  // log.
  EXPECT_EQ(crypto.getFileHash("no-such-file"), "");
  EXPECT_TRUE(log.contains("Failed to open file: no-such-file")) << log.all();

  // A directory opens but cannot be read: a hash of nothing would be wrong.
  fs::create_directory("a-directory");
  EXPECT_EQ(crypto.getFileHash("a-directory"), "");
  EXPECT_TRUE(log.contains("Failed to read file: a-directory")) << log.all();

  // The preset content shows that a failed load clears the caller's string instead of leaving it
  // as it was.
  std::string contents = "stale";
  EXPECT_EQ(crypto.loadFileWithHash("no-such-file", contents), "");
  EXPECT_EQ(contents, "");
}

TEST_F(CryptoTest, XorStringsWritesTwoHexDigitsPerByteOfTheShorterText) {
  struct Row {
    std::string s1, s2, expected;
  };
  // Each output byte is the XOR of the two texts' bytes at one position, written as two lowercase
  // hex digits, and output stops at the shorter text. For example, "A" (0x41) with "a" (0x61)
  // gives "20", and "\xff\x01" with "\x0f" gives only "f0".
  const std::vector<Row> rows = {
      {"abc", "abc", "000000"},
      {"", "anything", ""},
      {"anything", "", ""},
      {"\xff\x01", "\x0f", "f0"},
      {"A", "a", "20"},
      // A 64-character hash text and a 19-digit secret: 38 hex digits.
      {"c7759432f83698664bf3ebd02eed105d7fe61ee9007ab4bf633c9eae4f67efc3", "1234567890123456789",
       "520504010c02040a5f0802040a0c0300035a5f"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(crypto.xorStrings(row.s1, row.s2), row.expected);
  }
}

TEST_F(CryptoTest, Hkdf256MatchesRfc5869) {
  // The library calls that customHKDF is built on, against RFC 5869 A.1-A.3.
  struct Row {
    std::string ikm, salt, info, prk, okm;
  };
  std::string ikm2, salt2, info2;
  // RFC 5869 case 2 uses 80-byte inputs: IKM bytes 0x00 to 0x4f, salt bytes 0x60 to 0xaf and info
  // bytes 0xb0 to 0xff.
  for (int i = 0x00; i < 0x50; ++i) ikm2 += static_cast<char>(i);
  for (int i = 0x60; i < 0xb0; ++i) salt2 += static_cast<char>(i);
  for (int i = 0xb0; i < 0x100; ++i) info2 += static_cast<char>(i);
  // Case 3 has an empty salt and info. Each okm is half as many bytes as its hex digits: 42 bytes
  // in cases 1 and 3 and 82 in case 2.
  const std::vector<Row> rows = {
      {std::string(22, '\x0b'), fromHex("000102030405060708090a0b0c"), fromHex("f0f1f2f3f4f5f6f7f8f9"),
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {ikm2, salt2, info2, "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da"
       "3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {std::string(22, '\x0b'), "", "", "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("RFC 5869 test case " + std::to_string(i + 1));
    const Row& row = rows[i];
    unsigned char prk[crypto_kdf_hkdf_sha256_KEYBYTES];
    // The extract step is checked on its own before expansion, so a mismatch points at the stage
    // that produced it.
    ASSERT_EQ(crypto_kdf_hkdf_sha256_extract(
                  prk, reinterpret_cast<const unsigned char*>(row.salt.data()), row.salt.size(),
                  reinterpret_cast<const unsigned char*>(row.ikm.data()), row.ikm.size()),
              0);
    EXPECT_EQ(toHex(prk, sizeof prk), row.prk);
    std::vector<unsigned char> okm(row.okm.size() / 2);
    ASSERT_EQ(crypto_kdf_hkdf_sha256_expand(okm.data(), okm.size(), row.info.data(), row.info.size(), prk), 0);
    EXPECT_EQ(toHex(okm.data(), okm.size()), row.okm);
  }
}

TEST_F(CryptoTest, CustomHkdfKnownAnswers) {
  // Expected values from an independent HMAC-SHA256 computation of the same
  // schedule: 32-byte cuts with zero padding, 8 bytes expanded under the
  // fixed label.
  const std::string saltInput =
      std::string("3aa394787f34eb230efca0f1e966703d685515731780d34f729eeafa375721f1") + QvnCrypto::sensorSalt;
  struct Row {
    std::string inputKM, prk, okm8;
  };
  // The second row is only the first 32 characters of the first and must give the same result,
  // which pins the cut of the input at 32. The empty row covers input that is entirely padding.
  const std::vector<Row> rows = {
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
       "77ca51e826a41d735780ee6d4212046ca358c2064de2f997b318798e4f4addb5", "4d86e8bee4c3e7b3"},
      {"0123456789abcdef0123456789abcdef",  // the same first 32 characters
       "77ca51e826a41d735780ee6d4212046ca358c2064de2f997b318798e4f4addb5", "4d86e8bee4c3e7b3"},
      {"", "86678fdc94461992388c8a84ff4eb83efe73f4b78d643d37021b37c0bbb57fed", "e7c65174e2287e39"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.inputKM);
    // All three info texts are expected to give the same prk and the same first eight okm bytes,
    // so the info argument changes neither output.
    for (const std::string info : {"", "info text", "another recipe info"}) {
      QvnKey prk{};
      QvnKey okm;
      // okm is prefilled with 0xAA so the bytes past the eighth can be checked against that known
      // value afterwards.
      okm.fill(0xAA);
      crypto.customHKDF(row.inputKM, saltInput, info, prk, okm);
      EXPECT_EQ(toHex(prk.data(), prk.size()), row.prk);
      EXPECT_EQ(toHex(okm.data(), 8), row.okm8);
      // Only eight bytes are expanded; the rest stays as the caller left it.
      EXPECT_EQ(toHex(okm.data() + 8, 24), std::string(48, 'a'));
    }
  }
  // The salt is cut at 32 characters too.
  QvnKey prkLong{}, okmLong{}, prkCut{}, okmCut{};
  // saltInput is a 64-character hex text followed by sensorSalt, so cutting it to its first 32
  // characters beforehand must change nothing.
  crypto.customHKDF(rows[0].inputKM, saltInput, "", prkLong, okmLong);
  crypto.customHKDF(rows[0].inputKM, saltInput.substr(0, 32), "", prkCut, okmCut);
  EXPECT_EQ(prkLong, prkCut);
  EXPECT_EQ(okmLong, okmCut);
}

class KeyScheduleTest : public CryptoTest {
 protected:
  // Writes the two key images before each test. The ikm image is 18 bytes with zero bytes inside,
  // which the explicit length keeps, and the salt image is 17 bytes ending in 0xff.
  void SetUp() override {
    fs::create_directories("kgm/");
    writeFile("kgm/ikm.png", std::string("ikm image bytes\x00\x01\x02", 18));
    writeFile("kgm/salt.png", "salt image bytes\xff");
  }
};

TEST_F(KeyScheduleTest, SharePairAndFilePairKnownAnswers) {
  QvnKey key, nonce;
  // Both pairs come from the same images and info; only the file pair also takes a secret.
  ASSERT_TRUE(crypto.deriveShareKeyPair("kgm/", "ikm.png", "salt.png", "info", key, nonce));
  EXPECT_EQ(toHex(key.data(), key.size()),
            "e22da5d5e3eeaa90df44eb277bbc3c9f7e1dde07b2d6463670d692acaeb5f2bb");
  // Only the first eight nonce bytes are derived; the other 24 are expected to be zero.
  EXPECT_EQ(toHex(nonce.data(), nonce.size()), "4cc4fbd4790da86d" + std::string(48, '0'));

  ASSERT_TRUE(crypto.deriveFileKeyPair("kgm/", "ikm.png", "salt.png", "info", 1234567890123456789ULL,
                                       key, nonce));
  EXPECT_EQ(toHex(key.data(), key.size()),
            "ae2ecb228812fd98be7e2c31307190484668acee574344547a9e1a88e118aa4b");
  EXPECT_EQ(toHex(nonce.data(), nonce.size()), "817cd87367d172bb" + std::string(48, '0'));
}

TEST_F(KeyScheduleTest, LastThreeDigitsOfTheSecretDoNotReachTheFileKey) {
  QvnKey key1, nonce1, key2, nonce2, key3, nonce3;
  // The first two secrets differ only in their last three digits and must give the same pair. The
  // third changes the thousands digit and must give a different key.
  ASSERT_TRUE(crypto.deriveFileKeyPair("kgm/", "ikm.png", "salt.png", "", 1234567890123456000ULL, key1, nonce1));
  ASSERT_TRUE(crypto.deriveFileKeyPair("kgm/", "ikm.png", "salt.png", "", 1234567890123456999ULL, key2, nonce2));
  ASSERT_TRUE(crypto.deriveFileKeyPair("kgm/", "ikm.png", "salt.png", "", 1234567890123457000ULL, key3, nonce3));
  EXPECT_EQ(key1, key2);
  EXPECT_EQ(nonce1, nonce2);
  EXPECT_NE(key1, key3);
}

TEST_F(KeyScheduleTest, MissingImageDerivesNothing) {
  LogCapture log;
  // Each image is missing in turn, so a failure on either input is covered.
  for (const auto& names : {std::pair<std::string, std::string>{"gone.png", "salt.png"},
                            std::pair<std::string, std::string>{"ikm.png", "gone.png"}}) {
    SCOPED_TRACE(names.first + " " + names.second);
    QvnKey key, nonce;
    // Key and nonce are preset to ones so the test can see that a failed derivation zeroes them.
    key.fill(1);
    nonce.fill(1);
    EXPECT_FALSE(crypto.deriveShareKeyPair("kgm/", names.first, names.second, "", key, nonce));
    EXPECT_EQ(key, QvnKey{});
    EXPECT_EQ(nonce, QvnKey{});
    key.fill(1);
    // Only the key is refilled; the nonce is already zero from the share call, so only the key's
    // reset can be observed here.
    EXPECT_FALSE(crypto.deriveFileKeyPair("kgm/", names.first, names.second, "", 1000000000000000000ULL, key, nonce));
    EXPECT_EQ(key, QvnKey{});
  }
  EXPECT_TRUE(log.contains("Key image missing, no key derived")) << log.all();
}

TEST_F(CryptoTest, Aegis256CfrgVectorsWithoutAssociatedData) {
  struct Row {
    const char* name;
    std::string msg, ct, tag;
  };
  // Vector 2 has an empty message, so its sealed output is the 32-byte tag alone.
  const std::vector<Row> rows = {
      {"test vector 1", fromHex("00000000000000000000000000000000"),
       fromHex("754fc3d8c973246dcc6d741412a4b236"),
       fromHex("1181a1d18091082bf0266f66297d167d2e68b845f61a3b0527d31fc7b7b89f13")},
      {"test vector 2", "", "",
       fromHex("6a348c930adbd654896e1666aad67de989ea75ebaa2b82fb588977b1ffec864a")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Shared::EncryptedSplitKeysPts points;
    // Sealing into a protobuf message and sealing in place must both match the published
    // ciphertext followed by its tag, and both ways of opening must return the message.
    EXPECT_EQ(crypto.encryptData(row.msg, ENCRYPT_SPLITKEYS_PTS, &points, cfrgKey, cfrgNonce), 0);
    EXPECT_EQ(toHex(points.data()), toHex(row.ct + row.tag));

    std::string buffer = row.msg;
    crypto.encryptInPlace(buffer, cfrgKey, cfrgNonce);
    EXPECT_EQ(toHex(buffer), toHex(row.ct + row.tag));

    EXPECT_EQ(crypto.decryptData(row.ct + row.tag, cfrgKey, cfrgNonce), row.msg);
    ASSERT_TRUE(crypto.decryptInPlace(buffer, cfrgKey, cfrgNonce));
    EXPECT_EQ(buffer, row.msg);
  }
}

TEST_F(CryptoTest, AlteredOrTruncatedCiphertextIsRefused) {
  // 25 plaintext bytes seal to 57: the ciphertext is as long as the plaintext and the tag adds 32.
  const std::string plain = "1,123;2,456;3,789;4,1011;";
  Shared::EncryptedSplitKeysPts points;
  ASSERT_EQ(crypto.encryptData(plain, ENCRYPT_SPLITKEYS_PTS, &points, cfrgKey, cfrgNonce), 0);
  const std::string good = points.data();
  ASSERT_EQ(good.size(), plain.size() + 32);
  ASSERT_EQ(crypto.decryptData(good, cfrgKey, cfrgNonce), plain);

  LogCapture log;
  std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"shorter than the tag", good.substr(0, 31)},
      {"tag alone", good.substr(good.size() - 32)},
      {"last byte dropped", good.substr(0, good.size() - 1)},
      {"first byte dropped", good.substr(1)},
      {"byte appended", good + "x"},
  };
  for (size_t i = 0; i < good.size(); ++i) {
    std::string flipped = good;
    // Byte i gets bit i mod 8 flipped, so across the 57 bytes every bit position is altered in
    // some byte, tag bytes included.
    flipped[i] = static_cast<char>(flipped[i] ^ (1 << (i % 8)));
    cases.emplace_back("bit flipped in byte " + std::to_string(i), flipped);
  }
  for (const auto& [name, ciphertext] : cases) {
    SCOPED_TRACE(name);
    // Every refused input must give an empty string from decryptData and false from
    // decryptInPlace.
    EXPECT_EQ(crypto.decryptData(ciphertext, cfrgKey, cfrgNonce), "");
    std::string buffer = ciphertext;
    EXPECT_FALSE(crypto.decryptInPlace(buffer, cfrgKey, cfrgNonce));
  }
  QvnKey otherKey = cfrgKey;
  // One bit changed in the key's last byte, or in the nonce's first byte, must be enough to make
  // opening fail.
  otherKey[31] ^= 1;
  QvnKey otherNonce = cfrgNonce;
  otherNonce[0] ^= 0x80;
  EXPECT_EQ(crypto.decryptData(good, otherKey, cfrgNonce), "");
  EXPECT_EQ(crypto.decryptData(good, cfrgKey, otherNonce), "");
  EXPECT_TRUE(log.contains("Data decryption failed!")) << log.all();
}

TEST_F(CryptoTest, EncryptDataFillsTheNamedMessageOnly) {
  Shared::EncryptedFileHash hash;
  EXPECT_EQ(crypto.encryptData("abc", ENCRYPT_HASH, &hash, cfrgKey, cfrgNonce), 0);
  EXPECT_EQ(hash.data().size(), 3u + 32u);
  EXPECT_EQ(crypto.decryptData(hash.data(), cfrgKey, cfrgNonce), "abc");

  LogCapture log;
  // Types 0 and 3 are not valid requests. encryptData is still expected to return 0, but it must
  // leave the message untouched and log the refusal.
  for (int type : {0, 3}) {
    SCOPED_TRACE(type);
    Shared::EncryptedSplitKeysPts points;
    points.set_data("unchanged");
    EXPECT_EQ(crypto.encryptData("abc", static_cast<encryptWhat_t>(type), &points, cfrgKey, cfrgNonce), 0);
    EXPECT_EQ(points.data(), "unchanged");
  }
  EXPECT_TRUE(log.contains("Invalid encryption request")) << log.all();
}

TEST_F(CryptoTest, InPlaceEncryptionMatchesTheLibraryOutOfPlace) {
  // One mebibyte plus seven bytes, an odd length, compared byte for byte with libsodium's own
  // out-of-place AEGIS-256 using no associated data.
  std::string plain = crypto.generateRandomString(1024 * 1024 + 7);
  ASSERT_EQ(plain.size(), 1024u * 1024u + 7u);
  std::vector<unsigned char> expected(plain.size() + 32);
  unsigned long long length = 0;
  // libsodium takes the nonce before the key, the reverse of QvnCrypto's argument order.
  crypto_aead_aegis256_encrypt(expected.data(), &length, reinterpret_cast<const unsigned char*>(plain.data()),
                               plain.size(), nullptr, 0, nullptr, cfrgNonce.data(), cfrgKey.data());
  std::string buffer = plain;
  crypto.encryptInPlace(buffer, cfrgKey, cfrgNonce);
  ASSERT_EQ(buffer.size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), reinterpret_cast<const unsigned char*>(buffer.data())));
  ASSERT_TRUE(crypto.decryptInPlace(buffer, cfrgKey, cfrgNonce));
  EXPECT_TRUE(buffer == plain);
}

TEST_F(CryptoTest, FileRoundTripThroughAContainerPayload) {
  // The last size is large enough to hash on a second thread.
  for (size_t size : {size_t{0}, size_t{1}, size_t{100}, size_t{4097}, size_t{3 * 1024 * 1024 + 5},
                      size_t{20 * 1024 * 1024 + 3}}) {
    SCOPED_TRACE(size);
    std::string plain = crypto.generateRandomString(size);
    writeFile("plain.bin", plain);
    std::string loaded;
    EXPECT_EQ(crypto.loadFileWithHash("plain.bin", loaded), crypto.hashData(plain));
    EXPECT_TRUE(loaded == plain);
    EXPECT_EQ(crypto.getFileHash("plain.bin"), crypto.hashData(plain));
    Blob blob;
    // Each size goes through hashing, sealing into a Blob's payload 32 bytes longer than the
    // plaintext, opening to a new file, and opening in place, which also reports the plaintext's
    // hash.
    ASSERT_EQ(crypto.encryptFile("plain.bin", blob.mutable_payload(), cfrgKey, cfrgNonce), 0);
    ASSERT_EQ(blob.payload().data().size(), size + 32);

    // The old output is removed so that a leftover from the previous size cannot make the
    // comparison pass.
    fs::remove("restored.bin");
    ASSERT_EQ(crypto.decryptFile(blob.payload().data(), "restored.bin", cfrgKey, cfrgNonce), 0);
    EXPECT_TRUE(readFile("restored.bin") == plain);

    // A copy is handed to decryptFileInPlace, so the blob's payload stays as it was.
    std::string consumed = blob.payload().data();
    std::string plainHash;
    ASSERT_EQ(crypto.decryptFileInPlace(consumed, "restored2.bin", cfrgKey, cfrgNonce, &plainHash), 0);
    EXPECT_EQ(plainHash, crypto.hashData(plain));
    EXPECT_EQ(plainHash, crypto.getFileHash("restored2.bin"));
  }
}

TEST_F(CryptoTest, EncryptFileOfMissingInputLeavesPayloadAlone) {
  LogCapture log;
  EncryptedPayload payload;
  payload.set_data("untouched");
  // Failure returns -1 before anything is written to the payload.
  EXPECT_EQ(crypto.encryptFile("no-such-input", &payload, cfrgKey, cfrgNonce), -1);
  EXPECT_EQ(payload.data(), "untouched");
  EXPECT_TRUE(log.contains("Failed to open input files")) << log.all();
}

TEST_F(CryptoTest, FailedFileDecryptionKeepsAnExistingFile) {
  writeFile("plain.txt", "secret text");
  EncryptedPayload payload;
  ASSERT_EQ(crypto.encryptFile("plain.txt", &payload, cfrgKey, cfrgNonce), 0);
  fs::create_directory("out");
  writeFile("out/plain.txt", "earlier content");

  LogCapture log;
  QvnKey wrongKey = cfrgKey;
  wrongKey[0] ^= 1;
  // A wrong key must return -1, keep the earlier file's content and leave no other entry in the
  // folder.
  EXPECT_EQ(crypto.decryptFile(payload.data(), "out/plain.txt", wrongKey, cfrgNonce), -1);
  EXPECT_TRUE(log.contains("File decryption failed!")) << log.all();
  EXPECT_EQ(readFile("out/plain.txt"), "earlier content");
  EXPECT_EQ(std::distance(fs::directory_iterator("out"), fs::directory_iterator()), 1)
      << "no temporary file may be left behind";

  // The right key then replaces the content, so an existing file does not block a successful
  // write.
  EXPECT_EQ(crypto.decryptFile(payload.data(), "out/plain.txt", cfrgKey, cfrgNonce), 0);
  EXPECT_EQ(readFile("out/plain.txt"), "secret text");
}

TEST_F(CryptoTest, DecryptFileIntoMissingFolderFailsBeforeDecrypting) {
  LogCapture log;
  EncryptedPayload payload;
  writeFile("p", "x");
  ASSERT_EQ(crypto.encryptFile("p", &payload, cfrgKey, cfrgNonce), 0);
  // The output must be opened before the ciphertext is opened: the open failure is logged and the
  // decryption failure message never appears.
  EXPECT_EQ(crypto.decryptFile(payload.data(), "missing-folder/p", cfrgKey, cfrgNonce), -1);
  EXPECT_TRUE(log.contains("Failed to open output files")) << log.all();
  EXPECT_FALSE(log.contains("File decryption failed!"));
}

TEST_F(CryptoTest, RandomStringsHaveTheAskedLengthAndDiffer) {
  EXPECT_EQ(crypto.generateRandomString(0), "");
  std::string a = crypto.generateRandomString(32);
  std::string b = crypto.generateRandomString(32);
  EXPECT_EQ(a.size(), 32u);
  // Two independent 32-byte draws match with probability 2^-256, so equal strings would mean the
  // draws are not random.
  EXPECT_NE(a, b);
}

}  // namespace
