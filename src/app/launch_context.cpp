#include "app/launch_context.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvanta {
namespace {

LaunchContext& context() {
  static LaunchContext c;
  return c;
}

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Runs when the program is loaded, before main. glibc hands initialisers the process's arguments.
void capture_at_load(int argc, char** argv, char**) {
  LaunchContext& c = context();
  for (int i = 0; i < argc; ++i) c.arguments.emplace_back(argv[i]);
  // The path the process was started through, as given to execve (not /proc/self/exe, which has every
  // link already resolved).
  const char* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (started == nullptr || *started == '\0') {
    c.executable = Error{"could not determine the running executable"};
    return;
  }
  char cwd[PATH_MAX];
  c.executable = capture_executable_path(started, getcwd(cwd, sizeof cwd) ? cwd : "/");
}

__attribute__((section(".init_array"), used)) void (*const capture_initialiser)(int, char**, char**) = capture_at_load;

}  // namespace

const LaunchContext& LaunchContext::captured() { return context(); }

Result<std::string> capture_executable_path(const std::string& started_through, const std::string& cwd) {
  std::string path = started_through.front() == '/' ? started_through : cwd + "/" + started_through;
  // Walk from the path itself up through every ancestor.
  std::string walk = path;
  while (!walk.empty() && walk != "/") {
    struct stat st {};
    if (lstat(walk.c_str(), &st) != 0) return Error{os_error(errno)};
    if (S_ISLNK(st.st_mode))
      return Error{"the path of the running executable contains a symbolic link: " + path};
    auto slash = walk.find_last_of('/');
    if (slash == std::string::npos) break;
    walk = walk.substr(0, slash);
    while (walk.size() > 1 && walk.back() == '/') walk.pop_back();
    if (walk.empty()) walk = "/";
  }
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return Error{os_error(errno)};
  return std::string(resolved);
}

}  // namespace korvanta
