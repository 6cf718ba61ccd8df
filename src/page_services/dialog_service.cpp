/*
 * Turns dialog requests into native alerts and file panels, and carries the user's answer back
 * across threads. A request is posted to the main thread, where it is presented; the chosen button
 * or paths go through a promise to a detached answer thread, which calls the request's deliver
 * function. The blocking methods add a second promise on top, filled by that deliver function, and
 * so must run off the main thread. Page commands are parsed on the calling thread, then use those
 * same blocking methods inside a runtime task. Dropped requests surface as broken promises, which
 * are turned into a cancelled result.
 */
#include "page_services/dialog_service.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <variant>

#include "common/process.h"
#include "page_services/dialog_args.h"
#include "shell/page_scripts.h"

namespace korvanta::page_services {

namespace {

// A thread the service cannot do without, started on the main thread: failing to start one is fatal.
template <typename F>
void spawn_detached(F&& body) {
  start_detached_thread("korvanta-dialog", std::forward<F>(body), true);
}

shell::AlertLevel alert_level(MessageLevel level) {
  switch (level) {
    case MessageLevel::Warning: return shell::AlertLevel::Warning;
    case MessageLevel::Error: return shell::AlertLevel::Critical;
    case MessageLevel::Info: break;
  }
  return shell::AlertLevel::Info;
}

// The promise is shared between the presenting code and the platform's completion handler, so a
// handler that fires twice must not throw into the platform: the first value stands.
template <typename T>
void set_once(std::promise<T>& promise, T value) {
  try {
    promise.set_value(std::move(value));
  } catch (const std::future_error&) {
    // A second answer for the same dialog is ignored.
  }
}

// For the single-choice panels: an absent result and an empty list both become no path, and of
// several paths the first is returned.
std::optional<std::string> first_path(shell::FilePanelResult result) {
  if (!result || result->empty()) return std::nullopt;
  return std::move(result->front());
}

std::optional<std::vector<std::string>> all_paths(shell::FilePanelResult result) {
  if (!result || result->empty()) return std::nullopt;  // cancelled, never an empty list
  return result;
}

}  // namespace

// --- ButtonSet ---

std::vector<std::string> ButtonSet::sheet_labels() const {
  switch (kind_) {
    case Kind::Ok: return {"OK"};
    case Kind::OkCancel: return {"OK", "Cancel"};
    case Kind::YesNo: return {"Yes", "No"};
    case Kind::YesNoCancel: return {"Yes", "No", "Cancel"};
    default: return labels_;
  }
}

// The plain Ok and OkCancel kinds leave the first title to the system, while other kinds name each
// button. For example OkCancel gives {nullopt, "Cancel"}, and YesNo falls to the default branch
// and gives {"Yes", "No"}.
std::vector<std::optional<std::string>> ButtonSet::system_labels() const {
  switch (kind_) {
    case Kind::Ok: return {std::nullopt};
    case Kind::OkCancel: return {std::nullopt, std::string("Cancel")};
    default: {
      std::vector<std::optional<std::string>> out;
      for (auto& label : sheet_labels()) out.emplace_back(label);
      return out;
    }
  }
}

// Positions must match sheet_labels() and system_labels(), since a button index from either
// presentation is looked up here.
std::vector<DialogAnswer> ButtonSet::answers() const {
  switch (kind_) {
    case Kind::Ok: return {"Ok"};
    case Kind::OkCancel: return {"Ok", "Cancel"};
    case Kind::YesNo: return {"Yes", "No"};
    case Kind::YesNoCancel: return {"Yes", "No", "Cancel"};
    default: return labels_;
  }
}

// An index without a button maps to "Cancel" even when the set has no such button: for YesNo, 1
// gives "No", but 2 or a negative index gives "Cancel". The sign is tested first because the cast
// would turn a negative index into a huge one.
DialogAnswer ButtonSet::answer_for(int button) const {
  auto all = answers();
  if (button < 0 || static_cast<std::size_t>(button) >= all.size()) return "Cancel";
  return all[static_cast<std::size_t>(button)];
}

bool is_affirmative_button(int button) { return button == 0; }

// --- Start location and filters ---

StartLocation start_location_from_default_path(const std::string& default_path) {
  namespace fs = std::filesystem;
  // Rebuilding drops "." parts and the empty last part that a trailing slash produces, so
  // "/data/./docs/" becomes "/data/docs" and its last name can be read. ".." parts are kept as
  // they are.
  fs::path rebuilt;
  for (const auto& component : fs::path(default_path)) {
    if (component.empty() || component == ".") continue;
    rebuilt /= component;
  }
  StartLocation out;
  // An empty path, or one made of "." alone, gives neither a directory nor a name.
  if (rebuilt.empty()) return out;
  // With an error code the check does not throw: a path that is missing or cannot be examined
  // counts as not a directory and is split below.
  std::error_code ec;
  if (fs::is_directory(rebuilt, ec)) {
    out.directory = rebuilt.string();
    return out;
  }
  const fs::path name = rebuilt.filename();
  // The last part becomes the proposed name whether or not the file exists: "/data/new.txt" gives
  // directory "/data" and name "new.txt", while a bare "new.txt" gives the name alone. A path
  // ending in ".." cannot name a file, so it is passed on whole as the directory.
  if (!name.empty() && name != ".." && rebuilt.has_filename()) {
    const fs::path parent = rebuilt.parent_path();
    if (!parent.empty()) out.directory = parent.string();
    out.file_name = name.string();
    return out;
  }
  out.directory = rebuilt.string();
  return out;
}

// Extensions are compared exactly, so case matters: {png, jpg} and {jpg, gif} give png, jpg, gif,
// but "PNG" beside "png" would stay as a second entry.
std::vector<std::string> extension_union(const std::vector<FileFilter>& filters) {
  std::vector<std::string> out;
  for (const auto& filter : filters)
    for (const auto& ext : filter.extensions)
      if (std::find(out.begin(), out.end(), ext) == out.end()) out.push_back(ext);
  return out;
}

// --- DialogService ---

DialogService::DialogService(shell::Platform& platform, Executor& runtime, std::string default_title)
    : platform_(platform), runtime_(runtime), default_title_(std::move(default_title)) {}

shell::AlertSpec DialogService::alert_spec(const MessageDialogRequest& request, bool sheet) const {
  shell::AlertSpec spec;
  // The default replaces an absent title only; an empty title given by the caller is kept.
  spec.title = request.title.value_or(default_title_);
  spec.message = request.message;
  spec.level = alert_level(request.level);
  if (sheet) {
    for (auto& label : request.buttons.sheet_labels()) spec.buttons.emplace_back(label);
  } else {
    spec.buttons = request.buttons.system_labels();
  }
  return spec;
}

// The labels are fetched anew for each request, so a parent that has closed by the time the posted
// request runs falls through to the next choice instead of naming a missing window.
std::optional<std::string> DialogService::sheet_window(const std::optional<std::string>& parent) const {
  const auto labels = platform_.window_labels();
  auto has = [&](const std::string& label) { return std::find(labels.begin(), labels.end(), label) != labels.end(); };
  if (parent && has(*parent)) return parent;
  if (has("main")) return std::string("main");
  if (!labels.empty()) return labels.front();
  return std::nullopt;
}

// The waiting methods block on a future that is filled only after the main thread has run the
// posted request; blocking that thread itself would wait forever. The operation name goes into the
// exception text to identify the caller.
void DialogService::refuse_on_main_thread(const char* operation) const {
  if (platform_.is_main_thread())
    throw std::logic_error(std::string("DialogService::") + operation +
                           " waits for the user and must not be called on the main thread, which has to "
                           "stay free to show the dialog");
}

bool DialogService::present_message(MessageDialogRequest request, std::function<void(Outcome)> deliver) {
  // The closure uses this service when it runs, so the service must still exist then. The value
  // returned is that of the post, not the user's answer.
  return platform_.post([this, request = std::move(request), deliver = std::move(deliver)] {
    // Shared because the presenting code or the platform's handler holds it while the answer
    // thread has just the future. When the last holder goes without setting a value, the future
    // throws and the answer thread wakes.
    auto chosen = std::make_shared<std::promise<int>>();
    // The answer thread: waits until the alert ends, then delivers. If the platform drops the alert
    // without answering, the promise breaks and the answer is "Cancel".
    spawn_detached([future = chosen->get_future(), buttons = request.buttons, deliver]() mutable {
      int button = shell::kNoButton;
      try {
        button = future.get();
      } catch (const std::future_error&) {
      }
      // The index is checked against the set before it may count as consent, so a dismissed alert
      // is never affirmative. With YesNo, index 0 gives "Yes" and true, 1 gives "No" and false.
      const bool chose_a_button = button >= 0 && static_cast<std::size_t>(button) < buttons.answers().size();
      deliver(Outcome{button, buttons.answer_for(button), chose_a_button && is_affirmative_button(button)});
    });

    // The choice depends on whether the request names a parent at all, not on whether that window
    // still exists; a named but closed parent takes the sheet path below.
    if (!request.parent_window) {
      // A free-standing system alert, shown by a display thread so that the main thread stays free.
      // It needs the platform only (which lives as long as the process), not this service.
      spawn_detached([&platform = platform_, spec = alert_spec(request, false), chosen] {
        set_once(*chosen, platform.show_system_alert(spec));
      });
      return;
    }
    const shell::AlertSpec spec = alert_spec(request, true);
    const auto window = sheet_window(request.parent_window);
    if (window && platform_.is_running()) {
      // Returns without waiting for the user; the handler keeps the promise alive until the sheet
      // ends.
      platform_.show_sheet_alert(*window, spec, [chosen](int button) { set_once(*chosen, button); });
      return;
    }
    std::fprintf(stderr, "korvanta: no window to attach the dialog to; showing it as a free-standing alert\n");
    // Runs on the main thread and holds it until the alert closes. The answer still goes through
    // the promise, so delivery happens on the answer thread as in the other cases.
    set_once(*chosen, platform_.run_modal_alert(spec));
  });
}

void DialogService::show_message(MessageDialogRequest request, std::function<void(bool)> callback) {
  present_message(std::move(request), [callback = std::move(callback)](Outcome outcome) {
    // An empty callback is tested at delivery, so the alert is shown even when nobody wants its
    // answer.
    if (callback) callback(outcome.affirmative);
  });
}

// Two promises are chained: the answer thread waits for the button, then its deliver function
// fills this one and wakes the caller.
DialogService::Outcome DialogService::wait_for_message(MessageDialogRequest request, const char* operation) {
  refuse_on_main_thread(operation);
  auto answer = std::make_shared<std::promise<Outcome>>();
  auto future = answer->get_future();
  present_message(std::move(request), [answer](Outcome outcome) { set_once(*answer, std::move(outcome)); });
  // Without this reset the local pointer would keep the promise alive, and a dropped request would
  // leave the caller waiting forever instead of breaking the promise.
  answer.reset();  // from here only the posted request holds the promise
  try {
    return future.get();
  } catch (const std::future_error&) {
    return Outcome{shell::kNoButton, "Cancel", false};  // dropped: the loop no longer runs
  }
}

// False covers both a negative button and no choice at all; show_message_for_answer tells "No"
// from "Cancel".
bool DialogService::show_message_and_wait(MessageDialogRequest request) {
  return wait_for_message(std::move(request), "show_message_and_wait").affirmative;
}

DialogAnswer DialogService::show_message_for_answer(MessageDialogRequest request) {
  return wait_for_message(std::move(request), "show_message_for_answer").answer;
}

// Unlike present_message, a missing parent does not lead to a free-standing panel at once:
// sheet_window() then tries "main" and the first window.
bool DialogService::present_panel(shell::FilePanelSpec spec, std::optional<std::string> parent,
                                  std::function<void(shell::FilePanelResult)> deliver) {
  return platform_.post([this, spec = std::move(spec), parent = std::move(parent), deliver = std::move(deliver)] {
    auto chosen = std::make_shared<std::promise<shell::FilePanelResult>>();
    spawn_detached([future = chosen->get_future(), deliver]() mutable {
      shell::FilePanelResult result;
      try {
        result = future.get();
      } catch (const std::future_error&) {
      }
      // After a broken promise the result is still empty, so a panel dropped by the platform is
      // delivered just like a cancelled one.
      deliver(std::move(result));
    });
    const auto window = sheet_window(parent);
    if (window && platform_.is_running()) {
      platform_.show_sheet_file_panel(*window, spec,
                                      [chosen](shell::FilePanelResult result) { set_once(*chosen, std::move(result)); });
      return;
    }
    std::fprintf(stderr, "korvanta: no window to attach the file panel to; showing it as a free-standing panel\n");
    // As with the modal alert, this occupies the main thread until the panel closes.
    set_once(*chosen, platform_.run_modal_file_panel(spec));
  });
}

shell::FilePanelResult DialogService::wait_for_panel(shell::FilePanelMode mode, FileDialogRequest request,
                                                     const char* operation) {
  refuse_on_main_thread(operation);
  shell::FilePanelSpec spec;
  spec.mode = mode;
  spec.title = std::move(request.title);
  // Filter groups are flattened here and their names go no further; no filters give an empty list.
  spec.extensions = extension_union(request.filters);
  spec.start_directory = std::move(request.start_directory);
  spec.proposed_name = std::move(request.proposed_name);
  spec.can_create_directories = request.can_create_directories;

  auto result = std::make_shared<std::promise<shell::FilePanelResult>>();
  auto future = result->get_future();
  // The returned flag can be ignored, because a request that was not posted releases its promise
  // and ends in the handler below.
  present_panel(std::move(spec), std::move(request.parent_window),
                [result](shell::FilePanelResult chosen) { set_once(*result, std::move(chosen)); });
  // As in wait_for_message, the local share must go before waiting, or a dropped request could
  // never break the promise.
  result.reset();
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

std::optional<std::string> DialogService::pick_file(FileDialogRequest request) {
  return first_path(wait_for_panel(shell::FilePanelMode::PickFile, std::move(request), "pick_file"));
}
std::optional<std::vector<std::string>> DialogService::pick_files(FileDialogRequest request) {
  return all_paths(wait_for_panel(shell::FilePanelMode::PickFiles, std::move(request), "pick_files"));
}
std::optional<std::string> DialogService::pick_folder(FileDialogRequest request) {
  return first_path(wait_for_panel(shell::FilePanelMode::PickFolder, std::move(request), "pick_folder"));
}
std::optional<std::vector<std::string>> DialogService::pick_folders(FileDialogRequest request) {
  return all_paths(wait_for_panel(shell::FilePanelMode::PickFolders, std::move(request), "pick_folders"));
}
std::optional<std::string> DialogService::save_file(FileDialogRequest request) {
  return first_path(wait_for_panel(shell::FilePanelMode::SaveFile, std::move(request), "save_file"));
}

// --- Page commands ---

namespace {

// Turns an absent path into JSON null, which is how the page sees a cancelled panel.
nlohmann::json path_or_null(const std::optional<std::string>& path) {
  return path ? nlohmann::json(*path) : nlohmann::json(nullptr);
}
nlohmann::json paths_or_null(const std::optional<std::vector<std::string>>& paths) {
  return paths ? nlohmann::json(*paths) : nlohmann::json(nullptr);
}

}  // namespace

// The reply is moved from only when a task is posted. For an unknown command it is left untouched,
// so the caller can still use it.
bool DialogService::handle(const std::string& command, const shell::PageCall& call, shell::PageReplyFn& reply) {
  auto refuse = [&](const ArgumentError& e) {
    reply(shell::PageReply::failure("invalid args `" + e.key + "` for command `" + command + "`: " + e.reason));
  };

  if (command == "message") {
    auto parsed = parse_message_args(call.args);
    if (auto* e = std::get_if<ArgumentError>(&parsed)) {
      refuse(*e);
      return true;
    }
    MessageDialogRequest request = std::get<MessageDialogRequest>(std::move(parsed));
    // The parent comes from the window that made the call, not from the page's arguments, so a
    // page command takes the sheet path.
    request.parent_window = call.window_label;
    // Waiting happens in a runtime task because show_message_for_answer blocks until the user
    // answers and throws on the main thread. The task occupies its worker for that whole time.
    runtime_.post([this, request = std::move(request), reply = std::move(reply)]() mutable {
      reply(shell::PageReply::success(show_message_for_answer(std::move(request))));
    });
    return true;
  }

  if (command == "open" || command == "save") {
    const bool save = command == "save";
    // Both parsers return the same type, so one path below serves both commands.
    auto parsed = save ? parse_save_args(call.args) : parse_open_args(call.args);
    if (auto* e = std::get_if<ArgumentError>(&parsed)) {
      refuse(*e);
      return true;
    }
    PanelOptions options = std::get<PanelOptions>(std::move(parsed));
    FileDialogRequest request;
    request.parent_window = call.window_label;
    request.title = options.title;
    // Without a default path both start fields stay absent. For "open" too, a path that is not a
    // directory yields a proposed name beside the directory.
    if (options.default_path) {
      StartLocation start = start_location_from_default_path(*options.default_path);
      request.start_directory = start.directory;
      request.proposed_name = start.file_name;
    }
    request.can_create_directories = options.can_create_directories;
    request.filters = options.filters;
    // A chosen path would be offered to a file-system access scope here; the shell registers none and
    // serves no local files to the page, so the returned path grants nothing more.
    runtime_.post([this, save, options, request = std::move(request), reply = std::move(reply)]() mutable {
      // Save is tested first, so the directory and multiple flags matter only to "open". The
      // multiple variants answer with a list even for one path, the others with a plain string.
      nlohmann::json result;
      if (save)
        result = path_or_null(save_file(std::move(request)));
      else if (options.directory && options.multiple)
        result = paths_or_null(pick_folders(std::move(request)));
      else if (options.directory)
        result = path_or_null(pick_folder(std::move(request)));
      else if (options.multiple)
        result = paths_or_null(pick_files(std::move(request)));
      else
        result = path_or_null(pick_file(std::move(request)));
      // Cancelling is a successful reply holding null, not a failure.
      reply(shell::PageReply::success(std::move(result)));
    });
    return true;
  }

  return false;
}

shell::ServiceDescription DialogService::description() {
  shell::ServiceDescription d;
  d.name = kName;
  d.page_script = shell::PageScript{shell::dialog_service_script(), true};
  // The handler keeps a plain pointer to this service, so the service must outlive the
  // registration that uses it.
  d.handle = [this](const std::string& command, const shell::PageCall& call, shell::PageReplyFn& reply) {
    return handle(command, call, reply);
  };
  return d;
}

}  // namespace korvanta::page_services
