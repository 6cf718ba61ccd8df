/*
 * Lowers and restores the scheduling of one thread, named by its kernel thread id, through
 * setpriority and a raw ioprio_set call. The results are discarded, so callers are not told of a
 * refusal.
 */
#include "system/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace korvanta::system {
namespace {

// linux/ioprio.h, which not every system's headers carry.
constexpr int kIoprioWhoProcess = 1;  // with a thread id: that thread
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassBestEffort = 2;
constexpr int kIoprioClassIdle = 3;
constexpr int kBackgroundNice = 10;

// The class sits above the level's 13 bits: idle with level 0 is 3 << 13 = 24576, best effort with
// level 4 is 16388.
void set_io_class(pid_t thread, int io_class, int level) {
  (void)syscall(SYS_ioprio_set, kIoprioWhoProcess, thread, (io_class << kIoprioClassShift) | level);
}

}  // namespace

pid_t current_thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void lower_current_thread_priority() {
  const pid_t self = current_thread_id();
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(self), kBackgroundNice);
  set_io_class(self, kIoprioClassIdle, 0);
}

void restore_thread_priority(pid_t thread) {
  set_io_class(thread, kIoprioClassBestEffort, 4);
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(thread), 0);
}

}  // namespace korvanta::system
