#pragma once
// The calling thread's share of the processor and the disk, for work nobody waits for (a fetch ahead of
// an update): a nice value of its own and the idle I/O class, both per thread on Linux and inherited by
// the threads it starts (the unpacker's), so that the chart keeps its frames while it runs.

#include <sys/types.h>

namespace korvanta::system {

// The calling thread's id (gettid).
pid_t current_thread_id();

// Nice 10 and the idle I/O class for the calling thread. Best effort: a system that refuses leaves the
// thread as it was.
void lower_current_thread_priority();

// A thread lowered so, back to the best-effort I/O class and, where the system allows (RLIMIT_NICE), the
// normal nice value: someone now waits for its work. Best effort too.
void restore_thread_priority(pid_t thread);

}  // namespace korvanta::system
