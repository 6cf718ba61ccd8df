#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "app/menu.h"
#include "app/shell_handle.h"
#include "page_services/dialog_service.h"
#include "support/loop_fixture.h"
#include "support/scratch.h"
#include "updater/update_service.h"

namespace {

using korvanta::testing::TestPlatform;

TEST(Menu, HoldsExactlyOneSubmenuWithTheCheckCommand) {
  TestPlatform platform;
  auto state = std::make_shared<korvanta::AppState>(platform, *korvanta::AppConfig::builtin());
  auto menu = korvanta::build_menu(korvanta::ShellHandle(state));
  ASSERT_TRUE(menu.ok());
  ASSERT_EQ(menu->submenus.size(), 1u);
  const auto& submenu = menu->submenus[0];
  EXPECT_EQ(submenu.title, "Orbelune");
  EXPECT_TRUE(submenu.enabled);
  ASSERT_EQ(submenu.items.size(), 1u);
  const auto& item = submenu.items[0];
  EXPECT_EQ(item.id, "check-updates");
  EXPECT_EQ(item.title, "\xE6\xA3\x80\xE6\x9F\xA5\xE6\x9B\xB4\xE6\x96\xB0\xE2\x80\xA6");  // 检查更新… (U+2026)
  EXPECT_EQ(item.title.size(), 15u);
  EXPECT_TRUE(item.enabled);
  EXPECT_FALSE(item.key_equivalent.has_value());
}

// The handler against a real update service whose endpoint refuses connections: each manual check shows
// its own "check failed" alert.
class MenuHandlerTest : public korvanta::testing::LoopFixture {
 protected:
  void SetUp() override {
    LoopFixture::SetUp();
    state = std::make_shared<korvanta::AppState>(platform, *korvanta::AppConfig::builtin());
    state->dialogs = std::make_shared<korvanta::page_services::DialogService>(platform, runtime, "Korvanta");
    // Port 9 (discard) on loopback: nothing listens there, so the request is refused at once.
    auto settings = korvanta::updater::UpdateSettings::from_config(
        {{"endpoints", {"https://127.0.0.1:9/latest.json"}}, {"pubkey", "unused"}}, state->config.package.version);
    ASSERT_TRUE(settings.ok());
    // A real bundle to check from: an executable outside one never gets as far as the network.
    std::filesystem::create_directories(root_ / "Korvanta.app/Contents/MacOS");
    korvanta::testing::write_file(root_ / "Korvanta.app/Contents/Info.plist", "<plist/>");
    const std::string executable = (root_ / "Korvanta.app/Contents/MacOS/korvanta").string();
    state->updates = std::make_shared<korvanta::updater::UpdateService>(
        *settings, [executable] { return korvanta::Result<std::string>(executable); }, nullptr);
    platform.set_alert_answerer([](const auto&) { return 0; });
  }
  korvanta::Executor runtime{2};
  std::shared_ptr<korvanta::AppState> state;
  korvanta::testing::ScratchDir scratch_{"korvanta-menu"};
  const std::filesystem::path root_ = scratch_.path();
};

// Never two checks at once: a second activation while the first one's check runs is answered by it (the
// gate's part, decided exactly in update_flow_test). Whether the second activation here comes before the
// check has its answer depends on the machine: after it, the flow checks once more, so a round gives one
// or two answers, one after the other, never more. Once that flow is over, the next activation checks again.
TEST_F(MenuHandlerTest, TwoActivationsAtOnceGiveOneCheckAndLaterOnesTheirOwn) {
  const korvanta::ShellHandle handle(state);
  std::size_t before = 0;
  for (int round = 1; round <= 2; ++round) {
    ASSERT_TRUE(platform.run_on_main([&] {
      korvanta::handle_menu_event(handle, "check-updates");
      korvanta::handle_menu_event(handle, "check-updates");
    }));
    ASSERT_TRUE(platform.wait_for_alerts(before + 1));
    ASSERT_TRUE(korvanta::testing::wait_until([&] { return !state->update_gate.running(); }));
    const std::size_t answers = platform.alerts().size() - before;
    EXPECT_TRUE(answers == 1 || answers == 2) << "round " << round << ": " << answers << " answers";
    before = platform.alerts().size();
  }
  for (const auto& alert : platform.alerts()) {
    EXPECT_EQ(alert.spec.title, "检查更新");
    EXPECT_EQ(alert.spec.message, "检查更新失败：error sending request for url (https://127.0.0.1:9/latest.json)");
  }
}

TEST_F(MenuHandlerTest, OtherIdentifiersDoNothing) {
  const korvanta::ShellHandle handle(state);
  ASSERT_TRUE(platform.run_on_main([&] {
    for (const char* id : {"Check-updates", " check-updates", "check-updates ", "check-update", "check-updates\n", ""})
      korvanta::handle_menu_event(handle, id);
    // A real activation last: once its alert is there, the others would have had theirs too.
    korvanta::handle_menu_event(handle, "check-updates");
  }));
  ASSERT_TRUE(platform.wait_for_alerts(1));
  EXPECT_EQ(platform.alerts().size(), 1u);
}

}  // namespace
