#pragma once
// The command gate: every call that arrives from a page passes here before any service code runs. It
// classifies the caller, checks the per-launch key, looks the command up in the grant tables, refuses
// what is not granted with a fixed text, and hands the rest to the service that owns the command.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/command_grants.h"
#include "config/url.h"
#include "shell/platform.h"
#include "shell/service.h"

namespace korvanta::page_services {


struct CallerOrigin {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::string page_url;  // kept for remote callers

  static CallerOrigin local() { return {Kind::Local, {}}; }
  static CallerOrigin remote(std::string url) { return {Kind::Remote, std::move(url)}; }
  bool is_local() const { return kind == Kind::Local; }
  friend bool operator==(const CallerOrigin&, const CallerOrigin&) = default;
};

// A command identifier taken apart: "plugin:<service>|<command>[|ignored]" or an application command.
struct CommandIdentifier {
  bool is_service = false;
  std::string service;
  std::string command;
};
CommandIdentifier split_identifier(std::string_view identifier);

class CommandGate {
 public:
  // Handles application commands (identifiers without "plugin:"); false when it has no such command.
  using ApplicationHandler =
      std::function<bool(const shell::PageCall& call, shell::PageReplyFn& reply)>;

  // `page_base_url`: the page base address; the built-in files address when absent. `extra_schemes`:
  // content schemes that services registered as the shell's own. The registry must outlive the gate and
  // must not change while it is used.
  CommandGate(std::string invoke_key, CommandGrants grants, std::optional<Url> page_base_url,
              std::vector<std::string> extra_schemes, const shell::ServiceRegistry& registry,
              ApplicationHandler application_handler = {});

  // Runs the checks for one call and answers it at most once: with the service's result or a refusal
  // text (Taken), or not at all when the call carries the wrong key (WrongKey: the bridge logs it).
  shell::PageCallVerdict on_page_call(shell::PageCall call, shell::PageReplyFn reply) const;

  CallerOrigin classify(const std::string& page_url) const;

  // The grants that let this caller run the identifier, or std::nullopt. A matching denied grant wins
  // over any allowed one.
  std::optional<std::vector<CommandGrant>> resolve(const std::string& identifier, const std::string& window_label,
                                                   const std::string& webview_label,
                                                   const CallerOrigin& origin) const;

 private:
  std::string invoke_key_;
  mutable std::mutex grants_mutex_;
  CommandGrants grants_;
  Url page_base_;
  std::vector<std::string> extra_schemes_;
  const shell::ServiceRegistry& registry_;
  ApplicationHandler application_handler_;
};

}  // namespace korvanta::page_services
