#ifndef QVN_CRYPTO_H
#define QVN_CRYPTO_H

// Hashing, key derivation and AEGIS-256 encryption over libsodium. The class
// keeps no state: build one on the stack, use it, drop it. libsodium must have
// been initialised (sodium_init) before any call.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class EncryptedPayload;

// A 32-byte key or nonce. Nonces hold 8 derived bytes followed by 24 zeros.
using QvnKey = std::array<unsigned char, 32>;

typedef enum encryptWhat {
  ENCRYPT_HASH = 1,           // target is a Shared::EncryptedFileHash
  ENCRYPT_SPLITKEYS_PTS = 2,  // target is a Shared::EncryptedSplitKeysPts
} encryptWhat_t;

class QvnCrypto {
 public:
  // Appended to a salt image's hash text to form the salt input.
  static constexpr const char* sensorSalt = "CommonEntropyTag";
  // Bytes of the authentication tag that follow every ciphertext.
  static constexpr size_t tagBytes = 32;

  QvnCrypto() = default;
  ~QvnCrypto() = default;

  // BLAKE2b-256 of the file as 64 lower-case hex digits; "" when the file
  // cannot be opened or a read fails part way.
  std::string getFileHash(const std::string& file_path);

  // `length` raw random bytes from libsodium.
  std::string generateRandomString(uint64_t length);

  // Hex text of the byte-wise XOR over the shorter of the two lengths.
  std::string xorStrings(const std::string& s1, const std::string& s2);

  // HKDF-SHA256: the first 32 bytes of inputKM and inputSalt (zero padded)
  // are extracted into `prk`; 8 bytes expanded under the fixed label go to
  // the start of `okm`, whose other bytes are left as they were. `inputInfo`
  // takes no part (the label is fixed), kept for the callers' recipe rows.
  void customHKDF(std::string inputKM, std::string inputSalt, std::string inputInfo, QvnKey& prk,
                  QvnKey& okm);

  // Reads the whole file and sets payload->data to its ciphertext with tag,
  // encrypting in place inside the payload's own buffer. 0, or -1 when the
  // file cannot be opened or read completely (payload then unchanged).
  [[nodiscard]] int encryptFile(const std::string& input_file, EncryptedPayload* payload,
                                const QvnKey& key, const QvnKey& nonce);

  // Decrypts and writes the plain bytes to `output_file` (through a temporary
  // file in the same folder, renamed into place, so a failed decryption never
  // touches an existing file). 0, or -1.
  [[nodiscard]] int decryptFile(const std::string& input_data, const std::string& output_file,
                                const QvnKey& key, const QvnKey& nonce);

  // Encrypts `plaintext` into the `data` field of the message at `payload`:
  // a Shared::EncryptedFileHash for ENCRYPT_HASH, a Shared::EncryptedSplitKeysPts
  // for ENCRYPT_SPLITKEYS_PTS. Always 0; another type only logs.
  int encryptData(const std::string& plaintext, encryptWhat_t type, void* payload,
                  const QvnKey& key, const QvnKey& nonce);

  // The plaintext, or "" when authentication fails.
  [[nodiscard]] std::string decryptData(const std::string& ciphertext, const QvnKey& key,
                                        const QvnKey& nonce);

  // ---- Single-pass helpers for large files (same bytes as the above) ----

  // Reserves `capacity` bytes and, for large buffers, faults the new memory
  // in at once (huge pages where the kernel allows), which is much cheaper
  // than a fault per page on first write. Contents are unchanged.
  static void reserveBuffer(std::string& buffer, size_t capacity);

  // BLAKE2b-256 hex of bytes in memory.
  std::string hashData(const void* data, size_t length);
  std::string hashData(const std::string& data) { return hashData(data.data(), data.size()); }

  // Reads the whole file into `contents` (replacing it) and hashes it while
  // reading. Capacity for the tag is reserved, so encryptInPlace does not
  // reallocate. Returns the hash text; "" (and `contents` emptied) when the
  // file cannot be opened or read completely.
  std::string loadFileWithHash(const std::string& file_path, std::string& contents);

  // `buffer` holds the plaintext; afterwards it holds ciphertext + tag.
  void encryptInPlace(std::string& buffer, const QvnKey& key, const QvnKey& nonce);

  // `buffer` holds ciphertext + tag; afterwards the plaintext. On failure
  // (false) the buffer's contents are wiped and meaningless.
  [[nodiscard]] bool decryptInPlace(std::string& buffer, const QvnKey& key, const QvnKey& nonce);

  // decryptFile that consumes its input: decrypts `input_data` in place,
  // writes the plain bytes as decryptFile does, and, when `plainHash` is
  // given, fills it with the hash text of the bytes written. 0, or -1 (then
  // the contents of `input_data` are unspecified).
  [[nodiscard]] int decryptFileInPlace(std::string& input_data, const std::string& output_file,
                                       const QvnKey& key, const QvnKey& nonce,
                                       std::string* plainHash = nullptr);

  // ---- Key schedule from a recipe ----
  // `kgm_path` is the recipe's image folder ending in "/", `ikm` and `salt`
  // its two image names, `info` its info text. Both return false, with the
  // outputs zeroed, when either image cannot be hashed: a key is never derived
  // from missing material.

  // The share key pair (cipherKeyMetadata, nonceMetadata).
  [[nodiscard]] bool deriveShareKeyPair(const std::string& kgm_path, const std::string& ikm,
                                        const std::string& salt, const std::string& info,
                                        QvnKey& cipherKeyMetadata, QvnKey& nonceMetadata);

  // The file key pair (cipherKey, nonce) for the file's secret.
  [[nodiscard]] bool deriveFileKeyPair(const std::string& kgm_path, const std::string& ikm,
                                       const std::string& salt, const std::string& info,
                                       uint64_t secret, QvnKey& cipherKey, QvnKey& nonce);
};

#endif  // QVN_CRYPTO_H
