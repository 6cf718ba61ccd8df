// Start-up, shutdown and restart of the whole application on the scriptable platform. Each run ends the
// process, so every case runs in a death-test child; what the child saw is written to a file that the
// test reads afterwards.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "app/launch_context.h"
#include "app/run.h"
#include "app/shell_handle.h"
#include "updater/update_service.h"
#include "app/update_handover.h"
#include "app/window_state_file.h"
#include "support/test_platform.h"
#include "updater/install/installation.h"
#include "updater/install/working_folder.h"

namespace fs = std::filesystem;

namespace {

// Writes what the application does with the platform into a journal file, one line each.
class JournalPlatform : public korvanta::testing::TestPlatform {
 public:
  explicit JournalPlatform(std::string path) : path_(std::move(path)) {}

  // The line is written before the base class is called, so the journal shows the attempt even
  // when that call fails. `at(0)` throws on a menu without submenus or items instead of reading
  // past the end.
  korvanta::Result<void> set_main_menu(const korvanta::shell::MenuBar& menu) override {
    note("menu " + menu.submenus.at(0).title + " " + menu.submenus.at(0).items.at(0).id);
    return TestPlatform::set_main_menu(menu);
  }
  // The note has to come first: the request is moved into the base class right after, and its
  // label, address and script count could no longer be relied on. A window that then fails to open
  // still leaves its line.
  korvanta::Result<void> create_window(korvanta::shell::WindowRequest request) override {
    note("window " + request.settings.label + " " + request.start_url + " scripts=" +
         std::to_string(request.scripts.size()));
    return TestPlatform::create_window(std::move(request));
  }
  // Puts a wrapper between the loop and the application's handler. Each event is noted before it
  // is passed on, so its line is on disk even when the handler ends the process.
  int run_event_loop(std::function<void(const korvanta::shell::LoopEvent&)> on_event) override {
    return TestPlatform::run_event_loop([this, on_event](const korvanta::shell::LoopEvent& e) {
      // Indexed by the numeric value of the event's kind, so the order here must follow the
      // enumeration. An event that carries a code gets it appended: an exit request with code 7
      // reads "event exit-requested 7".
      static const char* names[] = {"ready", "close-requested", "destroyed", "exit-requested", "exit"};
      note(std::string("event ") + names[static_cast<int>(e.kind)] +
           (e.code ? " " + std::to_string(*e.code) : std::string()));
      on_event(e);
    });
  }
  // The temporary stream opens, appends and closes within one statement. Nothing stays buffered
  // when the process exits without running destructors, and lines that the tests append through
  // streams of their own land in the order they were written.
  void note(const std::string& line) {
    std::ofstream(path_, std::ios::app) << line << "\n";
  }

 private:
  std::string path_;
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style the child starts the test binary afresh instead of continuing a fork. It
    // therefore runs SetUp and each statement before its EXPECT_EXIT again, which must be harmless
    // to repeat.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death-test child re-runs this set-up in a fresh process: both sides agree on the journal by
    // the parent's process id and the test's name.
    const bool in_child = !GTEST_FLAG_GET(internal_run_death_test).empty();
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // With a parent of process id 500, the parent uses its own id and the child its parent's, so
    // both arrive at "korvanta-startup-500-" and the test's name. Using getpid() on both sides
    // would leave the parent reading an empty folder.
    dir_ = fs::temp_directory_path() / ("korvanta-startup-" + std::to_string(in_child ? getppid() : getpid()) + "-" +
                                        test->name());
    // An existing folder is no error here, which matters because the child comes second and finds
    // the one its parent made.
    fs::create_directories(dir_);
    journal_ = (dir_ / "journal").string();
    // What the program keeps in its data folder (the window's place, a failed version) stays here.
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  }
  // The child ends inside the EXPECT_EXIT statement and does not get here, so the folder outlives
  // it and the parent can read the journal before removing it.
  void TearDown() override { fs::remove_all(dir_); }

  // A journal that was never created gives an empty list, not an error: the stream fails to open
  // and the first getline ends the loop. The failed-configuration test depends on this.
  std::vector<std::string> journal() const {
    std::ifstream in(journal_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Runs the application with a launcher that starts no process: it notes the path and arguments
  // and answers with a made-up process id. It replaces any launcher already in `options`, so tests
  // that script their own call run_application directly.
  void start(korvanta::RunOptions options, std::function<korvanta::Result<korvanta::AppConfig>()> config =
                                               &korvanta::AppConfig::builtin) {
    auto platform = std::make_unique<JournalPlatform>(journal_);
    // The raw pointer is taken before the platform is moved into the run. Moving the unique_ptr
    // leaves the object at its address, so the launcher can use the pointer for as long as the
    // platform lives.
    options.launch = [journal = platform.get()](const std::string& path, const std::vector<std::string>& args,
                                                const korvanta::system::LaunchOptions&) -> korvanta::Result<pid_t> {
      std::string line = "launch " + path;
      for (const auto& a : args) line += " [" + a + "]";
      journal->note(line);
      return pid_t{4242};
    };
    run_application(std::move(platform), std::move(config), std::move(options));
  }

  // Must produce the same format as the launcher in start(). Argument 0 is skipped because the
  // executable's path stands in its place: "/bin/t" with the arguments {"t", "--x"} gives "launch
  // /bin/t [--x]".
  std::string launch_line() const {
    const auto& launch = korvanta::LaunchContext::captured();
    std::string line = "launch " + *launch.executable;
    for (std::size_t i = 1; i < launch.arguments.size(); ++i) line += " [" + launch.arguments[i] + "]";
    return line;
  }

  fs::path dir_;
  std::string journal_;
};

korvanta::WindowPlacement at(int x, int y, int w, int h, bool maximized = false) {
  return {korvanta::WindowPosition{x, y}, w, h, maximized, false};
}

// Gives placements a form that can be compared and journaled: at(300, 200, 1000, 700, true)
// becomes "300,200 1000x700 max", a missing position becomes "-". The last member that at() sets
// to false is not shown, so a difference there goes unnoticed.
std::string describe(const std::optional<korvanta::WindowPlacement>& p) {
  if (!p) return "none";
  return (p->position ? std::to_string(p->position->x) + "," + std::to_string(p->position->y) : "-") + " " +
         std::to_string(p->width) + "x" + std::to_string(p->height) + (p->maximized ? " max" : "");
}

// Parent and child both take the key from the built-in configuration, so the parent can read back
// the window state that the child's run wrote.
const std::string kIdentifier = korvanta::AppConfig::builtin()->identifier;

TEST_F(StartupTest, ClosingTheMainWindowEndsWithStatusZeroAndNoRestart) {
  korvanta::RunOptions options;
  // The cast holds because the tests hand run_application a JournalPlatform, which derives from
  // TestPlatform. The same cast is used in the other ready callbacks.
  options.after_ready = [](const korvanta::ShellHandle& handle) {
    static_cast<korvanta::testing::TestPlatform&>(handle.platform()).simulate_close("main");
  };
  // The empty pattern accepts any error output. Here the exit status is checked by the death test
  // and the order of events by the journal below.
  EXPECT_EXIT(start(options), ::testing::ExitedWithCode(0), "");
  const std::string page = korvanta::AppConfig::builtin()->page_base_url->str();
  // Menu first, then the window at Ready with the whole script list (five bridge scripts and the five
  // service scripts), then the close, and the loop's end.
  EXPECT_EQ(journal(), (std::vector<std::string>{
                           "menu Orbelune check-updates",
                           "event ready",
                           "window main " + page + " scripts=10",
                           "event close-requested",
                           "event destroyed",
                           "event exit-requested",
                           "event exit",
                       }));
}

TEST_F(StartupTest, WindowsAskForTheCameraWithTheApplicationsPrompt) {
  korvanta::RunOptions options;
  options.after_ready = [this](const korvanta::ShellHandle& handle) {
    auto& platform = static_cast<korvanta::testing::TestPlatform&>(handle.platform());
    // An absent prompt is journaled as "none", so the test fails on a readable line instead of on
    // a call to an empty function. With the flags true and false, the expected text asks for the
    // camera alone.
    const auto prompt = platform.windows().at(0).request.media_permission_prompt;
    std::ofstream(journal_, std::ios::app)
        << "prompt " << (prompt ? prompt({"https://chart.example", true, false}).message : "none") << "\n";
    platform.simulate_close("main");
  };
  EXPECT_EXIT(start(options), ::testing::ExitedWithCode(0), "");
  auto lines = journal();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "prompt https://chart.example 请求使用摄像头。"), lines.end());
}

TEST_F(StartupTest, RestartFromAWorkerStartsTheNewProcessThenEndsTheLoop) {
  korvanta::RunOptions options;
  options.after_ready = [](const korvanta::ShellHandle& handle) {
    // The handle is captured by value because the detached thread can outlive this callback and
    // its reference parameter.
    std::thread([handle] { (void)handle.restart(); }).detach();
  };
  EXPECT_EXIT(start(options), ::testing::ExitedWithCode(0), "");
  auto lines = journal();
  // Guards the subtractions below: size() is unsigned, so with two lines `size() - 3` would wrap
  // round to a huge index.
  ASSERT_GE(lines.size(), 3u);
  // The new process is started first, so that ending this one delays nothing; the child was started
  // with this process's arguments and a few of the death test's own after them.
  EXPECT_EQ(lines[lines.size() - 3].rfind(launch_line(), 0), 0u) << lines[lines.size() - 3];
  // The number tells a restart from an ordinary close, whose exit request is journaled without any
  // code.
  EXPECT_EQ(lines[lines.size() - 2], "event exit-requested 2147483647");
  EXPECT_EQ(lines.back(), "event exit");
}

TEST_F(StartupTest, RestartThatCannotStartTheNewProcessReturnsTheErrorAndKeepsRunning) {
  korvanta::RunOptions options;
  options.launch = [](const std::string&, const std::vector<std::string>&,
                      const korvanta::system::LaunchOptions&) -> korvanta::Result<pid_t> {
    // The failure goes back to whoever called restart() and requests no exit. The worker therefore
    // has to close the window itself, or the run would never end.
    return korvanta::Error{"Exec format error (os error 8)"};
  };
  options.after_ready = [](const korvanta::ShellHandle& handle) {
    std::thread([handle] {
      auto restarted = handle.restart();
      // Written to standard error because that is the stream EXPECT_EXIT matches its pattern
      // against.
      std::cerr << "restart: " << (restarted ? "ok" : restarted.error().message) << std::endl;
      static_cast<korvanta::testing::TestPlatform&>(handle.platform()).simulate_close("main");
    }).detach();
  };
  auto run_with_failing_launch = [&] {
    // start() would put its own succeeding launcher in place of the failing one, so the platform
    // is built and handed over here.
    auto platform = std::make_unique<JournalPlatform>(journal_);
    run_application(std::move(platform), &korvanta::AppConfig::builtin, options);
  };
  EXPECT_EXIT(run_with_failing_launch(), ::testing::ExitedWithCode(0), "restart: Exec format error \\(os error 8\\)");
  auto lines = journal();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "event exit-requested 2147483647"), 0);
  EXPECT_EQ(lines.back(), "event exit");
}

TEST_F(StartupTest, TheUpdaterAsksThePlatformForItsProxiesOffTheMainThread) {
  korvanta::RunOptions options;
  options.after_ready = [this](const korvanta::ShellHandle& handle) {
    auto& platform = static_cast<korvanta::testing::TestPlatform&>(handle.platform());
    platform.set_proxies(std::vector<std::string>{"http://proxy.example:3128", "direct://"});
    std::thread([this, handle, &platform] {
      // The lookup is taken from the updater's own HTTP options, so the test covers the wiring
      // from there to the platform. If none was set, "no lookup" is journaled instead of calling
      // an empty function.
      const auto lookup = handle.updates().settings().http_options().proxies;
      auto answer = lookup ? lookup("https://updates.example/latest.json")
                           : korvanta::Result<std::vector<std::string>>(korvanta::Error{"no lookup"});
      std::ofstream journal(journal_, std::ios::app);
      journal << "proxies " << (answer ? answer->at(0) + " " + answer->at(1) : answer.error().message) << "\n";
      for (const auto& asked : platform.proxy_lookups())
        journal << "asked " << asked.url << (asked.on_main_thread ? " on the main thread" : "") << "\n";
      // Closed by hand because simulate_close can end the process before this thread leaves the
      // scope, and the buffered lines would be lost with it.
      journal.close();
      platform.simulate_close("main");
    }).detach();
  };
  EXPECT_EXIT(start(options), ::testing::ExitedWithCode(0), "");
  auto lines = journal();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "proxies http://proxy.example:3128 direct://"), lines.end());
  // The whole line must match, so a lookup made on the main thread fails here through the suffix
  // it gets.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "asked https://updates.example/latest.json"), lines.end());
}

// With no place saved, the product's main window is what a person first sees: its title, its size and
// limits, decorated and shown, neither maximised nor full screen, and placed by the window system.
TEST_F(StartupTest, TheMainWindowOpensWithTheProductsTitleSizeAndLimits) {
  korvanta::RunOptions options;
  options.after_ready = [this](const korvanta::ShellHandle& handle) {
    auto& platform = static_cast<korvanta::testing::TestPlatform&>(handle.platform());
    const auto windows = platform.windows();  // a copy
    const korvanta::WindowSettings& s = windows.at(0).request.settings;
    // An absent limit is printed as 0, so "max 0x0" means that no maximum was set. Flags appear
    // only when true, and since the whole line is compared, an unexpected " maximized" or "
    // positioned" fails the test.
    std::ofstream(journal_, std::ios::app)
        << "main window " << windows.size() << " " << s.label << " '" << s.title << "' " << s.width << "x"
        << s.height << " min " << s.min_width.value_or(0) << "x" << s.min_height.value_or(0) << " max "
        << s.max_width.value_or(0) << "x" << s.max_height.value_or(0) << (s.resizable ? " resizable" : "")
        << (s.decorations ? " decorated" : "") << (s.visible ? " visible" : "") << (s.maximized ? " maximized" : "")
        << (s.fullscreen ? " fullscreen" : "") << (s.x || s.y ? " positioned" : "") << "\n";
    platform.simulate_close("main");
  };
  EXPECT_EXIT(start(options), ::testing::ExitedWithCode(0), "");
  auto lines = journal();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "main window 1 main 'Orbelune' 1280x800 min 800x600 max 0x0 resizable decorated visible"),
            lines.end())
      << ::testing::PrintToString(lines);
}

TEST_F(StartupTest, TheWindowOpensWhereItWasPutAndItsPlaceIsWrittenWhenItCloses) {
  // The child repeats this write, but before its run starts, so it cannot overwrite the place that
  // the run saves on closing.
  ASSERT_TRUE(korvanta::write_window_state(kIdentifier, at(300, 200, 1000, 700, true)).ok());
  korvanta::RunOptions options;
  options.after_ready = [this](const korvanta::ShellHandle& handle) {
    auto& platform = static_cast<korvanta::testing::TestPlatform&>(handle.platform());
    const korvanta::WindowSettings s = platform.windows().at(0).request.settings;  // windows() is a copy
    std::ofstream(journal_, std::ios::app) << "placed " << *s.x << "," << *s.y << " " << s.width << "x" << s.height
                                           << (s.maximized ? " max" : "") << "\n";
    // The person restores the window and drags it; it closes before the quiet time is over.
    platform.simulate_placement("main", at(300, 200, 1000, 700));
    platform.simulate_placement("main", at(40, 30, 900, 650));
    platform.simulate_close("main");
  };
  EXPECT_EXIT(start(options), ::testing::ExitedWithCode(0), "");
  auto lines = journal();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "placed 300,200 1000x700 max"), lines.end());
  // The result has no " max": the saved state is the last reported placement, and neither the
  // maximised state from the start nor the first report at 300,200 survives.
  EXPECT_EQ(describe(korvanta::read_window_state(kIdentifier)), "40,30 900x650");
}

// The hand-over to a new version: where the window was is on disk when the new version starts; after the
// roll-back the window is put back there and its place is written again.
TEST_F(StartupTest, AnUpdatesNewVersionFindsTheWindowsPlaceOnDisk) {
  korvanta::RunOptions options;
  // Reads the state file at the very moment the new version would start, which shows that the
  // place was written before the launch. The error it then returns forces the roll-back that the
  // rest of the test needs.
  options.launch = [this](const std::string&, const std::vector<std::string>&,
                          const korvanta::system::LaunchOptions&) -> korvanta::Result<pid_t> {
    std::ofstream(journal_, std::ios::app) << "launch finds " << describe(korvanta::read_window_state(kIdentifier))
                                           << "\n";
    return korvanta::Error{"Exec format error (os error 8)"};
  };
  const fs::path location = dir_ / "Korvanta.app";
  options.after_ready = [this, location](const korvanta::ShellHandle& handle) {
    auto& platform = static_cast<korvanta::testing::TestPlatform&>(handle.platform());
    platform.simulate_placement("main", at(40, 30, 900, 650));
    std::thread([this, handle, location, &platform] {
      // If the folder cannot be created, the hand-over is skipped but the window is still closed.
      // The run then ends normally and the missing "taken back" line fails the test.
      if (auto folder = korvanta::updater::WorkingFolder::create(location)) {
        korvanta::updater::Installation installation(location, std::move(*folder), korvanta::updater::ReplaceSettings{});
        auto handed = korvanta::hand_over_to_update(handle, installation, "0.3.0");
        std::ofstream(journal_, std::ios::app) << "taken back: " << !handed.ok() << "\n";
      }
      for (const auto& [label, place] : platform.placements())
        std::ofstream(journal_, std::ios::app) << "put back " << label << " " << describe(place) << "\n";
      // The window came back; the person moves it again.
      platform.simulate_placement("main", at(50, 60, 900, 650));
      platform.simulate_close("main");
    }).detach();
  };
  auto run_with_failing_launch = [&] {
    fs::create_directories(location / "Contents");
    // Set inside the death-test statement, so only the child's environment changes, and only after
    // SetUp has derived `dir_` from the earlier temporary folder.
    setenv("TMPDIR", dir_.c_str(), 1);
    run_application(std::make_unique<JournalPlatform>(journal_), &korvanta::AppConfig::builtin, options);
  };
  EXPECT_EXIT(run_with_failing_launch(), ::testing::ExitedWithCode(0), "");
  auto lines = journal();
  auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("launch finds 40,30 900x650")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(has("taken back: 1")) << ::testing::PrintToString(lines);
  // Where it was, not where the window system would put it when it shows again.
  EXPECT_TRUE(has("put back main 40,30 900x650")) << ::testing::PrintToString(lines);
  EXPECT_EQ(describe(korvanta::read_window_state(kIdentifier)), "50,60 900x650");
}

// A new version that could not be started, or whose start named no process that could be watched, is
// never taken as working: the hand-over fails, the old version takes its window back and goes on.
TEST_F(StartupTest, ANewVersionThatStartedNoProcessIsTakenBack) {
  // The second case is a launch that reports success with process id 0, so checking the result for
  // an error alone would let it pass as a working version.
  const std::pair<const char*, korvanta::Result<pid_t>> cases[] = {
      {"start failed", korvanta::Error{"Exec format error (os error 8)"}},
      {"no process", pid_t{0}},
  };
  for (const auto& [what, outcome] : cases) {
    SCOPED_TRACE(what);
    // Both cases share one journal that is only appended to. Without the removal, "taken back: 1"
    // from the first case would satisfy the check for the second.
    std::filesystem::remove(journal_);
    korvanta::RunOptions options;
    // The copy under the same name is needed because C++17 does not let a lambda capture a
    // structured binding directly.
    options.launch = [outcome = outcome](const std::string&, const std::vector<std::string>&,
                                         const korvanta::system::LaunchOptions&) { return outcome; };
    const fs::path location = dir_ / "Korvanta.app";
    options.after_ready = [this, location](const korvanta::ShellHandle& handle) {
      auto& platform = static_cast<korvanta::testing::TestPlatform&>(handle.platform());
      std::thread([this, handle, location, &platform] {
        if (auto folder = korvanta::updater::WorkingFolder::create(location)) {
          korvanta::updater::Installation installation(location, std::move(*folder),
                                                       korvanta::updater::ReplaceSettings{});
          auto handed = korvanta::hand_over_to_update(handle, installation, "0.3.0");
          std::ofstream(journal_, std::ios::app) << "taken back: " << !handed.ok() << "\n";
        }
        platform.simulate_close("main");
      }).detach();
    };
    auto run_with_launch = [&] {
      fs::create_directories(location / "Contents");
      setenv("TMPDIR", dir_.c_str(), 1);
      run_application(std::make_unique<JournalPlatform>(journal_), &korvanta::AppConfig::builtin, options);
    };
    EXPECT_EXIT(run_with_launch(), ::testing::ExitedWithCode(0), "");
    auto lines = journal();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "taken back: 1"), lines.end()) << ::testing::PrintToString(lines);
  }
}

TEST_F(StartupTest, RestartOnTheMainThreadRelaunchesAtOnce) {
  korvanta::RunOptions options;
  options.after_ready = [](const korvanta::ShellHandle& handle) { (void)handle.restart(); };
  EXPECT_EXIT(start(options), ::testing::ExitedWithCode(0), "");
  auto lines = journal();
  ASSERT_FALSE(lines.empty());
  // The launch is the last thing journaled: on the main thread restart() ends the process itself,
  // where a restart from a worker goes on to an exit request and the loop's end.
  EXPECT_EQ(lines.back().rfind(launch_line(), 0), 0u) << lines.back();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "event exit"), 0) << "the loop was not ended first";
}

TEST_F(StartupTest, FailedConfigurationEndsWith101BeforeAnyWindowOrMenu) {
  auto broken = [] { return korvanta::Result<korvanta::AppConfig>(korvanta::Error{"relative URL without a base"}); };
  EXPECT_EXIT(start({}, broken), ::testing::ExitedWithCode(101),
              "called `Result::unwrap\\(\\)` on an `Err` value: relative URL without a base\n"
              "the generated configuration failed during its creation");
  // Even the menu, which a normal run journals first, is missing, so the configuration is
  // evaluated before the platform is asked for anything.
  EXPECT_TRUE(journal().empty());
}

TEST_F(StartupTest, FailedWindowEndsWith101) {
  auto run_with_failing_window = [this] {
    auto platform = std::make_unique<JournalPlatform>(journal_);
    // The failure has to be set before the platform is handed to the run, which start() leaves no
    // room for.
    platform->set_create_window_failure("no display");
    run_application(std::move(platform), &korvanta::AppConfig::builtin, {});
  };
  EXPECT_EXIT(run_with_failing_window(), ::testing::ExitedWithCode(101), "Failed to setup app: no display");
}

TEST_F(StartupTest, NonHttpsEndpointFailsStartUp) {
  // Changes only the endpoint in the product's constants. The expected message is not the unwrap
  // text of a configuration that could not be created, so the endpoint is refused later, while the
  // application starts.
  auto plain = [] {
    auto constants = korvanta::BuildConstants::product();
    constants.update_endpoints = {"http://releases.example.com/latest.json"};
    return korvanta::AppConfig::from_constants(constants);
  };
  EXPECT_EXIT(start({}, plain), ::testing::ExitedWithCode(101),
              "failed to run Korvanta: The configured updater endpoint must use a secure protocol like `https`.");
}

}  // namespace
