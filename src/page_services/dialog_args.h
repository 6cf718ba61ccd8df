#pragma once
// Reading the argument records of the dialog service's page commands. Keys are case-sensitive, unknown
// keys are ignored, and null counts as absent for optional keys. A missing required key or a value of
// the wrong JSON type is an ArgumentError, which the bridge reports as
// "invalid args `<key>` for command `<command>`: <reason>".

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "page_services/dialog_service.h"

namespace korvanta::page_services {

struct ArgumentError {
  std::string key;     // the top-level key of the argument record
  std::string reason;
};

// The `options` record of "open" (every field) and "save" (title, filters, defaultPath,
// canCreateDirectories).
struct PanelOptions {
  std::optional<std::string> title;
  std::vector<FileFilter> filters;
  bool multiple = false;
  bool directory = false;
  std::optional<std::string> default_path;
  bool recursive = false;  // no effect: the shell has no file-system access scope
  std::optional<bool> can_create_directories;
  std::optional<std::string> picker_mode;       // accepted and ignored
  std::optional<std::string> file_access_mode;  // accepted and ignored
};

// The request for "message"; its parent window is set by the caller.
std::variant<MessageDialogRequest, ArgumentError> parse_message_args(const nlohmann::json& args);
std::variant<PanelOptions, ArgumentError> parse_open_args(const nlohmann::json& args);
std::variant<PanelOptions, ArgumentError> parse_save_args(const nlohmann::json& args);

}  // namespace korvanta::page_services
