// Fuzz target: the share-point text parser and the secret rebuilt from it.
// Peers send this text (enciphered, but a peer holds the key).
#include <gmp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_workspace.h"
#include "qvn_splitkeys.h"

namespace {

struct Points {
  Points() {
    for (int i = 0; i < 8; ++i) mpz_inits(x[i], y[i], nullptr);
  }
  ~Points() {
    for (int i = 0; i < 8; ++i) mpz_clears(x[i], y[i], nullptr);
  }
  Points(const Points&) = delete;
  Points& operator=(const Points&) = delete;
  mpz_t x[8];
  mpz_t y[8];
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No engine here: the workspace is left at once.
  qvn_fuzz::Workspace::get().leave();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  QvnSplitKeys splitKeys;
  mpz_t prime;
  mpz_init_set_str(prime, splitKeys.primeField.c_str(), 10);

  Points parsed;
  const int32_t count = splitKeys.splitSplitKeysPointsString(text, parsed.x, parsed.y);
  if (count < 0 || count > QvnSplitKeys::shareCount) __builtin_trap();
  for (int32_t i = 0; i < count; ++i) {
    if (mpz_cmp_ui(parsed.x[i], 1) < 0 || mpz_cmp_ui(parsed.x[i], 8) > 0) __builtin_trap();
    if (mpz_sgn(parsed.y[i]) < 0 || mpz_cmp(parsed.y[i], prime) >= 0) __builtin_trap();
  }
  // What was read prints as a text that reads back to the same points.
  if (count > 0) {
    const std::string printed = splitKeys.sharePointsText(parsed.x, parsed.y, 0, count - 1);
    Points again;
    if (splitKeys.splitSplitKeysPointsString(printed, again.x, again.y) != count) __builtin_trap();
    for (int32_t i = 0; i < count; ++i) {
      if (mpz_cmp(again.x[i], parsed.x[i]) != 0 || mpz_cmp(again.y[i], parsed.y[i]) != 0) {
        __builtin_trap();
      }
    }
  }

  std::string secret;
  if (splitKeys.reconstructSecretFromText(text, secret)) {
    if (count < QvnSplitKeys::threshold) __builtin_trap();
    char* end = nullptr;
    unsigned long long value = std::strtoull(secret.c_str(), &end, 10);
    if (secret.empty() || *end != '\0' || value < splitKeys.minSplitKeys ||
        value > splitKeys.maxSplitKeys) {
      __builtin_trap();
    }
  } else if (!secret.empty()) {
    __builtin_trap();
  }
  mpz_clear(prime);
  return 0;
}
