// The GTK backend for real: the page script list,
// and the harness program (real window, real web view, real page scripts) under an Xvfb started here,
// loading a page from a loopback server, checked from outside.

#include <gtest/gtest.h>

// Before Xlib, whose None macro would clash with the backend's names.
#include "shell/gtk/gtk_platform.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/page_scripts.h"
#include "shell/platform.h"
#include "support/scratch.h"
#include "support/test_paths.h"
#include "shell/unreachable_address.h"

// gcc says it builds with AddressSanitizer by a macro, clang by a feature test.
#if defined(__SANITIZE_ADDRESS__)
#define KORVANTA_TEST_WITH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVANTA_TEST_WITH_ASAN 1
#endif
#endif
#if defined(KORVANTA_TEST_WITH_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using namespace korvanta::shell;

namespace {

// ---------------------------------------------------------------------------------------------------
// Helpers: temporary folders (in TMPDIR), child processes, waiting

struct TempDir : korvanta::testing::ScratchDir {
  TempDir() : ScratchDir("korvanta-gtk", fs::temp_directory_path()) {}
};

using korvanta::testing::read_file;

// How long a test waits for something before it gives up: a bound on a hang, never a measure of speed
// (the machines that run the tests are shared and slow at times).
constexpr std::chrono::seconds kPatience = 180s;

// Polls until `done` holds or the deadline passes; the deadline only bounds a hang.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = kPatience) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// A child in its own process group, killed with its group when the test is done with it.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out,
        const fs::path& err, int extra_fd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&actions, extra_fd, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0].c_str(), &actions, &attr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    } else if (pid_ > 0) {
      kill(-pid_, SIGKILL);  // whatever the child left in its group
    }
  }
  pid_t pid() const { return pid_; }
  // The exit status once the child has ended within the limit.
  std::optional<int> wait_exit(std::chrono::seconds limit) {
    wait_until([&] {
      if (status_) return true;
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_.has_value();
    }, limit);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

std::vector<std::string> base_env() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (v.rfind("DISPLAY=", 0) == 0 || v.rfind("WAYLAND_DISPLAY=", 0) == 0 || v.rfind("HOME=", 0) == 0 ||
        v.rfind("XDG_", 0) == 0 || v.rfind("GDK_BACKEND=", 0) == 0 || v.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0)
      continue;
    env.push_back(v);
  }
  return env;
}

std::string run_capture(const std::string& command) {
  std::string out;
  if (FILE* f = popen(command.c_str(), "r")) {
    char buf[512];
    while (std::size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    pclose(f);
  }
  return out;
}

// One test makes a web view in this process. What the engine allocates while it makes its context and view
// (its process pool) it keeps for the process's life and never frees, and so does the font library it
// starts, on threads of its own (its configuration and caches): the sanitizers' build does not count
// these as leaked. No code of ours runs under the font library; everything else stays checked.
struct EnginesOwnAllocations {
#if defined(KORVANTA_TEST_WITH_ASAN)
  EnginesOwnAllocations() { __lsan_disable(); }
  ~EnginesOwnAllocations() { __lsan_enable(); }
#endif
};
#if defined(KORVANTA_TEST_WITH_ASAN)
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

// ---------------------------------------------------------------------------------------------------
// Page scripts

TEST(PageScriptList, OrderRolesAndWrapping) {
  ServiceRegistry services;
  services.add({"dialog", PageScript{dialog_service_script(), true}, nullptr, nullptr});
  services.add({"updater", std::nullopt, nullptr, nullptr});  // brings no script
  services.add({"path", PageScript{path_service_script(), true}, nullptr, nullptr});
  services.add({"event", PageScript{event_service_script(), true}, nullptr, nullptr});
  services.add({"window", PageScript{window_service_script(), true}, nullptr, nullptr});
  services.add({"webview", PageScript{webview_service_script(), true}, nullptr, nullptr});

  BridgeSettings bridge{"key-\"quoted\"-1", "main", "main-view", false};
  auto list = build_page_script_list(bridge, services);
  ASSERT_EQ(list.size(), 10u);
  for (const auto& s : list) EXPECT_TRUE(s.main_frame_only);

  EXPECT_NE(list[0].source.find("'korvanta-channel'"), std::string::npos);
  EXPECT_EQ(list[0].source.find("messageHandlers"), std::string::npos) << "the page's world holds no handler";
  EXPECT_NE(list[1].source.find("isKorvanta"), std::string::npos);
  // The key reaches the transport as a JSON string literal, and no other script.
  EXPECT_NE(list[2].source.find(R"(var key = "key-\"quoted\"-1";)"), std::string::npos);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i == 2) continue;
    EXPECT_EQ(list[i].source.find("key-"), std::string::npos) << i;
  }
  EXPECT_NE(list[3].source.find(R"("main-view")"), std::string::npos);
  EXPECT_EQ(list[4].source.find("Object.freeze(Object.prototype)"), std::string::npos);

  const std::string expected[] = {dialog_service_script(), path_service_script(), event_service_script(),
                                  window_service_script(), webview_service_script()};
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_EQ(list[5 + i].source, "(function () { " + expected[i] + " })();") << i;

  bridge.freeze_prototype = true;
  auto frozen = build_page_script_list(bridge, services);
  auto freeze = frozen[4].source.find("Object.freeze(Object.prototype)");
  ASSERT_NE(freeze, std::string::npos);
  EXPECT_LT(freeze, frozen[4].source.find("'pattern'"));
  EXPECT_NE(frozen[4].source.find("installDispatch"), std::string::npos);
}

// The shell's end of the channel, for the shell's own script world: it leaves the node the page world's
// channel takes, and cuts a text just past the length the bridge accepts.
TEST(PageScriptList, TheShellsEndOfTheChannel) {
  const std::string script = isolated_channel_script();
  EXPECT_NE(script.find("createComment('korvanta-channel')"), std::string::npos);
  EXPECT_NE(script.find("messageHandlers"), std::string::npos);
  EXPECT_NE(script.find("var maxLength = " + std::to_string(PageBridge::kMaxMessageBytes) + " + 1;"),
            std::string::npos);
}

// Invalid UTF-8 from a service breaks neither an answer nor an event; what they carry to the page, hostile
// text included, is checked in the engine (page_scripts_engine_test.cpp).
TEST(PageScriptList, AnswersAndEventsTakeInvalidText) {
  EXPECT_NO_THROW(page_callback_script("document", 17, json(std::string("/srv/charts/\xff"))));
  EXPECT_NO_THROW(
      page_event_script("document\xff", kDragDropEvent, 1, json{{"paths", {std::string("/srv/charts/\xff")}}}));
}

// ---------------------------------------------------------------------------------------------------
// End to end under Xvfb

class GtkEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    xvfb_dir_ = new TempDir;
    // Xvfb picks a free display itself and writes its number to fd 3 once it accepts clients; -noreset
    // keeps it from resetting between two harness runs (a program that connects during a reset cannot
    // open the display).
    xvfb_ = new Child({"/usr/bin/Xvfb", "-displayfd", "3", "-noreset", "-screen", "0", "1600x1200x24", "-nolisten",
                       "tcp"},
                      base_env(), xvfb_dir_->path() / "out", xvfb_dir_->path() / "err", fds[1]);
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << read_file(xvfb_dir_->path() / "err");
    display_ = ":" + number;

    // A session bus of the tests' own, in its own process group with everything it starts (the
    // accessibility bus among them). Without one the harness would autolaunch a bus through the display
    // that outlives the tests.
    ASSERT_EQ(pipe(fds), 0);
    auto env = base_env();
    env.push_back("DISPLAY=" + display_);
    bus_ = new Child({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=3",
                      "--address=unix:path=" + (xvfb_dir_->path() / "bus").string()},
                     env, xvfb_dir_->path() / "bus.out", xvfb_dir_->path() / "bus.err", fds[1]);
    close(fds[1]);
    std::string address;
    while (read(fds[0], &c, 1) == 1 && c != '\n') address += c;
    close(fds[0]);
    ASSERT_FALSE(address.empty()) << read_file(xvfb_dir_->path() / "bus.err");
    bus_address_ = address;
  }
  static void TearDownTestSuite() {
    delete bus_;
    delete xvfb_;
    delete xvfb_dir_;
    bus_ = nullptr;
    xvfb_ = nullptr;
    xvfb_dir_ = nullptr;
  }

  void SetUp() override {
    server_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", PAGE_SERVER_PATH,
                                                               (dir_.path() / "port").string(),
                                                               (dir_.path() / "log").string()},
                                      base_env(), dir_.path() / "server.out", dir_.path() / "server.err");
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir_.path() / "port"); })) << read_file(dir_.path() / "server.err");
    base_url_ = "http://127.0.0.1:" + read_file(dir_.path() / "port");
    page_url_ = base_url_ + "/chart";
    fs::create_directories(dir_.path() / "home");
  }

  // The environment of a program on the suite's display and session bus, at home in the test's folder.
  std::vector<std::string> session_env() {
    auto env = base_env();
    fs::path home = dir_.path() / "home";
    env.push_back("DISPLAY=" + display_);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
    env.push_back("GDK_BACKEND=x11");
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
    env.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
    env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
    env.push_back("NO_AT_BRIDGE=1");
    return env;
  }

  // Whether the harness's local storage database on disk holds this key (SQLite keeps the text as UTF-8 or
  // UTF-16, in the database or its write-ahead log).
  bool local_storage_holds(const std::string& key) {
    std::string utf16;
    for (char c : key) utf16 += std::string{c, '\0'};
    const fs::path folder = dir_.path() / "home/.local/share/org.korvanta.harness/localstorage";
    std::error_code ignored;  // no folder yet: nothing stored
    for (auto& f : fs::directory_iterator(folder, ignored)) {
      std::string bytes = read_file(f.path());
      if (bytes.find(key) != std::string::npos || bytes.find(utf16) != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<Child> start_harness(const std::string& tag, std::vector<std::string> extra = {}) {
    auto env = session_env();
    std::vector<std::string> argv = {HARNESS_PATH, "--url", page_url_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    out_ = dir_.path() / (tag + ".out");
    err_ = dir_.path() / (tag + ".err");
    return std::make_unique<Child>(argv, env, out_, err_);
  }

  std::vector<json> log_entries() {
    std::vector<json> entries;
    std::istringstream in(read_file(dir_.path() / "log"));
    for (std::string line; std::getline(in, line);)
      if (auto j = json::parse(line, nullptr, false); !j.is_discarded()) entries.push_back(j);
    return entries;
  }
  std::vector<json> reports(const std::string& kind) {
    std::vector<json> out;
    for (auto& e : log_entries())
      if (e.contains("report") && e["report"].value("kind", "") == kind) out.push_back(e["report"]);
    return out;
  }
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (auto& e : log_entries())
      if (e.contains("request")) out.push_back(e["request"]);
    return out;
  }
  std::string harness_output() { return read_file(out_); }
  // The invoke key the harness made for this run (its first line).
  std::string harness_key() {
    std::string out = harness_output();
    return out.rfind("key ", 0) == 0 ? out.substr(4, out.find('\n') - 4) : "";
  }
  // Every call the harness's page-call handler received, as it wrote them.
  std::vector<json> harness_calls() {
    std::vector<json> calls;
    std::istringstream in(harness_output());
    for (std::string line; std::getline(in, line);)
      if (line.rfind("call ", 0) == 0) calls.push_back(json::parse(line.substr(5), nullptr, false));
    return calls;
  }
  // Every file chooser the harness saw open (and cancelled), in order.
  std::vector<json> choosers() {
    std::vector<json> out;
    std::istringstream in(harness_output());
    for (std::string line; std::getline(in, line);)
      if (line.rfind("chooser ", 0) == 0) out.push_back(json::parse(line.substr(8), nullptr, false));
    return out;
  }
  // Every camera and microphone prompt the harness was asked to show, in order.
  std::vector<json> media_prompts() {
    std::vector<json> out;
    std::istringstream in(harness_output());
    for (std::string line; std::getline(in, line);)
      if (line.rfind("media-prompt ", 0) == 0) out.push_back(json::parse(line.substr(13), nullptr, false));
    return out;
  }
  // The lines of the harness's standard error that contain `text`.
  std::vector<std::string> error_lines_with(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(read_file(err_));
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }
  std::string diagnostics() { return "stdout:\n" + read_file(out_) + "\nstderr:\n" + read_file(err_); }

  unsigned long find_window(const std::string& title) {
    unsigned long id = 0;
    wait_until([&] {
      std::string out = run_capture("DISPLAY=" + display_ + " xdotool search --name '^" + title + "$' 2>/dev/null");
      id = std::strtoul(out.c_str(), nullptr, 10);
      return id != 0;
    });
    return id;
  }
  int xwininfo_field(unsigned long window, const std::string& field) {
    std::string out = run_capture("DISPLAY=" + display_ + " xwininfo -id " + std::to_string(window));
    auto pos = out.find(field + ": ");
    return pos == std::string::npos ? -1 : std::atoi(out.c_str() + pos + field.size() + 2);
  }
  void click(unsigned long window, int x, int y) {
    run_capture("DISPLAY=" + display_ + " xdotool mousemove --window " + std::to_string(window) + " " +
                std::to_string(x) + " " + std::to_string(y) + " click 1");
  }
  void xdotool(const std::string& commands) { run_capture("DISPLAY=" + display_ + " xdotool " + commands); }
  // Drags `file` from a drag source of the test's own (drag_source.py) over the window, moves it about
  // there and drops it, and returns once the drag has ended. A failure names what the source saw: the
  // window must have asked for the file when the drag entered, and again at the drop.
  ::testing::AssertionResult drag_file_onto(unsigned long window, const fs::path& file) {
    const fs::path said = dir_.path() / "drag-source.out";
    Child source({"/usr/bin/python3", DRAG_SOURCE_PATH, file.string(), "1350", "100"}, session_env(), said,
                 dir_.path() / "drag-source.err");
    auto count = [&](const std::string& line) {
      std::istringstream in(read_file(said));
      int n = 0;
      for (std::string l; std::getline(in, l);) n += l == line;
      return n;
    };
    auto failure = [&](const char* what) {
      return ::testing::AssertionFailure() << what << "; the drag source said:\n" << read_file(said)
                                           << read_file(dir_.path() / "drag-source.err");
    };
    if (!wait_until([&] { return count("shown") > 0; })) return failure("the drag source did not show");
    const unsigned long from = find_window("Korvanta Drag Source");
    if (from == 0) return failure("no drag source window");
    const std::string to = " --window " + std::to_string(window) + " ";
    // Past the toolkit's drag threshold on the source, then over the window: the drag enters it.
    xdotool("mousemove --window " + std::to_string(from) + " 100 100 mousedown 1 mousemove_relative 20 20 "
            "mousemove_relative 20 20 mousemove" + to + "600 400 mousemove" + to + "610 410");
    if (!wait_until([&] { return count("data") >= 1; })) return failure("the window never asked for the file");
    xdotool("mousemove" + to + "620 420 mousemove" + to + "630 430 mouseup 1");
    if (!wait_until([&] { return count("ended") >= 1; })) return failure("the drag did not end");
    if (count("data") < 2) return failure("the window did not take the drop");
    return ::testing::AssertionSuccess();
  }
  int menu_height(unsigned long window) { return xwininfo_field(window, "Height") - 800; }
  // Closes the harness's window as a window manager would, and waits for the harness to end.
  void close_harness(Child& harness, unsigned long window) {
    send_delete_window(window);
    ASSERT_TRUE(harness.wait_exit(kPatience).has_value()) << diagnostics();
  }

  // What a window manager sends when the user clicks the close button.
  void send_delete_window(unsigned long window) {
    Display* d = XOpenDisplay(display_.c_str());
    ASSERT_NE(d, nullptr);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &ev);
    XFlush(d);
    XCloseDisplay(d);
  }
  std::vector<pid_t> web_processes(pid_t parent) {
    std::vector<pid_t> out;
    for (auto& entry : fs::directory_iterator("/proc")) {
      std::string stat = read_file(entry.path() / "stat");
      auto close_paren = stat.rfind(')');
      if (close_paren == std::string::npos) continue;
      auto open_paren = stat.find('(');
      std::string comm = stat.substr(open_paren + 1, close_paren - open_paren - 1);
      int ppid = 0;
      char state = 0;
      if (std::sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) != 2) continue;
      if (ppid == parent && comm.rfind("WebKitWebProces", 0) == 0) out.push_back(std::stoi(entry.path().filename()));
    }
    return out;
  }

  // Everything the real script list must have set up in the main frame, as the page saw it.
  void expect_bridge(const json& r) {
    EXPECT_EQ(r["href"], page_url_);
    EXPECT_EQ(r["isKorvanta"], true);
    EXPECT_EQ(r["ipcFrozen"], true);
    EXPECT_EQ(r["labels"], json::parse(R"({"currentWindow":{"label":"main"},
                                           "currentWebview":{"windowLabel":"main","label":"main"}})"));
    EXPECT_EQ(r["path"], json::parse(R"({"sep":"/","delimiter":":"})"));
    EXPECT_EQ(r["eventHook"], true);
    EXPECT_EQ(r["printReplaced"], true);
    EXPECT_EQ(r["pattern"], json::parse(R"({"pattern":"plain"})"));
    EXPECT_EQ(r["keyExposed"], false);
    EXPECT_EQ(r["alertResult"], "undefined");
    EXPECT_EQ(r["confirmIsPromise"], true);
    EXPECT_EQ(r["confirm"], "rejected:Command plugin:dialog|confirm not allowed by ACL");
    // The one answered command, with the request header passed through lower-cased.
    ASSERT_TRUE(r["echo"].is_object()) << r["echo"];
    EXPECT_EQ(r["echo"]["headers"], json::parse(R"({"x-korvanta-channel":"42"})"));
    EXPECT_EQ(r["echo"]["args"], json::parse(R"({"n":7})"));
    EXPECT_EQ(r["echo"]["page_url"], page_url_);
  }

  static inline TempDir* xvfb_dir_ = nullptr;
  static inline Child* xvfb_ = nullptr;
  static inline std::string display_;
  static inline Child* bus_ = nullptr;
  static inline std::string bus_address_;
  TempDir dir_;
  std::unique_ptr<Child> server_;
  std::string base_url_;
  std::string page_url_;
  fs::path out_, err_;
};

// The window and its page, one behaviour a test, each with a harness and a data store of its own.

// The first address loaded is exactly the configured page; its main frame gets the bridge, a frame does
// not (alert and confirm untouched and silent there), and the page's calls reach the shell with the key.
TEST_F(GtkEndToEnd, TheConfiguredPageGetsTheBridgeAndItsFrameDoesNot) {
  auto harness = start_harness("first");
  ASSERT_TRUE(wait_until([&] { return !reports("main").empty() && !reports("frame").empty(); }))
      << diagnostics();

  ASSERT_FALSE(requests().empty());
  EXPECT_EQ(requests().front(), "/chart");

  json main = reports("main").front();
  {
    SCOPED_TRACE("main frame");
    expect_bridge(main);
    EXPECT_EQ(main["stored"], nullptr);  // a fresh data store
  }
  {
    SCOPED_TRACE("frame: no bridge, alert and confirm untouched and silent");
    json frame = reports("frame").front();
    EXPECT_EQ(frame["hasIpc"], false);
    EXPECT_EQ(frame["hasInternals"], false);
    EXPECT_EQ(frame["hasRawHandler"], false) << "the shell's handlers live in the shell's own script world";
    EXPECT_EQ(frame["isKorvanta"], false);
    EXPECT_EQ(frame["alertNative"], true);
    EXPECT_EQ(frame["confirmNative"], true);
    EXPECT_EQ(frame["confirmResult"], "false");
  }
  {
    SCOPED_TRACE("the calls the shell received");
    std::string out = harness_output();
    EXPECT_NE(out.find(R"("args":{"message":"hello from the page"},"command":"plugin:dialog|message")"),
              std::string::npos);
    EXPECT_NE(out.find(R"("command":"plugin:dialog|confirm")"), std::string::npos);
    EXPECT_EQ(out.find(R"("key_ok":false)"), std::string::npos);
  }
}

// The web view area is 1280 x 800; the window adds the menu bar above it, and its title is the
// configured one, not the page's.
TEST_F(GtkEndToEnd, TheWindowHasTheConfiguredTitleAndSizeWithTheMenuBarAbove) {
  auto harness = start_harness("first");
  ASSERT_TRUE(wait_until([&] { return !reports("main").empty(); })) << diagnostics();
  json main = reports("main").front();
  EXPECT_EQ(main["innerWidth"], 1280);
  EXPECT_EQ(main["innerHeight"], 800);
  unsigned long window = find_window("Korvanta Harness");
  ASSERT_NE(window, 0u) << "the window title is the configured one, not the page's";
  EXPECT_EQ(xwininfo_field(window, "Width"), 1280);
  EXPECT_GT(xwininfo_field(window, "Height") - 800, 0) << "a menu bar above the web view";
}

TEST_F(GtkEndToEnd, TargetBlankAndDownloadLinksDoNothingAndWriteNothing) {
  auto harness = start_harness("first");
  ASSERT_TRUE(wait_until([&] { return !reports("main").empty(); })) << diagnostics();
  json main = reports("main").front();
  unsigned long window = find_window("Korvanta Harness");
  ASSERT_NE(window, 0u) << diagnostics();
  const int menu_height = xwininfo_field(window, "Height") - 800;
  click(window, 50, menu_height + main["blankRect"]["top"].get<int>() + 50);
  click(window, 50, menu_height + main["downloadRect"]["top"].get<int>() + 50);
  // A click after them, handled in order: once the page reports it, the two links have been acted on.
  click(window, 50, menu_height + main["afterRect"]["top"].get<int>() + 50);
  ASSERT_TRUE(wait_until([&] { return !reports("clicked-after").empty(); })) << diagnostics();
  auto seen = requests();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "/new-window"), 0);
  EXPECT_EQ(reports("main").size(), 1u) << "the page navigated away";
  for (auto& f : fs::recursive_directory_iterator(dir_.path()))
    EXPECT_EQ(f.path().filename().string().find("file"), std::string::npos) << f.path();
  EXPECT_EQ(harness_output().find("destroyed"), std::string::npos);
}

TEST_F(GtkEndToEnd, AKilledWebProcessLoadsThePageAgainWithEveryScript) {
  auto harness = start_harness("first");
  ASSERT_TRUE(wait_until([&] { return !reports("main").empty(); })) << diagnostics();
  auto victims = web_processes(harness->pid());
  ASSERT_FALSE(victims.empty());
  for (pid_t p : victims) kill(p, SIGKILL);
  ASSERT_TRUE(wait_until([&] { return reports("main").size() == 2; })) << diagnostics();
  json again = reports("main")[1];
  expect_bridge(again);
  EXPECT_EQ(again["stored"], "1");
}

// Closing the window as a window manager would ends the program with status 0.
TEST_F(GtkEndToEnd, ClosingTheWindowEndsTheProgramWithStatusZero) {
  auto harness = start_harness("first");
  ASSERT_TRUE(wait_until([&] { return !reports("main").empty(); })) << diagnostics();
  unsigned long window = find_window("Korvanta Harness");
  ASSERT_NE(window, 0u) << diagnostics();
  send_delete_window(window);
  auto status = harness->wait_exit(kPatience);
  ASSERT_TRUE(status.has_value()) << diagnostics();
  EXPECT_EQ(*status, 0) << diagnostics();
  EXPECT_NE(harness_output().find("close-requested main\ndestroyed main\nexit-requested\nexit\nstatus 0\n"),
            std::string::npos)
      << harness_output();
}

TEST_F(GtkEndToEnd, CookiesAndLocalStorageSurviveARestart) {
  {
    auto first = start_harness("first");
    ASSERT_TRUE(wait_until([&] { return !reports("main").empty(); })) << diagnostics();
    // The page's write reaches the database in WebKit's storage process on that process's schedule; a
    // write in the last moments before the program ends can be lost with it (about one run in a hundred
    // on a loaded machine). What is stored must survive the restart.
    ASSERT_TRUE(wait_until([&] { return local_storage_holds("kv-visit"); })) << diagnostics();
    unsigned long window = find_window("Korvanta Harness");
    ASSERT_NE(window, 0u) << diagnostics();
    send_delete_window(window);
    auto status = first->wait_exit(kPatience);
    ASSERT_TRUE(status.has_value()) << diagnostics();
    ASSERT_EQ(*status, 0) << diagnostics();
  }
  auto second = start_harness("second");
  ASSERT_TRUE(wait_until([&] { return reports("main").size() == 2; })) << diagnostics();
  json r = reports("main")[1];
  EXPECT_EQ(r["stored"], "1");
  EXPECT_EQ(r["cookie"], "kv=1");
  kill(second->pid(), SIGTERM);  // the session-end path: status 0
  auto st = second->wait_exit(kPatience);
  ASSERT_TRUE(st.has_value()) << diagnostics();
  EXPECT_EQ(*st, 0);
}

TEST_F(GtkEndToEnd, SystemAlertFromADisplayThreadIsAnsweredByTitle) {
  auto harness = start_harness("alert", {"--system-alert", "Korvanta Alert Probe"});
  unsigned long dialog = find_window("Korvanta Alert Probe");
  ASSERT_NE(dialog, 0u) << diagnostics();
  // The alert's window is found by its title before it is mapped, and an unmapped window cannot take the
  // focus (the X server refuses it): the focus and the key are given again until the alert answers.
  ASSERT_TRUE(wait_until([&] {
    if (harness_output().find("system-alert ") != std::string::npos) return true;
    run_capture("DISPLAY=" + display_ + " xdotool windowfocus --sync " + std::to_string(dialog) +
                " key Return 2>/dev/null");
    return false;
  })) << diagnostics();
  EXPECT_NE(harness_output().find("system-alert 0\n"), std::string::npos) << harness_output();

  unsigned long window = find_window("Korvanta Harness");
  ASSERT_NE(window, 0u);
  send_delete_window(window);
  auto status = harness->wait_exit(kPatience);
  ASSERT_TRUE(status.has_value()) << diagnostics();
  EXPECT_EQ(*status, 0);
}

// The backend's alert, made in this process on the suite's display: a label is shown as it is given,
// an underscore included, while the toolkit's own default button keeps its mnemonic.
TEST_F(GtkEndToEnd, ButtonLabelsAreShownAsGiven) {
  setenv("DISPLAY", display_.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  AlertSpec alert{"Labels", "", AlertLevel::Info, {std::nullopt, std::string("save_as_file"), std::string("A__B")}};
  GtkWidget* dialog = korvanta::shell::gtk::make_alert(nullptr, alert);
  std::map<int, std::string> shown;
  for (int response = 0; response < 3; ++response) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    ASSERT_NE(button, nullptr) << response;
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(button));
    ASSERT_TRUE(GTK_IS_LABEL(label)) << response;
    shown[response] = gtk_label_get_text(GTK_LABEL(label));
  }
  EXPECT_EQ(shown[1], "save_as_file");
  EXPECT_EQ(shown[2], "A__B");
  EXPECT_EQ(shown[0], std::string(g_dgettext("gtk30", "_OK")).erase(0, 1)) << "the toolkit's own OK, mnemonic applied";
  gtk_widget_destroy(dialog);
}

// The attack pages of key_attacks.js, one after another in one window: each patches built-ins the bridge
// might use, or hands it hostile values, keeps every string it is shown, makes the page's ordinary calls
// and reports. The real key (the harness makes a fresh one per run) must never reach the page, nor any
// string of 64 hex digits; every call must still be answered, refused or dropped as without the attack.
TEST_F(GtkEndToEnd, AttacksOnTheBridgeNeverSeeTheInvokeKey) {
  const std::vector<std::string> attacks = {"none",    "to-json", "string", "json",        "array",
                                            "object",  "function", "getters", "proxy",      "collections",
                                            "buffers", "channel",  "forged"};
  page_url_ = base_url_ + "/attack/" + attacks.front();
  auto harness = start_harness("attacks");
  ASSERT_TRUE(wait_until([&] { return reports("attack").size() >= attacks.size(); }, 240s)) << diagnostics();
  ASSERT_TRUE(wait_until([&] { return !reports("forged-frame").empty(); })) << diagnostics();
  const std::string key = harness_key();
  ASSERT_EQ(key.size(), 64u) << harness_output();

  std::map<std::string, json> by_name;
  for (auto& r : reports("attack")) by_name[r["name"]] = r;
  EXPECT_EQ(by_name.size(), attacks.size()) << "the test and key_attacks.js name the same attacks";
  EXPECT_EQ(read_file(dir_.path() / "log").find(key), std::string::npos) << "the key reached the page server";

  const std::regex hex64("[0-9a-f]{64}");
  auto echoed = [](const json& outcome) { return outcome.contains("resolved") ? outcome["resolved"] : json(); };
  for (const auto& name : attacks) {
    SCOPED_TRACE("attack " + name);
    ASSERT_TRUE(by_name.count(name));
    const json& r = by_name[name];
    ASSERT_FALSE(r.contains("failure")) << r["failure"];
    EXPECT_EQ(r["probed"], true) << "the attack's patches did not take";
    for (const auto& s : r["captured"]) {
      const std::string text = s.get<std::string>();
      EXPECT_EQ(text.find(key), std::string::npos) << "the attack saw the key in: " << text.substr(0, 2000);
      EXPECT_FALSE(std::regex_search(text, hex64)) << "64 hex digits reached the attack: " << text.substr(0, 2000);
    }

    // The ordinary calls, answered as without the attack.
    const json& res = r["results"];
    const std::string url = base_url_ + "/attack/" + name;
    EXPECT_EQ(echoed(res["echo"]), (json{{"command", "korvanta-test|echo"}, {"args", {{"n", 7}, {"s", "x"}}},
                                         {"headers", {{"x-korvanta-channel", "42"}}}, {"page_url", url},
                                         {"window", "main"}, {"webview", "main"}, {"key_ok", true}}));
    struct Echo { const char* result; json args; json headers; };
    const Echo echoes[] = {
        {"bytes", json::array({1, 2, 3, 4}), json::object()},
        {"view", json::array({3, 4}), json::object()},  // the bytes of the view, not of its whole buffer
        {"dataView", json::array({2, 3}), json::object()},
        {"headersInstance", json::object(), {{"x-a", "1"}}},
        {"pairs", json::object(), {{"x-b", "2"}}},
        {"noArgs", json::object(), json::object()},
    };
    for (const auto& e : echoes) {
      json got = echoed(res[e.result]);
      EXPECT_EQ(got["args"], e.args) << e.result << ": " << res[e.result];
      EXPECT_EQ(got["headers"], e.headers) << e.result << ": " << res[e.result];
    }
    EXPECT_EQ(res["alert"], "undefined");
    EXPECT_EQ(res["confirm"], (json{{"rejected", "Command plugin:dialog|confirm not allowed by ACL"}}));
    EXPECT_EQ(res["print"], (json{{"rejected", "Command plugin:webview|print not allowed by ACL"}}));
    EXPECT_EQ(res["refused"], (json{{"rejected", "Command plugin:dialog|open not allowed by ACL"}}));
    EXPECT_EQ(res["listen"], "function") << "listen resolves to unlisten";
    EXPECT_EQ(res["unlisten"], (json{{"resolved", nullptr}}));
    EXPECT_EQ(res["onceCount"], 1);
    EXPECT_EQ(res["fileSrc"], "asset://localhost/%2Fcharts%2Fa%20b.png");
  }

  {
    SCOPED_TRACE("the channel: frozen, no second dispatch or receiver, callback ids are numbers only");
    const json& notes = by_name["channel"]["notes"];
    EXPECT_EQ(notes["ipcUnchanged"], true);
    EXPECT_EQ(notes["hostileIds"], "refused");
    EXPECT_EQ(notes["unknownIdIgnored"], true);
    EXPECT_EQ(notes["received"], 0) << "a receiver of the page's got the shell's answers";
  }

  // What the shell received. Every call the bridge made carried the key; the forged one reached the shell
  // on the page's channel and was dropped unanswered for its key; one without a key is not even a call.
  // Neither the page nor a frame of another origin finds a handler of the shell's to post to.
  std::map<std::string, std::vector<json>> calls;
  for (auto& c : harness_calls()) {
    ASSERT_TRUE(c.is_object());
    calls[c["command"]].push_back(c);
  }
  EXPECT_EQ(calls.count("korvanta-test|injected"), 0u);
  EXPECT_EQ(calls.count("forged|no-key"), 0u);
  const std::string forged_url = base_url_ + "/attack/forged";
  ASSERT_EQ(calls["forged|wrong-key"].size(), 1u);
  EXPECT_EQ(calls["forged|wrong-key"][0]["key_ok"], false);
  EXPECT_EQ(calls["forged|wrong-key"][0]["page_url"], forged_url);
  EXPECT_EQ(calls.count("forged|frame"), 0u);
  EXPECT_EQ(by_name["forged"]["notes"]["rawHandler"], false);
  EXPECT_EQ(by_name["channel"]["notes"]["rawHandler"], false);
  for (auto& [command, list] : calls) {
    if (command.rfind("forged|", 0) == 0) continue;
    for (auto& c : list) EXPECT_EQ(c["key_ok"], true) << c;
  }
  EXPECT_EQ(calls["plugin:window|start_dragging"].size(), attacks.size()) << "the drag region, on every page";
  EXPECT_EQ(calls["plugin:window|internal_toggle_maximize"].size(), attacks.size());
  EXPECT_EQ(by_name["forged"]["notes"]["answered"], 0) << "a forged call was answered";
  json frame = reports("forged-frame").front();
  EXPECT_EQ(frame["hasRawHandler"], false);
  EXPECT_EQ(frame["hasInternals"], false);
  EXPECT_NE(frame["origin"], base_url_);
}

// A frame of another origin finds nothing of the shell's: no bridge, no message handler, the engine's own
// showPicker; what it does cannot turn the top page's next file chooser into a folder chooser, and its
// own folder input opens the engine's own chooser. The top page's inputs still get the chooser they ask
// for. (showPicker is checked for being patched only: under Xvfb this engine opens no chooser for it.)
TEST_F(GtkEndToEnd, OnlyTheTopDocumentGetsTheBridgeAndTheFileInputHelpers) {
  const std::string port = read_file(dir_.path() / "port");
  page_url_ = base_url_ + "/frames";
  auto harness = start_harness("frames");
  ASSERT_TRUE(wait_until([&] { return !reports("frames-top").empty() && !reports("xframe").empty(); }))
      << diagnostics();
  const json top = reports("frames-top").front();
  const json frame = reports("xframe").front();
  {
    SCOPED_TRACE("the top document");
    EXPECT_EQ(top["hasIpc"], true);
    EXPECT_EQ(top["hasInternals"], true);
    EXPECT_EQ(top["showPickerNative"], false);
    EXPECT_EQ(top["handlers"], json::array()) << "not even the top page's own world holds a handler of the shell's";
    EXPECT_EQ(top["echo"]["args"], (json{{"probe", "same page"}}));
  }
  {
    SCOPED_TRACE("the frame of another origin");
    EXPECT_EQ(frame["origin"], "http://localhost:" + port);
    EXPECT_EQ(frame["handlers"], json::array());
    EXPECT_EQ(frame["showPickerNative"], true);
    EXPECT_EQ(frame["hasIpc"], false);
    EXPECT_EQ(frame["hasInternals"], false);
  }

  unsigned long window = find_window("Korvanta Harness");
  ASSERT_NE(window, 0u);
  const int menu_height = xwininfo_field(window, "Height") - 800;
  // Clicks the middle of an element (its rectangle in the page, moved by the frame's offset) and returns
  // the chooser that opens.
  auto chooser_for = [&](const json& rect, const json& offset) -> json {
    const std::size_t before = choosers().size();
    const double x = rect["left"].get<double>() + rect["width"].get<double>() / 2 + offset["left"].get<double>();
    const double y = rect["top"].get<double>() + rect["height"].get<double>() / 2 + offset["top"].get<double>();
    click(window, static_cast<int>(x), static_cast<int>(y) + menu_height);
    if (!wait_until([&] { return choosers().size() > before; })) return "no chooser opened";
    return choosers().back();
  };
  const json in_page = {{"left", 0}, {"top", 0}};
  auto top_chooser = [&](const char* id) { return chooser_for(top["rects"][id], in_page); };
  auto frame_chooser = [&](const char* id) { return chooser_for(frame["rects"][id], top["frame"]); };

  // Whether a chooser picks folders; the failure's text when none opened.
  auto folders = [](const json& chooser) { return chooser.is_object() ? chooser["folders"] : chooser; };
  EXPECT_EQ(folders(top_chooser("files")), false) << "the frame turned the top page's chooser into a folder chooser";
  const json ours = top_chooser("folders");
  EXPECT_EQ(folders(ours), true) << ours;
  EXPECT_EQ(folders(top_chooser("files")), false);
  {
    SCOPED_TRACE("the frame's folder input");
    const json engine = frame_chooser("folders");
    ASSERT_TRUE(engine.is_object() && ours.is_object()) << engine << "\n" << diagnostics();
    EXPECT_NE(engine["title"], ours["title"]) << "the frame's input got the shell's folder chooser: " << engine;
    EXPECT_EQ(folders(top_chooser("files")), false) << "after the frame's folder input";
  }
  EXPECT_TRUE(reports("picker-error").empty()) << reports("picker-error").front();
}

// A page of another origin that calls the shell while it navigates to the chart's origin: each of its
// calls is attributed to its own address, also those the shell reads after the chart's address shows.
TEST_F(GtkEndToEnd, CallsOfAPageThatNavigatesToTheChartStayItsOwn) {
  page_url_ = "http://localhost:" + read_file(dir_.path() / "port") + "/navigating";
  auto harness = start_harness("navigating");
  ASSERT_TRUE(wait_until([&] { return !reports("landing").empty(); })) << diagnostics();
  EXPECT_EQ(reports("landing").front()["echo"]["page_url"], base_url_ + "/landing");
  int leaving = 0;
  for (const auto& c : harness_calls()) {
    if (!c["args"].is_object() || c["args"].value("from", "") != "navigating") continue;
    ++leaving;
    EXPECT_EQ(c["page_url"], page_url_) << c;
  }
  EXPECT_GE(leaving, 50) << "the calls made before the navigation";
}

// One document sends a message too large and some that are no calls, then an ordinary call, which is
// answered; the next posts 20000 calls at once past the bridge (which lets only 500 wait), of which the
// shell reads its 1000 a second. Each document's refusals write one line.
TEST_F(GtkEndToEnd, AFloodIsBoundedAndLoggedOncePerDocument) {
  page_url_ = base_url_ + "/flood-size";
  auto harness = start_harness("flood");
  ASSERT_TRUE(wait_until([&] { return !reports("flood-rate").empty(); })) << diagnostics();
  ASSERT_FALSE(reports("flood-size").empty());
  EXPECT_EQ(reports("flood-size").front()["echo"]["args"], (json{{"after", "refusals"}}));

  const json flood = reports("flood-rate").front();
  std::size_t read = 0;
  for (const auto& c : harness_calls()) read += c["command"] == "korvanta-test|flood";
  EXPECT_GE(read, 1000u);
  EXPECT_LT(read, flood["sent"].get<std::size_t>());

  const std::string origin = "from " + base_url_ + ": ";
  const auto lines = error_lines_with("korvanta: refused a page message");
  ASSERT_EQ(lines.size(), 2u) << read_file(err_);
  EXPECT_NE(lines[0].find(origin + "a message larger than 1 MiB;"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(origin + "more than 1000 messages in one second;"), std::string::npos) << lines[1];
}

// The page against the services and the command gate the product registers (the harness's own answers
// aside): the event service takes no listener, so no drag-and-drop event can reach the page, and the
// window service's drag commands are refused too.
TEST_F(GtkEndToEnd, TheProductsServicesRefuseThePageTheDragAndDropEvents) {
  page_url_ = base_url_ + "/drag-events";
  auto harness = start_harness("drag-events", {"--gate", "product"});
  ASSERT_TRUE(wait_until([&] { return !reports("drag-events").empty(); })) << diagnostics();
  const json r = reports("drag-events").front();
  auto refused = [](const std::string& command) { return json{{"rejected", "Command " + command + " not allowed by ACL"}}; };
  for (const char* event : {kDragEnterEvent, kDragOverEvent, kDragDropEvent, kDragLeaveEvent})
    EXPECT_EQ(r["listen"][event], refused("plugin:event|listen")) << event;
  for (const char* command : {"plugin:event|unlisten", "plugin:window|start_dragging",
                              "plugin:window|internal_toggle_maximize"})
    EXPECT_EQ(r["calls"][command], refused(command)) << command;
  EXPECT_EQ(r["calls"]["korvanta-test|echo"], (json{{"rejected", "Command korvanta-test|echo not found"}}))
      << "the page counts as the chart's own: an application command is not found rather than refused";
}

// The camera and microphone prompt names the origin of the page that shows, with its port, on the engine's
// mock devices. A page that asks while the main frame loads another page is refused without a prompt: the
// view's address is already the next page's, and the engine's request does not say who asks. The page it
// lands on is named, and allowed; a page of another origin (the server's second port) is named, and
// denied.
TEST_F(GtkEndToEnd, TheCameraPromptNamesTheShowingPagesOriginAndNoneWhileALoadIsUnderWay) {
  page_url_ = base_url_ + "/media-leaving";
  auto harness = start_harness("media", {"--media-answers", "allow,deny"});
  auto asked_while_loading = [&] {
    for (const auto& c : harness_calls())
      if (c["args"].is_object() && c["args"].value("kind", "") == "media-provisional") return c["args"]["got"];
    return json();
  };
  ASSERT_TRUE(wait_until([&] { return !asked_while_loading().is_null(); })) << diagnostics();
  run_capture("curl -s -o /dev/null " + base_url_ + "/media-release");  // the held page may load now
  ASSERT_TRUE(wait_until([&] { return !reports("media-back").empty(); })) << diagnostics();
  EXPECT_EQ(asked_while_loading(), (json{{"refused", "NotAllowedError"}}));
  ASSERT_FALSE(reports("media-held").empty());
  const json held = reports("media-held").front();
  const json back = reports("media-back").front();
  EXPECT_EQ(held["origin"], base_url_);
  EXPECT_EQ(held["got"], (json{{"granted", {"audio", "video"}}})) << "the mock devices, allowed";
  EXPECT_NE(back["origin"], base_url_);
  EXPECT_EQ(back["got"], (json{{"refused", "NotAllowedError"}}));
  EXPECT_EQ(media_prompts(), (std::vector<json>{{{"origin", base_url_}, {"video", true}, {"audio", true}},
                                                {{"origin", back["origin"]}, {"video", false}, {"audio", true}}}))
      << diagnostics();
}

// The scheme of the shell's unreachable page, as the backend registers it: a web page's navigations to it,
// in the top frame or in a frame, are never even asked about (the engine refuses them), while the shell's
// own load of the same address reaches the scheme's handler, which answers that no window has that page.
TEST_F(GtkEndToEnd, WebPagesCannotLoadTheUnreachablePagesScheme) {
  setenv("DISPLAY", display_.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  // The network monitor keeps the platform it tells, so the platform lives as long as the process; its
  // event loop makes this thread the main one, where the scheme's handler runs.
  static auto* platform = [] {
    auto* made = new korvanta::shell::gtk::GtkPlatform;
    return made->create_event_loop() ? made : nullptr;
  }();
  ASSERT_NE(platform, nullptr);
  WebKitWebContext* context = nullptr;
  WebKitWebView* view = nullptr;
  {
    [[maybe_unused]] EnginesOwnAllocations unchecked;
    context = webkit_web_context_new_ephemeral();
    view = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new_with_context(context)));
  }
  platform->register_unreachable_scheme(context);

  struct Seen {
    std::vector<std::string> navigations;
    std::vector<std::pair<std::string, std::string>> failures;  // address, error
  } seen;
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  Seen* s) -> gboolean {
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     s->navigations.push_back(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
                     if (s->navigations.back().find("/after-scheme-attack") == std::string::npos) return FALSE;
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   &seen);
  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* address, GError* error, Seen* s) -> gboolean {
                     s->failures.emplace_back(address, error->message);
                     return TRUE;
                   }),
                   &seen);
  // Runs this thread's main loop until `done` holds; the deadline only bounds a hang.
  auto spin_until = [](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
    return done();
  };
  auto seen_text = [&] { return json(seen.navigations).dump() + " " + json(seen.failures).dump(); };

  webkit_web_view_load_uri(view, (base_url_ + "/scheme-attack").c_str());
  const std::string after = base_url_ + "/after-scheme-attack";
  ASSERT_TRUE(spin_until([&] { return std::count(seen.navigations.begin(), seen.navigations.end(), after) > 0; }))
      << seen_text();
  for (const auto& address : seen.navigations)
    EXPECT_NE(address.rfind(korvanta::shell::kUnreachableScheme, 0), 0u) << "a page navigated to " << address;

  const std::string own = korvanta::shell::unreachable_page_address(1);
  webkit_web_view_load_uri(view, own.c_str());
  ASSERT_TRUE(spin_until([&] { return !seen.failures.empty(); })) << seen_text();
  EXPECT_EQ(seen.failures.back(), std::make_pair(own, std::string("no such page"))) << seen_text();

  gtk_widget_destroy(GTK_WIDGET(view));
  g_object_unref(view);
  g_object_unref(context);
}

// A file dragged over the window: the shell sends its paths into a page only for a listener it accepted for
// that page. The product's gate accepts none. A page floods listen, so that calls beyond the flood limit
// would wait unanswered, and calls runCallback for id after id, to settle such a call's success itself;
// then a file is dragged over the window and dropped: nothing the page can read holds the file's name.
// With the harness's own gate, which accepts listen, the same drag reaches the page's listeners: the drag
// did reach the window.
TEST_F(GtkEndToEnd, DraggedFilesReachOnlyListenersTheShellAccepted) {
  std::random_device random;
  const std::string name = "korvanta-dragged-" + std::to_string(random()) + std::to_string(random()) + ".txt";
  const fs::path file = dir_.path() / name;
  std::ofstream(file) << "dragged";
  {
    SCOPED_TRACE("the product's gate, and a page that attacks the bridge");
    page_url_ = base_url_ + "/drag-attack";
    auto harness = start_harness("drag-attack", {"--gate", "product"});
    ASSERT_TRUE(wait_until([&] { return !reports("drag-attack-ready").empty(); }, 240s)) << diagnostics();
    const unsigned long window = find_window("Korvanta Harness");
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(drag_file_onto(window, file));
    click(window, 50, menu_height(window) + 50);
    ASSERT_TRUE(wait_until([&] { return !reports("drag-attack").empty(); })) << diagnostics();
    const json r = reports("drag-attack").front();
    EXPECT_EQ(read_file(dir_.path() / "log").find(name), std::string::npos)
        << "the page holds the dragged file's path; it received: " << r["events"];
    EXPECT_EQ(r["resolved"], 0) << "a listen call resolved";
    EXPECT_EQ(r["events"], json::array()) << "a listener ran";
    EXPECT_EQ(r["domEvents"], json::array()) << "the page's own drag and drop handlers saw the drag";
    // Every listen was answered, none waits: the first 500 (as many as the bridge lets wait) refused by the
    // gate, the others by the bridge itself without sending them.
    EXPECT_EQ(r["refused"], r["listens"]);
    EXPECT_EQ(r["refusals"], (json{{"Command plugin:event|listen not allowed by ACL", 500},
                                   {"too many calls are waiting for the shell's answer", 2500}}));
    EXPECT_EQ(reports("drag-attack-ready").front()["tries"], 1 << 25);
    close_harness(*harness, window);
  }
  {
    SCOPED_TRACE("a listener the shell accepted");
    page_url_ = base_url_ + "/drag-listener";
    auto harness = start_harness("drag-listener");
    ASSERT_TRUE(wait_until([&] { return !reports("drag-listener-ready").empty(); })) << diagnostics();
    const unsigned long window = find_window("Korvanta Harness");
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(drag_file_onto(window, file));
    click(window, 50, menu_height(window) + 50);
    ASSERT_TRUE(wait_until([&] { return !reports("drag-listener").empty(); })) << diagnostics();
    const json events = reports("drag-listener").front()["events"];
    ASSERT_EQ(events.size(), 2u) << events;
    EXPECT_EQ(events[0]["event"], kDragEnterEvent);
    EXPECT_EQ(events[1]["event"], kDragDropEvent);
    for (const auto& e : events) {
      EXPECT_EQ(e["payload"]["paths"], json::array({file.string()})) << e;
      EXPECT_TRUE(e["payload"]["position"].is_object()) << e;
    }
    EXPECT_EQ(reports("drag-listener").front()["domEvents"], json::array());
    close_harness(*harness, window);
  }
}

}  // namespace
