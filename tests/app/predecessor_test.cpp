// The version that started this one by a hand-over: found by the descriptor named in the environment, told
// once that this one is ready.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/update_handover.h"

namespace korvanta {
namespace {

TEST(Predecessor, NoneUnlessTheVariableNamesAnOpenDescriptorAboveTheStandardOnes) {
  // Opening and closing a file yields a number above the standard descriptors that is well formed
  // but no longer open.
  const int closed = open("/dev/null", O_RDONLY);
  ASSERT_GE(closed, 3);
  close(closed);
  struct Case {
    const char* what;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"no variable", std::nullopt},
      {"empty", ""},
      {"not a number", "ready"},
      {"a number and more", "7x"},
      {"negative", "-4"},
      {"standard error", "2"},
      {"too large", "99999999999999999999"},
      {"closed", std::to_string(closed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.value)
      setenv(kReadyDescriptorVariable, c.value->c_str(), 1);
    else
      unsetenv(kReadyDescriptorVariable);
    Predecessor predecessor = Predecessor::take_from_environment();
    EXPECT_FALSE(predecessor.waiting());
    // The variable is removed even when its value is refused, so programs started later do not
    // inherit it.
    EXPECT_EQ(std::getenv(kReadyDescriptorVariable), nullptr);
    predecessor.tell_ready();  // nobody to tell
  }
}

TEST(Predecessor, IsToldOnceThroughADescriptorNothingStartedInherits) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // The write end now belongs to the predecessor object, which is why the test closes only the
  // read end itself.
  setenv(kReadyDescriptorVariable, std::to_string(ends[1]).c_str(), 1);
  Predecessor predecessor = Predecessor::take_from_environment();
  EXPECT_EQ(std::getenv(kReadyDescriptorVariable), nullptr);
  ASSERT_TRUE(predecessor.waiting());
  // pipe() leaves this flag clear, so it was set while taking the descriptor over.
  EXPECT_TRUE(fcntl(ends[1], F_GETFD) & FD_CLOEXEC);

  predecessor.tell_ready();
  predecessor.tell_ready();
  EXPECT_FALSE(predecessor.waiting());
  char seen[2] = {};
  // There is room for two bytes and one arrives, so the second call wrote nothing. The read of 0
  // further down needs every copy of the write end closed, which telling has done.
  EXPECT_EQ(read(ends[0], seen, sizeof seen), 1);
  EXPECT_EQ(seen[0], 1);
  EXPECT_EQ(read(ends[0], seen, sizeof seen), 0);  // its end closed: nothing more comes
  close(ends[0]);
}

}  // namespace
}  // namespace korvanta
