#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <filesystem>
#include <thread>

#include "app/update_flow.h"
#include "app/update_gate.h"
#include "updater/install/installation.h"
#include "updater/update_log.h"
#include "page_services/dialog_service.h"
#include "support/loop_fixture.h"
#include "support/scratch.h"

namespace {

using korvanta::Error;
using korvanta::Result;
using korvanta::testing::Presentation;
using korvanta::updater::AvailableUpdate;

// Runs the flow against the dialog service on a scriptable platform; check, install and restart are
// scripted.
class UpdateFlowTest : public korvanta::testing::LoopFixture {
 protected:
  void run(Result<std::optional<AvailableUpdate>> outcome, bool manual, Result<void> installed = {},
           Result<void> restart = {}) {
    korvanta::UpdateFlowPorts ports = korvanta::dialog_ports(dialogs, platform);
    ports.check = [&] {
      ++checks;
      if (during_check) during_check();
      return outcome;
    };
    ports.install = [&](const AvailableUpdate& u,
                        const korvanta::InstallProgressFn& report) -> Result<korvanta::updater::Installation> {
      installed_version = u.version;
      if (during_install) during_install();
      using Stage = korvanta::InstallProgress::Stage;
      for (double f : {0.25, 0.5, 1.0}) report({Stage::Downloading, f});
      report({Stage::Installing, std::nullopt});
      if (!installed) return installed.error();
      return installation();
    };
    ports.failed_before = [&](const std::string& version) { return version == failed_version; };
    ports.restart = [&](korvanta::updater::Installation&, const std::string&) {
      progress_open_at_restart = platform.progress().empty() || platform.progress().back().has_value();
      if (during_install) during_install();
      restarted = true;
      return restart;
    };
    ports.phase_reached = phase_reached;
    ports.fetch_ahead = fetch_ahead;
    ports.staged = staged;
    ports.log = korvanta::updater::UpdateLog([this](std::string_view line) {
      // Without the time and the process id, and without a step's duration.
      std::string text(line.substr(line.find(' ', line.find(' ') + 1) + 1));
      text = std::regex_replace(text, std::regex(" ms=\\d+"), "");
      std::lock_guard lock(log_mutex);
      log_lines.push_back(std::move(text));
    });
    if (!gated) {
      korvanta::run_update_flow(ports, manual);
      return;
    }
    // As check_for_updates does it: entered on the asking thread, the flows run inside the gate.
    ports.gate = &gate;
    ASSERT_TRUE(gate.enter(manual)) << "a flow was still running";
    korvanta::run_gated_update_flow(ports, manual);
  }

  // A finished installation as the installer leaves it: a working folder of its own.
  korvanta::updater::Installation installation() {
    std::filesystem::create_directories(scratch_);
    const auto location = scratch_ / "Korvanta.app";
    auto folder = korvanta::updater::WorkingFolder::create(location);
    EXPECT_TRUE(folder.ok());
    return korvanta::updater::Installation(location, std::move(*folder), korvanta::updater::ReplaceSettings{});
  }

  static Result<std::optional<AvailableUpdate>> update(std::string version, std::optional<std::string> notes,
                                                       std::optional<korvanta::updater::PhasedRelease> phase = {}) {
    AvailableUpdate u;
    u.version = std::move(version);
    u.notes = std::move(notes);
    u.phased_release = phase;
    return std::optional<AvailableUpdate>(std::move(u));
  }

  // The start of each offer shown so far: "发现新版本 <version>。".
  std::vector<std::string> offered_versions() {
    std::vector<std::string> versions;
    for (const auto& a : platform.alerts()) {
      const std::string prefix = "发现新版本 ";
      if (a.spec.message.rfind(prefix, 0) == 0)
        versions.push_back(a.spec.message.substr(prefix.size(), a.spec.message.find("。") - prefix.size()));
    }
    return versions;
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
  // The gate of check_for_updates, used when `gated`; a person's acts while the check, the installation or
  // the hand-over run; the phase port.
  korvanta::UpdateFlowGate gate;
  bool gated = false;
  std::function<void()> during_check;
  std::function<void()> during_install;
  std::function<bool(const korvanta::updater::PhasedRelease&)> phase_reached;
  // The fetch ahead's ports (app/fetch_ahead.h).
  std::function<korvanta::FetchAhead::Answer(const AvailableUpdate&)> fetch_ahead;
  std::function<bool(const std::string&)> staged;
  std::atomic<int> checks{0};
  std::mutex log_mutex;
  std::vector<std::string> log_lines;
  korvanta::testing::ScratchDir scratch_dir_{"korvanta-flow-test", std::filesystem::temp_directory_path()};
  const std::filesystem::path scratch_ = scratch_dir_.path();
};

const std::vector<std::optional<std::string>> kOk{std::nullopt};
const std::vector<std::optional<std::string>> kYesNo{"Yes", "No"};

// What a check that offers nothing found is shown for a check from the menu, never for a silent one.
TEST_F(UpdateFlowTest, ACheckThatOffersNothingIsAnsweredOnlyWhenManual) {
  const struct {
    const char* name;
    Result<std::optional<AvailableUpdate>> outcome;
    std::string message;
  } cases[] = {
      {"the check failed", Error{"error sending request for url (https://x.example/latest.json)"},
       "检查更新失败：error sending request for url (https://x.example/latest.json)"},
      {"no newer version", std::optional<AvailableUpdate>{}, "当前已是最新版本。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = platform.alerts().size();
    run(c.outcome, false);
    run(c.outcome, true);
    ASSERT_TRUE(platform.wait_for_alerts(before + 1));
    auto alerts = shown();
    ASSERT_EQ(alerts.size(), before + 1);
    EXPECT_EQ(alerts.back().spec.title, "检查更新");
    EXPECT_EQ(alerts.back().spec.message, c.message);
    EXPECT_EQ(alerts.back().spec.buttons, kOk);
  }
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

// An update that fails once the person said yes is reported, after a silent check too: the installation
// failed (nothing restarts), or the new version could not be started (this one keeps running). The
// progress window is closed before the dialog.
TEST_F(UpdateFlowTest, AFailedUpdateIsReportedEvenForTheSilentCheck) {
  // Nothing of the test's own frame: the last alert's answer is asked for after the test has seen it.
  platform.set_alert_answerer([](const auto&) { return 0; });
  const struct {
    const char* name;
    Result<void> installed;
    Result<void> restart;
    bool restarted;
    std::string message;
  } cases[] = {
      {"the installation failed", Error{"The signature verification failed"}, {}, false,
       "更新安装失败：The signature verification failed"},
      {"the new version did not start", {}, Error{"Exec format error (os error 8)"}, true,
       "更新安装失败：Exec format error (os error 8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restarted = false;
    const auto before = platform.alerts().size();
    run(update("0.3.0", std::nullopt), false, c.installed, c.restart);
    ASSERT_TRUE(platform.wait_for_alerts(before + 2));
    auto alerts = shown();
    ASSERT_EQ(alerts.size(), before + 2);
    EXPECT_EQ(alerts.back().spec.title, "Orbelune更新");
    EXPECT_EQ(alerts.back().spec.message, c.message);
    EXPECT_EQ(alerts.back().spec.buttons, kOk);
    EXPECT_EQ(restarted, c.restarted);
    ASSERT_FALSE(platform.progress().empty());
    EXPECT_FALSE(platform.progress().back().has_value()) << "the progress window is closed before the dialog";
  }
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

// A check from the menu while a silent one is checking starts no second check: the running one answers
// as a check from the menu would, whatever it finds.
TEST_F(UpdateFlowTest, AMenuCheckWhileASilentOneChecksJoinsIt) {
  gated = true;
  during_check = [&] {
    EXPECT_FALSE(gate.enter(false)) << "a second silent check started";
    EXPECT_FALSE(gate.enter(true)) << "a second check started from the menu";
  };
  run(std::optional<AvailableUpdate>{}, false);
  // A message is shown on a thread of its own after the flow has returned: the first is waited for, so that
  // the two appear in the order of their checks.
  ASSERT_TRUE(platform.wait_for_alerts(1));
  run(Error{"error sending request for url (https://x.example/latest.json)"}, false);
  EXPECT_EQ(checks, 2);
  ASSERT_TRUE(platform.wait_for_alerts(2));
  auto alerts = shown();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].spec.message, "当前已是最新版本。");
  EXPECT_EQ(alerts[1].spec.message, "检查更新失败：error sending request for url (https://x.example/latest.json)");
}

// Asked for after the silent check had decided to hold a phased version back: the flow runs again as one
// from the menu, and the person gets the offer.
TEST_F(UpdateFlowTest, AMenuCheckAfterTheSilentOneHeldBackAVersionChecksAgainAndOffersIt) {
  gated = true;
  platform.set_alert_answerer([](const auto&) { return 1; });  // "No"
  phase_reached = [&](const korvanta::updater::PhasedRelease&) {
    EXPECT_FALSE(gate.enter(true));
    return false;
  };
  run(update("0.3.0", std::nullopt, korvanta::updater::PhasedRelease{7, {}}), false);
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(offered_versions(), std::vector<std::string>{"0.3.0"});
}

// While an offer is open, a download runs or the new version is being handed over, no other check
// starts, from the menu or silent. A declined version is not offered again by the silent checks of the
// same run; a newer one is, and the menu still offers the declined one.
TEST_F(UpdateFlowTest, OneFlowAtATimeAndADeclinedVersionStaysQuietUntilAskedFor) {
  gated = true;
  std::thread offer([&] { run(update("0.3.0", std::nullopt), false); });
  ASSERT_TRUE(platform.wait_for_alerts(1));
  EXPECT_FALSE(gate.enter(false));
  EXPECT_FALSE(gate.enter(true)) << "the open offer answers the menu";
  platform.answer_alert(1);  // "No"
  offer.join();
  EXPECT_EQ(checks, 1);

  platform.set_alert_answerer([](const auto&) { return 1; });
  run(update("0.3.0", std::nullopt), false);
  run(update("0.3.0", std::nullopt), true);
  run(update("0.3.1", std::nullopt), false);
  EXPECT_EQ(offered_versions(), (std::vector<std::string>{"0.3.0", "0.3.0", "0.3.1"}));

  platform.set_alert_answerer([](const auto&) { return 0; });  // "Yes"
  int refused = 0;
  during_install = [&] { refused += !gate.enter(false) + !gate.enter(true); };
  run(update("0.3.2", std::nullopt), false, {}, Error{"Exec format error (os error 8)"});
  EXPECT_TRUE(restarted);
  EXPECT_EQ(refused, 4) << "checks started during the download or the hand-over";
  EXPECT_EQ(checks, 5);
  EXPECT_TRUE(gate.enter(false)) << "the gate stayed closed after the flow";
}

TEST_F(UpdateFlowTest, APhasedReleaseWaitsForThisInstallsTurnInSilentChecksOnly) {
  struct Case {
    bool manual;
    bool reached;
    bool offered;
  } cases[] = {{false, false, false}, {false, true, true}, {true, false, true}, {true, true, true}};
  platform.set_alert_answerer([](const auto&) { return 1; });
  for (const auto& c : cases) {
    phase_reached = [&](const korvanta::updater::PhasedRelease& phase) {
      EXPECT_EQ(phase.days, 7);
      return c.reached;
    };
    const auto before = platform.alerts().size();
    run(update("0.3.0", std::nullopt, korvanta::updater::PhasedRelease{7, {}}), c.manual);
    EXPECT_EQ(platform.alerts().size() - before, c.offered ? 1u : 0u) << c.manual << c.reached;
  }
  // A version without a phase is offered whatever the phase port would say.
  phase_reached = [](const auto&) { return false; };
  run(update("0.3.0", std::nullopt), false);
  EXPECT_EQ(offered_versions().size(), 4u);
}

TEST_F(UpdateFlowTest, ClosingTheOfferWithoutAnAnswerInstallsNothing) {
  platform.set_alert_answerer([](const auto&) { return korvanta::shell::kNoButton; });
  run(update("0.3.0", std::nullopt), true);
  EXPECT_FALSE(installed_version.has_value());
  EXPECT_EQ(shown().size(), 1u);
}

TEST_F(UpdateFlowTest, TheLogFollowsTheFlowFromTheCheckToTheRestart) {
  const struct {
    std::string name;
    Result<std::optional<AvailableUpdate>> outcome;
    bool manual;
    int answer;  // 0: "Yes"
    Result<void> installed, restart;
    std::vector<std::string> lines;
  } cases[] = {
      {"the check fails",
       Error{"error sending request for url (https://x.example/latest.json?v=1)", korvanta::ErrorKind::Network},
       false, 0, {}, {},
       {"check-started asked=silent", "step-started name=check",
        "step-ended name=check result=failed kind=network text=\"error sending request for url "
        "(https://x.example/latest.json)\"",
        "error during=check kind=network text=\"error sending request for url (https://x.example/latest.json)\""}},
      {"nothing newer", std::optional<AvailableUpdate>{}, true, 0, {}, {},
       {"check-started asked=menu", "step-started name=check", "step-ended name=check result=ok", "up-to-date"}},
      {"declined", update("0.3.0", std::nullopt), false, 1, {}, {},
       {"check-started asked=silent", "step-started name=check", "step-ended name=check result=ok",
        "found version=0.3.0 current=\"\"", "answered version=0.3.0 answer=no"}},
      {"the installation fails", update("0.3.0", std::nullopt), false, 0,
       Error{"The signature verification failed", korvanta::ErrorKind::Verification}, {},
       {"check-started asked=silent", "step-started name=check", "step-ended name=check result=ok",
        "found version=0.3.0 current=\"\"", "answered version=0.3.0 answer=yes",
        "error during=install kind=verification text=\"The signature verification failed\""}},
      {"the new version does not start", update("0.3.0", std::nullopt), false, 0, {},
       Error{"The new version 0.3.0 ended with exit status 3 while it started; the previous version was kept."},
       {"check-started asked=silent", "step-started name=check", "step-ended name=check result=ok",
        "found version=0.3.0 current=\"\"", "answered version=0.3.0 answer=yes", "installed version=0.3.0",
        "error during=handover kind=other text=\"The new version 0.3.0 ended with exit status 3 while it started; the "
        "previous version was kept.\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_lines.clear();
    const int answer = c.answer;
    platform.set_alert_answerer([answer](const auto&) { return answer; });
    run(c.outcome, c.manual, c.installed, c.restart);
    std::lock_guard lock(log_mutex);
    EXPECT_EQ(log_lines, c.lines);
  }
  // A silent check that holds a version back says why.
  log_lines.clear();
  failed_version = "0.3.0";
  run(update("0.3.0", std::nullopt), false);
  ASSERT_FALSE(log_lines.empty());
  EXPECT_EQ(log_lines.back(), "not-offered version=0.3.0 reason=failed-before");
}

TEST(OfferMessage, IsAssembledFromItsFivePieces) {
  EXPECT_EQ(korvanta::compose_offer_message("1.0.0-beta.2+build.7", "a"),
            "\xE5\x8F\x91\xE7\x8E\xB0\xE6\x96\xB0\xE7\x89\x88\xE6\x9C\xAC 1.0.0-beta.2+build.7\xE3\x80\x82\n\n"
            "\xE6\x9B\xB4\xE6\x96\xB0\xE5\x86\x85\xE5\xAE\xB9\xEF\xBC\x9A\na\n\n"
            "\xE6\x98\xAF\xE5\x90\xA6\xE7\x8E\xB0\xE5\x9C\xA8\xE5\xAE\x89\xE8\xA3\x85\xEF\xBC\x9F");
}

TEST_F(UpdateFlowTest, ASilentCheckOffersOnlyOnceTheFetchAheadIsReadyAndAMenuCheckNeverWaitsForIt) {
  using Answer = korvanta::FetchAhead::Answer;
  std::vector<std::string> asked;
  Answer answer = Answer::Later;
  fetch_ahead = [&](const AvailableUpdate& u) {
    asked.push_back(u.version);
    return answer;
  };
  platform.set_alert_answerer([](const auto&) { return 1; });  // "No"
  run(update("0.3.0", std::nullopt), false);
  EXPECT_EQ(offered_versions(), std::vector<std::string>{}) << "offered before it was fetched";
  run(update("0.3.0", std::nullopt), true);
  EXPECT_EQ(asked, std::vector<std::string>{"0.3.0"}) << "a check from the menu waited for a fetch";
  for (Answer now : {Answer::Staged, Answer::OfferNow}) {
    answer = now;
    run(update("0.3.1", std::nullopt), false);
  }
  EXPECT_EQ(offered_versions(), (std::vector<std::string>{"0.3.0", "0.3.1", "0.3.1"}));
  EXPECT_FALSE(installed_version.has_value());
}

TEST_F(UpdateFlowTest, YesToAStagedVersionShowsNoProgressWindowUnlessTheInstallationTakesLongerThanHalfASecond) {
  staged = [](const std::string& version) { return version == "0.3.0"; };
  platform.set_alert_answerer([](const auto&) { return 0; });
  run(update("0.3.0", std::nullopt), false);
  ASSERT_TRUE(restarted);
  EXPECT_EQ(platform.progress().size(), 0u) << "a window for an installation that was over at once";

  // One that waits until the window shows: it shows, with the installation's text, and closes before the
  // restart.
  restarted = false;
  during_install = [&] {
    if (restarted) return;  // the restart's own call
    while (platform.progress().empty()) std::this_thread::yield();
  };
  run(update("0.3.0", std::nullopt), false);
  ASSERT_TRUE(restarted);
  EXPECT_FALSE(progress_open_at_restart);
  auto progress = platform.progress();
  ASSERT_GE(progress.size(), 2u);
  ASSERT_TRUE(progress.front().has_value());
  EXPECT_FALSE(progress.back().has_value());
}

}  // namespace
