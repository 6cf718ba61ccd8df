#pragma once
// The cryptographic library (libsodium) is made ready once, at start-up, before anything uses it: the
// per-launch invoke key, signature checks. Without it the program does not start.

#include "common/result.h"

namespace korvanta {

// Idempotent and thread-safe. Fails only when the system offers no source of randomness.
Result<void> initialise_crypto();

}  // namespace korvanta
