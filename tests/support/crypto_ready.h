#pragma once
// The cryptographic library is made ready once per test program, as start-up does for the program.

#include <gtest/gtest.h>

#include "common/crypto.h"

namespace korvanta::testing {

class CryptoReady : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(initialise_crypto().ok()); }
};

inline ::testing::Environment* const crypto_ready = ::testing::AddGlobalTestEnvironment(new CryptoReady);

}  // namespace korvanta::testing
