// Runs every test program inside a fresh temporary working directory, so the
// engine's ".quorvane/" state never lands in the source or build tree and no
// two runs share a database.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string dir = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  dir += "/qvn-test-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr || chdir(dir.c_str()) != 0) {
    std::perror("test working directory");
    return 2;
  }
  return RUN_ALL_TESTS();
}
