#include "app/run.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/data_folder.h"
#include "app/media_permission_prompt.h"
#include "app/menu.h"
#include "app/privileged_mode.h"
#include "app/relaunch.h"
#include "app/shell_handle.h"
#include "app/unreachable_page.h"
#include "app/update_flow.h"
#include "app/update_handover.h"
#include "app/window_place.h"
#include "app/window_state_saver.h"
#include "common/crypto.h"
#include "common/executor.h"
#include "common/process.h"
#include "page_services/builtin_services.h"
#include "page_services/channel_service.h"
#include "page_services/command_gate.h"
#include "page_services/dialog_service.h"
#include "page_services/invoke_key.h"
#include "shell/page_scripts.h"
#include "system/process_launch.h"
#include "system/system_error.h"
#include "updater/install/install_location.h"
#include "updater/update_service.h"
#include "updater/install/working_folder.h"

namespace korvanta {
namespace {

constexpr std::size_t kConfigStackSize = 8 * 1024 * 1024;
// How long the end of the process waits for a hand-over's judgement: the time the new version has to say
// it is ready, and time to put the old version back.
constexpr std::chrono::seconds kHandoverEndLimit = kReadyLimit + std::chrono::seconds(60);

[[noreturn]] void fatal(const std::string& message) {
  std::cerr << message << "\n";
  terminate_process(101);
}

// A service that start-up registers before the application exists: its name, and how to make its
// registration once the configuration and the platform are there.
struct ServiceStartup {
  std::string name;
  std::function<shell::ServiceDescription(const std::shared_ptr<AppState>&)> describe;
};

// What run hands over before the event loop exists.
struct StartupDescription {
  std::vector<ServiceStartup> services;
  std::function<Result<shell::MenuBar>(const ShellHandle&)> menu_builder;
  std::vector<std::function<void(const ShellHandle&, const std::string&)>> menu_handlers;
  std::function<Result<void>(const ShellHandle&)> setup;
};

ServiceStartup dialog_service() {
  return {"dialog", [](const std::shared_ptr<AppState>& state) {
            state->dialogs = std::make_shared<page_services::DialogService>(
                state->platform, Executor::shared(), state->config.package.product_name);
            shell::ServiceDescription description = state->dialogs->description();
            return description;
          }};
}

ServiceStartup update_service() {
  return {"updater", [](const std::shared_ptr<AppState>& state) {
            shell::ServiceDescription description;
            description.name = "updater";
            std::weak_ptr<AppState> weak = state;
            description.initialise = [weak]() -> Result<void> {
              auto state = weak.lock();
              if (!state) return make_error("the application is ending");
              const auto& settings_entry = state->config.plugin_settings.at("updater");
              auto settings = updater::UpdateSettings::from_config(settings_entry, state->config.package.version);
              if (!settings) return settings.error();
              settings->extra_ca_file = state->config.extra_trusted_ca_file;
              settings->install_lock_file = install_lock_file(state->config.identifier);
              // Each request goes through the proxy the web view would use for its address, so that the
              // chart and the updater reach the network the same way. Asked on the update flow's thread.
              settings->proxies = [weak](const std::string& url) -> Result<std::vector<std::string>> {
                auto state = weak.lock();
                if (!state) return make_error("the application is ending");
                return state->platform.proxies_for(url);
              };
              auto executable = [weak]() -> Result<std::string> {
                auto state = weak.lock();
                if (!state) return make_error("the application is ending");
                return state->launch.executable;
              };
              // The administrator prompt: started from the installing thread, which talks to it.
              auto privileged = [weak](const std::vector<std::string>& argv) -> Result<ChildProcess> {
                auto state = weak.lock();
                if (!state) return make_error("the application is ending");
                return state->platform.start_privileged(argv);
              };
              // This user's own log; the administrator's step never opens it (it runs before all of this).
              auto log = updater::UpdateLog::in_file(update_log_file(state->config.identifier));
              state->updates = std::make_shared<updater::UpdateService>(std::move(*settings), executable, privileged,
                                                                        std::move(log));
              state->fetch_ahead = make_fetch_ahead(state);
              return success();
            };
            // The update service offers the page no command.
            description.handle = [](const std::string&, const shell::PageCall&, shell::PageReplyFn&) { return false; };
            return description;
          }};
}

// Starts a detached thread (from the main thread: failing to start it is fatal) that waits and then
// does its work.
void after_delay(const char* thread_name, std::chrono::milliseconds delay, std::function<void()> work) {
  start_detached_thread(
      thread_name,
      [delay, work = std::move(work)] {
        std::this_thread::sleep_for(delay);
        work();
      },
      true);
}

// The setup step: a detached thread waits and then runs the silent check; the checks while the program
// runs count from there.
Result<void> start_silent_check(const ShellHandle& handle, std::chrono::milliseconds delay,
                                PeriodicCheckTiming periodic) {
  after_delay("korvanta-check", delay, [handle, periodic] {
    check_for_updates(handle, false);
    start_periodic_checks(handle, periodic);
  });
  return success();
}

// What installations left beside the bundle is settled a little after start-up, when the start itself
// no longer competes for the disk: a hand-over that nobody saw to its end (the old process died, or the
// machine did) is confirmed now that this version runs, and what interrupted ones left is cleaned up.
void settle_installations_later(const ShellHandle& handle, std::chrono::milliseconds delay) {
  after_delay("korvanta-sweep", delay, [handle] {
    auto executable = handle.state().launch.executable;
    if (!executable) return;
    auto location = updater::install_location_for(*executable);
    // What a fetch ahead left waits for the first check's answer (app/fetch_ahead.h).
    if (!location) return;
    const updater::UpdateLog log = handle.updates().log();
    updater::settle_working_folders(*location, {true, handle.updates().cache_folder(),
                                                [log](std::string_view what, const std::filesystem::path& folder) {
                                                  log.event("sweep", {{"what", std::string(what)},
                                                                      {"folder", folder.filename().string()}});
                                                }});
  });
}

// Builds the configuration on a dedicated thread with an 8 MiB stack and waits for it.
AppConfig build_config_on_its_thread(const std::function<Result<AppConfig>()>& make_config) {
  struct Job {
    const std::function<Result<AppConfig>()>* make;
    std::optional<Result<AppConfig>> result;
  } job{&make_config, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStackSize);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        pthread_setname_np(pthread_self(), "korvanta-config");
        auto* j = static_cast<Job*>(arg);
        j->result.emplace((*j->make)());
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack: " + system::error_text(rc));
  pthread_join(thread, nullptr);
  if (!job.result || !job.result->ok()) {
    const std::string reason = job.result ? job.result->error().message : "no result";
    std::cerr << "thread 'korvanta-config' panicked: called `Result::unwrap()` on an `Err` value: " << reason << "\n";
    fatal("the generated configuration failed during its creation");
  }
  return std::move(job.result->value());
}

Result<void> create_windows(const std::shared_ptr<AppState>& state) {
  const AppConfig& config = state->config;
  auto base = config.page_base_url ? Result<Url>(*config.page_base_url) : Url::parse(shell::kBuiltinFilesAddress);
  if (!base) return base.error();
  for (const WindowSettings& settings : config.windows) {
    if (!settings.create) continue;
    auto start = resolve_window_url(settings.url, *base);
    if (!start) return start.error();
    shell::BridgeSettings bridge{state->invoke_key, settings.label, settings.label, config.security.freeze_prototype};
    shell::WindowRequest request;
    request.settings = settings;
    request.start_url = start->str();
    request.scripts = shell::build_page_script_list(bridge, state->services);
    request.icon = &config.default_window_icon;
    request.app_identifier = config.identifier;
    request.extra_trusted_ca_file = config.extra_trusted_ca_file;
    request.media_permission_prompt = media_permission_prompt;
    request.unreachable_page = unreachable_page;
    std::weak_ptr<AppState> weak = state;
    request.on_page_call = [weak](shell::PageCall call, shell::PageReplyFn reply) {
      auto s = weak.lock();
      return s ? s->gate->on_page_call(std::move(call), std::move(reply)) : shell::PageCallVerdict::Taken;
    };
    if (settings.label == kKeptPlaceWindow) keep_window_place(*state, request);
    if (auto created = state->platform.create_window(std::move(request)); !created) return created.error();
  }
  return success();
}

[[noreturn]] void failed_to_run(const Error& e) { fatal("failed to run Korvanta: " + e.message); }

// What the application will be made of: its services, its menu and the one menu handler, the setup step.
StartupDescription describe_startup(const RunOptions& options) {
  StartupDescription startup;
  startup.services.push_back(dialog_service());
  startup.services.push_back(update_service());
  startup.menu_builder = build_menu;
  startup.menu_handlers.push_back(handle_menu_event);
  startup.setup = [delay = options.silent_check_delay, periodic = options.periodic_checks,
                   sweep = options.leftover_sweep_delay](const ShellHandle& handle) {
    settle_installations_later(handle, sweep);
    return start_silent_check(handle, delay, periodic);
  };
  return startup;
}

// Crypto, the event loop and the desktop's one instance.
void start_platform(shell::Platform& platform, const std::string& identifier, const Predecessor& predecessor) {
  if (auto crypto = initialise_crypto(); !crypto) failed_to_run(crypto.error());
  if (auto loop = platform.create_event_loop(); !loop) failed_to_run(loop.error());
  // One instance on the desktop: a second start brings the first one's window forward and ends here.
  // Started by a hand-over, it says so by a status of its own: the old version must not take another
  // process's presence for this one's start.
  if (!platform.claim_single_instance(identifier))
    terminate_process(predecessor.waiting() ? kAnotherInstanceStatus : 0);
}

void install_menu(const ShellHandle& handle, const StartupDescription& startup) {
  shell::Platform& platform = handle.platform();
  platform.on_menu_activation([handle, handlers = startup.menu_handlers](const std::string& id) {
    for (const auto& h : handlers) h(handle, id);
  });
  auto menu = startup.menu_builder(handle);
  if (!menu) failed_to_run(menu.error());
  if (auto set = platform.set_main_menu(*menu); !set) failed_to_run(set.error());
}

// The services of the description, the built-in ones and the channel service; then the description's
// services are initialised, once the state they reach for is there.
void register_services(const std::shared_ptr<AppState>& state, const StartupDescription& startup,
                       const Launcher& launch) {
  for (const ServiceStartup& service : startup.services) state->services.add(service.describe(state));
  page_services::register_builtin_services(state->services, state->platform);

  state->launch = LaunchContext::captured();
  state->launcher = launch ? launch : Launcher(&system::launch_detached);
  state->channel = std::make_shared<page_services::ChannelService>();
  state->services.add(state->channel->description());

  for (const ServiceStartup& service : startup.services) {
    const shell::ServiceDescription* registered = state->services.find(service.name);
    if (registered && registered->initialise)
      if (auto init = registered->initialise(); !init) failed_to_run(init.error());
  }
}

void open_command_gate(AppState& state) {
  state.invoke_key = page_services::make_invoke_key();
  state.gate = std::make_shared<page_services::CommandGate>(state.invoke_key, state.config.command_grants,
                                                            state.config.page_base_url, std::vector<std::string>{},
                                                            state.services);
}

// Ready: the windows, the setup step, and the word to a version that waits for it.
void on_ready(const std::shared_ptr<AppState>& state, const ShellHandle& handle,
              const std::function<Result<void>(const ShellHandle&)>& setup, Predecessor& predecessor) {
  if (auto windows = create_windows(state); !windows) fatal("Failed to setup app: " + windows.error().message);
  if (auto ran = setup(handle); !ran) fatal("Failed to setup app: " + ran.error().message);
  if (predecessor.waiting() && state->updates)
    state->updates->log().told_ready(state->config.package.version.to_string());
  predecessor.tell_ready();
}

// Exit: what must be on disk or judged before the process ends.
void on_exit(AppState& state) {
  // Where the window was when it closed (or the session ended) is on disk before the process ends.
  if (state.window_state) state.window_state->flush();
  // A fetch ahead stops; what it fetched waits for the next start.
  if (state.fetch_ahead) state.fetch_ahead->stop();
  // A hand-over under way is judged (or left for the next start) before the process ends.
  state.handover.end_and_wait(kHandoverEndLimit);
  state.release_resources();
  // A restart from a worker has already started the new process before ending the loop.
  if (state.restart_requested) terminate_process(0);
}

}  // namespace

void run() {
  if (is_privileged_step(LaunchContext::captured())) run_privileged_step_mode(LaunchContext::captured());
  run_application(shell::make_platform(), &AppConfig::builtin);
}

void run_application(std::unique_ptr<shell::Platform> platform_owner, std::function<Result<AppConfig>()> make_config,
                     RunOptions options) {
  shell::Platform& platform = *platform_owner.release();  // lives until the process ends
  // Before anything starts another program: a version that started this one may wait to hear from it.
  Predecessor predecessor = Predecessor::take_from_environment();
  const StartupDescription startup = describe_startup(options);

  // The configuration, on a thread of its own.
  AppConfig config = build_config_on_its_thread(make_config);

  // The application: the event loop, the menu, the services, the command gate.
  start_platform(platform, config.identifier, predecessor);
  auto state = std::make_shared<AppState>(platform, std::move(config));
  const ShellHandle handle(state);
  install_menu(handle, startup);
  register_services(state, startup, options.launch);
  open_command_gate(*state);

  // The event loop; the process ends inside it.
  int status = platform.run_event_loop([state, handle, setup = startup.setup, after_ready = options.after_ready,
                                        &predecessor](const shell::LoopEvent& event) {
    switch (event.kind) {
      case shell::LoopEventKind::Ready:
        on_ready(state, handle, setup, predecessor);
        if (after_ready) after_ready(handle);
        break;
      case shell::LoopEventKind::CloseRequested:
        break;  // never vetoed
      case shell::LoopEventKind::Destroyed:
        if (state->platform.window_labels().empty()) state->platform.post_exit_request(std::nullopt);
        break;
      case shell::LoopEventKind::ExitRequested:
        break;  // never vetoed
      case shell::LoopEventKind::Exit:
        on_exit(*state);
        break;
    }
  });
  terminate_process(status);
}

}  // namespace korvanta
