#pragma once
// The native dialog service, registered as "dialog": message alerts (for the update flow and the page's
// "message" command) and open and save panels (for the page's "open" and "save" commands).
//
// Thread rules: every request is posted to the main thread, which never blocks on it (except for the
// free-standing modal fallback when no window exists). Each request gets its own answer thread; an
// alert without a parent window gets its own display thread too. The waiting operations must not be
// called on the main thread: they throw std::logic_error there instead of dead-locking the loop.
//
// A request posted when the event loop no longer runs is dropped: nothing is shown, a callback is never
// called, and a waiting caller gets the "Cancel" answer (false, or no path).

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/executor.h"
#include "common/result.h"
#include "shell/platform.h"
#include "shell/service.h"

namespace korvanta::page_services {

enum class MessageLevel { Info, Warning, Error };

// The button the user chose, as text: "Ok", "Cancel", "Yes", "No", or a custom label.
using DialogAnswer = std::string;

class ButtonSet {
 public:
  enum class Kind { Ok, OkCancel, YesNo, YesNoCancel, OkCustom, OkCancelCustom, YesNoCancelCustom };

  ButtonSet() = default;
  static ButtonSet ok() { return ButtonSet(Kind::Ok, {}); }
  static ButtonSet ok_cancel() { return ButtonSet(Kind::OkCancel, {}); }
  static ButtonSet yes_no() { return ButtonSet(Kind::YesNo, {}); }
  static ButtonSet yes_no_cancel() { return ButtonSet(Kind::YesNoCancel, {}); }
  static ButtonSet ok_custom(std::string ok) { return ButtonSet(Kind::OkCustom, {std::move(ok)}); }
  static ButtonSet ok_cancel_custom(std::string ok, std::string cancel) {
    return ButtonSet(Kind::OkCancelCustom, {std::move(ok), std::move(cancel)});
  }
  static ButtonSet yes_no_cancel_custom(std::string yes, std::string no, std::string cancel) {
    return ButtonSet(Kind::YesNoCancelCustom, {std::move(yes), std::move(no), std::move(cancel)});
  }

  Kind kind() const { return kind_; }
  const std::vector<std::string>& custom_labels() const { return labels_; }

  // Labels, in order (the first is the default button), on a sheet of a window.
  std::vector<std::string> sheet_labels() const;
  // Labels on a free-standing system alert; std::nullopt leaves the system's own default title.
  std::vector<std::optional<std::string>> system_labels() const;
  // The answer for each button position.
  std::vector<DialogAnswer> answers() const;
  // The answer for a chosen button index; "Cancel" when no button was chosen (kNoButton or out of range).
  DialogAnswer answer_for(int button) const;

  friend bool operator==(const ButtonSet&, const ButtonSet&) = default;

 private:
  ButtonSet(Kind kind, std::vector<std::string> labels) : kind_(kind), labels_(std::move(labels)) {}
  Kind kind_ = Kind::Ok;
  std::vector<std::string> labels_;
};

// An answer is affirmative when the user chose the set's first (default) button: "Ok", "Yes" or the
// affirmative custom label. Decided by position, so a custom cancel label that happens to read "Yes"
// or "Ok" is not mistaken for consent.
bool is_affirmative_button(int button);

struct MessageDialogRequest {
  std::optional<std::string> title;  // absent: the service's default title, the package name
  std::string message;
  MessageLevel level = MessageLevel::Info;
  ButtonSet buttons;
  std::optional<std::string> parent_window;  // a window label
};

struct FileFilter {
  std::string name;  // not shown by the panels
  std::vector<std::string> extensions;  // without the dot
};

struct FileDialogRequest {
  std::optional<std::string> title;  // shown as the panel's message
  std::vector<FileFilter> filters;   // the union of their extensions may be chosen; none: any file
  std::optional<std::string> start_directory;
  std::optional<std::string> proposed_name;
  std::optional<bool> can_create_directories;
  std::optional<std::string> parent_window;
};

// The panel's start directory and proposed name for a page's `defaultPath`.
struct StartLocation {
  std::optional<std::string> directory;
  std::optional<std::string> file_name;
};
StartLocation start_location_from_default_path(const std::string& default_path);

// The union of the filters' extensions, in first-seen order, without repeats.
std::vector<std::string> extension_union(const std::vector<FileFilter>& filters);

class DialogService {
 public:
  static constexpr const char* kName = "dialog";

  // The platform must outlive the service and every request it has open. Page commands wait for the
  // user on the runtime's workers.
  DialogService(shell::Platform& platform, Executor& runtime, std::string default_title = "Korvanta");

  // Any thread; returns at once. `callback` (may be empty) runs once, later, on the request's answer
  // thread, with true for an affirmative answer.
  void show_message(MessageDialogRequest request, std::function<void(bool)> callback);
  // Any thread but the main one: wait for the answer.
  bool show_message_and_wait(MessageDialogRequest request);
  DialogAnswer show_message_for_answer(MessageDialogRequest request);

  // Any thread but the main one: wait for the panel; std::nullopt when cancelled.
  std::optional<std::string> pick_file(FileDialogRequest request);
  std::optional<std::vector<std::string>> pick_files(FileDialogRequest request);
  std::optional<std::string> pick_folder(FileDialogRequest request);
  std::optional<std::vector<std::string>> pick_folders(FileDialogRequest request);
  std::optional<std::string> save_file(FileDialogRequest request);

  // The page commands "message", "open" and "save": arguments are checked at once (a bad record is
  // refused with the bridge's argument error and shows nothing); the dialog then runs as a task of the
  // shared runtime. False for any other command.
  bool handle(const std::string& command, const shell::PageCall& call, shell::PageReplyFn& reply);

  // The registration record under "dialog", with the page script that replaces alert and confirm.
  shell::ServiceDescription description();

  // The alert that a request turns into (title, message, level; labels for the given presentation).
  shell::AlertSpec alert_spec(const MessageDialogRequest& request, bool sheet) const;

 private:
  struct Outcome {
    int button;
    DialogAnswer answer;
    bool affirmative;
  };
  // Posts the request; `deliver` runs once on the answer thread. False when the loop no longer runs.
  bool present_message(MessageDialogRequest request, std::function<void(Outcome)> deliver);
  bool present_panel(shell::FilePanelSpec spec, std::optional<std::string> parent,
                     std::function<void(shell::FilePanelResult)> deliver);
  Outcome wait_for_message(MessageDialogRequest request, const char* operation);
  shell::FilePanelResult wait_for_panel(shell::FilePanelMode mode, FileDialogRequest request,
                                        const char* operation);
  // The window a sheet attaches to: the parent, else "main", else the first window; none when no window.
  std::optional<std::string> sheet_window(const std::optional<std::string>& parent) const;
  void refuse_on_main_thread(const char* operation) const;

  shell::Platform& platform_;
  Executor& runtime_;
  std::string default_title_;
};

}  // namespace korvanta::page_services
