// The one owner of a descriptor closes it exactly once: when it goes, when it is given another, or when
// closed by hand, and never after it has been moved or released.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "system/unique_fd.h"

namespace korvanta::system {
namespace {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhateverWayItsOwnershipEnds) {
  auto pipe = open_pipe(O_CLOEXEC);
  ASSERT_TRUE(pipe) << pipe.error().message;
  const int read_end = pipe->read.get();
  const int write_end = pipe->write.get();
  EXPECT_TRUE(fcntl(read_end, F_GETFD) & FD_CLOEXEC);
  {
    UniqueFd moved = std::move(pipe->read);
    EXPECT_FALSE(pipe->read);
    EXPECT_EQ(moved.get(), read_end);
    EXPECT_TRUE(is_open(read_end));
  }
  EXPECT_FALSE(is_open(read_end));

  const int kept = pipe->write.release();
  EXPECT_FALSE(pipe->write);
  EXPECT_TRUE(is_open(kept));
  UniqueFd again(kept);
  ASSERT_TRUE(again.close());
  EXPECT_FALSE(is_open(write_end));
  EXPECT_TRUE(again.close());  // nothing held: nothing to close
}

TEST(UniqueFd, OpenFailsWithTheSystemsKind) {
  auto missing = UniqueFd::open("/nonexistent-korvanta-folder/file", O_RDONLY | O_CLOEXEC);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

}  // namespace
}  // namespace korvanta::system
