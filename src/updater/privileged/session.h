#pragma once
// The administrator path, seen from the program: its privileged step (step.h) runs behind the
// system's administrator prompt, is handed the verified archive and its signature over a pipe
// (protocol.h), installs the new bundle on its own, and stays to hear the verdict on the new
// version. One prompt serves the whole hand-over, the roll-back included.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/result.h"
#include "updater/install/install_step.h"

namespace korvanta::updater {

// Starts an argument vector (argv[0] an absolute path) behind the system's administrator prompt, with
// pipes to its standard input and output.
using PrivilegedStarter = std::function<Result<ChildProcess>(const std::vector<std::string>& argv)>;

class PrivilegedSession {
 public:
  // Starts the step as `executable` (the installed program, by its absolute path) through `starter`,
  // hands it the signature and the archive, and returns once it has put the new version in place. A
  // prompt that ends without the step reads "Failed to move the new app into place": of kind Cancelled
  // when the person cancelled it, Permission when they may not act as the administrator. A refusal of the
  // step itself carries its text.
  static Result<std::unique_ptr<PrivilegedSession>> install(const PrivilegedStarter& starter,
                                                            const std::filesystem::path& executable,
                                                            const std::string& signature,
                                                            const std::filesystem::path& archive,
                                                            const StepCallback& on_step);

  PrivilegedSession(const PrivilegedSession&) = delete;
  PrivilegedSession& operator=(const PrivilegedSession&) = delete;
  // Without a verdict the step leaves the new version in place, and the record for the next start.
  ~PrivilegedSession();

  // The new version works: the step discards the old bundle. Does not wait.
  void confirm();
  // It did not start: the step puts the old bundle back and removes the failed one; waits for its answer.
  Result<void> roll_back();

 private:
  explicit PrivilegedSession(ChildProcess child) : child_(child) {}
  void end();
  // end(), then waits for the step itself: its exit status, -1 when it could not be had.
  int end_and_wait();
  ChildProcess child_;
};

}  // namespace korvanta::updater
