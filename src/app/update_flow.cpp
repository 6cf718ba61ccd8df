#include "app/update_flow.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "app/failed_update.h"
#include "app/phase_fraction.h"
#include "app/shell_handle.h"
#include "app/update_gate.h"
#include "app/update_handover.h"
#include "page_services/dialog_service.h"
#include "config/build_settings.h"
#include "updater/install/install_location.h"
#include "updater/install/installation.h"

namespace korvanta {
namespace {

constexpr const char* kCheckTitle = "检查更新";
constexpr const char* kUpdateTitle = "Orbelune更新";
constexpr const char* kCheckFailedPrefix = "检查更新失败：";
constexpr const char* kInstallFailedPrefix = "更新安装失败：";
constexpr const char* kUpToDate = "当前已是最新版本。";
constexpr const char* kDefaultNotes = "本次更新包含体验优化。";
constexpr const char* kDownloading = "正在下载更新…";
constexpr const char* kInstalling = "正在安装更新…";

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

page_services::MessageDialogRequest to_request(const FlowDialog& dialog) {
  page_services::MessageDialogRequest request;
  request.title = dialog.title;
  request.message = dialog.message;
  request.level = page_services::MessageLevel::Info;
  request.buttons = dialog.yes_no ? page_services::ButtonSet::yes_no() : page_services::ButtonSet::ok();
  return request;
}

// The installer's progress as the flow reports it: a new fraction only when it has moved by a
// percent, so that the main thread is not flooded with updates of a bar nobody could tell apart.
struct ProgressRelay {
  const InstallProgressFn& report;
  std::uint64_t received = 0;
  int last_percent = -1;

  // Each download counts on its own: a patch that did not serve is followed by the full archive, in the
  // same window.
  void downloaded() {
    received = 0;
    last_percent = -1;
  }

  void chunk(std::size_t size, std::optional<std::uint64_t> total) {
    received += size;
    if (!total || *total == 0) {
      if (last_percent == -1) report({InstallProgress::Stage::Downloading, std::nullopt});
      last_percent = 0;
      return;
    }
    const double fraction = std::min(1.0, static_cast<double>(received) / static_cast<double>(*total));
    const int percent = static_cast<int>(fraction * 100);
    if (percent == last_percent) return;
    last_percent = percent;
    report({InstallProgress::Stage::Downloading, fraction});
  }
};

UpdateFlowPorts ports_for(const ShellHandle& handle) {
  UpdateFlowPorts ports = dialog_ports(handle.dialogs(), handle.platform());
  FetchAhead* ahead = handle.state().fetch_ahead.get();
  ports.check = [handle, ahead] {
    auto outcome = handle.updates().check();
    if (ahead && outcome) ahead->check_answered(*outcome);
    return outcome;
  };
  ports.install = [handle, ahead](const updater::AvailableUpdate& update,
                                  const InstallProgressFn& report) -> Result<updater::Installation> {
    // download_and_install returns when the installation has ended: the relay outlives every chunk.
    ProgressRelay relay{report};
    if (ahead) {
      // Staged ahead (reached first when its fetch still runs): no download of its own.
      auto staged = ahead->take(update, [&relay](std::size_t size, std::optional<std::uint64_t> total) {
        relay.chunk(size, total);
      });
      if (staged) {
        report({InstallProgress::Stage::Installing, std::nullopt});
        return handle.updates().install_staged(std::move(*staged));
      }
    }
    return handle.updates().download_and_install(
        update, [&relay](std::size_t size, std::optional<std::uint64_t> total) { relay.chunk(size, total); }, {},
        [&report, &relay](updater::InstallStep step) {
          if (step != updater::InstallStep::Downloaded) return;
          relay.downloaded();
          report({InstallProgress::Stage::Installing, std::nullopt});
        });
  };
  // The new version starts at once; the old bundle is removed once it runs, and put back if it does not.
  ports.restart = [handle](updater::Installation& installation, const std::string& version) {
    return hand_over_to_update(handle, installation, version);
  };
  ports.failed_before = [handle](const std::string& version) {
    return failed_update_version(handle.config().identifier) == version;
  };
  ports.phase_reached = [handle](const updater::PhasedRelease& phase) {
    return updater::phase_reached(phase, install_phase_fraction(handle.config().identifier),
                                  std::chrono::system_clock::now());
  };
  ports.gate = &handle.state().update_gate;
  if (ahead) {
    ports.fetch_ahead = [ahead](const updater::AvailableUpdate& update) { return ahead->begin(update); };
    ports.staged = [ahead](const std::string& version) { return ahead->staged(version); };
  }
  ports.log = handle.updates().log();
  return ports;
}

}  // namespace

UpdateFlowPorts dialog_ports(page_services::DialogService& dialogs, shell::Platform& platform) {
  UpdateFlowPorts ports;
  ports.show = [&dialogs](const FlowDialog& d) { dialogs.show_message(to_request(d), {}); };
  ports.show_and_wait = [&dialogs](const FlowDialog& d) { return dialogs.show_message_and_wait(to_request(d)); };
  ports.show_progress = [&platform](const shell::ProgressSpec& spec) {
    platform.post([&platform, spec] { platform.show_progress(spec); });
  };
  // Waits until the window is gone, so that the dialog or the restart that follows never finds it open.
  ports.close_progress = [&platform] { shell::post_and_wait(platform, [&platform] { platform.close_progress(); }); };
  return ports;
}

bool is_white_space_only(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    char32_t c;
    std::size_t len;
    if (b < 0x80) { c = b; len = 1; }
    else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; len = 2; }
    else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; len = 3; }
    else if ((b & 0xF8) == 0xF0) { c = b & 0x07; len = 4; }
    else return false;  // not UTF-8: certainly not white space
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (!is_white_space(c)) return false;
    i += len;
  }
  return true;
}

std::string compose_offer_message(const std::string& version, const std::optional<std::string>& notes) {
  const std::string& shown = notes && !is_white_space_only(*notes) ? *notes : std::string(kDefaultNotes);
  return "发现新版本 " + version + "。\n\n更新内容：\n" + shown + "\n\n是否现在安装？";
}

namespace {

// The progress window of an installation, shown at once, or for a staged one only once it takes longer
// than the delay (a thread of its own waits for that), so that a swap and restart that is over at once
// shows no window at all.
class InstallProgressWindow {
 public:
  InstallProgressWindow(const UpdateFlowPorts& ports, shell::ProgressSpec first, std::chrono::milliseconds delay)
      : ports_(ports), latest_(std::move(first)) {
    if (delay.count() <= 0) {
      shown_ = true;
      ports_.show_progress(latest_);
      return;
    }
    waiter_ = std::thread([this, delay] {
      std::unique_lock lock(mutex_);
      if (changed_.wait_for(lock, delay, [this] { return closing_; })) return;
      shown_ = true;
      ports_.show_progress(latest_);
    });
  }
  ~InstallProgressWindow() { close(); }

  void update(const shell::ProgressSpec& spec) {
    std::lock_guard lock(mutex_);
    latest_ = spec;
    if (shown_) ports_.show_progress(spec);
  }

  // Returns once the window is closed (or never shown).
  void close() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      changed_.notify_all();
    }
    if (waiter_.joinable()) waiter_.join();
    if (shown_ && !closed_) ports_.close_progress();
    closed_ = true;
  }

 private:
  const UpdateFlowPorts& ports_;
  std::mutex mutex_;
  std::condition_variable changed_;
  shell::ProgressSpec latest_;
  bool shown_ = false;
  bool closing_ = false;
  bool closed_ = false;
  std::thread waiter_;
};

}  // namespace

void offer_update(const UpdateFlowPorts& ports, const updater::AvailableUpdate& update, bool manual) {
  // A version that did not start before, one the person declined in this run, and one whose phased
  // release has not reached this install yet are offered only when the person asks.
  const updater::UpdateLog& log = ports.log;
  if (!manual) {
    const char* quiet = nullptr;
    if (ports.failed_before && ports.failed_before(update.version)) quiet = "failed-before";
    else if (ports.gate && ports.gate->declined_before(update.version)) quiet = "declined";
    else if (update.phased_release && ports.phase_reached && !ports.phase_reached(*update.phased_release))
      quiet = "phase-not-reached";
    if (quiet) {
      log.not_offered(update.version, quiet);
      return;
    }
    // Fetched and staged first where it can be; the offer then comes once it is ready.
    if (ports.fetch_ahead && ports.fetch_ahead(update) == FetchAhead::Answer::Later) return;
  }
  if (ports.gate) ports.gate->offering();
  const bool yes = ports.show_and_wait({kUpdateTitle, compose_offer_message(update.version, update.notes), true});
  log.answered(update.version, yes);
  if (!yes) {
    if (ports.gate) ports.gate->declined(update.version);
    return;
  }

  // A window shows how the download and the installation go, until the failure dialog or the restart; for
  // a staged version only when the installation takes a while.
  const bool staged = ports.staged && ports.staged(update.version);
  InstallProgressWindow window(ports, {kUpdateTitle, staged ? kInstalling : kDownloading, staged ? std::nullopt : std::optional<double>(0.0)},
                               staged ? kStagedProgressDelay : std::chrono::milliseconds(0));
  auto installed = ports.install(update, [&window](const InstallProgress& p) {
    const bool downloading = p.stage == InstallProgress::Stage::Downloading;
    window.update({kUpdateTitle, downloading ? kDownloading : kInstalling, p.fraction});
  });
  window.close();
  if (!installed) {
    log.error("install", installed.error());
    ports.show({kUpdateTitle, kInstallFailedPrefix + installed.error().message});
    return;
  }
  log.installed(update.version);
  auto restarted = ports.restart(*installed, update.version);
  if (!restarted) {
    log.error("handover", restarted.error());
    ports.show({kUpdateTitle, kInstallFailedPrefix + restarted.error().message});
  }
}

void run_update_flow(const UpdateFlowPorts& ports, bool manual) {
  const updater::UpdateLog& log = ports.log;
  log.check_started(manual);
  auto checking = log.step("check");
  auto outcome = ports.check();
  checking.ended_with(outcome);
  if (ports.gate && ports.gate->asked_by_person()) manual = true;
  if (!outcome) {
    log.error("check", outcome.error());
    if (manual) ports.show({kCheckTitle, kCheckFailedPrefix + outcome.error().message});
    return;
  }
  if (!outcome->has_value()) {
    log.up_to_date();
    if (manual) ports.show({kCheckTitle, kUpToDate});
    return;
  }
  log.found((*outcome)->version, (*outcome)->current_version);
  offer_update(ports, **outcome, manual);
}

void run_gated_update_flow(const UpdateFlowPorts& ports, bool manual) {
  run_update_flow(ports, manual);
  while (ports.gate->leave()) run_update_flow(ports, true);
}

void offer_fetched_update(const ShellHandle& handle, const updater::AvailableUpdate& update) {
  UpdateFlowGate& gate = handle.state().update_gate;
  if (!gate.enter(false)) return;
  if (!start_detached_thread("korvanta-update",
                             [handle, update] {
                               UpdateFlowPorts ports = ports_for(handle);
                               offer_update(ports, update, ports.gate->asked_by_person());
                               while (ports.gate->leave()) run_update_flow(ports, true);
                             },
                             handle.platform().is_main_thread()))
    gate.abandon();
}

std::shared_ptr<FetchAhead> make_fetch_ahead(const std::weak_ptr<AppState>& weak) {
  FetchAhead::Ports ports;
  ports.enabled = build_settings::kFetchAhead;
  ports.metered = [weak] {
    auto state = weak.lock();
    return !state || state->platform.network_metered();
  };
  ports.stage = [weak](const updater::AvailableUpdate& update, const updater::ChunkCallback& on_chunk,
                       const updater::StepCallback& on_step, std::function<bool()> stopped,
                       std::optional<updater::WorkingFolder> leftover) -> Result<updater::StagedUpdate> {
    auto state = weak.lock();
    if (!state) return make_error("the application is ending", ErrorKind::Cancelled);
    return state->updates->stage_ahead(update, on_chunk, on_step, std::move(stopped), std::move(leftover));
  };
  ports.leftovers = [weak](const std::optional<std::string>& version) -> std::optional<updater::FetchedAheadLeftover> {
    auto state = weak.lock();
    if (!state || !state->launch.executable) return std::nullopt;
    auto location = updater::install_location_for(*state->launch.executable);
    if (!location) return std::nullopt;
    return updater::take_fetched_ahead(*location, state->updates->cache_folder(), version);
  };
  // The offer comes from a flow of its own, started from the main thread so that it runs at the normal
  // priority, not the fetch's.
  ports.finished = [weak](const updater::AvailableUpdate& update) {
    auto state = weak.lock();
    if (!state) return;
    ShellHandle handle(state);
    state->platform.post([handle, update] { offer_fetched_update(handle, update); });
  };
  ports.start_thread = [](std::function<void()> body) {
    return start_detached_thread("korvanta-ahead", std::move(body), false);
  };
  return std::make_shared<FetchAhead>(std::move(ports));
}

void check_for_updates(const ShellHandle& handle, bool manual) {
  // Entered here, on the caller's thread, so that two checks asked for at once never both start.
  UpdateFlowGate& gate = handle.state().update_gate;
  if (!gate.enter(manual)) return;
  // Fatal on the main thread (the menu command); elsewhere only the calling thread gives up.
  if (!start_detached_thread("korvanta-update", [handle, manual] { run_gated_update_flow(ports_for(handle), manual); },
                             handle.platform().is_main_thread()))
    gate.abandon();
}

}  // namespace korvanta
