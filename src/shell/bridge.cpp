#include "shell/bridge.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/url.h"
#include "shell/page_scripts.h"

namespace korvanta::shell {

struct PageBridge::Page {
  std::function<void(const std::string&)> evaluate;
  std::uint64_t generation = 0;  // bumped whenever a new page replaces the old one
  // The listeners the shell accepted since then: document -> event -> event ids.
  std::map<std::string, std::map<std::string, std::set<std::uint64_t>>> listeners;
};

namespace {

// A call as the message names it: the call itself, and the page's callback ids for its answer.
struct CallMessage {
  PageCall call;
  std::uint32_t ok_callback = 0;
  std::uint32_t error_callback = 0;
};

std::string ascii_lower(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// How deeply a message may nest objects and arrays, the message itself included: far more than any
// command's arguments, and few enough that nothing which walks a value recursively (copying, comparing or
// printing it) can run out of stack. A page can post any text on its channel.
constexpr int kMaxNesting = 64;

std::optional<CallMessage> read_call_message(std::string_view text) {
  bool too_deep = false;
  // The parser itself does not recurse; a value too deep is dropped as soon as it opens.
  auto depth_limit = [&too_deep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) &&
        depth >= kMaxNesting) {
      too_deep = true;
      return false;
    }
    return true;
  };
  nlohmann::json message = nlohmann::json::parse(text, depth_limit, false);
  if (too_deep || !message.is_object()) return std::nullopt;
  auto str = [&](const char* name) -> std::optional<std::string> {
    auto it = message.find(name);
    if (it == message.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // Callback ids are the page's 32-bit random numbers; anything else cannot name one of its callbacks.
  auto id = [&](const char* name) -> std::optional<std::uint32_t> {
    auto it = message.find(name);
    if (it == message.end() || !it->is_number_unsigned()) return std::nullopt;
    auto v = it->get<std::uint64_t>();
    if (v > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  };
  auto cmd = str("cmd");
  auto key = str("key");
  auto ok_id = id("callback");
  auto err_id = id("error");
  if (!cmd || !key || !ok_id || !err_id) return std::nullopt;

  CallMessage out;
  out.ok_callback = *ok_id;
  out.error_callback = *err_id;
  out.call.key = *key;
  out.call.command = *cmd;
  if (auto it = message.find("payload"); it != message.end() && !it->is_null()) out.call.args = std::move(*it);
  if (auto opts = message.find("options"); opts != message.end() && opts->is_object()) {
    if (auto headers = opts->find("headers"); headers != opts->end() && headers->is_object()) {
      for (auto& [name, value] : headers->items()) {
        if (!value.is_string()) continue;
        out.call.headers[ascii_lower(name)] = value.get<std::string>();
      }
    }
  }
  return out;
}

// An event id as a listen call's answer or an unlisten call's arguments name it: a whole number.
std::optional<std::uint64_t> event_id(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

// The event a listen or unlisten call names in its arguments.
std::optional<std::string> event_name(const nlohmann::json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("event");
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// How many documents' tallies are kept: a window shows one document at a time, and a few more may still
// be sending while it navigates.
constexpr std::size_t kMaxTallies = 32;

// "scheme://host:port" of an address, for a log line that names no path, query or fragment.
std::string origin_of(const std::string& url) {
  auto parsed = Url::parse(url);
  if (!parsed || parsed->host().empty()) return "a page without an origin";
  std::string origin = parsed->scheme() + "://" + parsed->host();
  if (auto port = parsed->port_or_default()) origin += ":" + std::to_string(*port);
  return origin;
}

}  // namespace

PageBridge::PageBridge(std::string window_label, std::string webview_label, PageCallHandler on_page_call,
                       Backend backend)
    : window_label_(std::move(window_label)),
      webview_label_(std::move(webview_label)),
      on_page_call_(std::move(on_page_call)),
      post_to_main_(std::move(backend.post_to_main)),
      now_(std::move(backend.now)),
      page_(std::make_shared<Page>(Page{std::move(backend.evaluate), 0, {}})) {}

PageBridge::~PageBridge() = default;

void PageBridge::page_replaced() {
  ++page_->generation;
  page_->listeners.clear();
}

void PageBridge::emit(const std::string& event, const nlohmann::json& payload) {
  for (const auto& [document, events] : page_->listeners) {
    auto it = events.find(event);
    if (it == events.end()) continue;
    // One script for each listener: a listener that throws keeps no other from its event.
    for (std::uint64_t id : it->second) page_->evaluate(page_event_script(document, event, id, payload));
  }
}

std::chrono::steady_clock::time_point PageBridge::now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

PageBridge::Tally& PageBridge::tally_of(const std::string& document, std::chrono::steady_clock::time_point now) {
  auto it = tallies_.find(document);
  if (it != tallies_.end()) return it->second;
  if (tallies_.size() >= kMaxTallies) {
    auto quietest = std::min_element(tallies_.begin(), tallies_.end(), [](const auto& a, const auto& b) {
      return a.second.last_seen < b.second.last_seen;
    });
    tallies_.erase(quietest);
  }
  Tally fresh;
  fresh.second_began = now;
  fresh.last_seen = now;
  return tallies_.emplace(document, fresh).first->second;
}

void PageBridge::refuse(Tally& tally, const Sender& from, std::string_view reason) {
  if (tally.refusal_logged) return;
  tally.refusal_logged = true;
  std::fprintf(stderr, "korvanta: refused a page message from %s: %.*s; further refusals for that page are not logged\n",
               origin_of(from.url).c_str(), static_cast<int>(reason.size()), reason.data());
}

void PageBridge::receive(const Sender& from, std::string_view text) {
  // Counted before anything is read: what is refused here costs nothing more.
  const auto at = now();
  Tally& tally = tally_of(from.document, at);
  tally.last_seen = at;
  if (at - tally.second_began >= std::chrono::seconds(1)) {
    tally.second_began = at;
    tally.messages = 0;
    tally.bytes = 0;
  }
  ++tally.messages;
  tally.bytes += text.size();
  if (text.size() > kMaxMessageBytes) return refuse(tally, from, "a message larger than 1 MiB");
  if (tally.messages > kMaxMessagesPerSecond) return refuse(tally, from, "more than 1000 messages in one second");
  if (tally.bytes > kMaxBytesPerSecond) return refuse(tally, from, "more than 16 MiB in one second");

  auto message = read_call_message(text);
  if (!message) return refuse(tally, from, "a message that is not a command call");
  if (!on_page_call_) return;
  PageCall call = std::move(message->call);
  call.window_label = window_label_;
  call.webview_label = webview_label_;
  call.page_url = from.url;
  // A listen call's event: the listener exists once its answer, an event id, has reached the document.
  std::optional<std::string> listened;
  if (call.command == kListenCommand) listened = event_name(call.args);
  std::optional<std::pair<std::string, std::uint64_t>> unlistened;
  if (call.command == kUnlistenCommand) {
    auto event = event_name(call.args);
    auto id = event && call.args.contains("eventId") ? event_id(call.args["eventId"]) : std::nullopt;
    if (event && id) unlistened.emplace(*event, *id);
  }

  // The reply may come from any thread, once; it lands in the page only if the same page still shows,
  // and only in the document that made the call.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  PageReplyFn reply = [answered, page = std::weak_ptr<Page>(page_), generation = page_->generation,
                       post = post_to_main_, document = from.document, listened, ok = message->ok_callback,
                       err = message->error_callback](PageReply r) {
    if (answered->exchange(true)) return;
    std::string script =
        r.ok ? page_callback_script(document, ok, r.value) : page_callback_script(document, err, r.error);
    std::optional<std::uint64_t> accepted = listened && r.ok ? event_id(r.value) : std::nullopt;
    post([page, generation, document, listened, accepted, script = std::move(script)] {
      auto p = page.lock();
      if (!p || p->generation != generation) return;
      if (accepted) p->listeners[document][*listened].insert(*accepted);
      p->evaluate(script);
    });
  };
  if (on_page_call_(std::move(call), std::move(reply)) == PageCallVerdict::WrongKey)
    return refuse(tally, from, "a call whose invoke key did not match this launch's key");
  // The page stops listening at once, whatever the shell answers.
  if (unlistened) {
    auto document = page_->listeners.find(from.document);
    if (document == page_->listeners.end()) return;
    auto event = document->second.find(unlistened->first);
    if (event != document->second.end()) event->second.erase(unlistened->second);
  }
}

}  // namespace korvanta::shell
