#pragma once

namespace tqv_crypto {

// Initialises libsodium once per process. Every entry point that touches
// libsodium calls it; without a working random source the process stops,
// since no key may come from a weaker one.
void ensure_sodium();

}  // namespace tqv_crypto
