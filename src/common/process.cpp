/*
 * Ends the process on the spot, and does so for a refused thread when the main thread asked for
 * it.
 */
#include "common/process.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace korvanta {

void terminate_process(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // _exit runs no exit handlers or static destructors and flushes no stdio buffers, hence the
  // flushes above.
  _exit(status);
}

void report_thread_failure(const std::system_error& error, bool on_main_thread) {
  std::cerr << "failed to spawn thread: " << error.what() << std::endl;
  if (on_main_thread) terminate_process(101);
}

}  // namespace korvanta
