/*
 * Encrypts and decrypts files and strings with libsodium's AEGIS-256 AEAD, hashes files and
 * buffers with its unkeyed 32-byte generic hash shown as hex, and derives key and nonce pairs with
 * HKDF-SHA256 from the hashes of key image files. Whole-file reads go through readWholeFile, which
 * reserves room for the tag so encryptInPlace can append it without reallocating. It can also hash
 * the bytes as they arrive, on a second thread (OverlappedHasher) once a file reaches 16 MiB.
 * Decryption writes the plain bytes to a temporary file, fsyncs it and renames it over the target.
 * The derive functions zero their outputs first and return false when either key image cannot be
 * hashed.
 */
#include "qvn_crypto.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <string>
#include <utility>

#include "QuorvaneBlob.pb.h"
#include "Shared.pb.h"
#include "qvn_logging.h"

// The key and the nonce share the QvnKey type, so both AEAD sizes must equal its size; a mismatch
// stops the build instead of reading past or short of a key.
static_assert(crypto_aead_aegis256_KEYBYTES == sizeof(QvnKey), "AEGIS-256 key size");
static_assert(crypto_aead_aegis256_NPUBBYTES == sizeof(QvnKey), "AEGIS-256 nonce size");
// tagBytes is both the capacity readWholeFile reserves past the file and the tail encryptInPlace
// appends, so it must match the cipher's tag.
static_assert(crypto_aead_aegis256_ABYTES == QvnCrypto::tagBytes, "AEGIS-256 tag size");
static_assert(crypto_kdf_hkdf_sha256_KEYBYTES == sizeof(QvnKey), "HKDF-SHA256 key size");

namespace {

// Digest length used by every hash here; hashHex turns it into 64 hex characters.
constexpr size_t kHashBytes = 32;
// Both peers derive with this label; changing it changes every key.
constexpr char kExpandLabel[] = "Xzgtluwb Wwqpwped";
// Leaves out the terminating NUL, so HKDF expand receives only the label's visible characters.
constexpr size_t kExpandLabelLength = sizeof(kExpandLabel) - 1;
// Expand writes only this many bytes of okm; the rest of that QvnKey keeps what the caller put
// there, which the derive functions zero first.
constexpr size_t kNonceDerivedBytes = 8;
// 4 << 20 = 4 MiB: the largest read() request while loading and the largest write() per pass while
// decrypting.
constexpr size_t kReadChunk = 4 << 20;
// Below this a second thread costs more than it saves.
constexpr size_t kOverlapFrom = 16 << 20;

// Finalises state, which cannot be updated afterwards, and returns lowercase hex. sodium_bin2hex
// writes a NUL terminator, hence the extra byte, which the returned string leaves out.
std::string hashHex(crypto_generichash_state& state) {
  unsigned char digest[kHashBytes];
  crypto_generichash_final(&state, digest, sizeof digest);
  char hex[kHashBytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex, kHashBytes * 2);
}

// A file descriptor closed on every return path.
class FileDescriptor {
 public:
  // Takes ownership of fd even when it is negative from a failed open; get() then returns it for
  // the caller's check and the destructor does nothing.
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Gives up ownership so the caller can close the descriptor itself and see close()'s result, as
  // decryptFileInPlace does; the destructor then skips it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Reads up to `length` bytes, retrying interrupted calls. -1 on error.
ssize_t readSome(int fd, char* into, size_t length) {
  // A read() interrupted by a signal before any byte returns -1 with EINTR and is retried. 0 means
  // end of file, and a short positive count is returned as it is.
  for (;;) {
    ssize_t got = ::read(fd, into, length);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Loops because write() may accept fewer bytes than asked. On false, an unknown prefix of the data
// has already been written.
bool writeAll(int fd, const char* from, size_t length) {
  while (length > 0) {
    ssize_t put = ::write(fd, from, length);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    from += put;
    length -= static_cast<size_t>(put);
  }
  return true;
}

// Open and read failures are kept apart so callers can log which step failed.
enum class ReadResult { kOk, kOpenFailed, kReadFailed };

// Hashes a buffer up to the length the reader has published, on a second
// thread, so hashing a large file overlaps with reading it instead of
// adding to it. The reader never touches published bytes again.
class OverlappedHasher {
 public:
  // state and base must outlive the hasher; bytes from base up to the published length are hashed
  // in order.
  OverlappedHasher(crypto_generichash_state* state, const char* base) : state_(state), base_(base) {}
  ~OverlappedHasher() { finish(); }
  OverlappedHasher(const OverlappedHasher&) = delete;
  OverlappedHasher& operator=(const OverlappedHasher&) = delete;

  // Returns false when no thread can be created; callers then hash inline, and finish() does
  // nothing because worker_ is not joinable.
  bool start() {
    try {
      worker_ = std::thread([this] { run(); });
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }
  // length counts from base and is not an increment: run() hashes only bytes between what it has
  // already hashed and length, so a value smaller than before hashes nothing.
  void publish(size_t length) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      published_ = length;
    }
    wake_.notify_one();
  }
  // Returns once every published byte is hashed.
  void finish() {
    // A second call, or a call after start() failed, returns here, which lets the destructor call
    // it unconditionally.
    if (!worker_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    worker_.join();
  }

 private:
  // Hashes outside the lock, so publish() never waits for a chunk to be hashed. Pending bytes are
  // checked before done, so bytes published just before finish() are still hashed before the
  // thread exits.
  void run() {
    size_t hashed = 0;
    for (;;) {
      size_t upto = 0;
      bool done = false;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate covers spurious wakeups and a notify sent before this wait began.
        wake_.wait(lock, [&] { return published_ > hashed || done_; });
        upto = published_;
        done = done_;
      }
      if (upto > hashed) {
        crypto_generichash_update(state_, reinterpret_cast<const unsigned char*>(base_) + hashed,
                                  upto - hashed);
        hashed = upto;
      } else if (done) {
        return;
      }
    }
  }

  crypto_generichash_state* state_;
  const char* base_;
  std::thread worker_;
  std::mutex mutex_;  // guards published_ and done_
  std::condition_variable wake_;
  size_t published_ = 0;
  bool done_ = false;
};

// Reads the whole file into `contents`, feeding `hash` (when given) as it
// goes, so the bytes are touched once while hot in cache. Capacity for the
// tag is reserved so in-place encryption needs no second allocation.
ReadResult readWholeFile(const std::string& path, std::string& contents,
                         crypto_generichash_state* hash) {
  contents.clear();
  // O_CLOEXEC keeps the descriptor out of any program exec'd while it is open.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return ReadResult::kOpenFailed;
  struct stat info;
  size_t expected = 0;
  // Only a regular file with a positive size gives a size hint. Pipes, devices and files reporting
  // zero start at 0 and are read whole by the tail loop below.
  if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    expected = static_cast<size_t>(info.st_size);
  }
  auto feed = [hash](const char* data, size_t length) {
    if (hash != nullptr) {
      crypto_generichash_update(hash, reinterpret_cast<const unsigned char*>(data), length);
    }
  };
  try {
    // A huge size can make reservation throw length_error or bad_alloc, caught below. For example,
    // a 10 MiB file reserves 10 MiB plus tagBytes.
    QvnCrypto::reserveBuffer(contents, expected + QvnCrypto::tagBytes);
    contents.resize(expected);
    // contents is never reallocated while the worker may be reading it: resize(filled) and append
    // run only after finish().
    OverlappedHasher overlapped(hash, contents.data());
    // Hashing moves to the second thread only when there is a hash to feed, the file is at least
    // 16 MiB and the thread starts; otherwise feed() hashes each chunk inline.
    const bool overlapping = hash != nullptr && expected >= kOverlapFrom && overlapped.start();
    size_t filled = 0;
    while (filled < expected) {
      ssize_t got = readSome(fd.get(), &contents[filled], std::min(expected - filled, kReadChunk));
      if (got < 0) {
        // Joins the worker before contents is cleared, since it may still be reading the buffer.
        overlapped.finish();
        contents.clear();
        return ReadResult::kReadFailed;
      }
      // Reaching end of file before the size hint (the file shrank) stops the loop, and contents
      // is cut to what was read.
      if (got == 0) break;
      if (!overlapping) feed(&contents[filled], static_cast<size_t>(got));
      filled += static_cast<size_t>(got);
      // Bytes are published only after read() has filled them, so the worker never hashes unfilled
      // memory.
      if (overlapping) overlapped.publish(filled);
    }
    overlapped.finish();
    contents.resize(filled);
    // Whatever the size said, the file ends where read() says it does.
    if (filled == expected) {
      std::string block(64 * 1024, '\0');
      for (;;) {
        ssize_t got = readSome(fd.get(), &block[0], block.size());
        if (got < 0) {
          contents.clear();
          return ReadResult::kReadFailed;
        }
        if (got == 0) break;
        feed(block.data(), static_cast<size_t>(got));
        contents.append(block.data(), static_cast<size_t>(got));
      }
    }
  } catch (const std::bad_alloc&) {
    // shrink_to_fit releases the large reservation, since the caller gets no data back.
    contents.clear();
    contents.shrink_to_fit();
    return ReadResult::kReadFailed;
  } catch (const std::length_error&) {
    contents.clear();
    contents.shrink_to_fit();
    return ReadResult::kReadFailed;
  }
  return ReadResult::kOk;
}

}  // namespace

// Streams the file in 64 KiB blocks into the generic hash and returns 64 hex characters, or an
// empty string when the file cannot be opened or read; the derive functions treat that empty
// string as a missing key image.
std::string QvnCrypto::getFileHash(const std::string& file_path) {
  QVN_LOG(4, "file_path path: %s ", file_path.c_str());
  FileDescriptor fd(::open(file_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    QVN_LOG(1, "Failed to open file: %s", file_path.c_str());
    return "";
  }
  crypto_generichash_state state;
  // No key, so the same bytes give the same digest on every device and match hashData.
  crypto_generichash_init(&state, nullptr, 0, kHashBytes);
  // Constant memory whatever the file's size.
  static constexpr size_t kBlock = 64 * 1024;
  std::string block(kBlock, '\0');
  for (;;) {
    ssize_t got = readSome(fd.get(), &block[0], kBlock);
    if (got < 0) {
      // A hash of part of the file would name content that does not exist.
      QVN_LOG(1, "Failed to read file: %s", file_path.c_str());
      return "";
    }
    if (got == 0) break;
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(block.data()),
                              static_cast<size_t>(got));
  }
  return hashHex(state);
}

// Returns raw random bytes, not printable text; a length of 0 gives an empty string.
std::string QvnCrypto::generateRandomString(uint64_t length) {
  std::string bytes(static_cast<size_t>(length), '\0');
  randombytes_buf(&bytes[0], bytes.size());
  return bytes;
}

// XORs bytes up to the shorter length and returns them as lowercase hex, twice that length. For
// example, "AB" ^ "12" gives 0x41^0x31 = 0x70 and 0x42^0x32 = 0x70, so "7070"; the longer string's
// remainder is dropped.
std::string QvnCrypto::xorStrings(const std::string& s1, const std::string& s2) {
  static constexpr char kDigits[] = "0123456789abcdef";
  size_t n = std::min(s1.size(), s2.size());
  std::string hex(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    unsigned char byte = static_cast<unsigned char>(s1[i]) ^ static_cast<unsigned char>(s2[i]);
    hex[2 * i] = kDigits[byte >> 4];
    hex[2 * i + 1] = kDigits[byte & 0x0f];
  }
  return hex;
}

// Copies at most 32 bytes each of inputKM and inputSalt into fixed buffers, zero-padding shorter
// ones. It extracts the 32-byte prk and expands 8 bytes of okm under the fixed label; inputInfo is
// not used. For a 64-character hex hash, only its first 32 characters reach extract. On an extract
// error, expand is skipped, and the log entry is the only trace.
void QvnCrypto::customHKDF(std::string inputKM, std::string inputSalt, std::string inputInfo,
                           QvnKey& prk, QvnKey& okm) {
  (void)inputInfo;
  unsigned char ikm[32] = {0};
  unsigned char salt[32] = {0};
  std::memcpy(ikm, inputKM.data(), std::min(sizeof ikm, inputKM.size()));
  std::memcpy(salt, inputSalt.data(), std::min(sizeof salt, inputSalt.size()));
  // inputKM is a by-value parameter, so this wipes the function's own copy of the key material,
  // not the caller's string.
  sodium_memzero(&inputKM[0], inputKM.size());

  if (crypto_kdf_hkdf_sha256_extract(prk.data(), salt, sizeof salt, ikm, sizeof ikm) != 0) {
    QVN_LOG(1, "Error in crypto_kdf_hkdf_sha256_extract!");
  } else if (crypto_kdf_hkdf_sha256_expand(okm.data(), kNonceDerivedBytes, kExpandLabel,
                                           kExpandLabelLength, prk.data()) != 0) {
    QVN_LOG(1, "Error in crypto_kdf_hkdf_sha256_expand!");
  }
  sodium_memzero(ikm, sizeof ikm);
  sodium_memzero(salt, sizeof salt);
}

// Reads the whole file without hashing it, encrypts it in place and swaps the ciphertext into
// payload's data field, so the file is never copied a second time. Returns -1 with payload
// untouched on any read failure, else 0.
int QvnCrypto::encryptFile(const std::string& input_file, EncryptedPayload* payload,
                           const QvnKey& key, const QvnKey& nonce) {
  std::string buffer;
  ReadResult read = readWholeFile(input_file, buffer, nullptr);
  if (read != ReadResult::kOk) {
    // Encrypting part of a file would produce a container that looks whole.
    if (read == ReadResult::kOpenFailed) {
      QVN_LOG(1, "Failed to open input files");
    } else {
      QVN_LOG(1, "Failed to read input file: %s", input_file.c_str());
    }
    return -1;
  }
  encryptInPlace(buffer, key, nonce);
  // After the swap, buffer holds payload's previous data and is freed on return.
  payload->mutable_data()->swap(buffer);
  return 0;
}

// Works on a copy because input_data is const. The copy, which holds plaintext after a successful
// decryption, is wiped before it is freed whatever the result.
int QvnCrypto::decryptFile(const std::string& input_data, const std::string& output_file,
                           const QvnKey& key, const QvnKey& nonce) {
  std::string buffer(input_data);
  int result = decryptFileInPlace(buffer, output_file, key, nonce, nullptr);
  sodium_memzero(&buffer[0], buffer.size());
  return result;
}

// type selects which message payload points to, and the cast is unchecked, so payload must be of
// the matching type. An unsupported type is logged and returns 0 without touching payload.
int QvnCrypto::encryptData(const std::string& plaintext, encryptWhat_t type, void* payload,
                           const QvnKey& key, const QvnKey& nonce) {
  if (type != ENCRYPT_HASH && type != ENCRYPT_SPLITKEYS_PTS) {
    QVN_LOG(1, "Invalid encryption request");
    return 0;
  }
  std::string buffer(plaintext);
  encryptInPlace(buffer, key, nonce);
  if (type == ENCRYPT_HASH) {
    static_cast<Shared::EncryptedFileHash*>(payload)->set_data(std::move(buffer));
  } else {
    static_cast<Shared::EncryptedSplitKeysPts*>(payload)->set_data(std::move(buffer));
  }
  return 0;
}

// Returns the plaintext, or an empty string after logging when the data is shorter than a tag or
// fails verification.
std::string QvnCrypto::decryptData(const std::string& ciphertext, const QvnKey& key,
                                   const QvnKey& nonce) {
  std::string buffer(ciphertext);
  if (!decryptInPlace(buffer, key, nonce)) {
    QVN_LOG(1, "Data decryption failed!");
    return "";
  }
  return buffer;
}

// Only advises the kernel; madvise results are ignored, and the buffer is usable either way.
void QvnCrypto::reserveBuffer(std::string& buffer, size_t capacity) {
  buffer.reserve(capacity);
  // Faulting in a large fresh buffer one 4 KiB page at a time costs more than
  // reading and encrypting it; ask for huge pages and fault it in at once.
  static constexpr size_t kWorthIt = 4 << 20;
  // Below 4 MiB of capacity the page faults are cheap enough to leave alone.
  if (buffer.capacity() < kWorthIt) return;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // Advises only the spare capacity past size(), which holds no data yet. The range is shrunk
  // inward to whole pages because madvise needs page-aligned addresses: with 4096-byte pages,
  // begin 0x1010 and end 0x9008 give 0x2000 to 0x9000.
  const uintptr_t begin = reinterpret_cast<uintptr_t>(buffer.data()) + buffer.size();
  const uintptr_t end = reinterpret_cast<uintptr_t>(buffer.data()) + buffer.capacity();
  const uintptr_t alignedBegin = (begin + page - 1) & ~(page - 1);
  const uintptr_t alignedEnd = end & ~(page - 1);
  if (alignedEnd <= alignedBegin) return;
  void* region = reinterpret_cast<void*>(alignedBegin);
  const size_t length = alignedEnd - alignedBegin;
#ifdef MADV_HUGEPAGE
  ::madvise(region, length, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
  ::madvise(region, length, MADV_POPULATE_WRITE);
#endif
}

// Same unkeyed 32-byte hash as getFileHash, so a buffer hashes the same as a file holding the same
// bytes.
std::string QvnCrypto::hashData(const void* data, size_t length) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, kHashBytes);
  crypto_generichash_update(&state, static_cast<const unsigned char*>(data), length);
  return hashHex(state);
}

// Reads and hashes in one pass. Returns the hex hash, or an empty string with contents cleared
// after either failure, since readWholeFile clears contents first.
std::string QvnCrypto::loadFileWithHash(const std::string& file_path, std::string& contents) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, kHashBytes);
  ReadResult read = readWholeFile(file_path, contents, &state);
  if (read == ReadResult::kOpenFailed) {
    QVN_LOG(1, "Failed to open file: %s", file_path.c_str());
    return "";
  }
  if (read == ReadResult::kReadFailed) {
    QVN_LOG(1, "Failed to read file: %s", file_path.c_str());
    return "";
  }
  return hashHex(state);
}

// Encrypts over the same memory, which libsodium allows when output and input start together. No
// associated data is bound, and the ciphertext ends with the tag, so its size is the plain length
// plus tagBytes.
void QvnCrypto::encryptInPlace(std::string& buffer, const QvnKey& key, const QvnKey& nonce) {
  size_t plainLength = buffer.size();
  // Reallocates unless capacity was reserved beforehand, as readWholeFile does.
  buffer.resize(plainLength + tagBytes);
  auto* bytes = reinterpret_cast<unsigned char*>(&buffer[0]);
  unsigned long long cipherLength = 0;
  crypto_aead_aegis256_encrypt(bytes, &cipherLength, bytes, plainLength, nullptr, 0, nullptr,
                               nonce.data(), key.data());
}

bool QvnCrypto::decryptInPlace(std::string& buffer, const QvnKey& key, const QvnKey& nonce) {
  // Anything shorter than a tag cannot be a ciphertext, so it is wiped and rejected.
  if (buffer.size() < tagBytes) {
    sodium_memzero(&buffer[0], buffer.size());
    return false;
  }
  auto* bytes = reinterpret_cast<unsigned char*>(&buffer[0]);
  unsigned long long plainLength = 0;
  if (crypto_aead_aegis256_decrypt(bytes, &plainLength, nullptr, bytes, buffer.size(), nullptr, 0,
                                   nonce.data(), key.data()) != 0) {
    return false;
  }
  // Drops the trailing tag: the size becomes the ciphertext length minus tagBytes.
  buffer.resize(static_cast<size_t>(plainLength));
  return true;
}

int QvnCrypto::decryptFileInPlace(std::string& input_data, const std::string& output_file,
                                  const QvnKey& key, const QvnKey& nonce, std::string* plainHash) {
  // The plain bytes go to a temporary file beside the target and are renamed
  // over it only once they are all written, so a failure never leaves a
  // truncated or emptied file under the target's name.
  std::filesystem::path target(output_file);
  std::filesystem::path folder = target.parent_path();
  // mkostemp replaces the trailing XXXXXX in place, so temporary then names the created file.
  // Creating it in the target's folder keeps the later rename on one filesystem.
  std::string temporary = (folder.empty() ? std::string(".") : folder.string()) + "/.qvn-plain-XXXXXX";
  FileDescriptor fd(::mkostemp(&temporary[0], O_CLOEXEC));
  // A target with no file name (such as a path ending in '/') is rejected only after mkostemp has
  // run, so the file just created is removed.
  if (fd.get() < 0 || target.filename().empty()) {
    if (fd.get() >= 0) ::unlink(temporary.c_str());
    QVN_LOG(1, "Failed to open output files");
    return -1;
  }
  // On failure the temporary file is unlinked and its descriptor is closed by the destructor;
  // input_data keeps its full size.
  if (!decryptInPlace(input_data, key, nonce)) {
    ::unlink(temporary.c_str());
    QVN_LOG(1, "File decryption failed!");
    return -1;
  }

  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, kHashBytes);
  // The plain bytes no longer change, so a large one is hashed on a second
  // thread while it is written.
  OverlappedHasher overlapped(&state, input_data.data());
  const bool overlapping =
      plainHash != nullptr && input_data.size() >= kOverlapFrom && overlapped.start();
  // The whole plaintext is published at once because it is already final; the worker hashes while
  // the writes below proceed.
  if (overlapping) overlapped.publish(input_data.size());
  bool written = true;
  // Writes in 4 MiB steps and stops at the first failed write.
  for (size_t offset = 0; offset < input_data.size() && written; offset += kReadChunk) {
    size_t length = std::min(kReadChunk, input_data.size() - offset);
    if (plainHash != nullptr && !overlapping) {
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(&input_data[offset]),
                                length);
    }
    written = writeAll(fd.get(), &input_data[offset], length);
  }
  // The sync waits on the disk, not the processor: let the hash run on meanwhile.
  written = written && ::fsync(fd.get()) == 0;
  // close() can report a deferred write error, so its result counts too; release() keeps the
  // destructor from closing the descriptor again.
  written = (::close(fd.release()) == 0) && written;
  // The worker must be joined before state is finalised, and before any return, because it reads
  // input_data.
  overlapped.finish();
  // On POSIX filesystems rename replaces an existing target atomically, so readers see either the
  // old file or the complete new one.
  if (!written || std::rename(temporary.c_str(), output_file.c_str()) != 0) {
    ::unlink(temporary.c_str());
    QVN_LOG(1, "Failed to write output file: %s", output_file.c_str());
    return -1;
  }
  // plainHash is set only after the rename succeeds, so a failed call leaves it unchanged.
  if (plainHash != nullptr) *plainHash = hashHex(state);
  return 0;
}

// Key image paths are kgm_path + ikm and kgm_path + salt joined with no separator, so kgm_path
// must end in one when it names a folder. The outputs are zeroed first so a false return leaves no
// earlier key material in them.
bool QvnCrypto::deriveShareKeyPair(const std::string& kgm_path, const std::string& ikm,
                                   const std::string& salt, const std::string& info,
                                   QvnKey& cipherKeyMetadata, QvnKey& nonceMetadata) {
  sodium_memzero(cipherKeyMetadata.data(), cipherKeyMetadata.size());
  sodium_memzero(nonceMetadata.data(), nonceMetadata.size());
  std::string ikmHash = getFileHash(kgm_path + ikm);
  std::string saltHash = getFileHash(kgm_path + salt);
  if (ikmHash.empty() || saltHash.empty()) {
    // Zero material would give a fixed key that anyone can compute.
    QVN_LOG(1, "Key image missing, no key derived");
    return false;
  }
  customHKDF(ikmHash, saltHash + sensorSalt, info, cipherKeyMetadata, nonceMetadata);
  sodium_memzero(&ikmHash[0], ikmHash.size());
  return true;
}

// Like deriveShareKeyPair, but the key image hash is first XORed with the decimal text of secret,
// so each secret gives a different key from the same images.
bool QvnCrypto::deriveFileKeyPair(const std::string& kgm_path, const std::string& ikm,
                                  const std::string& salt, const std::string& info,
                                  uint64_t secret, QvnKey& cipherKey, QvnKey& nonce) {
  sodium_memzero(cipherKey.data(), cipherKey.size());
  sodium_memzero(nonce.data(), nonce.size());
  std::string ikmHash = getFileHash(kgm_path + ikm);
  std::string saltHash = getFileHash(kgm_path + salt);
  if (ikmHash.empty() || saltHash.empty()) {
    QVN_LOG(1, "Key image missing, no key derived");
    return false;
  }
  std::string secretText = std::to_string(secret);
  // A 19-digit secret mixes only the first 19 hash characters and gives 38 hex characters, of
  // which customHKDF uses the first 32.
  std::string dynamicIkm = xorStrings(ikmHash, secretText);
  customHKDF(dynamicIkm, saltHash + sensorSalt, info, cipherKey, nonce);
  sodium_memzero(&secretText[0], secretText.size());
  sodium_memzero(&dynamicIkm[0], dynamicIkm.size());
  sodium_memzero(&ikmHash[0], ikmHash.size());
  return true;
}
