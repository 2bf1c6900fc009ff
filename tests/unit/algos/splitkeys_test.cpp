/*
 * Tests the secret-sharing code of QvnSplitKeys. A secret in a fixed 19-digit range is spread over
 * eight points of a degree-3 polynomial modulo a prime. Any four of those points rebuild the
 * secret, and no three do. Points are written as "x,y;" text, parsed back and rebuilt, and
 * malformed, too short, repeated or mixed lists are refused. The fixture holds one QvnSplitKeys,
 * and libsodium is initialised once per suite before any random draw. LogCapture points the log at
 * a fresh file through QVN_LOG_FILE, so each test sees only the lines written after its capture
 * starts.
 */
#include "qvn_splitkeys.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The field modulus as decimal text: compared with keys.primeField, parsed into an mpz for
// rebuilding, and used to build parser rows at and above the prime.
const char* kPrime = "340282366920938463463374607431768211507";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as bytes; a file that cannot be opened yields an empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class LogCapture {
 public:
  // The old file is removed first, so contains() sees only lines logged after this object exists;
  // setenv's last argument 1 replaces any earlier QVN_LOG_FILE.
  LogCapture() : path_(std::filesystem::absolute("splitkeys-test.log").string()) {
    std::filesystem::remove(path_);
    setenv("QVN_LOG_FILE", path_.c_str(), 1);
  }
  // Only the variable is dropped; the log file stays on disk.
  ~LogCapture() { unsetenv("QVN_LOG_FILE"); }
  std::string all() const { return readFile(path_); }
  // Rereads the whole file on each call, so lines logged since the last call are included.
  bool contains(const std::string& text) const { return all().find(text) != std::string::npos; }

 private:
  std::string path_;
};

// Eight points that the test owns and clears.
struct Points {
  mpz_t x[8];
  mpz_t y[8];
  Points() {
    // Both arrays are initialised here and cleared in the destructor, so every slot can be written
    // with mpz_set.
    for (int i = 0; i < 8; ++i) mpz_inits(x[i], y[i], nullptr);
  }
  ~Points() {
    for (int i = 0; i < 8; ++i) mpz_clears(x[i], y[i], nullptr);
  }
};

// Shares as getPeerSplitKeysShares leaves them: initialised by the callee.
struct Shares {
  mpz_t x[8];
  mpz_t y[8];
  // The callee initialises all sixteen values, and the destructor below clears them.
  Shares(QvnSplitKeys& keys, uint64_t secret) { keys.getPeerSplitKeysShares(secret, x, y); }
  ~Shares() {
    for (int i = 0; i < 8; ++i) mpz_clears(x[i], y[i], nullptr);
  }
};

// Four items "x,y;" with x counting up from firstX and y in plain decimal.
bool isPointList(const std::string& text, int firstX) {
  size_t at = 0;
  // Example with firstX 5: "5,123;6,4;7,0;8,99;" passes, while "5,01;", "6,4;" or a trailing extra
  // item fails.
  for (int x = firstX; x < firstX + 4; ++x) {
    std::string head = std::to_string(x) + ",";
    if (text.compare(at, head.size(), head) != 0) return false;
    at += head.size();
    size_t end = text.find(';', at);
    // No ';' left, or ';' right after the comma, which would be an empty y.
    if (end == std::string::npos || end == at) return false;
    std::string y = text.substr(at, end - at);
    if (y.find_first_not_of("0123456789") != std::string::npos) return false;
    // A leading zero is refused except for the single digit "0".
    if (y.size() > 1 && y[0] == '0') return false;
    at = end + 1;
  }
  // Anything after the fourth ';' fails the check.
  return at == text.size();
}

class SplitKeysTest : public ::testing::Test {
 protected:
  // sodium_init gives 0 on first success, 1 if already done and a negative value on failure.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
  QvnSplitKeys keys;
};

TEST_F(SplitKeysTest, ConstantsAreTheFieldAndSecretRange) {
  // primeField is compared as text against the same decimal string.
  EXPECT_EQ(keys.primeField, kPrime);
  EXPECT_EQ(keys.minSplitKeys, 1000000000000000000ULL);
  EXPECT_EQ(keys.maxSplitKeys, 9000000000000000000ULL);
}

TEST_F(SplitKeysTest, SecretsAreNineteenDigitsWithinTheRange) {
  uint64_t smallest = UINT64_MAX, largest = 0;
  // 2000 draws, each checked against both bounds.
  for (int i = 0; i < 2000; ++i) {
    uint64_t secret = keys.generateRandomTopSecret();
    ASSERT_GE(secret, keys.minSplitKeys);
    ASSERT_LE(secret, keys.maxSplitKeys);
    // Every value in the range has 19 digits: 1000000000000000000 and 9000000000000000000 both do.
    ASSERT_EQ(std::to_string(secret).size(), 19u);
    smallest = std::min(smallest, secret);
    largest = std::max(largest, secret);
  }
  // Uniform draws spread over the range (a fixed or narrow draw would not).
  EXPECT_LT(smallest, 2000000000000000000ULL);
  // Together with the previous check, the draws must reach both outer ninths of the range.
  EXPECT_GT(largest, 8000000000000000000ULL);
}

TEST_F(SplitKeysTest, HornerEvaluationReducesModuloThePrime) {
  mpz_t coeffs[4], x, prime, result;
  for (auto& c : coeffs) mpz_init(c);
  mpz_inits(x, prime, result, nullptr);
  // Coefficients 1, 2, 3, 4 with the constant term first, at index 0.
  for (int i = 0; i < 4; ++i) mpz_set_ui(coeffs[i], static_cast<unsigned long>(i + 1));
  mpz_set_ui(x, 2);
  mpz_set_ui(prime, 1000);
  // Degree 3 means four coefficients. Horner: ((4*2+3)*2+2)*2+1 = 49, and 49 mod 1000 = 49.
  keys.evaluatePolynomial(result, coeffs, 3, x, prime);
  EXPECT_EQ(mpz_get_ui(result), 49u);  // 1 + 2*2 + 3*4 + 4*8
  mpz_set_ui(prime, 7);
  keys.evaluatePolynomial(result, coeffs, 3, x, prime);
  // 49 mod 7 = 0, which shows that the result is reduced.
  EXPECT_EQ(mpz_get_ui(result), 0u);
  for (auto& c : coeffs) mpz_clear(c);
  mpz_clears(x, prime, result, nullptr);
}

TEST_F(SplitKeysTest, AnyFourPointsInAnyOrderRebuildTheSecret) {
  mpz_t prime, rebuilt;
  mpz_inits(prime, rebuilt, nullptr);
  mpz_set_str(prime, kPrime, 10);
  // Both bounds of the range, the fixed middle value 4294967297000000000 and one random draw.
  const std::vector<uint64_t> secrets = {1000000000000000000ULL, 9000000000000000000ULL,
                                         4294967297ULL * 1000000000ULL, keys.generateRandomTopSecret()};
  for (uint64_t secret : secrets) {
    SCOPED_TRACE(secret);
    Shares shares(keys, secret);
    for (int i = 0; i < 8; ++i) {
      // The eight shares sit at x = 1..8 in order, and every y is below the prime.
      ASSERT_EQ(mpz_cmp_ui(shares.x[i], static_cast<unsigned long>(i + 1)), 0);
      ASSERT_LT(mpz_cmp(shares.y[i], prime), 0);
    }
    // All 70 choices of four points, each also in reverse order.
    for (int mask = 0; mask < 256; ++mask) {
      // Exactly the C(8,4) = 70 masks with four set bits are kept.
      if (__builtin_popcount(mask) != 4) continue;
      std::vector<int> chosen;
      for (int i = 0; i < 8; ++i)
        if (mask & (1 << i)) chosen.push_back(i);
      for (int pass = 0; pass < 2; ++pass) {
        // The second pass feeds the same four points reversed, so the result must not depend on
        // point order.
        if (pass == 1) std::reverse(chosen.begin(), chosen.end());
        Points subset;
        for (int i = 0; i < 4; ++i) {
          mpz_set(subset.x[i], shares.x[chosen[i]]);
          mpz_set(subset.y[i], shares.y[chosen[i]]);
        }
        // The count 4 tells reconstructSecret how many entries of the arrays to use.
        ASSERT_TRUE(keys.reconstructSecret(rebuilt, subset.x, subset.y, 4, prime)) << mask;
        ASSERT_EQ(mpz_get_ui(rebuilt), secret) << "points mask " << mask;
      }
    }
  }
  mpz_clears(prime, rebuilt, nullptr);
}

// Four points fix the degree-3 polynomial; any three leave its constant term
// open, so no three of the eight points give the secret back.
TEST_F(SplitKeysTest, NoThreePointsRebuildTheSecret) {
  mpz_t prime, rebuilt;
  mpz_inits(prime, rebuilt, nullptr);
  mpz_set_str(prime, kPrime, 10);
  const std::vector<uint64_t> secrets = {1000000000000000000ULL, keys.generateRandomTopSecret()};
  for (uint64_t secret : secrets) {
    SCOPED_TRACE(secret);
    Shares shares(keys, secret);
    // All 56 choices of three points.
    for (int mask = 0; mask < 256; ++mask) {
      // Exactly the C(8,3) = 56 masks with three set bits are kept.
      if (__builtin_popcount(mask) != 3) continue;
      Points subset;
      int chosen = 0;
      for (int i = 0; i < 8; ++i) {
        if ((mask & (1 << i)) == 0) continue;
        mpz_set(subset.x[chosen], shares.x[i]);
        mpz_set(subset.y[chosen], shares.y[i]);
        ++chosen;
      }
      // With three points the call still answers true; only the value it rebuilds must differ from
      // the secret.
      ASSERT_TRUE(keys.reconstructSecret(rebuilt, subset.x, subset.y, 3, prime)) << mask;
      EXPECT_NE(mpz_cmp_ui(rebuilt, secret), 0) << "points mask " << mask;
    }
  }
  mpz_clears(prime, rebuilt, nullptr);
}

TEST_F(SplitKeysTest, ShareListsRoundTripThroughTheirText) {
  // The top of the secret range.
  const uint64_t secret = 9000000000000000000ULL;
  Shares shares(keys, secret);
  // The last two arguments are inclusive indices: 0..3 gives x = 1..4, and 4..7 gives x = 5..8.
  std::string myPts = keys.sharePointsText(shares.x, shares.y, 0, 3);
  std::string peerPts = keys.sharePointsText(shares.x, shares.y, 4, 7);
  std::string allPts = keys.sharePointsText(shares.x, shares.y, 0, 7);
  EXPECT_TRUE(isPointList(myPts, 1)) << myPts;
  EXPECT_TRUE(isPointList(peerPts, 5)) << peerPts;
  // Each item carries its own ';', so the texts concatenate with no separator.
  EXPECT_EQ(allPts, myPts + peerPts);

  Points parsed;
  // All eight items are parsed, and the return value is the count.
  ASSERT_EQ(keys.splitSplitKeysPointsString(myPts + peerPts, parsed.x, parsed.y), 8);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(mpz_cmp_ui(parsed.x[i], static_cast<unsigned long>(i + 1)), 0);
    EXPECT_EQ(mpz_cmp(parsed.y[i], shares.y[i]), 0);
  }
  std::string topSecret;
  // This overload writes the secret as decimal text.
  ASSERT_TRUE(keys.reconstructSecret(parsed.x, parsed.y, topSecret, true));
  EXPECT_EQ(topSecret, "9000000000000000000");

  // Either half (four points) is enough, and the order of the halves does not matter.
  for (const std::string& text : {myPts + peerPts, peerPts + myPts, myPts, peerPts}) {
    SCOPED_TRACE(text);
    std::string rebuilt;
    ASSERT_TRUE(keys.reconstructSecretFromText(text, rebuilt));
    EXPECT_EQ(rebuilt, "9000000000000000000");
  }
}

TEST_F(SplitKeysTest, SplitsDrawFreshCoefficientsEachTime) {
  // With a clock seed, two splits in one second shared c1..c3.
  const uint64_t secret = 1234567890123456789ULL;
  Shares first(keys, secret);
  Shares second(keys, secret);
  // y at x = 1 is the secret plus c1+c2+c3 mod the prime, so equal values would point to repeated
  // coefficients.
  EXPECT_NE(mpz_cmp(first.y[0], second.y[0]), 0);
}

TEST_F(SplitKeysTest, RebuildingLogsNoSecret) {
  const uint64_t secret = 1000000000000000000ULL;
  Shares shares(keys, secret);
  std::string text = keys.sharePointsText(shares.x, shares.y, 0, 7);
  // Capture starts after the split, so only lines logged while rebuilding are checked.
  LogCapture log;
  std::string rebuilt;
  ASSERT_TRUE(keys.reconstructSecretFromText(text, rebuilt));
  EXPECT_EQ(rebuilt, "1000000000000000000");
  EXPECT_TRUE(log.contains("Reconstructed secret")) << log.all();
  // Neither the secret nor, below, the first share's y in decimal may reach the log.
  EXPECT_FALSE(log.contains("1000000000000000000")) << log.all();
  char y[64];
  gmp_snprintf(y, sizeof y, "%Zd", shares.y[0]);
  EXPECT_FALSE(log.contains(y));
}

TEST_F(SplitKeysTest, SplitAtDelimiter) {
  struct Row {
    std::string text;
    std::vector<std::string> pieces;
  };
  // A leading or doubled delimiter gives an empty piece, a trailing one adds none, and "" and ";"
  // both give one empty piece.
  const std::vector<Row> rows = {
      {"1,2;3,4;", {"1,2", "3,4"}},
      {";1,2", {"", "1,2"}},
      {"1,2;;3,4", {"1,2", "", "3,4"}},
      {"1,2", {"1,2"}},
      {"", {""}},
      {";", {""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(keys.split(row.text, ";"), row.pieces);
  }
  // The delimiter is a string argument, not fixed to ';'.
  EXPECT_EQ(keys.split("12,345", ","), (std::vector<std::string>{"12", "345"}));
}

TEST_F(SplitKeysTest, ParserRefusesMalformedTextsAndWritesNothing) {
  // The largest y the parser accepts, used below.
  const std::string primeMinusOne = "340282366920938463463374607431768211506";
  std::string nine;
  for (int i = 1; i <= 8; ++i) nine += std::to_string(i) + ",5;";
  // Eight valid items followed by a ninth item that reuses x = 1.
  nine += "1,5;";
  const std::vector<std::string> rows = {
      "1,5",                      // item without ";"
      "1,5;2,6",                  // last item without ";"
      ";",                        // empty item
      "1,5;;2,6;",                // empty item between
      "1,5,6;",                   // three parts
      "15;",                      // no ","
      ",5;",                      // empty x
      "1,;",                      // empty y
      "a,5;",                     // x not decimal
      "1,5x;",                    // y not decimal
      "1, 5;",                    // blank
      "-1,5;",                    // sign
      "+1,5;",                    // sign
      "1,-5;",                    // negative y
      "0,5;",                     // x below 1
      "9,5;",                     // x above 8
      "10,5;",                    // x above 8
      std::string("1,") + kPrime + ";",  // y equal to the prime
      "1,1" + std::string(kPrime) + ";", // y far above the prime
      nine,                       // nine items
      std::string(400, '1') + ";",
  };
  LogCapture log;
  for (const std::string& text : rows) {
    SCOPED_TRACE(text);
    Points points;
    // The sentinel 77 shows that a refused text leaves every slot unwritten, even after valid
    // leading items.
    for (int i = 0; i < 8; ++i) {
      mpz_set_ui(points.x[i], 77);
      mpz_set_ui(points.y[i], 77);
    }
    EXPECT_EQ(keys.splitSplitKeysPointsString(text, points.x, points.y), 0);
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(mpz_get_ui(points.x[i]), 77u);
      EXPECT_EQ(mpz_get_ui(points.y[i]), 77u);
    }
    // "stale" checks that a refusal clears the output.
    std::string rebuilt = "stale";
    EXPECT_FALSE(keys.reconstructSecretFromText(text, rebuilt));
    EXPECT_EQ(rebuilt, "");
  }
  EXPECT_TRUE(log.contains("Malformed share-point text")) << log.all();

  Points points;
  // Two items are accepted: x need not start at 1, and y may be 0 or the prime minus one.
  EXPECT_EQ(keys.splitSplitKeysPointsString("8," + primeMinusOne + ";1,0;", points.x, points.y), 2);
  EXPECT_EQ(mpz_get_ui(points.x[0]), 8u);
  EXPECT_EQ(mpz_get_ui(points.y[1]), 0u);
  // Empty text parses to zero items.
  EXPECT_EQ(keys.splitSplitKeysPointsString("", points.x, points.y), 0);
}

TEST_F(SplitKeysTest, TooFewOrRepeatedPointsAreRefused) {
  Shares shares(keys, 5000000000000000000ULL);
  // Only the point at x = 1; below, `three` holds x = 1..3.
  std::string first = keys.sharePointsText(shares.x, shares.y, 0, 0);
  std::string three = keys.sharePointsText(shares.x, shares.y, 0, 2);

  LogCapture log;
  std::string rebuilt;
  // Parsing succeeds here, but rebuilding from text needs four points.
  EXPECT_FALSE(keys.reconstructSecretFromText(three, rebuilt));
  EXPECT_TRUE(log.contains("Too few share points to rebuild the secret: 3")) << log.all();
  EXPECT_FALSE(keys.reconstructSecretFromText("", rebuilt));
  EXPECT_TRUE(log.contains("Too few share points to rebuild the secret: 0"));

  // The same point twice among the first four: no inverse exists.
  EXPECT_FALSE(keys.reconstructSecretFromText(first + three + keys.sharePointsText(shares.x, shares.y, 3, 6), rebuilt));
  EXPECT_EQ(rebuilt, "");
  EXPECT_TRUE(log.contains("Share points repeat an x value")) << log.all();

  Points parsed;
  // The parser accepts the repeated x = 1; only rebuilding refuses it.
  ASSERT_EQ(keys.splitSplitKeysPointsString(first + three, parsed.x, parsed.y), 4);
  std::string topSecret = "stale";
  // The array overload also refuses the repeat and clears the output.
  EXPECT_FALSE(keys.reconstructSecret(parsed.x, parsed.y, topSecret, false));
  EXPECT_EQ(topSecret, "");
}

TEST_F(SplitKeysTest, PointsOfDifferentSecretsRebuildNoSecret) {
  Shares one(keys, 2000000000000000000ULL);
  Shares other(keys, 3000000000000000000ULL);
  // Points at x = 1, 2 from one split and x = 3, 4 from another.
  std::string mixed = keys.sharePointsText(one.x, one.y, 0, 1) + keys.sharePointsText(other.x, other.y, 2, 3);
  LogCapture log;
  std::string rebuilt;
  // The value these four points give is refused rather than returned.
  EXPECT_FALSE(keys.reconstructSecretFromText(mixed, rebuilt));
  EXPECT_EQ(rebuilt, "");
  EXPECT_TRUE(log.contains("Share points do not rebuild a valid secret")) << log.all();
}

}  // namespace
