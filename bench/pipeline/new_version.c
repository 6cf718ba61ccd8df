/* The new version's executable in the pipeline benchmark's bundle, started by either side once the new
 * bundle is in place. It notes the moment it runs (CLOCK_MONOTONIC, as Python's time.monotonic()) by
 * appending "<seconds>\n" to the file named by BENCH_STARTED_LOG: the end of both sides' clocks. Like
 * the product's new version once it works, it then writes one byte to the descriptor in
 * KORVANTA_READY_FD, when it was given one, so that the product's hand-over hears it is ready. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int main(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const char* log = getenv("BENCH_STARTED_LOG");
  if (log != NULL && *log != '\0') {
    FILE* f = fopen(log, "a");
    if (f == NULL) return 1;
    fprintf(f, "%lld.%09ld\n", (long long)now.tv_sec, now.tv_nsec);
    if (fclose(f) != 0) return 1;
  }
  const char* ready = getenv("KORVANTA_READY_FD");
  if (ready != NULL) {
    const int fd = atoi(ready);
    const char one = 1;
    if (fd > 2 && write(fd, &one, 1) != 1) return 1;
  }
  return 0;
}
