#include "app/update_flow.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "app/failed_update.h"
#include "app/phase_fraction.h"
#include "app/shell_handle.h"
#include "app/update_gate.h"
#include "app/update_handover.h"
#include "page_services/dialog_service.h"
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
  ports.check = [handle] { return handle.updates().check(); };
  ports.install = [handle](const updater::AvailableUpdate& update, const InstallProgressFn& report) {
    // download_and_install returns when the installation has ended: the relay outlives every chunk.
    ProgressRelay relay{report};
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

void run_update_flow(const UpdateFlowPorts& ports, bool manual) {
  auto outcome = ports.check();
  if (ports.gate && ports.gate->asked_by_person()) manual = true;
  if (!outcome) {
    if (manual) ports.show({kCheckTitle, kCheckFailedPrefix + outcome.error().message});
    return;
  }
  if (!outcome->has_value()) {
    if (manual) ports.show({kCheckTitle, kUpToDate});
    return;
  }
  const updater::AvailableUpdate& update = **outcome;
  // A version that did not start before, one the person declined in this run, and one whose phased
  // release has not reached this install yet are offered only when the person asks.
  if (!manual) {
    if (ports.failed_before && ports.failed_before(update.version)) return;
    if (ports.gate && ports.gate->declined_before(update.version)) return;
    if (update.phased_release && ports.phase_reached && !ports.phase_reached(*update.phased_release)) return;
  }
  if (ports.gate) ports.gate->offering();
  if (!ports.show_and_wait({kUpdateTitle, compose_offer_message(update.version, update.notes), true})) {
    if (ports.gate) ports.gate->declined(update.version);
    return;
  }

  // A window shows how the download and the installation go, until the failure dialog or the restart.
  ports.show_progress({kUpdateTitle, kDownloading, 0.0});
  auto installed = ports.install(update, [&ports](const InstallProgress& p) {
    const bool downloading = p.stage == InstallProgress::Stage::Downloading;
    ports.show_progress({kUpdateTitle, downloading ? kDownloading : kInstalling, p.fraction});
  });
  ports.close_progress();
  if (!installed) {
    ports.show({kUpdateTitle, kInstallFailedPrefix + installed.error().message});
    return;
  }
  auto restarted = ports.restart(*installed, update.version);
  if (!restarted) ports.show({kUpdateTitle, kInstallFailedPrefix + restarted.error().message});
}

void run_gated_update_flow(const UpdateFlowPorts& ports, bool manual) {
  run_update_flow(ports, manual);
  while (ports.gate->leave()) run_update_flow(ports, true);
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
