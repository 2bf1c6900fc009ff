#ifndef QVN_SPLITKEYS_H
#define QVN_SPLITKEYS_H

// Shamir secret sharing of a file's 64-bit secret over the prime field of
// 2^128 + 51: eight points, any four rebuild it. Randomness comes from
// libsodium (sodium_init must have run). The class keeps no state beyond its
// constants: build one on the stack, use it, drop it.
//
// Share-point text: each point as "x,y;" in decimal, e.g. "1,123;2,456;".

#include <gmp.h>

#include <cstdint>
#include <string>
#include <vector>

class QvnSplitKeys {
 public:
  std::string primeField;  // decimal form of 2^128 + 51
  uint64_t minSplitKeys;   // smallest secret, 10^18
  uint64_t maxSplitKeys;   // largest secret, 9 * 10^18 (inclusive)

  // Number of points a secret is split into, and how many rebuild it.
  static constexpr int32_t shareCount = 8;
  static constexpr int32_t threshold = 4;

  QvnSplitKeys();
  ~QvnSplitKeys() = default;

  // Uniform over [minSplitKeys, maxSplitKeys].
  uint64_t generateRandomTopSecret();

  // Fills coeffs[0..degree], each uniform over [0, prime - 1]. The entries
  // must be initialised.
  void generateRandomCoefficients(mpz_t coeffs[], int32_t degree, const mpz_t prime);

  // result = P(x) mod prime (Horner's rule).
  void evaluatePolynomial(mpz_t result, const mpz_t coeffs[], int32_t degree, const mpz_t x,
                          const mpz_t prime);

  // Fills entries 0..n-1 (initialised by the caller) with the points
  // x = 1..n of a random degree-3 polynomial whose constant term is `secret`.
  void generateShares(mpz_t shares_x[], mpz_t shares_y[], int32_t n, const mpz_t secret,
                      const mpz_t prime);

  // Lagrange interpolation at 0 over entries 0..k-1. false (secret set to 0)
  // when two of those points share an x.
  bool reconstructSecret(mpz_t secret, mpz_t shares_x[], mpz_t shares_y[], int32_t k,
                         const mpz_t prime);

  // Initialises all eight entries of both arrays (the caller clears them
  // with mpz_clear after use) and fills them with the points x = 1..8.
  void getPeerSplitKeysShares(uint64_t topSecret, mpz_t shares_x[8], mpz_t shares_y[8]);

  // top_secret = the decimal secret rebuilt from the first four entries.
  // false (top_secret "") when two of them share an x. `myPts` takes no part.
  [[nodiscard]] bool reconstructSecret(mpz_t shares_x[8], mpz_t shares_y[8],
                                       std::string& top_secret, bool myPts);

  // Pieces of `str` between occurrences of the delimiter `regex_str`, taken
  // literally (the system splits only at ";" and ","); a trailing delimiter
  // adds no empty piece, a leading one gives an empty first piece.
  std::vector<std::string> split(std::string str, std::string regex_str);

  // Parses a share-point text into the entries (initialised by the caller)
  // in text order. Only well-formed "x,y;" items are accepted: x decimal in
  // 1..8, y decimal below the prime, at most eight items. Returns the number
  // of points read, or 0 for a malformed text (nothing is then written).
  // Callers refuse fewer than four points.
  [[nodiscard]] int32_t splitSplitKeysPointsString(std::string input, mpz_t shares_x[8],
                                                   mpz_t shares_y[8]);

  // ---- Convenience over the above ----

  // Share-point text of entries first..last (0-based, inclusive), e.g.
  // (0, 3) for the owner's points 1 to 4.
  std::string sharePointsText(mpz_t shares_x[8], mpz_t shares_y[8], int32_t first, int32_t last);

  // Parses a joined share-point text and rebuilds the secret from its first
  // four points. false (top_secret "") when the text is malformed, holds
  // fewer than four points, two of the first four share an x, or the result
  // is not a secret this system draws (outside [minSplitKeys, maxSplitKeys]).
  [[nodiscard]] bool reconstructSecretFromText(const std::string& input, std::string& top_secret);
};

#endif  // QVN_SPLITKEYS_H
