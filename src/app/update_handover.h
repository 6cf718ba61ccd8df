#pragma once
// Handing the application over to the version an update installed, and taking it back when that version
// does not start. The old process steps aside (its window hidden, its web view and website data store
// closed, the one-instance claim released), starts the new one and watches it. What it saw is judged by
// judge_handover, a pure function; the actions follow the verdict:
//   - works: the old bundle is removed and the old process ends with status 0;
//   - fails: the old bundle is put back, the old window comes back, the version is remembered as failed,
//     and the caller shows what happened;
//   - unjudged (the new version was asked to end, or this process was, as at a logout): the old bundle
//     stays beside the new one with the hand-over record, and the next start of the new version confirms
//     itself once it runs.
//
// The new version hears where to say it is ready from the variable KORVANTA_READY_FD: the number of an
// inherited descriptor (the writing end of a pipe). A version without that support says nothing and is
// judged by the time limit alone.

#include <chrono>
#include <string>

#include "common/result.h"

namespace korvanta {

class ShellHandle;
namespace updater {
class Installation;
}

inline constexpr const char* kReadyDescriptorVariable = "KORVANTA_READY_FD";
inline constexpr std::chrono::seconds kReadyLimit{15};
// The status a new version started by a hand-over ends with when it finds another instance of the program
// holding the desktop's one-instance name (a person started the program again meanwhile): never 0, which
// the judgement would read as a person closing the new version.
inline constexpr int kAnotherInstanceStatus = 75;

// The version that started this one by a hand-over, if any, waiting to hear that this one works. Held by
// start-up (app/run.cpp) for the life of the process.
class Predecessor {
 public:
  // At start-up, before this process starts any other program: takes the descriptor of the version that
  // started this one out of the environment, so that nothing this process starts inherits it.
  static Predecessor take_from_environment();

  Predecessor(const Predecessor&) = delete;
  Predecessor& operator=(const Predecessor&) = delete;

  // Whether a version that started this one waits to hear from it.
  bool waiting() const { return fd_ >= 0; }

  // At Ready: tells that version, if any, that this one works.
  void tell_ready();

 private:
  explicit Predecessor(int fd) : fd_(fd) {}
  int fd_;
};

// What the old process saw of the new version.
struct HandoverObservation {
  enum class Kind {
    NotStarted,       // the start failed (detail: the system's text)
    NoProcess,        // the start reported success but gave no process to watch
    Ready,            // it said it is ready
    StillRunning,     // it said nothing, and still ran when the time was up
    Exited,           // it ended with a status (code)
    Signalled,        // it was ended by a signal (code)
    AnotherInstance,  // it ended because another instance holds the name; `other` says what that one did
    Interrupted,      // this process was asked to end before anything else happened
  };
  enum class Other { FromNewBundleRunning, FromNewBundleEnded, Elsewhere };
  Kind kind = Kind::NotStarted;
  int code = 0;
  std::string detail;
  Other other = Other::Elsewhere;
};

enum class HandoverVerdict { Works, Fails, Unjudged };

struct HandoverJudgement {
  HandoverVerdict verdict;
  std::string what_happened;  // for Fails: what a person reads after "更新安装失败："
};

HandoverJudgement judge_handover(const HandoverObservation& seen, const std::string& version);

// Returns only when the new version did not start; the error says what happened and what became of the
// previous version. Never on the main thread.
Result<void> hand_over_to_update(const ShellHandle& handle, updater::Installation& installation,
                                 const std::string& version, std::chrono::milliseconds limit = kReadyLimit);

}  // namespace korvanta
