#pragma once
// Waiting in a test: for a condition, never for a time. The limit only bounds a hang; it is generous
// because the machines that run the tests are shared and slow at times, and a condition that is met
// returns at once.

#include <chrono>
#include <functional>
#include <thread>

namespace korvanta::testing {

inline constexpr std::chrono::seconds kPatience{180};

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace korvanta::testing
