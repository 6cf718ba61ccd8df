#include "updater/privileged/step.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/test_hooks.h"
#include "system/file_io.h"
#include "system/path_trust.h"
#include "system/system_error.h"
#include "system/unique_fd.h"
#include "updater/fetch/minisign.h"
#include "updater/install/bundle_replace.h"
#include "updater/install/install_location.h"
#include "updater/install/installer.h"
#include "updater/install/working_folder.h"
#include "updater/privileged/protocol.h"
#include "updater/stage/bundle_info.h"
#include "updater/stage/unpack.h"

namespace korvanta::updater {
namespace {

namespace fs = std::filesystem;

class Step {
 public:
  explicit Step(int out) : out_(out) {}

  // A whole line of the protocol. A reader that went away only misses the news; the step carries on
  // (SIGPIPE is ignored).
  void say(const std::string& line) const { (void)system::write_all(out_, line); }

  void reached(InstallStep step) const {
    say(format_step_reached(step));
    test_pause_point(step_name(step));
  }

  int refuse(const Error& error) const {
    say(format_refused(error));
    return 1;
  }

 private:
  int out_;
};

// The archive, exactly as many bytes as announced, into a file only root can reach, hashed as it comes.
// Each piece must come within `wait`: a writer that stalls, or trickles, is not waited for.
Result<Blake2bDigest> copy_archive(int in, std::uint64_t size, const fs::path& file, std::chrono::milliseconds wait) {
  auto out = system::UniqueFd::open(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!out) return out.error();
  Blake2b512 hasher;
  std::vector<char> buffer(1 << 20);
  Result<void> copied = success();
  while (size > 0 && copied) {
    const std::size_t piece_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
    auto got = system::read_some(in, buffer.data(), piece_size, std::chrono::steady_clock::now() + wait);
    if (!got && got.error().kind == ErrorKind::TimedOut) {
      copied = make_error("The update archive did not arrive in time");
    } else if (!got) {
      copied = got.error();
    } else if (*got == 0) {
      copied = make_error("The update archive ended before its announced size", ErrorKind::Verification);
    } else {
      const std::string_view piece(buffer.data(), *got);
      hasher.update(piece);
      copied = system::write_all(out->get(), piece);
      size -= *got;
    }
  }
  if (auto closed = out->close(); !closed && copied) copied = closed;
  if (!copied) return copied.error();
  return hasher.finish();
}

// The signed version must be named, and newer than the installed one: nobody gets an older or the same
// version installed as root, however genuine its signature.
Result<std::string> newer_signed_version(const std::string& signature_base64, const SemVer& installed) {
  auto text = decode_base64_text(signature_base64);
  if (!text) return as_kind(text.error(), ErrorKind::Verification);
  auto signature = parse_signature(*text);
  if (!signature) return as_kind(signature.error(), ErrorKind::Verification);
  const auto named = signed_version(signature->trusted_comment);
  if (!named) return make_error("The update's signature names no version", ErrorKind::Verification);
  auto version = SemVer::parse(*named);
  if (!version) return make_error("The update's signed version is not a version: " + *named, ErrorKind::Verification);
  if (!(*version > installed))
    return make_error("The update's version " + *named + " is not newer than the installed version " +
                          installed.to_string(),
                      ErrorKind::Verification);
  return *named;
}

// The new bundle belongs to whoever the old one belonged to.
Result<void> give_owner(const fs::path& root, uid_t owner, gid_t group) {
  if (lchown(root.c_str(), owner, group) != 0) return system::os_error(errno);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (lchown(it->path().c_str(), owner, group) != 0) return system::os_error(errno);
  if (ec) return system::os_error(ec.value());
  return success();
}

// The whole line within `wait`: nothing, part of a line, or anything else is no verdict.
std::optional<PrivilegedVerdict> wait_for_verdict(int in, std::chrono::milliseconds wait) {
  auto line = system::read_line(in, 64, std::chrono::steady_clock::now() + wait);
  if (!line) return std::nullopt;
  return parse_verdict(*line);
}

}  // namespace

int run_privileged_step(const PrivilegedStepSettings& settings, int in, int out) {
  signal(SIGPIPE, SIG_IGN);
  const Step step(out);
  if (geteuid() != 0)
    return step.refuse(make_error("Refusing to install as the administrator: the step does not run as root",
                                  ErrorKind::Permission));
  // Where it installs is where it runs from, and only if the user who asked cannot change that.
  if (auto trusted = system::check_out_of_reach(settings.executable, settings.invoking_user); !trusted)
    return step.refuse(trusted.error());
  auto location = install_location_for(settings.executable.string());
  if (!location) return step.refuse(location.error());
  const fs::path install_location = *location;
  struct stat old_bundle;
  if (lstat(install_location.c_str(), &old_bundle) != 0) return step.refuse(system::os_error(errno));

  auto request = read_privileged_request(in, std::chrono::steady_clock::now() + settings.input_wait);
  if (!request) return step.refuse(request.error());

  // What earlier steps left: a hand-over whose new version runs (it started this one) is confirmed.
  settle_working_folders_beside(install_location);
  auto folder = WorkingFolder::create_beside(install_location);
  if (!folder) return step.refuse(folder.error());

  auto digest = copy_archive(in, request->archive_size, folder->archive(), settings.input_wait);
  if (!digest) return step.refuse(digest.error());
  auto version = newer_signed_version(request->signature, settings.installed_version);
  if (!version) return step.refuse(version.error());
  if (auto verified = verify_update_file(settings.pubkey, request->signature, folder->archive(), *digest, *version);
      !verified)
    return step.refuse(as_kind(verified.error(), ErrorKind::Verification));
  step.reached(InstallStep::Verified);

  const auto reached = [&step](InstallStep s) { step.reached(s); };
  // The bundle must be the version the signature names, of this program, startable here.
  auto root_mode = stage_archive(*folder, {*version, settings.identifier}, reached);
  if (!root_mode) return step.refuse(root_mode.error());
  if (auto owned = give_owner(folder->staged(), old_bundle.st_uid, old_bundle.st_gid); !owned)
    return step.refuse(owned.error());
  step.reached(InstallStep::Checked);

  ReplaceSettings replace;
  replace.lock_file = settings.lock_file;
  replace.on_step = reached;
  auto installed = replace_bundle(install_location, std::move(*folder), *root_mode, *version, replace);
  if (!installed) return step.refuse(installed.error());
  step.reached(InstallStep::Finished);
  step.say(format_installed());
  test_pause_point("installed");

  const auto verdict = wait_for_verdict(in, settings.verdict_wait);
  if (!verdict) {
    installed->leave_unjudged();
  } else if (*verdict == PrivilegedVerdict::Works) {
    installed->discard();
    step.say(format_discarded());
  } else if (auto undone = installed->roll_back(replace.on_step); undone) {
    step.say(format_rolled_back());
  } else {
    step.say(format_roll_back_failed(undone.error()));
  }
  return 0;
}

}  // namespace korvanta::updater
