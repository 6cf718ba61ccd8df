#pragma once
// The shared application state behind every ShellHandle.

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "app/handover_latch.h"
#include "app/launch_context.h"
#include "app/relaunch.h"
#include "app/update_gate.h"
#include "config/app_config.h"
#include "shell/platform.h"
#include "shell/service.h"

namespace korvanta {

namespace page_services {
class DialogService;
class CommandGate;
class ChannelService;
}  // namespace page_services
namespace updater {
class UpdateService;
}
class FetchAhead;
class WindowStateSaver;
class WindowPlacementTracker;

struct AppState {
  explicit AppState(shell::Platform& p, AppConfig c) : platform(p), config(std::move(c)) {}

  shell::Platform& platform;
  const AppConfig config;
  shell::ServiceRegistry services;
  std::shared_ptr<page_services::DialogService> dialogs;
  std::shared_ptr<updater::UpdateService> updates;
  // The update fetched and staged before it is offered (app/fetch_ahead.h).
  std::shared_ptr<FetchAhead> fetch_ahead;
  std::shared_ptr<page_services::ChannelService> channel;
  std::shared_ptr<page_services::CommandGate> gate;
  std::string invoke_key;
  LaunchContext launch;
  Launcher launcher;
  // Where the main window is to come back to, on the main thread, and its writing (app/window_place.h);
  // none before the window exists.
  std::shared_ptr<WindowPlacementTracker> window_place;
  std::shared_ptr<WindowStateSaver> window_state;

  // Which thread is the main one is the platform's to say (Platform::is_main_thread): the thread that
  // created the event loop, under the platform's own lock.
  // Set by a restart from a thread other than the main one (which has already started the new process);
  // read once the event loop has ended.
  std::atomic<bool> restart_requested{false};

  // One update flow at a time, and the versions declined in this run (app/update_gate.h).
  UpdateFlowGate update_gate;

  // A hand-over to a new version under way, which the end of the process waits for (app/handover_latch.h).
  HandoverLatch handover;

  // Releases what the page services hold (application-wide and per window and web view).
  void release_resources();
};

}  // namespace korvanta
