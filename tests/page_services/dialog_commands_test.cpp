/*
 * Checks how the dialog commands read their JSON arguments, which alert or file panel they open
 * and what JSON goes back to the page. The tests call DialogService::handle directly, without a
 * gate; send turns the reply callback into a future and get waits for it. The test platform plays
 * the user: a test sets the answer first, then sends the command, then looks at the recorded alert
 * or panel. The last test needs no service and checks how a default path is split, against real
 * directories.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "support/loop_fixture.h"
#include "support/scratch.h"
#include "page_services/dialog_args.h"
#include "page_services/dialog_service.h"
#include "support/wait.h"

namespace korvanta::page_services {
namespace {

using nlohmann::json;
using testing::Presentation;

// Commands come from side unless a test says otherwise. With main open as well, a sheet that went
// to the main window instead of the caller's would be noticed.
class DialogCommandsTest : public korvanta::testing::LoopFixture {
 protected:
  void SetUp() override {
    // This override replaces the base version, so that one has to be called by hand, before any
    // window is opened.
    korvanta::testing::LoopFixture::SetUp();
    open_window("main");
    open_window("side");
  }

  // Sends a page command as the gate would, from the web view of `window`.
  std::pair<bool, std::future<shell::PageReply>> send(const std::string& command, json args,
                                                      const std::string& window = "side") {
    // Shared with the callback, so the promise outlives this method when the answer comes later
    // from another thread.
    auto promise = std::make_shared<std::promise<shell::PageReply>>();
    auto future = promise->get_future();
    shell::PageCall call;
    call.window_label = window;
    call.webview_label = window;
    call.command = command;
    call.args = std::move(args);
    // A promise takes one value, so a second reply to the same command would throw
    // std::future_error.
    shell::PageReplyFn reply = [promise](shell::PageReply r) { promise->set_value(std::move(r)); };
    const bool handled = service.handle(command, call, reply);
    // A command that is not handled leaves its future without a value, so callers look at the flag
    // before they wait.
    return {handled, std::move(future)};
  }

  // Uses the future up, so it can be called once for each command sent.
  static shell::PageReply get(std::future<shell::PageReply>& f) {
    EXPECT_EQ(f.wait_for(korvanta::testing::kPatience), std::future_status::ready);
    return f.get();
  }

  // Declared before the service that is built from it. Members are destroyed in reverse order, so
  // the service goes first.
  Executor runtime{4};
  DialogService service{platform, runtime};
};

// Just the message is required. A missing or null title, kind or button set takes its default, and
// keys that aren't known are skipped whatever their type. The kind is read without regard to case,
// so ERROR gives a critical alert, while an unknown kind such as fatal gives an info alert and no
// error.
TEST_F(DialogCommandsTest, MessageArgumentsAreReadAsTheRecordSays) {
  struct Case {
    const char* name;
    json args;
    std::string title;
    shell::AlertLevel level;
    // Optional because an alert can leave a label to the system. The alerts here are sheets, which
    // spell out each label.
    std::vector<std::optional<std::string>> buttons;
  };
  const std::vector<Case> cases = {
      {"message only", {{"message", "hi"}}, "Korvanta", shell::AlertLevel::Info, {"OK"}},
      {"title and ERROR kind", {{"message", "hi"}, {"title", "T"}, {"kind", "ERROR"}}, "T",
       shell::AlertLevel::Critical, {"OK"}},
      {"Warning kind", {{"message", "hi"}, {"kind", "Warning"}}, "Korvanta", shell::AlertLevel::Warning, {"OK"}},
      {"unknown kind is info", {{"message", "hi"}, {"kind", "fatal"}}, "Korvanta", shell::AlertLevel::Info, {"OK"}},
      {"null optional keys are absent", {{"message", "hi"}, {"title", nullptr}, {"kind", nullptr}, {"buttons", nullptr}},
       "Korvanta", shell::AlertLevel::Info, {"OK"}},
      {"unknown and differently cased keys ignored", {{"message", "hi"}, {"Title", 5}, {"extra", {1, 2}}},
       "Korvanta", shell::AlertLevel::Info, {"OK"}},
      {"OkCancel", {{"message", "hi"}, {"buttons", "OkCancel"}}, "Korvanta", shell::AlertLevel::Info, {"OK", "Cancel"}},
      {"YesNoCancel", {{"message", "hi"}, {"buttons", "YesNoCancel"}}, "Korvanta", shell::AlertLevel::Info,
       {"Yes", "No", "Cancel"}},
      {"OkCustom", {{"message", "hi"}, {"buttons", {{"OkCustom", "Fine"}}}}, "Korvanta", shell::AlertLevel::Info,
       {"Fine"}},
      {"OkCancelCustom", {{"message", "hi"}, {"buttons", {{"OkCancelCustom", {"Go", "Stay"}}}}}, "Korvanta",
       shell::AlertLevel::Info, {"Go", "Stay"}},
      {"YesNoCancelCustom", {{"message", "hi"}, {"buttons", {{"YesNoCancelCustom", {"A", "B", "C"}}}}}, "Korvanta",
       shell::AlertLevel::Info, {"A", "B", "C"}},
  };
  // Presses the first button of each alert, so the expected reply follows from the first label.
  platform.set_alert_answerer([](const testing::AlertRecord&) { return 0; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Alerts from earlier rows stay in the record, so the count before the call is the index of
    // the new one.
    const std::size_t before = platform.alerts().size();
    auto [handled, future] = send("message", c.args);
    ASSERT_TRUE(handled);
    shell::PageReply reply = get(future);
    ASSERT_TRUE(reply.ok) << reply.error;
    auto alert = platform.alerts().at(before);
    EXPECT_EQ(alert.presentation, Presentation::Sheet);
    EXPECT_EQ(alert.window, "side");  // the calling web view's window
    EXPECT_EQ(alert.spec.message, "hi");
    EXPECT_EQ(alert.spec.title, c.title);
    EXPECT_EQ(alert.spec.level, c.level);
    EXPECT_EQ(alert.spec.buttons, c.buttons);
    // The standard button shows OK but is answered as Ok. Other labels come back as shown: Yes
    // gives Yes, and the custom Fine gives Fine.
    EXPECT_EQ(reply.value, json(c.buttons.front().value() == "OK" ? "Ok" : *c.buttons.front()));
  }
}

// A bad record is answered with an error that names the argument and the command. Keys and button
// names are matched with their case, unlike kinds, so Message counts as missing and ok is not a
// button set. A custom set has to be an object with one key and the right number of strings: one
// label for OkCancelCustom, a number among three labels or two keys in one object are refused.
TEST_F(DialogCommandsTest, BadArgumentRecordsAreRefusedAndShowNothing) {
  struct Case {
    std::string command;
    json args;
    // Empty means the exact wording isn't fixed by this row; the check then covers the beginning
    // of the text and the command's name.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"message", json::object(), "invalid args `message` for command `message`: missing required key message"},
      {"message", {{"Message", "hi"}}, "invalid args `message` for command `message`: missing required key message"},
      {"message", {{"message", 5}}, "invalid args `message` for command `message`: invalid type: number, expected a string"},
      {"message", {{"message", "hi"}, {"kind", 2}}, "invalid args `kind` for command `message`: invalid type: number, expected a string"},
      {"message", {{"message", "hi"}, {"title", true}}, "invalid args `title` for command `message`: invalid type: boolean, expected a string"},
      {"message", {{"message", "hi"}, {"buttons", "Maybe"}}, "invalid args `buttons` for command `message`: unknown variant `Maybe`, expected one of `Ok`, `OkCancel`, `YesNo`, `YesNoCancel`, `OkCustom`, `OkCancelCustom`, `YesNoCancelCustom`"},
      {"message", {{"message", "hi"}, {"buttons", "ok"}}, ""},
      {"message", {{"message", "hi"}, {"buttons", "OkCustom"}}, ""},
      {"message", {{"message", "hi"}, {"buttons", {{"OkCancelCustom", {"only one"}}}}}, ""},
      {"message", {{"message", "hi"}, {"buttons", {{"YesNoCancelCustom", {"a", "b", 3}}}}}, ""},
      {"message", {{"message", "hi"}, {"buttons", {{"OkCustom", "a"}, {"YesNo", "b"}}}}, ""},
      {"message", {{"message", "hi"}, {"buttons", 1}}, ""},
      {"open", json::object(), "invalid args `options` for command `open`: missing required key options"},
      {"open", {{"options", "x"}}, ""},
      {"open", {{"options", {{"multiple", "yes"}}}}, ""},
      {"open", {{"options", {{"directory", 1}}}}, ""},
      {"open", {{"options", {{"filters", {{{"name", "Charts"}}}}}}}, "invalid args `options` for command `open`: `filters`: missing field `extensions`"},
      {"open", {{"options", {{"filters", {{{"extensions", {"csv"}}}}}}}}, "invalid args `options` for command `open`: `filters`: missing field `name`"},
      {"open", {{"options", {{"filters", {{{"name", "C"}, {"extensions", "csv"}}}}}}}, ""},
      {"open", {{"options", {{"filters", "csv"}}}}, ""},
      {"open", {{"options", {{"defaultPath", 7}}}}, ""},
      {"open", {{"options", {{"pickerMode", "audio"}}}}, ""},
      {"open", {{"options", {{"fileAccessMode", "Copy"}}}}, ""},
      {"open", {{"options", {{"canCreateDirectories", "no"}}}}, ""},
      {"save", {{"options", {{"title", 1}}}}, ""},
      {"save", {{"options", {{"filters", {{{"name", "C"}}}}}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    auto [handled, future] = send(c.command, c.args);
    // A refused record still counts as handled. False is kept for commands the service doesn't
    // have.
    ASSERT_TRUE(handled);
    shell::PageReply reply = get(future);
    EXPECT_FALSE(reply.ok);
    if (!c.error.empty())
      EXPECT_EQ(reply.error, c.error);
    else
      EXPECT_EQ(reply.error.rfind("invalid args `", 0), 0u) << reply.error;
    // Runs for each row, so those without an exact text still have to name the right command.
    EXPECT_NE(reply.error.find("for command `" + c.command + "`: "), std::string::npos) << reply.error;
  }
  // Checked once at the end: an alert or panel opened by any row would still be in the record.
  EXPECT_TRUE(platform.alerts().empty());
  EXPECT_TRUE(platform.file_panels().empty());
}

// Names are compared whole and with their case. Message is not message, and open|x isn't cut at
// the bar to give open.
TEST_F(DialogCommandsTest, OnlyMessageOpenAndSaveAreCommands) {
  for (const char* name : {"confirm", "ask", "Message", "", "open|x"}) {
    SCOPED_TRACE(name);
    auto [handled, future] = send(name, {{"message", "hi"}});
    EXPECT_FALSE(handled);
  }
  EXPECT_TRUE(platform.alerts().empty());
}

// The two flags, directory and multiple, choose one of four modes, and the mode decides the form
// of the reply: a string for one path, an array for several. A cancelled panel gives null in both
// forms, so a page can't mistake it for an empty choice.
TEST_F(DialogCommandsTest, OpenPicksTheModeAndAnswersWithJson) {
  struct Case {
    const char* name;
    json options;
    shell::FilePanelMode mode;
    // A list even where one path can be chosen; unset stands for a cancelled panel.
    shell::FilePanelResult chosen;
    json result;
  };
  const std::vector<std::string> two = {"/d/a", "/d/b"};
  const std::vector<Case> cases = {
      {"one file", json::object(), shell::FilePanelMode::PickFile, std::vector<std::string>{"/d/a"}, "/d/a"},
      {"one file, cancelled", json::object(), shell::FilePanelMode::PickFile, std::nullopt, nullptr},
      {"several files", {{"multiple", true}}, shell::FilePanelMode::PickFiles, two, two},
      {"one folder", {{"directory", true}, {"recursive", true}}, shell::FilePanelMode::PickFolder,
       std::vector<std::string>{"/d"}, "/d"},
      {"several folders", {{"directory", true}, {"multiple", true}}, shell::FilePanelMode::PickFolders, two, two},
      {"several folders, cancelled", {{"directory", true}, {"multiple", true}}, shell::FilePanelMode::PickFolders,
       std::nullopt, nullptr},
      {"ignored platform keys", {{"pickerMode", "image"}, {"fileAccessMode", "scoped"}, {"unknown", 1}},
       shell::FilePanelMode::PickFile, std::vector<std::string>{"/d/a"}, "/d/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = platform.file_panels().size();
    // Set before the command is sent, so the answer is ready when the panel opens.
    platform.answer_file_panel(c.chosen);
    auto [handled, future] = send("open", {{"options", c.options}});
    ASSERT_TRUE(handled);
    shell::PageReply reply = get(future);
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value, c.result);
    auto panel = platform.file_panels().at(before);
    EXPECT_EQ(panel.spec.mode, c.mode);
    EXPECT_EQ(panel.presentation, Presentation::Sheet);
    EXPECT_EQ(panel.window, "side");
  }
}

TEST_F(DialogCommandsTest, OpenAndSaveCarryTitleFiltersAndDefaultPath) {
  // A real directory is needed because the split of the default path depends on what exists on
  // disk.
  const testing::ScratchDir scratch("korvanta-dialog", std::filesystem::temp_directory_path());
  const std::filesystem::path& dir = scratch.path();
  platform.answer_file_panel(std::vector<std::string>{(dir / "report.csv").string()});
  // The multiple key has a wrong type here and does no harm, because save doesn't read it. The
  // open command refuses a text in the same place.
  auto [handled, future] = send("save", {{"options",
                                          {{"title", "Export"},
                                           {"filters", {{{"name", "Table"}, {"extensions", {"csv"}}},
                                                        {{"name", "Data"}, {"extensions", {"json", "csv"}}}}},
                                           {"defaultPath", (dir / "report.csv").string()},
                                           {"canCreateDirectories", false},
                                           {"multiple", "ignored by save"}}}});
  ASSERT_TRUE(handled);
  shell::PageReply reply = get(future);
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value, (dir / "report.csv").string());
  auto panel = platform.file_panels().at(0);
  EXPECT_EQ(panel.spec.mode, shell::FilePanelMode::SaveFile);
  EXPECT_EQ(panel.spec.title, "Export");
  // The filters are merged into one list in order of first appearance, without repeats: csv, then
  // json and csv, gives csv and json.
  EXPECT_EQ(panel.spec.extensions, (std::vector<std::string>{"csv", "json"}));
  // The default path doesn't name an existing directory, so its parent becomes the start directory
  // and its last part the proposed name.
  EXPECT_EQ(panel.spec.start_directory, dir.string());
  EXPECT_EQ(panel.spec.proposed_name, "report.csv");
  EXPECT_EQ(panel.spec.can_create_directories, false);
}

// An existing directory is taken whole as the place to start, with no name proposed. Other paths
// are split before the last part, whether or not the parent exists: /missing/dir/new.csv under the
// root still gives /missing/dir and new.csv. A bare name has no directory to offer, and an empty
// path gives neither part.
TEST(DefaultPath, StartDirectoryAndProposedName) {
  const testing::ScratchDir scratch("korvanta-defaultpath", std::filesystem::temp_directory_path());
  const std::filesystem::path& root = scratch.path();
  // Puts both the file and its directory charts in place; the first row depends on the directory,
  // the fourth on the file.
  testing::write_file(root / "charts" / "existing.csv", "x");
  // The rows are joined as plain text, which keeps the doubled slash and the single dot that the
  // second row is about.
  const std::string r = root.string();

  struct Case {
    std::string path;
    std::optional<std::string> directory;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {r + "/charts", r + "/charts", std::nullopt},                        // existing directory
      {r + "//charts/./", r + "/charts", std::nullopt},                    // rebuilt first
      {r + "/charts/new.csv", r + "/charts", "new.csv"},                   // nothing there yet
      {r + "/charts/existing.csv", r + "/charts", "existing.csv"},         // existing file
      {r + "/missing/dir/new.csv", r + "/missing/dir", "new.csv"},
      {"new.csv", std::nullopt, "new.csv"},                                // a parent with no component
      {"/", "/", std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    StartLocation start = start_location_from_default_path(c.path);
    EXPECT_EQ(start.directory, c.directory);
    EXPECT_EQ(start.file_name, c.name);
  }
}

}  // namespace
}  // namespace korvanta::page_services
