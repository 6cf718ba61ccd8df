#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "app/update_flow.h"
#include "updater/bundle_replace.h"
#include "page_services/dialog_service.h"
#include "support/loop_fixture.h"

namespace {

using korvanta::Error;
using korvanta::Result;
using korvanta::testing::Presentation;
using korvanta::updater::AvailableUpdate;

// Runs the flow against the dialog service on a scriptable platform; check, install and restart are
// scripted.
class UpdateFlowTest : public korvanta::testing::LoopFixture {
 protected:
  void TearDown() override {
    LoopFixture::TearDown();
    std::filesystem::remove_all(scratch_);
  }

  void run(Result<std::optional<AvailableUpdate>> outcome, bool manual, Result<void> installed = {},
           Result<void> restart = {}) {
    korvanta::UpdateFlowPorts ports = korvanta::dialog_ports(dialogs, platform);
    ports.check = [&] { return outcome; };
    ports.install = [&](const AvailableUpdate& u,
                        const korvanta::InstallProgressFn& report) -> Result<korvanta::updater::Installation> {
      installed_version = u.version;
      using Stage = korvanta::InstallProgress::Stage;
      for (double f : {0.25, 0.5, 1.0}) report({Stage::Downloading, f});
      report({Stage::Installing, std::nullopt});
      if (!installed) return installed.error();
      return installation();
    };
    ports.failed_before = [&](const std::string& version) { return version == failed_version; };
    ports.restart = [&](korvanta::updater::Installation&, const std::string&) {
      progress_open_at_restart = platform.progress().empty() || platform.progress().back().has_value();
      restarted = true;
      return restart;
    };
    korvanta::run_update_flow(ports, manual);
  }

  // A finished installation as the installer leaves it: a working folder of its own.
  korvanta::updater::Installation installation() {
    std::filesystem::create_directories(scratch_);
    const auto location = scratch_ / "Korvanta.app";
    auto folder = korvanta::updater::WorkingFolder::create(location);
    EXPECT_TRUE(folder.ok());
    return korvanta::updater::Installation(location, std::move(*folder), korvanta::updater::ReplaceSettings{});
  }

  static Result<std::optional<AvailableUpdate>> update(std::string version, std::optional<std::string> notes) {
    AvailableUpdate u;
    u.version = std::move(version);
    u.notes = std::move(notes);
    return std::optional<AvailableUpdate>(std::move(u));
  }

  // Every alert the flow showed: free-standing, level info, no parent.
  std::vector<korvanta::testing::AlertRecord> shown() {
    auto alerts = platform.alerts();
    for (const auto& a : alerts) {
      EXPECT_EQ(a.presentation, Presentation::System);
      EXPECT_FALSE(a.on_main_thread);
      EXPECT_EQ(a.spec.level, korvanta::shell::AlertLevel::Info);
    }
    return alerts;
  }

  korvanta::Executor runtime{2};
  korvanta::page_services::DialogService dialogs{platform, runtime, "Korvanta"};
  std::optional<std::string> installed_version;
  std::atomic<bool> restarted{false};
  bool progress_open_at_restart = false;
  std::string failed_version;
  std::filesystem::path scratch_ =
      std::filesystem::temp_directory_path() / ("korvanta-flow-test-" + std::to_string(getpid()));
};

const std::vector<std::optional<std::string>> kOk{std::nullopt};
const std::vector<std::optional<std::string>> kYesNo{"Yes", "No"};

TEST_F(UpdateFlowTest, FailedCheckIsShownOnlyWhenManual) {
  run(Error{"error sending request for url (https://x.example/latest.json)"}, false);
  run(Error{"error sending request for url (https://x.example/latest.json)"}, true);
  ASSERT_TRUE(platform.wait_for_alerts(1));
  auto alerts = shown();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].spec.title, "检查更新");
  EXPECT_EQ(alerts[0].spec.message, "检查更新失败：error sending request for url (https://x.example/latest.json)");
  EXPECT_EQ(alerts[0].spec.buttons, kOk);
}

TEST_F(UpdateFlowTest, NoUpdateIsShownOnlyWhenManual) {
  run(std::optional<AvailableUpdate>{}, false);
  run(std::optional<AvailableUpdate>{}, true);
  ASSERT_TRUE(platform.wait_for_alerts(1));
  auto alerts = shown();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].spec.title, "检查更新");
  EXPECT_EQ(alerts[0].spec.message, "当前已是最新版本。");
  EXPECT_EQ(alerts[0].spec.buttons, kOk);
}

TEST_F(UpdateFlowTest, OfferTextsForEveryKindOfNotes) {
  struct Case {
    std::optional<std::string> notes;
    std::string shown;
  } cases[] = {
      {std::nullopt, "本次更新包含体验优化。"},
      {"", "本次更新包含体验优化。"},
      {"  \n\t \n", "本次更新包含体验优化。"},
      {"\u3000\u00a0\u2028", "本次更新包含体验优化。"},  // White_Space beyond ASCII
      {"\n\n修复了图表缩放。\n\n", "\n\n修复了图表缩放。\n\n"},  // kept as received
      {"\u200b", "\u200b"},  // ZERO WIDTH SPACE is not White_Space
  };
  platform.set_alert_answerer([](const auto&) { return 1; });  // "No"
  for (const auto& c : cases) run(update("2.1.0", c.notes), false);
  auto alerts = shown();
  ASSERT_EQ(alerts.size(), std::size(cases));
  for (std::size_t i = 0; i < alerts.size(); ++i) {
    EXPECT_EQ(alerts[i].spec.title, "Orbelune更新");
    EXPECT_EQ(alerts[i].spec.message, "发现新版本 2.1.0。\n\n更新内容：\n" + cases[i].shown + "\n\n是否现在安装？");
    EXPECT_EQ(alerts[i].spec.buttons, kYesNo);
  }
  EXPECT_FALSE(installed_version.has_value());
  EXPECT_FALSE(restarted);
}

TEST_F(UpdateFlowTest, YesInstallsAndRestarts) {
  platform.set_alert_answerer([](const auto&) { return 0; });
  run(update("0.3.0", "notes"), false);
  EXPECT_EQ(installed_version, "0.3.0");
  EXPECT_TRUE(restarted);
  EXPECT_EQ(shown().size(), 1u);
}

TEST_F(UpdateFlowTest, AProgressWindowShowsTheDownloadThenTheInstallationAndClosesBeforeTheRestart) {
  platform.set_alert_answerer([](const auto&) { return 0; });
  run(update("0.3.0", std::nullopt), false);
  ASSERT_TRUE(restarted);
  EXPECT_FALSE(progress_open_at_restart);
  auto progress = platform.progress();
  ASSERT_EQ(progress.size(), 6u);
  const std::pair<std::string, std::optional<double>> expected[] = {
      {"正在下载更新…", 0.0}, {"正在下载更新…", 0.25}, {"正在下载更新…", 0.5},
      {"正在下载更新…", 1.0}, {"正在安装更新…", std::nullopt}};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    ASSERT_TRUE(progress[i].has_value()) << i;
    EXPECT_EQ(progress[i]->title, "Orbelune更新");
    EXPECT_EQ(progress[i]->text, expected[i].first) << i;
    EXPECT_EQ(progress[i]->fraction, expected[i].second) << i;
  }
  EXPECT_FALSE(progress.back().has_value()) << "closed last";
}

TEST_F(UpdateFlowTest, FailedInstallIsReportedEvenForTheSilentCheck) {
  int answered = 0;
  platform.set_alert_answerer([&](const auto&) { return answered++ == 0 ? 0 : 0; });
  run(update("0.3.0", std::nullopt), false, Error{"The signature verification failed"});
  ASSERT_TRUE(platform.wait_for_alerts(2));
  auto alerts = shown();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[1].spec.title, "Orbelune更新");
  EXPECT_EQ(alerts[1].spec.message, "更新安装失败：The signature verification failed");
  EXPECT_EQ(alerts[1].spec.buttons, kOk);
  EXPECT_FALSE(restarted);
  ASSERT_FALSE(platform.progress().empty());
  EXPECT_FALSE(platform.progress().back().has_value()) << "the progress window is closed before the dialog";
}

TEST_F(UpdateFlowTest, NewVersionThatCannotStartIsReportedAndThisOneKeepsRunning) {
  platform.set_alert_answerer([](const auto&) { return 0; });
  run(update("0.3.0", std::nullopt), false, {}, Error{"Exec format error (os error 8)"});
  ASSERT_TRUE(platform.wait_for_alerts(2));
  auto alerts = shown();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_TRUE(restarted);
  EXPECT_EQ(alerts[1].spec.title, "Orbelune更新");
  EXPECT_EQ(alerts[1].spec.message, "更新安装失败：Exec format error (os error 8)");
}

TEST_F(UpdateFlowTest, AVersionThatDidNotStartIsOfferedAgainOnlyFromTheMenu) {
  failed_version = "0.3.0";
  platform.set_alert_answerer([](const auto&) { return 1; });  // "No"
  run(update("0.3.0", std::nullopt), false);
  EXPECT_TRUE(platform.alerts().empty()) << "the silent check stays quiet about the failed version";
  run(update("0.3.0", std::nullopt), true);
  run(update("0.3.1", std::nullopt), false);
  auto alerts = shown();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].spec.message.rfind("发现新版本 0.3.0。", 0), 0u);
  EXPECT_EQ(alerts[1].spec.message.rfind("发现新版本 0.3.1。", 0), 0u);
}

TEST_F(UpdateFlowTest, ClosingTheOfferWithoutAnAnswerInstallsNothing) {
  platform.set_alert_answerer([](const auto&) { return korvanta::shell::kNoButton; });
  run(update("0.3.0", std::nullopt), true);
  EXPECT_FALSE(installed_version.has_value());
  EXPECT_EQ(shown().size(), 1u);
}

TEST(OfferMessage, IsAssembledFromItsFivePieces) {
  EXPECT_EQ(korvanta::compose_offer_message("1.0.0-beta.2+build.7", "a"),
            "\xE5\x8F\x91\xE7\x8E\xB0\xE6\x96\xB0\xE7\x89\x88\xE6\x9C\xAC 1.0.0-beta.2+build.7\xE3\x80\x82\n\n"
            "\xE6\x9B\xB4\xE6\x96\xB0\xE5\x86\x85\xE5\xAE\xB9\xEF\xBC\x9A\na\n\n"
            "\xE6\x98\xAF\xE5\x90\xA6\xE7\x8E\xB0\xE5\x9C\xA8\xE5\xAE\x89\xE8\xA3\x85\xEF\xBC\x9F");
}

}  // namespace
