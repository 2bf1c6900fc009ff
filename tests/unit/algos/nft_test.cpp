/*
 * Exercises QvnNFT's batches of small PNG key images, which are written under a name prefix and
 * appended to a ';'-terminated list. It also covers single images, random picks from a range, and
 * deletion. NftTest gives each test its own folder named after the test and routes the engine's
 * log into a file there. Tests check both the files on disk and the level tag that starts each log
 * line, "[4] " on success and "[1] " on failure.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "qvn_nft.h"

namespace fs = std::filesystem;

namespace {

// Every name must end in ';'. Text after the last ';' is dropped and fails the test, so "a;b;"
// gives a and b, while "a;b" gives only a.
std::vector<std::string> splitList(const std::string& list) {
  std::vector<std::string> names;
  size_t start = 0;
  size_t end;
  while ((end = list.find(';', start)) != std::string::npos) {
    names.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(start, list.size()) << "list must end in ';': " << list;
  return names;
}

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each test works in a folder of its own and captures the log lines it causes.
class NftTest : public ::testing::Test {
 protected:
  // Each test's folder is nft-<test name> in the working directory. A trailing '/' is added so
  // later names can be appended by plain concatenation.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::current_path() / (std::string("nft-") + info->name());
    std::error_code ec;
    fs::create_directories(dir_, ec);
    ASSERT_FALSE(ec) << dir_;
    dir_ += "/";
    logPath_ = dir_ + "log.txt";
    setenv("QVN_LOG_FILE", logPath_.c_str(), 1);
  }
  // Unsets rather than restores, so each SetUp must set the variable again.
  void TearDown() override { unsetenv("QVN_LOG_FILE"); }

  std::string log() const { return readBytes(logPath_); }

  // The whole captured line holding `text`, or "" when none does.
  std::string logLineWith(const std::string& text) const {
    // Lines are read in order and the first match is returned, so an earlier line wins when a
    // message repeats.
    std::ifstream in(logPath_);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(text) != std::string::npos) return line;
    }
    return "";
  }

  std::string dir_;
  std::string logPath_;
};

const char kPngSignature[] = "\x89PNG\r\n\x1a\n";

// Checks the first eight bytes against the PNG signature, then decodes the image: it must have
// three 8-bit channels, each side between 12 and 15 pixels, and not be all zero. reshape(1) views
// the channels as one because countNonZero accepts only single-channel input.
void expectKeyImage(const std::string& path) {
  EXPECT_EQ(readBytes(path).substr(0, 8), std::string(kPngSignature, 8)) << path;
  cv::Mat image = cv::imread(path, cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(image.empty()) << path;
  EXPECT_EQ(image.type(), CV_8UC3) << path;
  EXPECT_GE(image.rows, 12) << path;
  EXPECT_LE(image.rows, 15) << path;
  EXPECT_GE(image.cols, 12) << path;
  EXPECT_LE(image.cols, 15) << path;
  EXPECT_GT(cv::countNonZero(image.reshape(1)), 0) << "blank image " << path;
}

struct BatchCase {
  int32_t min;
  int32_t max;
  size_t fewest;
  size_t most;
};

TEST_F(NftTest, BatchWritesNumberedPngsAndListsThem) {
  // max is exclusive, so {2, 6} must give two to five images and {1, 2} exactly one. Each case
  // runs twelve times, each run in its own numbered folder.
  const BatchCase cases[] = {{2, 6, 2, 5}, {3, 3, 3, 3}, {1, 2, 1, 1}, {5, 5, 5, 5}};
  std::set<size_t> sizesSeen;
  int batch = 0;
  for (const BatchCase& c : cases) {
    for (int repeat = 0; repeat < 12; ++repeat, ++batch) {
      SCOPED_TRACE("min " + std::to_string(c.min) + " max " + std::to_string(c.max) + " repeat " +
                   std::to_string(repeat));
      const std::string folder = dir_ + std::to_string(batch) + "/";
      std::error_code ec;
      fs::create_directory(folder, ec);
      const std::string epoch = std::to_string(std::time(nullptr));
      // The list starts with an earlier entry to show that new names are appended after it, not
      // written over it.
      std::string list = "earlier;";
      QvnNFT nft;
      ASSERT_TRUE(nft.createNftBunch(list, folder + epoch, c.min, c.max));

      std::vector<std::string> names = splitList(list);
      ASSERT_FALSE(names.empty());
      EXPECT_EQ(names.front(), "earlier");
      names.erase(names.begin());
      EXPECT_GE(names.size(), c.fewest);
      EXPECT_LE(names.size(), c.most);
      // Sizes from the 2..5 batches are collected to check at the end that the size varies across
      // twelve draws.
      if (c.min == 2 && c.max == 6) sizesSeen.insert(names.size());
      for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(names[i], folder + epoch + "_" + std::to_string(i + 1) + ".png");
        expectKeyImage(names[i]);
        // rfind at position 0 tests whether the line starts with the level tag "[4] ".
        EXPECT_EQ(logLineWith("Created NFT " + names[i]).rfind("[4] ", 0), 0u) << names[i];
      }
      // Counting the files in the folder shows that nothing beyond the listed images was written.
      size_t files = 0;
      for (const auto& entry : fs::directory_iterator(folder, ec)) files += entry.is_regular_file() ? 1 : 0;
      EXPECT_EQ(files, names.size()) << "only the listed images are written";
    }
  }
  EXPECT_GT(sizesSeen.size(), 1u) << "a batch of 2..5 should not always have the same size";
}

TEST_F(NftTest, BatchesAndImagesDiffer) {
  std::string first, second;
  QvnNFT nft;
  ASSERT_TRUE(nft.createNftBunch(first, dir_ + "a", 3, 3));
  ASSERT_TRUE(nft.createNftBunch(second, dir_ + "b", 3, 3));
  std::set<std::string> contents;
  for (const std::string& path : splitList(first)) contents.insert(readBytes(path));
  for (const std::string& path : splitList(second)) contents.insert(readBytes(path));
  // All six images from two batches of three must have different bytes.
  EXPECT_EQ(contents.size(), 6u) << "every image of two batches is unique";
}

struct FailCase {
  const char* what;
  std::string prefix;  // relative to the test folder
};

TEST_F(NftTest, UnwritableBatchReportsFailureAndListsNothing) {
  std::ofstream(dir_ + "plainfile") << "x";
  // The second image's name is taken by a folder: the first image is written,
  // then must be withdrawn with the batch.
  std::error_code ec;
  // A folder named taken_2.png makes the second image unwritable, so this case fails after the
  // first image already exists.
  fs::create_directory(dir_ + "taken_2.png", ec);
  ASSERT_FALSE(ec);
  const FailCase cases[] = {
      {"missing folder", "missing/1765700000"},
      {"parent is a file", "plainfile/1765700000"},
      {"second image blocked", "taken"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string prefix = dir_ + c.prefix;
    std::string list = "earlier;";
    QvnNFT nft;
    EXPECT_FALSE(nft.createNftBunch(list, prefix, 3, 3));
    // After every failure the list is unchanged and no image of the batch is left, the first
    // included.
    EXPECT_EQ(list, "earlier;");
    EXPECT_FALSE(fs::exists(prefix + "_1.png", ec)) << "no image of a failed batch stays";
    EXPECT_FALSE(fs::exists(prefix + "_3.png", ec));
    EXPECT_EQ(logLineWith("Unable to create NFT batch " + prefix).rfind("[1] ", 0), 0u) << log();
  }
  EXPECT_EQ(logLineWith("Unable to write NFT " + dir_ + "taken_2.png").rfind("[1] ", 0), 0u) << log();
  EXPECT_TRUE(fs::is_directory(dir_ + "taken_2.png", ec));
}

TEST_F(NftTest, InvalidBatchSizeIsRefused) {
  // Each refused case has min below 1 or max below min. The log text writes the range as [min,
  // max).
  const std::pair<int32_t, int32_t> cases[] = {{0, 0}, {0, 3}, {-2, 6}, {4, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + ", " + std::to_string(c.second));
    std::string list;
    QvnNFT nft;
    EXPECT_FALSE(nft.createNftBunch(list, dir_ + "x", c.first, c.second));
    EXPECT_EQ(list, "");
    const std::string text =
        "Invalid NFT batch size [" + std::to_string(c.first) + ", " + std::to_string(c.second) + ")";
    EXPECT_EQ(logLineWith(text).rfind("[1] ", 0), 0u) << log();
  }
  std::error_code ec;
  EXPECT_FALSE(fs::exists(dir_ + "x_1.png", ec));
}

TEST_F(NftTest, SingleImageReportsWhetherItWasWritten) {
  QvnNFT nft;
  ASSERT_TRUE(nft.createNft(dir_ + "one.png"));
  expectKeyImage(dir_ + "one.png");

  const std::string missing = dir_ + "missing/one.png";
  // A path in a missing folder returns false, writes nothing and logs the failure at level [1].
  EXPECT_FALSE(nft.createNft(missing));
  std::error_code ec;
  EXPECT_FALSE(fs::exists(missing, ec));
  EXPECT_EQ(logLineWith("Unable to write NFT " + missing).rfind("[1] ", 0), 0u) << log();
}

struct PickCase {
  uint32_t min;
  uint32_t max;
  uint64_t count;
  size_t expectedSize;
};

TEST(NftPick, DrawsCountNumbersWithinInclusiveRange) {
  // Ranges are inclusive: {1, 1} repeats 1, and a count of 0 or a min above max gives an empty
  // result. The full 32-bit range must work, and 400 draws from 1..4 must hit all four values.
  const PickCase cases[] = {
      {1, 1, 2, 2}, {1, 4, 0, 0}, {1, 4, 400, 400}, {5, 4, 3, 0}, {0, UINT32_MAX, 3, 3},
  };
  QvnNFT nft;
  for (const PickCase& c : cases) {
    SCOPED_TRACE("min " + std::to_string(c.min) + " max " + std::to_string(c.max) + " count " +
                 std::to_string(c.count));
    std::vector<uint32_t> picks = nft.pickNftsFromRange(c.min, c.max, c.count);
    ASSERT_EQ(picks.size(), c.expectedSize);
    for (uint32_t p : picks) {
      EXPECT_GE(p, c.min);
      EXPECT_LE(p, c.max);
    }
    if (c.count == 400) {
      EXPECT_EQ(std::set<uint32_t>(picks.begin(), picks.end()).size(), 4u) << "both ends are reachable";
    }
  }
}

TEST_F(NftTest, DeleteNftLeavesTheFile) {
  const std::string path = dir_ + "kept.png";
  QvnNFT nft;
  ASSERT_TRUE(nft.createNft(path));
  // deleteNft returns 0 here, yet the file stays on disk.
  EXPECT_EQ(nft.deleteNft(path), 0u);
  std::error_code ec;
  EXPECT_TRUE(fs::exists(path, ec));
}

}  // namespace
