#pragma once
// Handing the application over to the version an update installed, and taking it back when that version
// does not start. The old process starts the new one at once, steps aside (its window hidden, its web
// view and website data store closed, the one-instance claim released) and watches it: when the new
// version says it is ready, or still runs after 15 seconds, or ends with status 0 (a person closed it),
// the old bundle is removed and the old process ends with status 0. When it ends otherwise (a crash, a
// signal, a non-zero status) or cannot be started at all, the old bundle is put back, the old window
// comes back, the version is remembered as failed, and the caller shows what happened.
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

// At start-up, before this process starts any other program: takes the descriptor of the version that
// started this one out of the environment, so that nothing this process starts inherits it.
void take_ready_descriptor();

// At Ready: tells that version, if any, that this one works.
void tell_predecessor_ready();

// Returns only when the new version did not start; the error says what happened and what became of the
// previous version. Never on the main thread.
Result<void> hand_over_to_update(const ShellHandle& handle, updater::Installation& installation,
                                 const std::string& version, std::chrono::milliseconds limit = kReadyLimit);

}  // namespace korvanta
