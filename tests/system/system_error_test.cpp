// An error from a failed system call keeps the kind its callers decide on, and says what was being done.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "system/system_error.h"

namespace korvanta::system {
namespace {

// Several numbers share one kind, as ENOENT and ENOTDIR do with NotFound; the last three rows pin
// numbers that get no kind of their own and come out as Other.
TEST(SystemError, EachErrorNumberHasTheKindItsCallersDecideOn) {
  const struct {
    int number;
    ErrorKind kind;
  } cases[] = {
      {ENOENT, ErrorKind::NotFound},   {ENOTDIR, ErrorKind::NotFound}, {EACCES, ErrorKind::Permission},
      {EPERM, ErrorKind::Permission},  {EROFS, ErrorKind::Permission}, {ENOSPC, ErrorKind::NoSpace},
      {EDQUOT, ErrorKind::NoSpace},    {EWOULDBLOCK, ErrorKind::Busy}, {EIO, ErrorKind::Other},
      {EINVAL, ErrorKind::Other},      {EMFILE, ErrorKind::Other},
  };
  for (const auto& c : cases) {
    // The checks below share one loop body, so this trace is what tells which row failed.
    SCOPED_TRACE(error_text(c.number));
    EXPECT_EQ(os_error(c.number).kind, c.kind);
    EXPECT_EQ(os_error(c.number).message, error_text(c.number));
    // Adding context must leave the kind as it is without context.
    EXPECT_EQ(os_error(c.number, "cannot write x").kind, c.kind);
  }
}

TEST(SystemError, ContextComesBeforeTheTextAndKeepsTheKind) {
  const Error full = os_error(ENOSPC, "cannot write /data/state");
  // 28 is ENOSPC on Linux, so this literal holds only with that system's numbering and wording.
  EXPECT_EQ(full.message, "cannot write /data/state: No space left on device (os error 28)");
  EXPECT_EQ(full.kind, ErrorKind::NoSpace);

  // Context added on the way up reads outermost first.
  const Error outer = with_context(full, "cannot save the window's place");
  // The new context goes in front of the whole earlier message, which stays intact after the
  // colon.
  EXPECT_EQ(outer.message, "cannot save the window's place: cannot write /data/state: No space left on device (os error 28)");
  EXPECT_EQ(outer.kind, ErrorKind::NoSpace);

  // This error starts from plain text, not an error number: as_kind replaces the kind and adds
  // nothing to the message.
  const Error verification = as_kind(make_error("Invalid encoding in minisign data"), ErrorKind::Verification);
  EXPECT_EQ(verification.message, "Invalid encoding in minisign data");
  EXPECT_EQ(verification.kind, ErrorKind::Verification);
}

}  // namespace
}  // namespace korvanta::system
