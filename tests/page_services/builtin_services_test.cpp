/*
 * Checks which page services the built-in registration provides, and that their commands either
 * reach the window platform or are reported as not handled. The fixture fills a registry and opens
 * one window; run() then calls a service's handler on the main thread and brings the reply back
 * through a promise. The tests compare that reply with the calls the test platform recorded. The
 * dialog service is not in the built-in list, so it is built directly and only its description is
 * examined.
 */
#include <gtest/gtest.h>

#include <future>

#include "support/loop_fixture.h"
#include "page_services/builtin_services.h"
#include "page_services/dialog_service.h"
#include "support/wait.h"

namespace korvanta::page_services {
namespace {

class BuiltinServicesTest : public korvanta::testing::LoopFixture {
 protected:
  // The base fixture is set up first, because the two steps after it use the platform and the
  // window support it provides.
  void SetUp() override {
    korvanta::testing::LoopFixture::SetUp();
    register_builtin_services(registry, platform);
    open_window("main");
  }

  // Runs a service command as the gate would after a grant: on the main thread.
  std::optional<shell::PageReply> run(const std::string& service, const std::string& command, bool& handled) {
    // Shared because the reply function keeps its own hold on the promise, which therefore
    // outlives the main-thread lambda if the reply comes later.
    auto promise = std::make_shared<std::promise<shell::PageReply>>();
    auto future = promise->get_future();
    EXPECT_TRUE(platform.run_on_main([&] {
      shell::PageCall call;
      call.window_label = "main";
      call.webview_label = "main";
      shell::PageReplyFn reply = [promise](shell::PageReply r) { promise->set_value(std::move(r)); };
      // The service must be registered, since the result of find is used at once.
      handled = registry.find(service)->handle(command, call, reply);
    }));
    // An unhandled command has no reply to wait for, so this returns before touching the future.
    if (!handled) return std::nullopt;
    EXPECT_EQ(future.wait_for(korvanta::testing::kPatience), std::future_status::ready);
    return future.get();
  }

  shell::ServiceRegistry registry;
};

TEST_F(BuiltinServicesTest, RegisteredInOrderWithTheirPageScripts) {
  std::vector<std::string> names;
  for (const auto& s : registry.all()) {
    names.push_back(s.name);
    const bool scripted = s.name == "path" || s.name == "event" || s.name == "window" || s.name == "webview";
    EXPECT_EQ(s.page_script.has_value(), scripted) << s.name;
    if (s.page_script) {
      EXPECT_TRUE(s.page_script->main_frame_only) << s.name;
      EXPECT_FALSE(s.page_script->source.empty()) << s.name;
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"path", "event", "window", "webview", "app", "resources", "image", "menu"}));
}

TEST_F(BuiltinServicesTest, WindowAndWebviewCommandsReachThePlatformOnTheMainThread) {
  struct Case {
    const char* service;
    const char* command;
    const char* operation;
  };
  for (const Case& c : std::vector<Case>{{"window", "start_dragging", "start_dragging"},
                                         {"window", "internal_toggle_maximize", "toggle_maximize"},
                                         {"webview", "print", "print"}}) {
    SCOPED_TRACE(c.command);
    // Calls pile up over the loop, so the count taken beforehand is the index of the call this
    // command makes.
    const std::size_t before = platform.calls().size();
    bool handled = false;
    auto reply = run(c.service, c.command, handled);
    ASSERT_TRUE(handled);
    ASSERT_TRUE(reply && reply->ok) << (reply ? reply->error : "");
    auto call = platform.calls().at(before);
    EXPECT_EQ(call.operation, c.operation);
    EXPECT_EQ(call.window_label, "main");
    EXPECT_TRUE(call.on_main_thread);
  }
}

// Several rows use a command that exists, but under another service: "print" belongs to webview,
// not window.
TEST_F(BuiltinServicesTest, EverythingElseIsNotFound) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"window", "print"},        {"window", "close"},   {"webview", "start_dragging"}, {"path", "resolve"},
      {"event", "listen"},        {"app", "version"},    {"resources", "close"},       {"image", "new"},
      {"menu", "new"},            {"window", ""},
  };
  for (const auto& [service, command] : cases) {
    SCOPED_TRACE(service + "|" + command);
    // Starts as true so that the false checked below must come from the handler.
    bool handled = true;
    (void)run(service, command, handled);
    EXPECT_FALSE(handled);
  }
  EXPECT_TRUE(platform.calls().empty());
}

TEST(DialogServiceDescription, RegistersUnderDialogWithItsPageScript) {
  testing::TestPlatform platform;
  Executor runtime{1};
  DialogService service(platform, runtime);
  shell::ServiceDescription d = service.description();
  EXPECT_EQ(d.name, "dialog");
  ASSERT_TRUE(d.page_script.has_value());
  EXPECT_TRUE(d.page_script->main_frame_only);
  EXPECT_FALSE(d.page_script->source.empty());
  // Only checks that a handler is set; no dialog command is run.
  ASSERT_TRUE(d.handle);
}

}  // namespace
}  // namespace korvanta::page_services
