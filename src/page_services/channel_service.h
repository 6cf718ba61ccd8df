#pragma once
// The channel service: commands that stream results to a page leave payloads here, in a queue per web
// view keyed by a numeric channel identifier; the page collects each one with the command "fetch",
// naming the channel in a request header. "fetch" is the one command the gate lets through ungranted.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/service.h"

namespace korvanta::page_services {

class ChannelService {
 public:
  static constexpr const char* kName = "__korvanta_channel__";
  static constexpr const char* kFetchCommand = "fetch";
  // Header names arrive lower-cased from the bridge.
  static constexpr const char* kChannelHeader = "korvanta-channel-id";

  // "plugin:__korvanta_channel__|fetch", the identifier exempt from the grant check.
  static std::string fetch_identifier();

  // The channel identifier: one or more decimal digits, optionally preceded by "+", fitting in 32 bits.
  static std::optional<std::uint32_t> parse_channel_id(std::string_view text);

  // Any thread. Queues a payload for the page of that web view; a payload already waiting under the
  // same identifier is replaced.
  void push(const std::string& webview_label, std::uint32_t id, nlohmann::json payload);

  // Any thread. Drops every queued payload (when the application ends).
  void clear();

  // Any thread. Handles "fetch"; false for every other command.
  bool handle(const std::string& command, const shell::PageCall& call, shell::PageReplyFn& reply);

  // The registration record; the service must outlive the registry.
  shell::ServiceDescription description();

 private:
  std::mutex mutex_;
  std::map<std::string, std::map<std::uint32_t, nlohmann::json>> queues_;  // by web-view label
};

}  // namespace korvanta::page_services
