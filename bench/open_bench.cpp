// Opening a container, on the owner's road and on the recipient's road, for
// generated 64 MiB and 1 GiB files, against `b2sum -l 256` of the same plain
// file in the same run. Each measured run is a child process of its own, so
// its peak resident memory is its own.
//
//   open_bench [size-in-MiB ...]     (default: 64 1024)
//
// Targets: open (with its hash check) at most 1.6 x b2sum's time; peak
// resident memory at most 1.3 x the file size.

#include <fcntl.h>
#include <gmp.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "QuorvaneBlob.pb.h"
#include "qvn.h"
#include "qvn_crypto.h"
#include "qvn_si.h"
#include "qvn_splitkeys.h"

namespace fs = std::filesystem;

namespace {

// Chat id passed to every engine call, so the records made at setup and by protect belong to the
// chat that the opens name.
constexpr int kChat = 7;
// Runs per size and road; median keeps the middle time, so with 3 runs the second-fastest one
// counts.
constexpr int kRuns = 3;
// Recipe name stored in the sent and received key-derivation records, in the container's kdfs list
// and in both split-key records, tying them to one another.
const char* kRecipe = "bench-recipe";

struct Measure {
  double seconds = 0;
  long maxRssKiB = 0;
  bool ok = false;
};

// Seconds on the monotonic clock; only differences are used, so the epoch does not matter.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Runs `body` in a child; the child reports through a pipe whether it
// succeeded and how long the measured part took. Peak memory comes from wait4.
template <typename Body>
Measure inChild(Body body) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Stays -1 if the body never sets it.
    double seconds = -1;
    bool ok = body(seconds);
    char line[64];
    int n = std::snprintf(line, sizeof line, "%d %.6f", ok ? 1 : 0, seconds);
    ssize_t ignored = write(fds[1], line, static_cast<size_t>(n));
    (void)ignored;
    // _exit skips static destructors and atexit handlers, so the engine objects built in the child
    // are not torn down and stdio buffers copied from the parent are not flushed a second time.
    _exit(0);
  }
  close(fds[1]);
  char line[64] = {};
  // One read is enough: the child sends under 64 bytes in a single write. If the child dies before
  // writing, its end of the pipe closes, read returns 0 and ok stays false.
  ssize_t got = read(fds[0], line, sizeof line - 1);
  close(fds[0]);
  int status = 0;
  struct rusage usage {};
  // ru_maxrss here is the child's own peak, in KiB on Linux.
  wait4(pid, &status, 0, &usage);
  Measure m;
  int ok = 0;
  if (got > 0 && std::sscanf(line, "%d %lf", &ok, &m.seconds) == 2) m.ok = ok == 1;
  // A child killed by a signal counts as failed even if it already reported success.
  m.ok = m.ok && WIFEXITED(status);
  m.maxRssKiB = usage.ru_maxrss;
  return m;
}

Measure runB2sum(const std::string& file) {
  int devnull = open("/dev/null", O_WRONLY);
  // The clock starts before fork, so b2sum's time includes process start and exec.
  double start = now();
  pid_t pid = fork();
  if (pid == 0) {
    // The printed hash goes to /dev/null; only the time and exit status matter.
    dup2(devnull, 1);
    execlp("b2sum", "b2sum", "-l", "256", file.c_str(), static_cast<char*>(nullptr));
    // Reached only if exec failed; 127 makes m.ok false.
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  Measure m;
  m.seconds = now() - start;
  m.maxRssKiB = usage.ru_maxrss;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  close(devnull);
  return m;
}

bool writeRandomFile(const std::string& path, size_t bytes) {
  // 1 MiB block refilled with random bytes each pass; the last block may be shorter, e.g. 64 MiB
  // takes 64 full blocks.
  std::vector<unsigned char> block(1 << 20);
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  for (size_t done = 0; done < bytes; done += block.size()) {
    size_t n = std::min(block.size(), bytes - done);
    randombytes_buf(block.data(), n);
    if (std::fwrite(block.data(), 1, n, out) != n) {
      std::fclose(out);
      return false;
    }
  }
  return std::fclose(out) == 0;
}

// The chat, its recipe in both directions and its key images: what the
// handshake would have left.
bool setUpChat(const std::string& imageDir) {
  // Runs in a child, so this singleton belongs to that child alone.
  SystemInstance& si = SystemInstance::getInstance();
  fs::create_directories(imageDir);
  std::ofstream(imageDir + "1_1.png") << "benchmark ikm image";
  std::ofstream(imageDir + "1_2.png") << "benchmark salt image";
  // The && chain stops at the first failing step; the same recipe goes into both directions so
  // each road can find it.
  return si.setChat(kChat, QVN_CHAT_TYPE_SINGLE, "peer") == QVN_SUCCESS &&
         si.updateChatProtection(kChat, QVN_PEER_PROTECTED) == QVN_SUCCESS &&
         si.insertSentKdfsTB(kChat, kRecipe, imageDir, "HKDF", "1_1.png", "1_2.png", "info") ==
             QVN_SUCCESS &&
         si.insertReceivedKdfsTB(kChat, kRecipe, imageDir, "HKDF", "1_1.png", "1_2.png",
                                 "info") == QVN_SUCCESS;
}

// Writes the container of `plainPath` as `containerPath` with stored name
// `storedName`, and the share records of both roads.
bool protect(const std::string& imageDir, const std::string& plainPath,
             const std::string& containerPath, const std::string& storedName) {
  SystemInstance& si = SystemInstance::getInstance();
  QvnCrypto crypto;
  QvnSplitKeys splitKeys;
  // The secret yields 8 shares: points 0–3 go to the owner's record, 4–7 are encrypted into the
  // container, and all 8 go into the sent record.
  uint64_t secret = splitKeys.generateRandomTopSecret();
  mpz_t xs[8], ys[8];
  splitKeys.getPeerSplitKeysShares(secret, xs, ys);
  std::string myPts = splitKeys.sharePointsText(xs, ys, 0, 3);
  std::string peerPts = splitKeys.sharePointsText(xs, ys, 4, 7);
  std::string allPts = splitKeys.sharePointsText(xs, ys, 0, 7);
  // mpz_clears takes a null-ended list; each pair filled above is released here.
  for (int i = 0; i < 8; ++i) mpz_clears(xs[i], ys[i], nullptr);

  QvnKey shareKey{}, shareNonce{}, fileKey{}, fileNonce{};
  if (!crypto.deriveShareKeyPair(imageDir, "1_1.png", "1_2.png", "info", shareKey, shareNonce) ||
      !crypto.deriveFileKeyPair(imageDir, "1_1.png", "1_2.png", "info", secret, fileKey,
                                fileNonce)) {
    return false;
  }
  Blob blob;
  std::string* payload = blob.mutable_payload()->mutable_data();
  std::string hash = crypto.loadFileWithHash(plainPath, *payload);
  // An empty hash means the file could not be loaded.
  if (hash.empty()) return false;
  // The loaded payload is encrypted in its own buffer with the file key derived from the secret.
  crypto.encryptInPlace(*payload, fileKey, fileNonce);
  blob.mutable_hash()->set_data(hash);
  blob.add_kgms("1_1.png");
  blob.add_kdfs(kRecipe);
  (void)crypto.encryptData(peerPts, ENCRYPT_SPLITKEYS_PTS, blob.mutable_splitkeyspts(), shareKey,
                           shareNonce);
  blob.set_filename(storedName);
  {
    // The inner scope closes the stream, so the container is flushed before the records are
    // inserted.
    std::ofstream out(containerPath, std::ios::binary | std::ios::trunc);
    if (!blob.SerializeToOstream(&out)) return false;
  }
  // The owner's points, encrypted under the share key, go into the received record.
  Shared::EncryptedSplitKeysPts ownerCipher;
  (void)crypto.encryptData(myPts, ENCRYPT_SPLITKEYS_PTS, &ownerCipher, shareKey, shareNonce);
  // Records are keyed by storedName + ".qvn", the same name main passes to runOpen as
  // containerName.
  return si.insertSentSplitKeysTB(kChat, storedName + ".qvn", hash, kRecipe, secret, myPts,
                                  allPts) == QVN_SUCCESS &&
         si.insertReceivedSplitKeysTB(kChat, storedName + ".qvn", hash, kRecipe,
                                      QVN_SPLITKEYS_STATE_TYPE_SPLITKEYS_ACTIVE, 4,
                                      ownerCipher.data(), 1, 1, 600) == QVN_SUCCESS;
}

Measure runOpen(const std::string& dir, const std::string& containerName,
                const std::string& expectedOutput, bool outgoing) {
  std::error_code ec;
  // Removing the old output first means a file from an earlier run cannot pass for this one.
  fs::remove(expectedOutput, ec);
  return inChild([&](double& seconds) {
    SystemInstance& si = SystemInstance::getInstance();
    double start = now();
    std::string answer = si.qvn_decrypt_a_file(kChat, dir, containerName, outgoing);
    seconds = now() - start;
    // Success only when the engine returns exactly the expected output path; outgoing true is the
    // owner's road.
    return answer == expectedOutput;
  });
}

// Sorts by time and takes the middle run, e.g. 2.1, 1.9, 2.0 s gives 2.0 s; ok requires every run
// to pass, and peak RSS is the largest of all runs, not the median run's.
Measure median(std::vector<Measure> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const Measure& a, const Measure& b) { return a.seconds < b.seconds; });
  Measure m = runs[runs.size() / 2];
  for (const Measure& r : runs) {
    m.ok = m.ok && r.ok;
    m.maxRssKiB = std::max(m.maxRssKiB, r.maxRssKiB);
  }
  return m;
}

void report(const char* what, const Measure& m, double bytes, const Measure& base) {
  // MB/s is decimal. For example, 64 MiB is 67.1 MB, so 0.5 s gives 134.2 MB/s, and a peak of
  // 70000 KiB gives 70000 × 1024 / 67108864 = 1.068 x file.
  std::printf("  %-16s %s %8.3f s %9.1f MB/s  peak RSS %7.1f MiB = %5.3f x file  %5.2f x b2sum\n",
              what, m.ok ? "ok  " : "FAIL", m.seconds, bytes / 1e6 / m.seconds,
              m.maxRssKiB / 1024.0, m.maxRssKiB * 1024.0 / bytes, m.seconds / base.seconds);
}

// A size is a whole number of MiB above 0, nothing else: strtoull would
// take any other text as 0.
bool parseSizeMiB(const char* text, size_t& mib) {
  // A first character of 1–9 rejects empty text, signs, spaces and leading zeros.
  if (*text < '1' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  // errno catches overflow, *end rejects trailing text such as "12abc", and the bound keeps mib ×
  // 1 MiB within size_t.
  if (errno != 0 || *end != '\0' || value > SIZE_MAX / (1024 * 1024)) return false;
  mib = static_cast<size_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizesMiB;
  for (int i = 1; i < argc; ++i) {
    size_t mib = 0;
    if (!parseSizeMiB(argv[i], mib)) {
      std::fprintf(stderr, "usage: %s [size-in-MiB ...]\n", argv[0]);
      return 2;
    }
    sizesMiB.push_back(mib);
  }
  // With no arguments, 64 MiB and 1 GiB are measured.
  if (sizesMiB.empty()) sizesMiB = {64, 1024};

  if (sodium_init() < 0) return 1;
  char tmpl[] = "/tmp/qvn-open-bench-XXXXXX";
  // Working inside the fresh folder keeps anything the engine writes by relative path in it, and
  // it is removed at the end.
  if (mkdtemp(tmpl) == nullptr || chdir(tmpl) != 0) return 1;
  const std::string root = tmpl;
  const std::string dir = root + "/files";
  const std::string imageDir = root + "/images/";
  fs::create_directories(dir);
  std::printf("open_bench in %s (median of %d runs; peak RSS is the largest)\n", root.c_str(),
              kRuns);

  // The parent never touches the engine: each child opens its own connection.
  Measure setup = inChild([&](double&) { return setUpChat(imageDir); });
  if (!setup.ok) {
    std::fprintf(stderr, "setup failed\n");
    return 1;
  }

  bool allOk = true;
  for (size_t mib : sizesMiB) {
    // Example: 1024 MiB gives 1073741824 bytes.
    const double bytes = static_cast<double>(mib) * 1024 * 1024;
    const std::string plain = dir + "/plain" + std::to_string(mib) + ".bin";
    const std::string stored = "opened" + std::to_string(mib) + ".bin";
    const std::string containerName = stored + ".qvn";
    if (!writeRandomFile(plain, static_cast<size_t>(bytes))) return 1;
    // Protection runs in a child of its own, so its memory never counts toward the opens.
    Measure made = inChild([&](double&) {
      return protect(imageDir, plain, dir + "/" + containerName, stored);
    });
    if (!made.ok) {
      std::fprintf(stderr, "protect failed for %zu MiB\n", mib);
      return 1;
    }
    std::vector<Measure> b2, owner, recipient;
    for (int run = 0; run < kRuns; ++run) {
      b2.push_back(runB2sum(plain));
      // Both roads write dir/stored; runOpen deletes it before each try.
      owner.push_back(runOpen(dir, containerName, dir + "/" + stored, true));
      recipient.push_back(runOpen(dir, containerName, dir + "/" + stored, false));
    }
    Measure base = median(b2);
    Measure o = median(owner);
    Measure r = median(recipient);
    std::printf("%zu MiB:\n", mib);
    report("b2sum -l 256", base, bytes, base);
    report("open (owner)", o, bytes, base);
    report("open (recipient)", r, bytes, base);
    // Exit status reflects only success; the time and memory targets are printed but not checked.
    allOk = allOk && base.ok && o.ok && r.ok;
    std::error_code ec;
    fs::remove(plain, ec);
    fs::remove(dir + "/" + containerName, ec);
    fs::remove(dir + "/" + stored, ec);
  }
  std::error_code ec;
  // Removes the temporary tree, images and engine files included.
  fs::remove_all(root, ec);
  return allOk ? 0 : 1;
}
