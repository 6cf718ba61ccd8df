#pragma once
// One window's end of the page bridge, the same for every backend. The page posts each command call as a
// JSON text on its "ipc" message channel:
//   {"cmd": string, "key": string, "callback": u32, "error": u32, "payload": any, "options": {"headers": {}}}
// The bridge turns it into a PageCall for the window's handler and turns the handler's one answer into a
// script for the backend to run in the page, unless the page has been replaced in the meantime.
//
// A backend makes one PageBridge per web view, hands it every message text with the page's address, tells
// it whenever a new page replaces the old one, and destroys it with the window.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/platform.h"

namespace korvanta::shell {

class PageBridge {
 public:
  // What the bridge needs from its backend.
  struct Backend {
    // Any thread. Queues work for the main thread; false (the work is dropped) when the loop no longer
    // runs. Replies keep a copy, so it must stay safe to call after the window and the platform are gone.
    std::function<bool(std::function<void()>)> post_to_main;
    // Main thread. Runs a script in the window's top frame.
    std::function<void(const std::string& script)> evaluate;
  };

  PageBridge(std::string window_label, std::string webview_label, PageCallHandler on_page_call, Backend backend);
  // Replies still on their way are dropped.
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // Main thread. One message the page posted, and the address of that page. Malformed messages are
  // dropped without an answer; the page has no callback to answer them on.
  void receive(std::string_view message, const std::string& page_url);

  // Main thread. The page that made the earlier calls no longer shows (a new load committed, or its web
  // process ended); answers to those calls are dropped.
  void page_replaced();

 private:
  struct Page;
  std::string window_label_;
  std::string webview_label_;
  PageCallHandler on_page_call_;
  std::function<bool(std::function<void()>)> post_to_main_;
  std::shared_ptr<Page> page_;  // replies hold it weakly, so they notice the window is gone
};

}  // namespace korvanta::shell
