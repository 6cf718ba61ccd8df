#pragma once
// A program started with pipes to its standard input and output, as the layers that start one and the
// layers that talk to it both see it.

#include <sys/types.h>

namespace korvanta {

struct ChildProcess {
  pid_t pid = -1;
  int to_child = -1;    // the writing end of its standard input
  int from_child = -1;  // the reading end of its standard output
};

}  // namespace korvanta
