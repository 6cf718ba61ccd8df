/*
 * Keeps at most one JSON payload for each pair of web view and channel number until the page
 * fetches it, then hands it over once and forgets it. push and handle meet in queues_, which
 * mutex_ guards because they may run on different threads. handle looks only under the calling web
 * view's own label, so equal channel numbers in two web views don't clash.
 */
#include "page_services/channel_service.h"

namespace korvanta::page_services {

std::string ChannelService::fetch_identifier() {
  return std::string("plugin:") + kName + "|" + kFetchCommand;
}

std::optional<std::uint32_t> ChannelService::parse_channel_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // The running value is at most 4294967295 before each step, so times ten plus a digit fits in 64
  // bits. "+42" gives 42, while "4294967296" and "++1" give std::nullopt.
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;  // checked per digit, so long inputs cannot wrap
  }
  return static_cast<std::uint32_t>(value);
}

void ChannelService::push(const std::string& webview_label, std::uint32_t id, nlohmann::json payload) {
  std::lock_guard lock(mutex_);
  queues_[webview_label][id] = std::move(payload);
}

bool ChannelService::handle(const std::string& command, const shell::PageCall& call,
                            shell::PageReplyFn& reply) {
  if (command != kFetchCommand) return false;
  auto header = call.headers.find(kChannelHeader);
  std::optional<std::uint32_t> id;
  if (header != call.headers.end()) id = parse_channel_id(header->second);
  if (!id) {
    reply(shell::PageReply::failure("missing channel id header"));
    return true;
  }
  // The payload is moved out under the lock and answered after its release, so the reply function
  // never runs while other threads wait for the queues.
  std::optional<nlohmann::json> payload;
  {
    std::lock_guard lock(mutex_);
    auto queue = queues_.find(call.webview_label);
    if (queue != queues_.end()) {
      auto entry = queue->second.find(*id);
      if (entry != queue->second.end()) {
        payload = std::move(entry->second);
        queue->second.erase(entry);
        // Dropping the emptied inner map keeps labels of drained web views from piling up.
        if (queue->second.empty()) queues_.erase(queue);
      }
    }
  }
  if (!payload) {
    reply(shell::PageReply::failure("data not found"));
    return true;
  }
  reply(shell::PageReply::success(std::move(*payload)));
  return true;
}

shell::ServiceDescription ChannelService::description() {
  shell::ServiceDescription d;
  d.name = kName;
  d.handle = [this](const std::string& command, const shell::PageCall& call, shell::PageReplyFn& reply) {
    return handle(command, call, reply);
  };
  return d;
}

void ChannelService::clear() {
  std::lock_guard lock(mutex_);
  queues_.clear();
}

}  // namespace korvanta::page_services
