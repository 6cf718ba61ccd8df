// The per-launch key a page call must carry: long, random, compared exactly.

#include <gtest/gtest.h>

#include <string>

#include "page_services/invoke_key.h"
#include "support/crypto_ready.h"

namespace korvanta::page_services {
namespace {

TEST(InvokeKey, IsLongRandomHexAndComparesExactly) {
  const std::string a = make_invoke_key(), b = make_invoke_key();
  EXPECT_GE(a.size(), 32u);  // at least 128 bits
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_TRUE(invoke_keys_equal(a, a));
  EXPECT_FALSE(invoke_keys_equal(a, b));
  EXPECT_FALSE(invoke_keys_equal(a, a.substr(0, a.size() - 1)));
}

}  // namespace
}  // namespace korvanta::page_services
