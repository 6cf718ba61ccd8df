#include "updater/privileged/session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <thread>
#include <vector>

#include "system/file_io.h"
#include "system/system_error.h"
#include "system/unique_fd.h"
#include "updater/privileged/protocol.h"
#include "updater/privileged/step.h"

namespace korvanta::updater {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFailed = "Failed to move the new app into place";
constexpr std::size_t kLineLimit = 4096;

// Writes to a pipe whose reader may have gone (the step refused and ended) without the SIGPIPE that would
// end this process: the signal is blocked on this thread and taken back if it came.
class PipeWriter {
 public:
  PipeWriter() {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_);
  }
  ~PipeWriter() {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    const timespec none{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &none) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
};

Result<void> send_archive(int to, const std::string& signature, const fs::path& archive) {
  PipeWriter writer;
  const auto in = system::UniqueFd::open(archive, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (!in) return in.error();
  struct stat st;
  if (fstat(in->get(), &st) != 0 || !S_ISREG(st.st_mode)) return system::os_error(EINVAL);
  auto sent = system::write_all(to, format_privileged_request({signature, static_cast<std::uint64_t>(st.st_size)}));
  std::vector<char> buffer(1 << 20);
  while (sent) {
    auto got = system::read_some(in->get(), buffer.data(), buffer.size());
    if (!got) {
      sent = got.error();
      break;
    }
    if (*got == 0) break;
    sent = system::write_all(to, std::string_view(buffer.data(), *got));
  }
  return sent;
}

// The step's exit status, waited for; -1 when it could not be had.
int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What the prompt (pkexec here; the system's on macOS) tells by the status it ends with when the step
// never said a word of its own. The person reads the same text whether they cancelled, were refused or
// the prompt failed; the kind tells the three apart for the code that decides on it.
Error prompt_outcome(int status) {
  if (status == 126) return make_error(kFailed, ErrorKind::Cancelled);
  if (status == 127) return make_error(kFailed, ErrorKind::Permission);
  return make_error(kFailed);
}

}  // namespace

Result<std::unique_ptr<PrivilegedSession>> PrivilegedSession::install(const PrivilegedStarter& starter,
                                                                      const fs::path& executable,
                                                                      const std::string& signature,
                                                                      const fs::path& archive,
                                                                      const StepCallback& on_step) {
  if (!starter) return make_error(kFailed, ErrorKind::Permission);
  auto started = starter({executable.string(), kPrivilegedStepArgument});
  if (!started) return started.error();
  std::unique_ptr<PrivilegedSession> session(new PrivilegedSession(*started));

  // The step reads the whole archive before it says anything but a refusal: send it all, then listen.
  // A write that fails because the step has gone is told by what the step said before it went.
  (void)send_archive(session->child_.to_child, signature, archive);
  for (;;) {
    auto line = system::read_line(session->child_.from_child, kLineLimit);
    if (!line) return prompt_outcome(session->end_and_wait());
    const StepReport report = parse_step_report(*line);
    if (report.kind == StepReport::Kind::Installed) return session;
    if (report.kind == StepReport::Kind::Reached && on_step) on_step(report.step);
    if (report.kind == StepReport::Kind::Refused) {
      (void)session->end_and_wait();
      return report.error;
    }
    // Anything else (the prompt's own words) is not ours to show.
  }
}

PrivilegedSession::~PrivilegedSession() { end(); }

int PrivilegedSession::end_and_wait() {
  // Taken from end() first, which would otherwise hand the step to a thread that reaps it.
  const pid_t pid = child_.pid;
  child_.pid = -1;
  end();
  return pid > 0 ? wait_for(pid) : -1;
}

void PrivilegedSession::end() {
  if (child_.to_child >= 0) close(child_.to_child);  // the step hears the end of its input
  if (child_.from_child >= 0) close(child_.from_child);
  child_.to_child = child_.from_child = -1;
  if (child_.pid > 0) {
    // The step finishes on its own; a thread reaps it so that this one does not wait.
    const pid_t pid = child_.pid;
    child_.pid = -1;
    try {
      std::thread([pid] { wait_for(pid); }).detach();
    } catch (const std::system_error&) {
      // Unreaped, the ended step stays a zombie until this process ends: harmless.
    }
  }
}

void PrivilegedSession::confirm() {
  {
    PipeWriter writer;
    // A step already gone has nothing left to do.
    (void)system::write_all(child_.to_child, format_verdict(PrivilegedVerdict::Works));
  }
  end();
}

Result<void> PrivilegedSession::roll_back() {
  Result<void> sent = success();
  {
    PipeWriter writer;
    sent = system::write_all(child_.to_child, format_verdict(PrivilegedVerdict::RollBack));
  }
  if (!sent) {
    end();
    return make_error(kFailed);
  }
  for (;;) {
    auto line = system::read_line(child_.from_child, kLineLimit);
    if (!line) break;
    const StepReport report = parse_step_report(*line);
    if (report.kind == StepReport::Kind::RolledBack) {
      end();
      return success();
    }
    if (report.kind == StepReport::Kind::RollBackFailed) {
      end();
      return report.error;
    }
  }
  end();
  return make_error(kFailed);
}

}  // namespace korvanta::updater
