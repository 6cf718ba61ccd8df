/*
 * Turns a negative sodium_init() into an error; the 1 of a repeated call counts as success.
 */
#include "common/crypto.h"

#include <sodium.h>

namespace korvanta {

Result<void> initialise_crypto() {
  if (sodium_init() < 0) return make_error("libsodium could not be initialised");
  return success();
}

}  // namespace korvanta
