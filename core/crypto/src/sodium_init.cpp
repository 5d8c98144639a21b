/*
 * A function-local static runs the initialiser once while concurrent first callers wait; only a
 * negative result aborts.
 */
#include "sodium_init.hpp"

#include <cstdio>
#include <cstdlib>

#include <sodium.h>

namespace tqv_crypto {

void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("tqv_crypto: libsodium init failed\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

}  // namespace tqv_crypto
