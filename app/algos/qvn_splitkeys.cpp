/*
 * Splits a 64-bit secret into Shamir shares over a fixed prime field with GMP and rebuilds it by
 * Lagrange interpolation at x = 0. getPeerSplitKeysShares draws random coefficients, sets the
 * constant term to the secret and evaluates the polynomial at x = 1 up to shareCount.
 * sharePointsText renders a run of shares as "x,y;" items, and splitSplitKeysPointsString parses
 * such text back, validating all of it before writing any output. reconstructSecretFromText
 * combines parsing and interpolation and accepts the result only when it lies in the secret range.
 * Secret-bearing GMP values and strings are wiped before they are released.
 */
#include "qvn_splitkeys.h"

#include <sodium.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "qvn_logging.h"

namespace {

// A polynomial of degree threshold - 1 is fixed by threshold points, so that many shares rebuild
// the secret.
constexpr int32_t kDegree = QvnSplitKeys::threshold - 1;
// Longest well-formed text: eight items of "x,y;" with a 39-digit y.
constexpr size_t kMaxYDigits = 39;
// Each item is one x digit, a comma, up to 39 y digits and ';', which makes 42 characters, times
// shareCount items.
constexpr size_t kMaxPointsText = QvnSplitKeys::shareCount * (1 + 1 + kMaxYDigits + 1);

// Freed GMP memory is not cleared by GMP, so secret values are wiped first.
void wipeAndClear(mpz_t value) {
  // mpz_limbs_modify exposes the value's limbs for writing, so they are zeroed before mpz_clear
  // frees them; a zero value has no limbs to wipe.
  size_t limbs = mpz_size(value);
  if (limbs > 0) sodium_memzero(mpz_limbs_modify(value, limbs), limbs * sizeof(mp_limb_t));
  mpz_clear(value);
}

bool allDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// primeField is kept as decimal text and parsed wherever it is needed. Its 39 digits bound every y
// value, and the secret range covers 19-digit values from 1e18 to 9e18.
QvnSplitKeys::QvnSplitKeys()
    : primeField("340282366920938463463374607431768211507"),
      minSplitKeys(1000000000000000000ULL),
      maxSplitKeys(9000000000000000000ULL) {}

uint64_t QvnSplitKeys::generateRandomTopSecret() {
  // Rejection sampling keeps every value of the range equally likely.
  const uint64_t range = maxSplitKeys - minSplitKeys + 1;
  // excess is 2^64 mod range, the count of top values that would make low residues likelier. In a
  // 4-bit analogue (16 values) with range 10, excess is 6, lastAccepted is 9, and draws 10 to 15
  // are rejected. The outer % range makes excess 0 when range divides 2^64.
  const uint64_t excess = (std::numeric_limits<uint64_t>::max() % range + 1) % range;
  const uint64_t lastAccepted = std::numeric_limits<uint64_t>::max() - excess;
  uint64_t draw = 0;
  do {
    randombytes_buf(&draw, sizeof draw);
  } while (draw > lastAccepted);
  uint64_t secret = minSplitKeys + draw % range;
  sodium_memzero(&draw, sizeof draw);
  return secret;
}

// Fills coefficients 0 to degree, each uniform in [0, prime): random bytes as wide as the prime,
// top byte masked to its bit length, redrawn if at or above the prime. A 129-bit prime, for
// example, gives length 17, topBits 1 and mask 0x01. The entries must already be initialised.
void QvnSplitKeys::generateRandomCoefficients(mpz_t coeffs[], int32_t degree, const mpz_t prime) {
  const size_t bits = mpz_sizeinbase(prime, 2);
  const size_t length = (bits + 7) / 8;
  const size_t topBits = bits - 8 * (length - 1);
  const unsigned char topMask = static_cast<unsigned char>((1u << topBits) - 1);
  std::vector<unsigned char> bytes(length);
  for (int32_t i = 0; i <= degree; ++i) {
    // Draw as many bits as the prime has and reject values at or above it.
    do {
      randombytes_buf(bytes.data(), length);
      bytes[0] &= topMask;
      mpz_import(coeffs[i], length, 1, 1, 1, 0, bytes.data());
    } while (mpz_cmp(coeffs[i], prime) >= 0);
  }
  sodium_memzero(bytes.data(), bytes.size());
}

// Horner's rule from the highest coefficient, reducing each step so values stay small. For
// coefficients 3, 2, 1 (3 + 2x + x²) at x = 2: 1, then 1·2 + 2 = 4, then 4·2 + 3 = 11.
void QvnSplitKeys::evaluatePolynomial(mpz_t result, const mpz_t coeffs[], int32_t degree,
                                      const mpz_t x, const mpz_t prime) {
  mpz_set(result, coeffs[degree]);
  for (int32_t i = degree - 1; i >= 0; --i) {
    mpz_mul(result, result, x);
    mpz_add(result, result, coeffs[i]);
    mpz_mod(result, result, prime);
  }
}

void QvnSplitKeys::generateShares(mpz_t shares_x[], mpz_t shares_y[], int32_t n,
                                  const mpz_t secret, const mpz_t prime) {
  mpz_t coeffs[kDegree + 1];
  for (auto& coefficient : coeffs) mpz_init(coefficient);
  generateRandomCoefficients(coeffs, kDegree, prime);
  // Overwrites the random constant term, so the polynomial's value at 0 is the secret.
  mpz_set(coeffs[0], secret);
  for (int32_t i = 0; i < n; ++i) {
    // x starts at 1, because a share at x = 0 would be the secret itself.
    mpz_set_ui(shares_x[i], static_cast<unsigned long>(i + 1));
    evaluatePolynomial(shares_y[i], coeffs, kDegree, shares_x[i], prime);
  }
  for (auto& coefficient : coeffs) wipeAndClear(coefficient);
}

// Interpolates at x = 0 from the first k points: each term is y_i times the product, over j ≠ i,
// of (0 − x_j)/(x_i − x_j), all mod prime. Returns false and sets secret to 0 if two x values
// match.
bool QvnSplitKeys::reconstructSecret(mpz_t secret, mpz_t shares_x[], mpz_t shares_y[], int32_t k,
                                     const mpz_t prime) {
  mpz_set_ui(secret, 0);
  mpz_t numerator, denominator, factor, term;
  mpz_inits(numerator, denominator, factor, term, nullptr);
  bool invertible = true;
  for (int32_t i = 0; i < k && invertible; ++i) {
    mpz_set_ui(numerator, 1);
    mpz_set_ui(denominator, 1);
    for (int32_t j = 0; j < k; ++j) {
      if (j == i) continue;
      // mpz_mod always yields a value in [0, prime), so the negated x_j is folded back into the
      // field.
      mpz_neg(factor, shares_x[j]);
      mpz_mul(numerator, numerator, factor);
      mpz_mod(numerator, numerator, prime);
      mpz_sub(factor, shares_x[i], shares_x[j]);
      mpz_mul(denominator, denominator, factor);
      mpz_mod(denominator, denominator, prime);
    }
    // A zero denominator (two points with one x) has no inverse.
    if (mpz_invert(denominator, denominator, prime) == 0) {
      invertible = false;
      break;
    }
    mpz_mul(term, shares_y[i], numerator);
    mpz_mul(term, term, denominator);
    mpz_mod(term, term, prime);
    mpz_add(secret, secret, term);
    mpz_mod(secret, secret, prime);
  }
  if (!invertible) mpz_set_ui(secret, 0);
  wipeAndClear(numerator);
  wipeAndClear(denominator);
  wipeAndClear(factor);
  wipeAndClear(term);
  return invertible;
}

// The share arrays must hold shareCount uninitialised mpz_t values. This call initialises them, so
// the caller must clear them.
void QvnSplitKeys::getPeerSplitKeysShares(uint64_t topSecret, mpz_t shares_x[8],
                                          mpz_t shares_y[8]) {
  mpz_t secret, prime;
  mpz_inits(secret, prime, nullptr);
  mpz_set_str(prime, primeField.c_str(), 10);
  // Imports topSecret as a single native-endian word, so the number equals topSecret.
  mpz_import(secret, 1, 1, sizeof topSecret, 0, 0, &topSecret);
  for (int32_t i = 0; i < shareCount; ++i) {
    mpz_init(shares_x[i]);
    mpz_init(shares_y[i]);
  }
  generateShares(shares_x, shares_y, shareCount, secret, prime);
  wipeAndClear(secret);
  mpz_clear(prime);
}

bool QvnSplitKeys::reconstructSecret(mpz_t shares_x[8], mpz_t shares_y[8],
                                     std::string& top_secret, bool myPts) {
  (void)myPts;
  top_secret.clear();
  mpz_t prime, value;
  mpz_inits(prime, value, nullptr);
  mpz_set_str(prime, primeField.c_str(), 10);
  // Uses only the first threshold points.
  bool rebuilt = reconstructSecret(value, shares_x, shares_y, threshold, prime);
  if (rebuilt) {
    // 512 bytes easily holds any value below the 39-digit prime.
    char text[512] = {0};
    gmp_snprintf(text, sizeof text, "%Zd", value);
    top_secret = text;
    sodium_memzero(text, sizeof text);
    // The value itself never goes to the log.
    QVN_LOG(4, "Reconstructed secret");
  } else {
    QVN_LOG(1, "Share points repeat an x value, secret not rebuilt");
  }
  wipeAndClear(value);
  mpz_clear(prime);
  return rebuilt;
}

// Splits on each occurrence of the literal delimiter. Empty pieces between adjacent delimiters are
// kept, but a trailing delimiter adds no empty last piece: "a;b;" gives {"a", "b"} and ";a" gives
// {"", "a"}. An empty delimiter returns the whole string as one piece.
std::vector<std::string> QvnSplitKeys::split(std::string str, std::string regex_str) {
  // The delimiters in use (";" and ",") mean themselves as patterns, so a
  // literal search gives the same pieces without running a regex engine over
  // text that comes from peers.
  std::vector<std::string> pieces;
  if (regex_str.empty()) {
    pieces.push_back(str);
    return pieces;
  }
  size_t start = 0;
  size_t at = str.find(regex_str);
  if (at == std::string::npos) {
    pieces.push_back(str);
    return pieces;
  }
  while (at != std::string::npos) {
    pieces.push_back(str.substr(start, at - start));
    start = at + regex_str.size();
    at = str.find(regex_str, start);
  }
  if (start < str.size()) pieces.push_back(str.substr(start));
  return pieces;
}

// Returns how many points were written into the initialised output arrays, or 0 for empty or
// malformed text, in which case the outputs are left untouched.
int32_t QvnSplitKeys::splitSplitKeysPointsString(std::string input, mpz_t shares_x[8],
                                                 mpz_t shares_y[8]) {
  // Peers can send any text here; parse all of it before writing anything.
  if (input.empty()) return 0;
  // The trailing ';' means the last item is complete: "1,5;2,9;" parses to the two points (1, 5)
  // and (2, 9).
  if (input.size() > kMaxPointsText || input.back() != ';') {
    QVN_LOG(1, "Malformed share-point text");
    return 0;
  }
  std::vector<std::string> items = split(input, ";");
  // More items than shareCount would not fit the arrays below.
  if (items.size() > static_cast<size_t>(shareCount)) {
    QVN_LOG(1, "Malformed share-point text");
    return 0;
  }
  mpz_t prime, parsed_x[8], parsed_y[8];
  mpz_init(prime);
  mpz_set_str(prime, primeField.c_str(), 10);
  for (int32_t i = 0; i < shareCount; ++i) mpz_inits(parsed_x[i], parsed_y[i], nullptr);

  int32_t count = 0;
  bool wellFormed = true;
  for (const std::string& item : items) {
    std::vector<std::string> parts = split(item, ",");
    // x must be one digit from 1 to 8, the values generateShares assigns; y must be all digits and
    // at most 39 of them. A repeated x passes here and is caught by reconstructSecret.
    if (parts.size() != 2 || parts[0].size() != 1 || parts[0][0] < '1' || parts[0][0] > '8' ||
        !allDigits(parts[1]) || parts[1].size() > kMaxYDigits) {
      wellFormed = false;
      break;
    }
    mpz_set_ui(parsed_x[count], static_cast<unsigned long>(parts[0][0] - '0'));
    mpz_set_str(parsed_y[count], parts[1].c_str(), 10);
    sodium_memzero(&parts[1][0], parts[1].size());
    // A 39-digit y can still be at or above the prime, and then it is not a field element.
    if (mpz_cmp(parsed_y[count], prime) >= 0) {
      wellFormed = false;
      break;
    }
    ++count;
  }
  if (wellFormed) {
    for (int32_t i = 0; i < count; ++i) {
      mpz_set(shares_x[i], parsed_x[i]);
      mpz_set(shares_y[i], parsed_y[i]);
    }
  } else {
    QVN_LOG(1, "Malformed share-point text");
    count = 0;
  }
  // All shareCount temporaries were initialised, so all are cleared, not only the first count.
  for (int32_t i = 0; i < shareCount; ++i) {
    mpz_clear(parsed_x[i]);
    wipeAndClear(parsed_y[i]);
  }
  mpz_clear(prime);
  for (std::string& item : items) sodium_memzero(&item[0], item.size());
  // input is a by-value copy, so this wipes the local text and not the caller's.
  sodium_memzero(&input[0], input.size());
  return count;
}

// Renders shares first to last inclusive as "x,y;" items, the format splitSplitKeysPointsString
// reads. A negative first, a last at or beyond shareCount, or first greater than last gives empty
// text.
std::string QvnSplitKeys::sharePointsText(mpz_t shares_x[8], mpz_t shares_y[8], int32_t first,
                                          int32_t last) {
  std::string text;
  if (first < 0 || last >= shareCount) return text;
  for (int32_t i = first; i <= last; ++i) {
    // 64 bytes hold any value below the 39-digit prime; only y is wiped because x is just the
    // share's index.
    char x[64] = {0};
    char y[64] = {0};
    gmp_snprintf(x, sizeof x, "%Zd", shares_x[i]);
    gmp_snprintf(y, sizeof y, "%Zd", shares_y[i]);
    text.append(x).append(",").append(y).append(";");
    sodium_memzero(y, sizeof y);
  }
  return text;
}

bool QvnSplitKeys::reconstructSecretFromText(const std::string& input, std::string& top_secret) {
  top_secret.clear();
  mpz_t shares_x[8], shares_y[8];
  for (int32_t i = 0; i < shareCount; ++i) mpz_inits(shares_x[i], shares_y[i], nullptr);
  bool rebuilt = false;
  int32_t count = splitSplitKeysPointsString(input, shares_x, shares_y);
  // At least threshold points are needed; any points after the first threshold ones are ignored by
  // interpolation.
  if (count < threshold) {
    QVN_LOG(1, "Too few share points to rebuild the secret: %d", count);
  } else if (reconstructSecret(shares_x, shares_y, top_secret, false)) {
    // Points from different polynomials rebuild an arbitrary field element.
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(top_secret.c_str(), &end, 10);
    // strtoull sets ERANGE above 64 bits, end must reach the end of the text, and the value must
    // fall in the range generateRandomTopSecret draws from.
    rebuilt = errno == 0 && end != nullptr && *end == '\0' && value >= minSplitKeys &&
              value <= maxSplitKeys;
    if (!rebuilt) {
      QVN_LOG(1, "Share points do not rebuild a valid secret");
      sodium_memzero(&top_secret[0], top_secret.size());
      top_secret.clear();
    }
  }
  for (int32_t i = 0; i < shareCount; ++i) {
    wipeAndClear(shares_x[i]);
    wipeAndClear(shares_y[i]);
  }
  return rebuilt;
}
