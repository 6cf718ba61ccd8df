/*
 * Records the arguments and the executable's path while the program loads, and hands out that same
 * record afterwards. The .init_array entry gets capture_at_load called, which fills the static
 * inside context(); captured() returns it as const. The path rule is a function of its own that
 * takes the path and directory as parameters.
 */
#include "app/launch_context.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "system/executable_path.h"
#include "system/system_error.h"

namespace korvanta {
namespace {

LaunchContext& context() {
  // Local to the function, so it is built on first use, however early in loading that comes.
  static LaunchContext c;
  return c;
}

// Runs when the program is loaded, before main. glibc hands initialisers the process's arguments.
void capture_at_load(int argc, char** argv, char**) {
  LaunchContext& c = context();
  for (int i = 0; i < argc; ++i) c.arguments.emplace_back(argv[i]);
  const auto started = system::executable_path_as_started();
  if (!started) {
    c.executable = Error{"could not determine the running executable"};
    return;
  }
  char cwd[PATH_MAX];
  c.executable = capture_executable_path(*started, getcwd(cwd, sizeof cwd) ? cwd : "/");
}

__attribute__((section(".init_array"), used)) void (*const capture_initialiser)(int, char**, char**) = capture_at_load;

}  // namespace

const LaunchContext& LaunchContext::captured() { return context(); }

Result<std::string> capture_executable_path(const std::string& started_through, const std::string& cwd) {
  if (started_through.empty()) return Error{"could not determine the running executable"};
  std::string path = started_through;
  if (path.front() != '/') path.insert(0, cwd + '/');
  // Walk from the path itself up through every ancestor.
  std::string walk = path;
  // "/opt/app/bin" is checked first, then "/opt/app", then "/opt"; cutting that leaves an empty
  // string, which becomes "/" and ends the loop.
  while (!walk.empty() && walk != "/") {
    struct stat st {};
    if (lstat(walk.c_str(), &st) != 0) return system::os_error(errno);
    if (S_ISLNK(st.st_mode))
      return Error{"the path of the running executable contains a symbolic link: " + path};
    auto slash = walk.find_last_of('/');
    if (slash == std::string::npos) break;
    walk = walk.substr(0, slash);
    while (walk.size() > 1 && walk.back() == '/') walk.pop_back();
    if (walk.empty()) walk = "/";
  }
  char resolved[PATH_MAX];
  // Only after the walk: realpath resolves links, so its result would no longer show one.
  if (realpath(path.c_str(), resolved) == nullptr) return system::os_error(errno);
  return std::string(resolved);
}

}  // namespace korvanta
