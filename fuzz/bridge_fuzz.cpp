// A page's message as the backend hands it over: the raw text the page posted on its "ipc" channel,
// read by the window's PageBridge, passed to the command gate as the application passes it (the
// identifier split, the invoke-key check, the grants), and on to the services the product registers:
// the dialog service, the built-in ones and the channel service.
//
// The first byte chooses the grants (bit 0: the product's empty tables, or tables that let the dialog,
// window and web-view commands through) and the sending document's address (bits 1-3, from a table; the
// last entry takes the address from the input after its first NUL, which a JSON text never holds, and the
// document's identity after a second NUL). The rest is the message text. The platform shows nothing: its event loop has ended, so every dialog ends as cancelled
// and its page command is answered as the real one is then.
//
// Promised: a call with the right key gets exactly one answer, on the callback the message named for
// success or for failure; any other text gets none; the gate reports the wrong key exactly when the call
// carries one.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/crypto.h"
#include "common/executor.h"
#include "fuzz_support.h"
#include "page_services/builtin_services.h"
#include "page_services/channel_service.h"
#include "page_services/command_gate.h"
#include "page_services/dialog_service.h"
#include "shell/bridge.h"
#include "shell/page_scripts.h"

using namespace korvanta;
using nlohmann::json;

namespace {

constexpr const char* kKey = "5f0c3a9e1b7d24c68a0f3e5d7b9c1a2e4f6081a3c5e7092b4d6f8a1c3e5b7d90";
constexpr const char* kPageBase = "https://chart.example.test/chart";
const char* const kPages[] = {kPageBase, "https://chart.example.test:443/other?x=1", "https://other.example.test/",
                              "korvanta://localhost/index.html", "", "about:blank", "http://chart.example.test/chart"};

// A platform whose event loop has ended: nothing can be posted to it, every window operation runs at
// once on the calling thread (the fuzzer's, which counts as the main one) and succeeds.
class EndedPlatform final : public shell::Platform {
 public:
  Result<void> create_event_loop() override { return success(); }
  void on_menu_activation(std::function<void(const std::string&)>) override {}
  Result<void> set_main_menu(const shell::MenuBar&) override { return success(); }
  int run_event_loop(std::function<void(const shell::LoopEvent&)>) override { return 0; }
  bool post(std::function<void()>) override { return false; }
  bool post_exit_request(std::optional<std::int32_t>) override { return false; }
  bool is_running() const override { return false; }
  bool is_main_thread() const override { return std::this_thread::get_id() == main_; }
  Result<void> create_window(shell::WindowRequest) override { return success(); }
  std::vector<std::string> window_labels() const override { return {"main"}; }
  std::vector<ScreenRect> screens() const override { return {}; }
  Result<void> place_window(const std::string&, const WindowPlacement&) override { return success(); }
  Result<void> start_dragging(const std::string&) override { return success(); }
  Result<void> toggle_maximize(const std::string&) override { return success(); }
  Result<void> print(const std::string&) override { return make_error("no printer"); }
  void show_sheet_alert(const std::string&, const shell::AlertSpec&, std::function<void(int)> done) override {
    done(shell::kNoButton);
  }
  int run_modal_alert(const shell::AlertSpec&) override { return shell::kNoButton; }
  int show_system_alert(const shell::AlertSpec&) override { return shell::kNoButton; }
  void show_sheet_file_panel(const std::string&, const shell::FilePanelSpec&,
                             std::function<void(shell::FilePanelResult)> done) override {
    done(std::nullopt);
  }
  shell::FilePanelResult run_modal_file_panel(const shell::FilePanelSpec&) override { return std::nullopt; }
  void show_progress(const shell::ProgressSpec&) override {}
  void close_progress() override {}
  void suspend_windows() override {}
  void resume_windows() override {}
  bool claim_single_instance(const std::string&) override { return true; }
  void release_single_instance() override {}
  std::optional<int> single_instance_owner(const std::string&) override { return std::nullopt; }
  Result<ChildProcess> start_privileged(const std::vector<std::string>&) override { return make_error("refused"); }
  Result<std::vector<std::string>> proxies_for(const std::string&) override {
    return std::vector<std::string>{"direct://"};
  }
  bool network_metered() override { return false; }

 private:
  std::thread::id main_ = std::this_thread::get_id();
};

CommandGrant page_grant() {
  CommandGrant g;
  g.windows = {"*"};
  g.local = true;
  g.remote_origins = {"https://other.example.test"};
  return g;
}

CommandGrants dialog_grants() {
  CommandGrants grants;
  for (const char* id : {"plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save",
                         "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize",
                         "plugin:webview|print"})
    grants.allowed[id] = {page_grant()};
  CommandGrant remote_save = page_grant();
  remote_save.local = false;
  grants.denied["plugin:dialog|save"] = {remote_save};
  return grants;
}

// The services as the application registers them, and the two gates over them.
struct World {
  EndedPlatform platform;
  Executor runtime{1};
  page_services::DialogService dialogs{platform, runtime, "Orbelune"};
  page_services::ChannelService channel;
  shell::ServiceRegistry registry;
  std::optional<page_services::CommandGate> product_gate, granting_gate;

  World() {
    registry.add(dialogs.description());
    shell::ServiceDescription updater;
    updater.name = "updater";
    updater.handle = [](const std::string&, const shell::PageCall&, shell::PageReplyFn&) { return false; };
    registry.add(std::move(updater));
    page_services::register_builtin_services(registry, platform);
    registry.add(channel.description());
    product_gate.emplace(kKey, CommandGrants{}, Url::parse(kPageBase).value(), std::vector<std::string>{}, registry);
    granting_gate.emplace(kKey, dialog_grants(), Url::parse(kPageBase).value(), std::vector<std::string>{},
                          registry);
  }
};

// The window's main thread as the bridge sees it: posted work waits here until the fuzzer runs it.
struct MainQueue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> work;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = initialise_crypto().ok();
  FUZZ_CHECK(ready);
  static World* world = new World;  // lives as long as the process: its worker may still be finishing
  if (size == 0) return 0;

  const bool granting = (data[0] & 1) != 0;
  std::string_view message = fuzz::as_text(data + 1, size - 1);
  shell::PageBridge::Sender sender{"document", kPages[(data[0] >> 1) % std::size(kPages)]};
  if (((data[0] >> 1) & 7) == 7) {
    const std::size_t nul = message.find('\0');
    std::string_view rest = nul == std::string_view::npos ? std::string_view() : message.substr(nul + 1);
    message = message.substr(0, nul);
    const std::size_t second = rest.find('\0');
    sender.url = std::string(rest.substr(0, second));
    sender.document = second == std::string_view::npos ? std::string() : std::string(rest.substr(second + 1));
  }
  // A result the page may fetch with the channel header "korvanta-channel-id: 7".
  world->channel.push("main", 7, json{{"rows", {1, 2, 3}}});

  auto main_queue = std::make_shared<MainQueue>();
  std::vector<std::string> evaluated;
  std::optional<bool> right_key;
  std::optional<shell::PageCallVerdict> verdict;
  shell::PageBridge::Backend backend;
  backend.post_to_main = [main_queue](std::function<void()> work) {
    std::lock_guard lock(main_queue->mutex);
    main_queue->work.push_back(std::move(work));
    main_queue->changed.notify_all();
    return true;
  };
  backend.evaluate = [&evaluated](const std::string& script) { evaluated.push_back(script); };
  const page_services::CommandGate& gate = granting ? *world->granting_gate : *world->product_gate;
  shell::PageBridge bridge("main", "main", [&](shell::PageCall call, shell::PageReplyFn reply) {
    right_key = call.key == kKey;
    verdict = gate.on_page_call(std::move(call), std::move(reply));
    return *verdict;
  }, std::move(backend));

  bridge.receive(sender, message);
  FUZZ_CHECK(right_key.has_value() == verdict.has_value());
  if (verdict) FUZZ_CHECK((*verdict == shell::PageCallVerdict::WrongKey) == !*right_key);

  if (right_key.value_or(false)) {
    // Answered now or by the runtime's worker: wait for it, then run it as the main thread would.
    std::unique_lock lock(main_queue->mutex);
    FUZZ_CHECK(main_queue->changed.wait_for(lock, std::chrono::seconds(20),
                                            [&] { return !main_queue->work.empty(); }));
  }
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lock(main_queue->mutex);
    work.swap(main_queue->work);
  }
  for (auto& w : work) w();

  if (!right_key.value_or(false)) {
    FUZZ_CHECK(evaluated.empty());
    return 0;
  }
  FUZZ_CHECK(evaluated.size() == 1);
  // The message was read, so it names both callbacks; the answer goes to one of them, for the document
  // that sent it.
  const json parsed = json::parse(message);
  auto answer_to = [&](const char* callback) {
    const std::string script =
        shell::page_callback_script(sender.document, parsed[callback].get<std::uint32_t>(), nullptr);
    const std::string head = script.substr(0, script.rfind(",null]"));
    return evaluated[0].rfind(head + ",", 0) == 0;
  };
  FUZZ_CHECK(answer_to("callback") || answer_to("error"));
  return 0;
}
