// Protects generated files through the engine's encryption and compares it
// with hashing the same file by `b2sum -l 256`: wall time, throughput, peak
// resident memory per file size. Run by hand:
//
//   protect_bench [--skip-1g] [--dir <folder>]
//
// Each protection runs in a child process of its own, so its peak resident
// memory is that protection's alone. Targets: protection at most 1.6 times
// b2sum's time, peak memory at most 1.3 times the file size.
#include <fcntl.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qvn_crypto.h"
#include "qvn_si.h"

namespace fs = std::filesystem;

namespace {

// Two chats with the same recipe: protecting the same content again for the
// same chat would only look up the first container.
constexpr int kChatIds[] = {7, 8};
constexpr double kMiB = 1024.0 * 1024.0;

double seconds(std::chrono::steady_clock::time_point from,
               std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

bool writeRandomFile(const std::string& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<unsigned char> block(1 << 20);
  uint64_t left = size;
  bool ok = true;
  while (left > 0 && ok) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    randombytes_buf(block.data(), chunk);
    ok = ::write(fd, block.data(), chunk) == static_cast<ssize_t>(chunk);
    left -= chunk;
  }
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  return ok;
}

// Runs a function in a child process; returns its exit status and fills the
// child's own resource usage.
template <typename Function>
int runInChild(Function function, struct rusage& usage) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) _exit(function());
  int status = 0;
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The chat, its recipe and the recipe's two images, as the handshake would
// have left them.
int setUpChat(const std::string& workdir) {
  SystemInstance& si = SystemInstance::getInstance();
  std::string imageDir = workdir + "/images/";
  fs::create_directories(imageDir);
  std::vector<unsigned char> image(400);
  for (const char* name : {"1_1.png", "1_2.png"}) {
    randombytes_buf(image.data(), image.size());
    std::ofstream(imageDir + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
  }
  for (int chatId : kChatIds) {
    if (si.setChat(chatId, QVN_CHAT_TYPE_SINGLE, "bench peer") != QVN_SUCCESS) return 1;
    if (si.updateChatProtection(chatId, 1) != QVN_SUCCESS) return 1;
    if (si.insertSentKdfsTB(chatId, "bench_kdf", imageDir, "HKDF-SHA256", "1_1.png", "1_2.png",
                            "info") != QVN_SUCCESS) {
      return 1;
    }
  }
  return 0;
}

struct ProtectResult {
  double wallSeconds = -1;
  std::string hash;
  std::string container;
};

// Protects `name` in `dir` in a child; the child reports its time, the
// recorded hash and the container through a pipe.
ProtectResult protectInChild(int chatId, const std::string& dir, const std::string& name,
                             struct rusage& usage) {
  int fds[2];
  ProtectResult result;
  if (::pipe(fds) != 0) return result;
  int status = runInChild(
      [&]() {
        ::close(fds[0]);
        SystemInstance& si = SystemInstance::getInstance();
        auto start = std::chrono::steady_clock::now();
        std::string container = si.qvn_encrypt_a_file(chatId, dir, name, false);
        auto end = std::chrono::steady_clock::now();
        if (container.empty()) return 2;
        std::string hash;
        if (si.getSentSplitKeysTB(chatId, fs::path(container).filename().string(), hash) !=
            QVN_SUCCESS) {
          return 3;
        }
        std::string report =
            std::to_string(seconds(start, end)) + "\n" + hash + "\n" + container + "\n";
        ssize_t ignored = ::write(fds[1], report.data(), report.size());
        (void)ignored;
        ::close(fds[1]);
        return 0;
      },
      usage);
  ::close(fds[1]);
  std::string report;
  char buffer[512];
  ssize_t got;
  while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0)
    report.append(buffer, static_cast<size_t>(got));
  ::close(fds[0]);
  if (status != 0) {
    std::printf("  protection failed in the child (status %d)\n", status);
    return result;
  }
  size_t first = report.find('\n');
  size_t second = report.find('\n', first + 1);
  size_t third = report.find('\n', second + 1);
  if (first == std::string::npos || second == std::string::npos || third == std::string::npos) {
    return result;
  }
  result.wallSeconds = std::stod(report.substr(0, first));
  result.hash = report.substr(first + 1, second - first - 1);
  result.container = report.substr(second + 1, third - second - 1);
  return result;
}

// The engine's own BLAKE2b-256 of the file alone, in a child: the floor
// under any protection, since the hash must be known before the container.
double timeEngineHash(const std::string& path) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  struct rusage usage {};
  int status = runInChild(
      [&]() {
        ::close(fds[0]);
        auto start = std::chrono::steady_clock::now();
        std::string hash = QvnCrypto().getFileHash(path);
        double elapsed = seconds(start, std::chrono::steady_clock::now());
        if (hash.empty()) return 2;
        ssize_t ignored = ::write(fds[1], &elapsed, sizeof elapsed);
        (void)ignored;
        return 0;
      },
      usage);
  ::close(fds[1]);
  double elapsed = -1;
  if (status != 0 || ::read(fds[0], &elapsed, sizeof elapsed) != sizeof elapsed) elapsed = -1;
  ::close(fds[0]);
  return elapsed;
}

// `b2sum -l 256 path`: wall seconds and the hash it printed.
double timeB2sum(const std::string& path, std::string& hash) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execlp("b2sum", "b2sum", "-l", "256", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(fds[1]);
  std::string output;
  char buffer[256];
  ssize_t got;
  while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0)
    output.append(buffer, static_cast<size_t>(got));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  hash = output.substr(0, output.find(' '));
  return seconds(start, end);
}

bool benchOne(const std::string& dir, const std::string& name, uint64_t size) {
  const std::string path = dir + "/" + name;
  std::printf("%s: %.0f MiB\n", name.c_str(), size / kMiB);
  if (!writeRandomFile(path, size)) {
    std::printf("  cannot write %s\n", path.c_str());
    return false;
  }
  // Both sides read the file from the page cache and both get two runs, the
  // better one counting (b2sum's first run also warms the cache).
  std::string b2Hash;
  double b2First = timeB2sum(path, b2Hash);
  struct rusage usage {};
  ProtectResult protect = protectInChild(kChatIds[0], dir, name, usage);
  double b2Second = timeB2sum(path, b2Hash);
  std::error_code ec;
  fs::remove(protect.container, ec);
  struct rusage secondUsage {};
  ProtectResult second = protectInChild(kChatIds[1], dir, name, secondUsage);
  double engineHash = timeEngineHash(path);
  if (protect.wallSeconds < 0 || second.wallSeconds < 0 || b2First < 0 || b2Second < 0) {
    return false;
  }
  std::printf("  protect runs: %.3f s and %.3f s\n", protect.wallSeconds, second.wallSeconds);
  usage.ru_maxrss = std::max(usage.ru_maxrss, secondUsage.ru_maxrss);
  if (second.wallSeconds < protect.wallSeconds) std::swap(protect, second);
  fs::remove(second.container, ec);
  double b2 = std::min(b2First, b2Second);

  double megabytes = size / 1e6;
  double peakBytes = static_cast<double>(usage.ru_maxrss) * 1024.0;
  double memoryRatio = peakBytes / static_cast<double>(size);
  double timeRatio = protect.wallSeconds / b2;
  std::printf("  protect: %.3f s, %.0f MB/s\n", protect.wallSeconds,
              megabytes / protect.wallSeconds);
  std::printf("  b2sum -l 256: %.3f s, %.0f MB/s (runs %.3f s and %.3f s)\n", b2, megabytes / b2,
              b2First, b2Second);
  std::printf("  engine's hash alone (QvnCrypto::getFileHash): %.3f s = %.3f x b2sum\n", engineHash,
              engineHash / b2);
  std::printf("  peak resident memory: %.1f MiB = %.3f x file size (target <= 1.3) %s\n",
              peakBytes / kMiB, memoryRatio, memoryRatio <= 1.3 ? "ok" : "MISSED");
  std::printf("  time ratio to b2sum: %.3f (target <= 1.6) %s\n", timeRatio,
              timeRatio <= 1.6 ? "ok" : "MISSED");
  std::printf("  hash recorded %s b2sum\n", protect.hash == b2Hash ? "matches" : "DIFFERS FROM");
  fs::remove(protect.container, ec);
  fs::remove(path, ec);
  return memoryRatio <= 1.3 && timeRatio <= 1.6 && protect.hash == b2Hash;
}

}  // namespace

int main(int argc, char** argv) {
  bool withLarge = true;
  std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--skip-1g") {
      withLarge = false;
    } else if (arg == "--dir" && i + 1 < argc) {
      base = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--skip-1g] [--dir <folder>]\n", argv[0]);
      return 2;
    }
  }
  if (sodium_init() < 0) return 1;
  std::string workdir = base + "/qvn-protect-bench-XXXXXX";
  if (::mkdtemp(workdir.data()) == nullptr || ::chdir(workdir.c_str()) != 0) {
    std::perror("work folder");
    return 1;
  }
  std::printf("work folder: %s\n", workdir.c_str());
  struct rusage usage {};
  if (runInChild([&]() { return setUpChat(workdir); }, usage) != 0) {
    std::printf("setting up the chat failed\n");
    return 1;
  }
  const std::string files = workdir + "/files";
  fs::create_directories(files);

  bool met = benchOne(files, "bench-64m.bin", 64ull << 20);
  if (withLarge) met = benchOne(files, "bench-1g.bin", 1ull << 30) && met;

  std::error_code ec;
  fs::remove_all(workdir, ec);
  std::printf("%s\n", met ? "all targets met" : "some target missed");
  return met ? 0 : 1;
}
