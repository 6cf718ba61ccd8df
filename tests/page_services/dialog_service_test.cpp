/*
 * Checks DialogService as C++ code calls it: where an alert or file panel appears, which labels it
 * carries, what the chosen button turns into and which threads are involved. A request goes from
 * the calling thread through the service to the test platform, which records it and gives the
 * answer set by the test. The waiting forms block until that answer is there, while show_message
 * returns at once and passes the result to a callback. The waiting forms have to be called off the
 * main thread, and nothing is shown once the loop has ended.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/loop_fixture.h"
#include "page_services/dialog_service.h"
#include "support/wait.h"

namespace korvanta::page_services {
namespace {

using testing::Presentation;
using Labels = std::vector<std::optional<std::string>>;

// Leaves title and level at their defaults. Without a parent the alert is free-standing; naming
// one, even one that isn't open, asks for a sheet.
MessageDialogRequest request(std::string message, ButtonSet buttons = ButtonSet::ok(),
                             std::optional<std::string> parent = std::nullopt) {
  MessageDialogRequest r;
  r.message = std::move(message);
  r.buttons = std::move(buttons);
  r.parent_window = std::move(parent);
  return r;
}

// Opens no window by itself, because several tests depend on there being none. The service is
// built from the runtime and is therefore declared after it.
class DialogServiceTest : public korvanta::testing::LoopFixture {
 protected:
  Executor runtime{4};
  DialogService service{platform, runtime};
};

TEST_F(DialogServiceTest, WithoutParentAFreeStandingSystemAlertOnADisplayThread) {
  // The answer has to be set first, because the next call blocks this thread until it has one.
  platform.answer_alert(0);
  EXPECT_EQ(service.show_message_for_answer(request("Hello")), "Ok");
  auto alerts = platform.alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].presentation, Presentation::System);
  // A free-standing alert stays off the main thread, so the loop isn't held up while it is open.
  // The next check shows that the caller's thread doesn't show it either.
  EXPECT_FALSE(alerts[0].on_main_thread);
  EXPECT_NE(alerts[0].thread, std::this_thread::get_id());
  EXPECT_EQ(alerts[0].spec.title, "Korvanta");
  EXPECT_EQ(alerts[0].spec.message, "Hello");
  EXPECT_EQ(alerts[0].spec.level, shell::AlertLevel::Info);
  EXPECT_EQ(alerts[0].spec.buttons, Labels{std::nullopt});  // the system's own default title
}

// A parent that isn't open doesn't stop the alert: it goes to main, or to the first window if
// there is no main. The second row opens other before main and still expects main, so the label
// counts before the order.
TEST_F(DialogServiceTest, SheetOnParentElseMainElseFirstElseModalWithAWarning) {
  struct Case {
    const char* name;
    std::vector<std::string> windows;
    std::string parent;
    Presentation presentation;
    std::string window;
  };
  const std::vector<Case> cases = {
      {"the parent", {"main", "side"}, "side", Presentation::Sheet, "side"},
      {"unknown parent: main", {"other", "main"}, "gone", Presentation::Sheet, "main"},
      {"no main: the first window", {"first", "second"}, "gone", Presentation::Sheet, "first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestPlatform& p = platform;
    // A fresh window list for each case: close what the previous case opened.
    for (const auto& label : p.window_labels()) p.simulate_close(label);
    // An empty task that gives the main loop a turn, so the closed windows are gone before the
    // next ones open. A leftover main would change what the third row finds.
    ASSERT_TRUE(p.run_on_main([] {}));
    for (const auto& w : c.windows) open_window(w);
    const std::size_t before = p.alerts().size();
    p.answer_alert(0);
    EXPECT_EQ(service.show_message_for_answer(request("m", ButtonSet::ok(), c.parent)), "Ok");
    auto alert = p.alerts().at(before);
    EXPECT_EQ(alert.presentation, c.presentation);
    EXPECT_EQ(alert.window, c.window);
    EXPECT_TRUE(alert.on_main_thread);
    EXPECT_EQ(alert.spec.buttons, Labels{"OK"});
  }
}

TEST_F(DialogServiceTest, ParentButNoWindowFallsBackToAModalAlertWithOneWarningLine) {
  // Buttons are counted from 0 in the order of their labels, so 1 is No in a Yes and No set.
  platform.answer_alert(1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(service.show_message_for_answer(request("m", ButtonSet::yes_no(), "main")), "No");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Counts line ends, so both a missing warning and a repeated one fail.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  auto alerts = platform.alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].presentation, Presentation::Modal);
  EXPECT_TRUE(alerts[0].on_main_thread);
  EXPECT_EQ(alerts[0].spec.buttons, (Labels{"Yes", "No"}));
}

// Goes through each button of each set, once as a sheet and once free-standing, and asks for the
// answer both as text and as yes or no. The two presentations differ just in the standard OK: a
// sheet spells it out, while a system alert leaves it unset. So OkCancel gives OK and Cancel on a
// sheet, but an unset label and Cancel on a system alert.
TEST_F(DialogServiceTest, LabelsAndAnswersPerButtonSetAndPresentation) {
  struct Case {
    const char* name;
    ButtonSet set;
    Labels sheet;
    Labels system;
    std::vector<std::string> answers;
    // Yes goes by position and not by wording: the first button is the affirmative one, the others
    // are not.
    std::vector<bool> affirmative;
  };
  const std::vector<Case> cases = {
      {"Ok", ButtonSet::ok(), {"OK"}, {std::nullopt}, {"Ok"}, {true}},
      {"OkCancel", ButtonSet::ok_cancel(), {"OK", "Cancel"}, {std::nullopt, "Cancel"}, {"Ok", "Cancel"}, {true, false}},
      {"YesNo", ButtonSet::yes_no(), {"Yes", "No"}, {"Yes", "No"}, {"Yes", "No"}, {true, false}},
      {"YesNoCancel", ButtonSet::yes_no_cancel(), {"Yes", "No", "Cancel"}, {"Yes", "No", "Cancel"},
       {"Yes", "No", "Cancel"}, {true, false, false}},
      {"OkCustom", ButtonSet::ok_custom("Got it"), {"Got it"}, {"Got it"}, {"Got it"}, {true}},
      {"OkCancelCustom", ButtonSet::ok_cancel_custom("Send", "Keep"), {"Send", "Keep"}, {"Send", "Keep"},
       {"Send", "Keep"}, {true, false}},
      {"YesNoCancelCustom", ButtonSet::yes_no_cancel_custom("Save", "Discard", "Back"), {"Save", "Discard", "Back"},
       {"Save", "Discard", "Back"}, {"Save", "Discard", "Back"}, {true, false, false}},
      // A cancel label that reads like consent is still the cancel button.
      {"OkCancelCustom with a misleading cancel label", ButtonSet::ok_cancel_custom("Stop", "Yes"), {"Stop", "Yes"},
       {"Stop", "Yes"}, {"Stop", "Yes"}, {true, false}},
  };
  open_window("main");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool sheet : {true, false}) {
      for (std::size_t button = 0; button < c.answers.size(); ++button) {
        SCOPED_TRACE(sheet ? "sheet" : "system");
        SCOPED_TRACE(button);
        // Each round shows two alerts. This is the index of the first, whose presentation and
        // labels are checked below.
        const std::size_t before = platform.alerts().size();
        auto parent = sheet ? std::optional<std::string>("main") : std::nullopt;
        platform.answer_alert(static_cast<int>(button));
        EXPECT_EQ(service.show_message_for_answer(request("m", c.set, parent)), c.answers[button]);
        // One answer serves one alert, so the second call needs its own.
        platform.answer_alert(static_cast<int>(button));
        EXPECT_EQ(service.show_message_and_wait(request("m", c.set, parent)), c.affirmative[button]);
        auto alert = platform.alerts().at(before);
        EXPECT_EQ(alert.presentation, sheet ? Presentation::Sheet : Presentation::System);
        EXPECT_EQ(alert.spec.buttons, sheet ? c.sheet : c.system);
      }
    }
  }
}

// An alert that ends without a button counts as Cancel even when OK was its sole button, so a
// caller can't take a vanished alert for consent. This holds with and without a parent.
TEST_F(DialogServiceTest, AlertEndingWithoutAButtonIsCancel) {
  open_window("main");
  for (auto parent : {std::optional<std::string>(), std::optional<std::string>("main")}) {
    platform.answer_alert(shell::kNoButton);
    EXPECT_EQ(service.show_message_for_answer(request("m", ButtonSet::ok(), parent)), "Cancel");
    platform.answer_alert(shell::kNoButton);
    EXPECT_FALSE(service.show_message_and_wait(request("m", ButtonSet::ok(), parent)));
  }
}

TEST_F(DialogServiceTest, TitleAndLevelReachTheAlert) {
  auto r = request("disk full", ButtonSet::ok());
  r.title = "Backup";
  // An error is shown at the platform's critical level, whereas a warning keeps its name.
  r.level = MessageLevel::Error;
  platform.answer_alert(0);
  (void)service.show_message_for_answer(r);
  // The same request is sent again with just its level changed.
  r.level = MessageLevel::Warning;
  platform.answer_alert(0);
  (void)service.show_message_for_answer(r);
  auto alerts = platform.alerts();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].spec.title, "Backup");
  EXPECT_EQ(alerts[0].spec.level, shell::AlertLevel::Critical);
  EXPECT_EQ(alerts[1].spec.level, shell::AlertLevel::Warning);
}

TEST_F(DialogServiceTest, ShowMessageReturnsAtOnceAndCallsBackOnItsOwnThread) {
  std::promise<std::pair<bool, std::thread::id>> got;
  // No answer has been set yet. If show_message waited for the user, the test would not get to the
  // lines below.
  service.show_message(request("m", ButtonSet::yes_no()), [&](bool yes) {
    // The callback runs on another thread, so the result goes through a promise rather than a
    // plain variable.
    got.set_value({yes, std::this_thread::get_id()});
  });
  ASSERT_TRUE(platform.wait_for_alerts(1));
  EXPECT_EQ(platform.open_alerts(), 1u);  // still waiting for the user
  platform.answer_alert(0);
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(korvanta::testing::kPatience), std::future_status::ready);
  auto [yes, thread] = future.get();
  EXPECT_TRUE(yes);
  // The callback runs on neither the caller's thread nor the main one, so it has to guard whatever
  // it shares with them.
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_NE(thread, *platform.main_thread());
}

TEST_F(DialogServiceTest, RequestsAreNotSerialisedAndTheMainThreadStaysFree) {
  open_window("main");
  // Two free-standing alerts and one sheet open at once; the loop still runs other work meanwhile.
  std::vector<std::future<DialogAnswer>> answers;
  // A waiting form blocks its caller, so each gets a thread of its own. The launch policy matters:
  // a deferred call would not start until get, and its alert would not open in time.
  answers.push_back(std::async(std::launch::async, [&] { return service.show_message_for_answer(request("a", ButtonSet::yes_no())); }));
  answers.push_back(std::async(std::launch::async, [&] { return service.show_message_for_answer(request("b", ButtonSet::yes_no())); }));
  answers.push_back(std::async(std::launch::async, [&] { return service.show_message_for_answer(request("c", ButtonSet::yes_no(), "main")); }));
  // No alert has been answered at this point, so three can be reached just when all of them are
  // open together. Requests that waited for one another would stop at one.
  ASSERT_TRUE(platform.wait_for_alerts(3));
  // The sheet is still open here, and the loop has to run this empty task regardless.
  EXPECT_TRUE(platform.run_on_main([] {}));
  // All three get the same button, so it doesn't matter which alert takes which answer.
  for (int i = 0; i < 3; ++i) platform.answer_alert(1);
  for (auto& a : answers) EXPECT_EQ(a.get(), "No");
}

// A waiting form on the main thread would block the loop that sheets and panels need in order to
// be shown and answered. It throws std::logic_error instead, before anything is shown.
TEST_F(DialogServiceTest, WaitingFormsRefuseToRunOnTheMainThread) {
  open_window("main");
  std::string errors;
  ASSERT_TRUE(platform.run_on_main([&] {
    // Catches the error inside the task, so one refusal doesn't keep the next call from being
    // tried. A call that doesn't throw adds no line, which the count below would show.
    auto expect_refused = [&](auto&& call) {
      try {
        call();
      } catch (const std::logic_error& e) {
        errors += std::string(e.what()) + "\n";
      }
    };
    expect_refused([&] { (void)service.show_message_and_wait(request("m")); });
    expect_refused([&] { (void)service.show_message_for_answer(request("m")); });
    expect_refused([&] { (void)service.pick_file({}); });
    expect_refused([&] { (void)service.pick_folders({}); });
    expect_refused([&] { (void)service.save_file({}); });
  }));
  // Five calls, one line for each refusal.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 5) << errors;
  EXPECT_NE(errors.find("main thread"), std::string::npos);
  EXPECT_TRUE(platform.alerts().empty());
  EXPECT_TRUE(platform.file_panels().empty());
}

// Once the loop has ended, the waiting forms return as if the user had cancelled, instead of
// blocking for an answer that can't come: false, the text Cancel, or no path.
TEST_F(DialogServiceTest, RequestsAfterTheLoopEndedAreDropped) {
  stop_loop();
  // Atomic because the callback, if it ran, could do so on another thread.
  std::atomic<bool> called{false};
  service.show_message(request("late"), [&](bool) { called = true; });
  EXPECT_FALSE(service.show_message_and_wait(request("late", ButtonSet::yes_no())));
  EXPECT_EQ(service.show_message_for_answer(request("late")), "Cancel");
  EXPECT_EQ(service.pick_file({}), std::nullopt);
  EXPECT_FALSE(called);  // a dropped request's callback is destroyed unrun, never called later
  EXPECT_TRUE(platform.alerts().empty());
  EXPECT_TRUE(platform.file_panels().empty());
}

TEST_F(DialogServiceTest, FilePanelsCarryTheirRequestAndPresentLikeSheets) {
  open_window("main");
  FileDialogRequest r;
  r.title = "Choose charts";
  // The extension csv is in both filters. The panel gets one merged list without the repeat: csv,
  // json, png.
  r.filters = {{"Charts", {"csv", "json"}}, {"Pictures", {"png", "csv"}}};
  r.start_directory = "/srv/data";
  r.proposed_name = "out.csv";
  r.can_create_directories = true;
  // No window has this label, so the panel falls back to main, by the same rule as an alert.
  r.parent_window = "gone";

  platform.answer_file_panel(std::vector<std::string>{"/srv/data/a.csv", "/srv/data/b.png"});
  EXPECT_EQ(service.pick_files(r), (std::vector<std::string>{"/srv/data/a.csv", "/srv/data/b.png"}));
  platform.answer_file_panel(std::nullopt);
  EXPECT_EQ(service.pick_folders(r), std::nullopt);
  platform.answer_file_panel(std::vector<std::string>{});
  EXPECT_EQ(service.pick_files(r), std::nullopt);  // nothing chosen is a cancel, not an empty list
  // The forms for a single choice return the path itself, taken from a list of one.
  platform.answer_file_panel(std::vector<std::string>{"/srv/data/one"});
  // An empty request sets neither filters nor a choice about new directories, and the fourth panel
  // is checked for carrying none of them.
  EXPECT_EQ(service.pick_folder(FileDialogRequest{}), "/srv/data/one");
  platform.answer_file_panel(std::vector<std::string>{"/srv/data/new.csv"});
  EXPECT_EQ(service.save_file(FileDialogRequest{}), "/srv/data/new.csv");

  auto panels = platform.file_panels();
  // The record follows the order of the five calls above. A wrong count ends the test here, before
  // an index below could run past the end.
  ASSERT_EQ(panels.size(), 5u);
  EXPECT_EQ(panels[0].spec.mode, shell::FilePanelMode::PickFiles);
  EXPECT_EQ(panels[1].spec.mode, shell::FilePanelMode::PickFolders);
  EXPECT_EQ(panels[3].spec.mode, shell::FilePanelMode::PickFolder);
  EXPECT_EQ(panels[4].spec.mode, shell::FilePanelMode::SaveFile);
  EXPECT_EQ(panels[0].presentation, Presentation::Sheet);
  EXPECT_EQ(panels[0].window, "main");
  EXPECT_EQ(panels[3].presentation, Presentation::Sheet);  // no parent: still a sheet on the main window
  EXPECT_EQ(panels[0].spec.title, "Choose charts");
  EXPECT_EQ(panels[0].spec.extensions, (std::vector<std::string>{"csv", "json", "png"}));
  EXPECT_EQ(panels[0].spec.start_directory, "/srv/data");
  EXPECT_EQ(panels[0].spec.proposed_name, "out.csv");
  EXPECT_EQ(panels[0].spec.can_create_directories, true);
  EXPECT_EQ(panels[3].spec.can_create_directories, std::nullopt);  // left to the panel
  EXPECT_TRUE(panels[3].spec.extensions.empty());
}

// With no window to hold a sheet, the panel runs modally on the main thread and writes one line to
// stderr. The chosen path still comes back as usual.
TEST_F(DialogServiceTest, FilePanelWithoutAnyWindowIsModalWithAWarning) {
  platform.answer_file_panel(std::vector<std::string>{"/tmp/x"});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(service.pick_file({}), "/tmp/x");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  auto panels = platform.file_panels();
  ASSERT_EQ(panels.size(), 1u);
  EXPECT_EQ(panels[0].presentation, Presentation::Modal);
  EXPECT_TRUE(panels[0].on_main_thread);
}

}  // namespace
}  // namespace korvanta::page_services
