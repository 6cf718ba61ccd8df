#pragma once
// Ending the process, and starting the detached threads the shell cannot do without.

#include <pthread.h>

#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace korvanta {

// Ends the process at once with the status, flushing the standard streams first. Threads still blocked
// in the network or on a dialog are not waited for.
[[noreturn]] void terminate_process(int status);

// Starts a detached thread named `name` (at most 15 bytes: what a debugger, `top -H` and the tests that
// watch the program see). When the system refuses one, "failed to spawn thread: <the system's error>"
// goes to standard error; on the main thread that is fatal (status 101), on any other thread only the
// caller gives up. Returns whether the thread runs.
template <typename F>
bool start_detached_thread(const char* name, F&& body, bool on_main_thread);

// What start_detached_thread does when the system refuses a thread.
void report_thread_failure(const std::system_error& error, bool on_main_thread);

template <typename F>
bool start_detached_thread(const char* name, F&& body, bool on_main_thread) {
  try {
    std::thread([name, body = std::forward<F>(body)]() mutable {
      pthread_setname_np(pthread_self(), name);
      body();
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    report_thread_failure(e, on_main_thread);
    return false;
  }
}

}  // namespace korvanta
