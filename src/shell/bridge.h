#pragma once
// One window's end of the page bridge, the same for every backend. The page posts each command call as a
// JSON text on its "ipc" message channel:
//   {"cmd": string, "key": string, "callback": u32, "error": u32, "payload": any, "options": {"headers": {}}}
// The backend hands the bridge that text together with the document that sent it: an identity the
// document cannot choose and the document's address when it sent the text, both read where page script
// cannot write (gtk/web_view.cpp: the shell's own script world of the top document). The bridge counts
// what each document sends, refuses what is too large or too much, turns the rest into a PageCall for
// the window's handler and turns the handler's one answer into a script for the backend to run for the
// document that made the call, unless the page has been replaced in the meantime.
//
// A refused message, one the handler dropped for its key, and one that is not a call are never answered;
// the first such refusal of each document writes one line to standard error, later ones none.
//
// Events go into a document only for the listeners the shell accepted for it: a "plugin:event|listen"
// call of that document whose answer was an event id, delivered to it, and not unlistened since. The
// product's gate accepts none, so no event reaches any page.
//
// A backend makes one PageBridge per web view, hands it every message, tells it whenever a new page
// replaces the old one, and destroys it with the window.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/platform.h"

namespace korvanta::shell {

class PageBridge {
 public:
  // Generous for any call a page makes (a command's arguments, bytes sent as an array of numbers), and
  // small enough that a flood cannot hold the main thread: one message, and one document in one second.
  static constexpr std::size_t kMaxMessageBytes = std::size_t{1} << 20;
  static constexpr int kMaxMessagesPerSecond = 1000;
  static constexpr std::size_t kMaxBytesPerSecond = std::size_t{16} << 20;
  // How many calls the page's bridge lets wait for their answers (page_scripts/bridge_core.js): half of
  // the messages read from a document in one second, so that the flood limit never cuts a burst of them.
  static constexpr int kMaxWaitingCalls = kMaxMessagesPerSecond / 2;

  // The event commands, whose answers the bridge reads to know which listeners a document has.
  static constexpr const char* kListenCommand = "plugin:event|listen";
  static constexpr const char* kUnlistenCommand = "plugin:event|unlisten";

  // What the bridge needs from its backend.
  struct Backend {
    // Any thread. Queues work for the main thread; false (the work is dropped) when the loop no longer
    // runs. Replies keep a copy, so it must stay safe to call after the window and the platform are gone.
    std::function<bool(std::function<void()>)> post_to_main;
    // Main thread. Runs a script in the shell's own script world of the window's top frame, where
    // isolated_channel_script() runs.
    std::function<void(const std::string& script)> evaluate;
    // The clock the per-second limits are counted on; the steady clock when empty.
    std::function<std::chrono::steady_clock::time_point()> now;
  };

  // The document a message came from, as the backend read it outside the page's reach.
  struct Sender {
    std::string document;  // the same for every message of one document, never the same for two
    std::string url;       // the document's address when it posted the message
  };

  PageBridge(std::string window_label, std::string webview_label, PageCallHandler on_page_call, Backend backend);
  // Replies still on their way are dropped.
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // Main thread. One message a document posted.
  void receive(const Sender& from, std::string_view message);

  // Main thread. The page that made the earlier calls no longer shows (a new load committed, or its web
  // process ended); answers to those calls are dropped, and its listeners are gone.
  void page_replaced();

  // Main thread. Sends an event to each listener for it that the shell accepted for the page that
  // shows; nothing when there is none.
  void emit(const std::string& event, const nlohmann::json& payload);

 private:
  struct Page;
  // What one document has sent in its current second, and whether a refusal of it was logged.
  struct Tally {
    std::chrono::steady_clock::time_point second_began;
    std::chrono::steady_clock::time_point last_seen;
    int messages = 0;
    std::size_t bytes = 0;
    bool refusal_logged = false;
  };
  std::chrono::steady_clock::time_point now() const;
  // The sender's tally, made when it is new; the least recently heard document is forgotten when too
  // many are kept.
  Tally& tally_of(const std::string& document, std::chrono::steady_clock::time_point now);
  void refuse(Tally& tally, const Sender& from, std::string_view reason);

  std::string window_label_;
  std::string webview_label_;
  PageCallHandler on_page_call_;
  std::function<bool(std::function<void()>)> post_to_main_;
  std::function<std::chrono::steady_clock::time_point()> now_;
  std::shared_ptr<Page> page_;  // replies hold it weakly, so they notice the window is gone
  std::map<std::string, Tally> tallies_;
};

}  // namespace korvanta::shell
