// Runs every test program inside a fresh temporary working directory, so the
// engine's ".quorvane/" state never lands in the source or build tree and no
// two test processes share a database. The engine may come up during static
// initialisation, before main could move elsewhere, so the program runs
// itself again as a child whose working directory is already the fresh one.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

constexpr const char* kWorkdirVariable = "QVN_TEST_WORKDIR";

int runInFreshDirectory(char** argv) {
  std::string dir = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  dir += "/qvn-test-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    std::perror("test working directory");
    return 2;
  }
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    // Death tests run the program again by its argv[0], which must still
    // name it from the new working directory.
    std::error_code ec;
    std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (!ec) argv[0] = self.data();
    if (setenv(kWorkdirVariable, dir.c_str(), 1) != 0 || chdir(dir.c_str()) != 0) _exit(2);
    execv("/proc/self/exe", argv);
    std::perror("re-running the test program");
    _exit(2);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return 2;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kWorkdirVariable) == nullptr) return runInFreshDirectory(argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
