#pragma once
// The update flow: check, offer, install, restart, with its four dialogs.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/fetch_ahead.h"
#include "common/result.h"
#include "shell/platform.h"
#include "updater/check/phased_release.h"
#include "updater/update_service.h"

namespace korvanta {

class ShellHandle;
struct AppState;
class UpdateFlowGate;
namespace page_services {
class DialogService;
}

// One dialog of the flow: always level info, no parent window, so a free-standing alert.
struct FlowDialog {
  std::string title;
  std::string message;
  bool yes_no = false;  // button set "YesNo"; otherwise "Ok"
};

// How far an installation has come: downloading (with the fraction received, when the server announced
// the length), then installing (verifying, unpacking and swapping, of unknown length).
struct InstallProgress {
  enum class Stage { Downloading, Installing };
  Stage stage = Stage::Downloading;
  std::optional<double> fraction;
};
using InstallProgressFn = std::function<void(const InstallProgress&)>;

// What the flow needs from the rest of the application, so that it can be driven in tests.
struct UpdateFlowPorts {
  std::function<Result<std::optional<updater::AvailableUpdate>>()> check;
  std::function<Result<updater::Installation>(const updater::AvailableUpdate&, const InstallProgressFn&)> install;
  std::function<void(const FlowDialog&)> show;            // returns at once
  std::function<bool(const FlowDialog&)> show_and_wait;   // true for "Yes"
  std::function<void(const shell::ProgressSpec&)> show_progress;  // returns at once
  std::function<void()> close_progress;                           // returns once it is closed
  // Starts the new version and ends this process; returns only when the new version did not start.
  std::function<Result<void>(updater::Installation&, const std::string& version)> restart;
  // True for a version that did not start before: the silent check does not offer it again.
  std::function<bool(const std::string& version)> failed_before;
  // For a phased release, whether this install's turn has come; the silent checks wait for it. None: it has.
  std::function<bool(const updater::PhasedRelease&)> phase_reached;
  // One flow at a time, and the versions declined in this run (app/update_gate.h). The flow asks it after
  // the check whether a person has asked meanwhile, tells it when it offers, and tells it what was
  // declined; the caller enters and leaves it. None: the flow is on its own.
  UpdateFlowGate* gate = nullptr;
  // A silent flow's version, before it is offered (app/fetch_ahead.h): fetched and staged first, or
  // offered at once. None: offered at once.
  std::function<FetchAhead::Answer(const updater::AvailableUpdate&)> fetch_ahead;
  // Whether "Yes" to this version needs no download: the progress window then shows only once the
  // installation has taken longer than kStagedProgressDelay. None: it never does.
  std::function<bool(const std::string& version)> staged;
  // The update log (updater/update_log.h): the check and its outcome, the answer, every error. None: no
  // log.
  updater::UpdateLog log;
};

// How long "Yes" to a staged version may take before the progress window shows.
inline constexpr std::chrono::milliseconds kStagedProgressDelay{500};

// Ports whose dialogs are shown by the dialog service (level info, no parent window) and whose progress
// window by the platform; the caller supplies check, install and restart.
UpdateFlowPorts dialog_ports(page_services::DialogService& dialogs, shell::Platform& platform);

// Starts one update flow on a detached thread of its own and returns at once; nothing when a flow runs
// already (see app/update_gate.h for what a check from the menu then does).
void check_for_updates(const ShellHandle& handle, bool manual);

// The flow itself, on the calling thread. A silent flow (`manual` false, unless the gate says a person has
// asked meanwhile) stays quiet about a failed check and about nothing newer, and does not offer a version
// that did not start before, one declined in this run, or one whose phase has not reached this install.
void run_update_flow(const UpdateFlowPorts& ports, bool manual);

// The part after the check: the version found is offered (a silent flow holds back what run_update_flow
// says, and may fetch it ahead first), installed on "Yes", and restarted into.
void offer_update(const UpdateFlowPorts& ports, const updater::AvailableUpdate& update, bool manual);

// A fetch ahead has ended: the silent offer of its version, in a flow of its own when no flow runs (one
// that runs shows the same version, and its "Yes" takes what was staged).
void offer_fetched_update(const ShellHandle& handle, const updater::AvailableUpdate& update);

// The fetch ahead of the program's update service (app/fetch_ahead.h): its ports from the application's
// state, which it does not keep alive.
std::shared_ptr<FetchAhead> make_fetch_ahead(const std::weak_ptr<AppState>& state);

// The flows of one entry into the gate (ports.gate, entered by the caller): the flow, then again as a flow
// from the menu for as long as the gate asks for it; the gate is left at the end.
void run_gated_update_flow(const UpdateFlowPorts& ports, bool manual);

// The offer's text; notes that are absent or white space only give the default.
std::string compose_offer_message(const std::string& version, const std::optional<std::string>& notes);

// True when the text has no character outside the Unicode White_Space property (an empty text too).
bool is_white_space_only(const std::string& utf8);

}  // namespace korvanta
