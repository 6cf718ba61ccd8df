/*
 * Sends page calls through a CommandGate and checks whether they are answered, by whom and with
 * which text. Each Harness builds a gate over a registry that holds a recording probe service and
 * the real channel service. Its call method fills in a PageCall, hands it to the gate and returns
 * the verdict together with the captured reply. The tests compare that Answer with the list of
 * probe runs, so a refusal shows both in its text and in the service not having run. Grants are
 * fixed when the Harness is built, so a test fills them in first.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/crypto_ready.h"
#include "page_services/channel_service.h"
#include "page_services/command_gate.h"
#include "page_services/invoke_key.h"

namespace korvanta::page_services {
namespace {

// The key the gate is built with. Harness::call sends it unless a test passes another one.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
// The gate's own page address. Pages with the same scheme, host and port count as local, whatever
// their path.
constexpr const char* kPage = "https://chart.example.test/chart";

// What a call got back: nothing, a result or an error text.
struct Answer {
  // Counts the callbacks, so a test can tell silence from one answer and one answer from two. The
  // reply field keeps just the last.
  int replies = 0;
  shell::PageReply reply;
  shell::PageCallVerdict verdict = shell::PageCallVerdict::Taken;
};

// A gate over a registry holding a probe service ("probe", command "ping") and the channel service.
class Harness {
 public:
  // Takes the grants by value, so a later change to the test's own tables doesn't reach this gate.
  // The probe's handler captures this, so a Harness has to stay where it was built.
  explicit Harness(CommandGrants grants = {}) {
    shell::ServiceDescription probe;
    probe.name = "probe";
    probe.handle = [this](const std::string& command, const shell::PageCall& call, shell::PageReplyFn& reply) {
      // Recorded before the name is checked, so a command the probe doesn't know leaves a trace
      // too.
      probe_runs.push_back(command);
      // False says that the service has no such command and that reply was not used. The caller
      // then sees a not found error.
      if (command != "ping") return false;
      // Echoes the arguments, so a test can see that they came through the gate unchanged.
      reply(shell::PageReply::success({{"pong", call.args}}));
      return true;
    };
    registry.add(std::move(probe));
    registry.add(channel.description());
    gate.emplace(kKey, std::move(grants), Url::parse(kPage).value(), std::vector<std::string>{}, registry);
  }

  // Sends one call and returns what came back. The callback writes into a local variable, so the
  // gate has to answer, if it does, before on_page_call returns.
  Answer call(const std::string& command, const std::string& page = kPage,
              std::map<std::string, std::string> headers = {}, const std::string& key = kKey,
              const std::string& webview = "main") {
    Answer answer;
    shell::PageCall c;
    // The window stays main even when a test names another web view, so grants by window and
    // payloads by web view can be told apart.
    c.window_label = "main";
    c.webview_label = webview;
    c.page_url = page;
    c.key = key;
    c.command = command;
    c.args = {{"n", 1}};
    c.headers = std::move(headers);
    answer.verdict = gate->on_page_call(std::move(c), [&answer](shell::PageReply r) {
      ++answer.replies;
      answer.reply = std::move(r);
    });
    return answer;
  }

  shell::ServiceRegistry registry;
  ChannelService channel;
  // Optional because the gate is built in the constructor's body, after the services have been
  // registered.
  std::optional<CommandGate> gate;
  std::vector<std::string> probe_runs;
};

// By default a grant covers local pages and no remote origin. A grant for remote pages alone
// passes false and lists its origins.
CommandGrant grant_for(std::vector<std::string> windows, bool local = true, std::vector<std::string> origins = {}) {
  CommandGrant g;
  g.windows = std::move(windows);
  g.local = local;
  g.remote_origins = std::move(origins);
  return g;
}

// Passes the check with empty grant tables, even from a remote page, but just when the whole
// identifier is equal to this text.
const std::string kFetch = "plugin:__korvanta_channel__|fetch";

struct GateCase {
  const char* name;
  std::string command;
  std::string page;
  std::map<std::string, std::string> headers;
  std::optional<std::string> error;  // expected error text; std::nullopt: a successful answer
};

TEST(CommandGate, RefusalsWithTheProductsEmptyTables) {
  const std::vector<GateCase> cases = {
      {"plugin alone", "plugin:", kPage, {}, "Command plugin: not allowed by ACL"},
      {"alert's message", "plugin:dialog|message", kPage, {}, "Command plugin:dialog|message not allowed by ACL"},
      {"confirm", "plugin:dialog|confirm", kPage, {}, "Command plugin:dialog|confirm not allowed by ACL"},
      {"open", "plugin:dialog|open", kPage, {}, "Command plugin:dialog|open not allowed by ACL"},
      {"print", "plugin:webview|print", kPage, {}, "Command plugin:webview|print not allowed by ACL"},
      {"drag", "plugin:window|start_dragging", kPage, {}, "Command plugin:window|start_dragging not allowed by ACL"},
      {"second bar repeated whole", "plugin:updater|check|and more|text", kPage, {},
       "Command plugin:updater|check|and more|text not allowed by ACL"},
      {"registered probe, ungranted", "plugin:probe|ping", kPage, {}, "Command plugin:probe|ping not allowed by ACL"},
      {"application command from the page's host, other path", "reload_chart",
       "https://chart.example.test/other/page?x=1", {}, "Command reload_chart not found"},
      {"application command from the built-in files address", "reload_chart", "korvanta://localhost/index.html", {},
       "Command reload_chart not found"},
      {"application command from another host", "reload_chart", "https://elsewhere.example.test/chart", {},
       "Command reload_chart not allowed by ACL"},
      {"application command from the same host on another port", "reload_chart",
       "https://chart.example.test:8443/chart", {}, "Command reload_chart not allowed by ACL"},
      {"application command over plain http", "reload_chart", "http://chart.example.test/chart", {},
       "Command reload_chart not allowed by ACL"},
      {"application command from an unparsable address", "reload_chart", "about:blank", {},
       "Command reload_chart not allowed by ACL"},
      {"fetch without header", kFetch, kPage, {}, "missing channel id header"},
      {"fetch with letters", kFetch, kPage, {{"korvanta-channel-id", "12a"}}, "missing channel id header"},
      {"fetch with a sign only", kFetch, kPage, {{"korvanta-channel-id", "+"}}, "missing channel id header"},
      {"fetch with a minus", kFetch, kPage, {{"korvanta-channel-id", "-1"}}, "missing channel id header"},
      {"fetch beyond 32 bits", kFetch, kPage, {{"korvanta-channel-id", "4294967296"}}, "missing channel id header"},
      {"fetch under another header", kFetch, kPage, {{"channel", "7"}}, "missing channel id header"},
      {"fetch, nothing queued", kFetch, kPage, {{"korvanta-channel-id", "+7"}}, "data not found"},
      {"fetch from a remote page is still exempt", kFetch, "https://elsewhere.example.test/",
       {{"korvanta-channel-id", "4294967295"}}, "data not found"},
      {"fetch's exemption is for the whole identifier only", kFetch + "|x", kPage,
       {{"korvanta-channel-id", "7"}}, "Command " + kFetch + "|x not allowed by ACL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new gate for each case, so no queued payload or probe run carries over to the next.
    Harness h;
    Answer a = h.call(c.command, c.page, c.headers);
    ASSERT_EQ(a.replies, 1);
    // Each row here expects an error; the assertion also guards the dereference of c.error below.
    ASSERT_TRUE(c.error.has_value());
    EXPECT_FALSE(a.reply.ok);
    EXPECT_EQ(a.reply.error, *c.error);
    // Matters most for the row that addresses the registered probe: the refusal has to come before
    // the service is run.
    EXPECT_TRUE(h.probe_runs.empty());
  }
}

TEST(CommandGate, ChannelFetchHandsOutAQueuedPayloadOnceAndOnlyToItsWebView) {
  Harness h;
  // A payload is found by web view and number together. The call from side comes first, to show
  // that a miss by another web view doesn't use the payload up.
  h.channel.push("main", 42, {{"chunk", "abc"}});
  Answer other = h.call(kFetch, kPage, {{"korvanta-channel-id", "42"}}, kKey, "side");
  EXPECT_EQ(other.reply.error, "data not found");

  // The header is compared as a number, not as text: 0042 is read as 42 and finds the payload
  // queued under 42.
  Answer first = h.call(kFetch, kPage, {{"korvanta-channel-id", "0042"}});
  ASSERT_EQ(first.replies, 1);
  ASSERT_TRUE(first.reply.ok) << first.reply.error;
  EXPECT_EQ(first.reply.value, (nlohmann::json{{"chunk", "abc"}}));

  // The successful fetch removed the payload, so the same number now finds nothing.
  Answer again = h.call(kFetch, kPage, {{"korvanta-channel-id", "42"}});
  EXPECT_EQ(again.reply.error, "data not found");
}

// The key comes before the other rules. The probe call is granted, the fetch is exempt and the
// application command comes from a local page, so each would get past the check with the right
// key.
TEST(CommandGate, CallWithAForgedKeyGetsNoAnswerAndRunsNothing) {
  CommandGrants grants;
  grants.allowed["plugin:probe|ping"] = {grant_for({"*"})};
  // An empty key, one that differs in its last character, a beginning of the real key and a short
  // wrong text. Neither a matching length nor a matching start is enough.
  for (const std::string forged : {"", "0123456789abcdef0123456789abcdee", "0123456789abcdef", "x"}) {
    SCOPED_TRACE(forged);
    Harness h(grants);
    h.channel.push("main", 1, 1);
    ::testing::internal::CaptureStderr();
    Answer probe = h.call("plugin:probe|ping", kPage, {}, forged);
    Answer fetch = h.call(kFetch, kPage, {{"korvanta-channel-id", "1"}}, forged);
    Answer app = h.call("reload_chart", kPage, {}, forged);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Zero means that no callback ran at all: a wrong key doesn't even get an error text, just the
    // verdict returned to the caller.
    EXPECT_EQ(probe.replies + fetch.replies + app.replies, 0);
    for (const Answer* a : {&probe, &fetch, &app}) EXPECT_EQ(a->verdict, shell::PageCallVerdict::WrongKey);
    EXPECT_TRUE(h.probe_runs.empty());
    EXPECT_EQ(err, "") << "the bridge logs the drop, once for each page";
    // The payload is still there for the real page.
    Answer real = h.call(kFetch, kPage, {{"korvanta-channel-id", "1"}});
    EXPECT_TRUE(real.reply.ok);
    EXPECT_EQ(real.verdict, shell::PageCallVerdict::Taken);
  }
}

TEST(CommandGate, GrantedCallsReachTheirServiceAndDeniesWin) {
  struct Case {
    const char* name;
    std::vector<CommandGrant> allowed;
    std::vector<CommandGrant> denied;
    std::string command;
    std::string page;
    std::optional<std::string> error;
  };
  const std::string ping = "plugin:probe|ping";
  const std::vector<Case> cases = {
      {"granted for main", {grant_for({"main"})}, {}, ping, kPage, std::nullopt},
      {"granted by wildcard", {grant_for({"*"})}, {}, ping, kPage, std::nullopt},
      {"granted for another window only", {grant_for({"side"})}, {}, ping, kPage,
       "Command plugin:probe|ping not allowed by ACL"},
      {"denied overrides allowed", {grant_for({"main"})}, {grant_for({"*"})}, ping, kPage,
       "Command plugin:probe|ping not allowed by ACL"},
      {"a deny for another window leaves the grant", {grant_for({"main"})}, {grant_for({"side"})}, ping, kPage,
       std::nullopt},
      {"local grant does not serve a remote page", {grant_for({"main"})}, {}, ping, "https://elsewhere.example.test/",
       "Command plugin:probe|ping not allowed by ACL"},
      {"remote grant serves its origin", {grant_for({"main"}, false, {"https://partner.example.test"})}, {}, ping,
       "https://partner.example.test:443/embed", std::nullopt},
      {"remote grant does not serve the local page", {grant_for({"main"}, false, {"https://partner.example.test"})},
       {}, ping, kPage, "Command plugin:probe|ping not allowed by ACL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandGrants grants;
    grants.allowed[ping] = c.allowed;
    // Rows without a deny leave the identifier out of the table altogether, rather than giving it
    // an empty list.
    if (!c.denied.empty()) grants.denied[ping] = c.denied;
    Harness h(grants);
    Answer a = h.call(c.command, c.page);
    ASSERT_EQ(a.replies, 1);
    if (c.error) {
      EXPECT_EQ(a.reply.error, *c.error);
      EXPECT_TRUE(h.probe_runs.empty());
    } else {
      ASSERT_TRUE(a.reply.ok) << a.reply.error;
      // The inner n is the argument that Harness::call puts into its calls, so this covers the way
      // in and the way back.
      EXPECT_EQ(a.reply.value, (nlohmann::json{{"pong", {{"n", 1}}}}));
      // The service gets the bare command, without the prefix and its own name, and runs once.
      EXPECT_EQ(h.probe_runs, std::vector<std::string>{"ping"});
    }
  }
}

// The grant is looked up by the whole identifier, but the error names just the command part. For
// plugin:probe|nope|extra that is nope. For plugin:probe the command is empty, which leaves two
// spaces in the text.
TEST(CommandGate, GrantedButUnknownCommandsAreNotFoundByCommandName) {
  CommandGrants grants;
  for (const char* id : {"plugin:probe|nope|extra", "plugin:absent|ping", "plugin:probe"})
    grants.allowed[id] = {grant_for({"*"})};
  Harness h(grants);
  EXPECT_EQ(h.call("plugin:probe|nope|extra").reply.error, "Command nope not found");
  EXPECT_EQ(h.call("plugin:absent|ping").reply.error, "Command ping not found");
  EXPECT_EQ(h.call("plugin:probe").reply.error, "Command  not found");
}

// With the flag set, being local is no longer enough. The call that ends as not found under empty
// tables is now refused at the check, since no grant names it.
TEST(CommandGate, ApplicationFlagPutsLocalApplicationCommandsUnderTheCheck) {
  CommandGrants grants;
  grants.application_flag = true;
  Harness h(grants);
  EXPECT_EQ(h.call("reload_chart").reply.error, "Command reload_chart not allowed by ACL");
}

// After the prefix, the text up to the first bar is the service and the text up to the second bar
// is the command; the rest is dropped. So plugin:updater|check|x|y gives updater and check. The
// prefix is matched with its case.
TEST(CommandGate, SplitsIdentifiers) {
  struct Case {
    const char* id;
    // Needed because empty parts don't decide it: the bare prefix and a text without the prefix
    // both give two empty names.
    bool service;
    const char* name;
    const char* command;
  };
  for (const Case& c : std::vector<Case>{{"plugin:", true, "", ""},
                                         {"plugin:dialog", true, "dialog", ""},
                                         {"plugin:dialog|", true, "dialog", ""},
                                         {"plugin:|message", true, "", "message"},
                                         {"plugin:updater|check|x|y", true, "updater", "check"},
                                         {"Plugin:dialog|message", false, "", ""},
                                         {"dialog|message", false, "", ""}}) {
    SCOPED_TRACE(c.id);
    CommandIdentifier id = split_identifier(c.id);
    EXPECT_EQ(id.is_service, c.service);
    EXPECT_EQ(id.service, c.name);
    EXPECT_EQ(id.command, c.command);
  }
}

}  // namespace
}  // namespace korvanta::page_services
