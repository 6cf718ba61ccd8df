// The page scripts in the engine of the web view (JavaScriptCore) without a web view around them: a plain
// context with a stand-in for the document, in which the shell's end of the channel (isolated_channel.js)
// runs too, its message handler keeping every text it is given. Each text goes to the real PageBridge, so
// what is checked is the call the shell core reads, and the shell's answers and events are the scripts
// the shell core makes. The window, the page server and the page's attacks are in shell_gtk_test.cpp;
// this covers what a page cannot reach: calls made before the dispatch is installed, each payload and
// header form down to the parsed call, and what waits for the shell's answers.

#include <gtest/gtest.h>

#include <jsc/jsc.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/bridge.h"
#include "shell/page_scripts.h"

using nlohmann::json;
using namespace korvanta::shell;

namespace {

constexpr const char* kKey = "5f0c6a0d2b4e8f1a3c5e7092b4d6f8a1c3e5072b4d6f8a0c2e4f6a8b0d2f4a6c";

// What the web view gives the scripts, reduced to what they use. getRandomValues counts up, so the ids are
// known; the shell's message handler keeps each text it is handed, and the document it came from.
constexpr const char* kEnvironment = R"(
  var window = globalThis;
  var sent = [];
  var documents = [];
  var nextRandom = 41;
  window.crypto = {getRandomValues: function (a) { a[0] = nextRandom++; return a; }};
  window.location = {href: 'https://chart.example/chart'};
  window.webkit = {messageHandlers: {ipc: {postMessage: function (m) { documents.push(m[0]); sent.push(m[2]); }}}};
  function EventTarget() {}
  EventTarget.prototype.addEventListener = function (type, listener) {
    (this.listeners || (this.listeners = [])).push({type: type, listener: listener});
  };
  EventTarget.prototype.dispatchEvent = function (event) {
    var self = this;
    (this.listeners || []).forEach(function (l) { if (l.type === event.type) l.listener.call(self, event); });
    return true;
  };
  function Event(type) { this.type = type; }
  function Node() {}
  Node.prototype = Object.create(EventTarget.prototype);
  Object.defineProperty(Node.prototype, 'parentNode', { get: function () { return this.parent || null; } });
  function CharacterData() {}
  CharacterData.prototype = Object.create(Node.prototype);
  Object.defineProperty(CharacterData.prototype, 'data', {
    get: function () { return this.text; }, set: function (v) { this.text = String(v); }
  });
  window.document = {
    lastChild: null,
    appendChild: function (node) { node.parent = this; node.previousSibling = this.lastChild; this.lastChild = node; },
    removeChild: function (node) { if (node === this.lastChild) this.lastChild = node.previousSibling; node.parent = null; },
    createComment: function (text) { var c = new CharacterData(); c.nodeType = 8; c.data = text; return c; }
  };
)";

class PageScriptsInEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = jsc_context_new();
    ASSERT_EQ(run(kEnvironment), "");
    ServiceRegistry services;
    services.add({"dialog", PageScript{dialog_service_script(), true}, nullptr, nullptr});
    services.add({"webview", PageScript{webview_service_script(), true}, nullptr, nullptr});
    scripts_ = build_page_script_list(BridgeSettings{kKey, "main", "main", false}, services);
  }
  void TearDown() override { g_object_unref(context_); }

  // Runs code; the text of the value it ends with, or "exception: ..." when it throws.
  std::string run(const std::string& code) {
    JSCValue* value = jsc_context_evaluate(context_, code.c_str(), static_cast<gssize>(code.size()));
    std::string out;
    if (JSCException* e = jsc_context_get_exception(context_)) {
      out = std::string("exception: ") + jsc_exception_get_name(e) + ": " + jsc_exception_get_message(e);
      jsc_context_clear_exception(context_);
    } else if (jsc_value_is_string(value)) {
      gchar* text = jsc_value_to_string(value);
      out = text;
      g_free(text);
    }
    g_object_unref(value);
    return out;
  }
  // The shell's world, as the backend runs it: in the web view it has a global object of its own.
  void load_shell_world() { ASSERT_EQ(run(isolated_channel_script()), ""); }
  void load_scripts(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < scripts_.size(); ++i) ASSERT_EQ(run(scripts_[i].source), "") << i;
  }
  // Both worlds, the shell's first.
  void load_all() {
    load_shell_world();
    load_scripts(0, scripts_.size());
  }
  std::vector<std::string> sent() {
    json texts = json::parse(run("JSON.stringify(sent)"));
    run("sent = []");
    return texts.get<std::vector<std::string>>();
  }
  // The identity the shell's world gave the document, as its messages carry it.
  std::string document_id() { return run("documents[documents.length - 1] || ''"); }
  // The one call sent since the last look, as the shell reads it: its ids for success and for failure.
  std::pair<std::uint32_t, std::uint32_t> sent_call_ids() {
    auto texts = sent();
    EXPECT_EQ(texts.size(), 1u);
    if (texts.size() != 1) return {0, 0};
    json message = json::parse(texts[0]);
    return {message["callback"].get<std::uint32_t>(), message["error"].get<std::uint32_t>()};
  }
  // The call the shell core reads from one text, or none when it drops the text.
  static std::optional<PageCall> parsed(const std::string& text) {
    std::optional<PageCall> out;
    PageBridge bridge(
        "main", "main",
        [&](PageCall call, PageReplyFn) {
          out = std::move(call);
          return PageCallVerdict::Taken;
        },
        PageBridge::Backend{[](std::function<void()>) { return true; }, [](const std::string&) {}, nullptr});
    bridge.receive(PageBridge::Sender{"document", "https://chart.example/"}, text);
    return out;
  }

  JSCContext* context_ = nullptr;
  std::vector<PageScript> scripts_;
};

TEST_F(PageScriptsInEngine, CallsBeforeTheDispatchWaitAndLeaveInOrder) {
  // Message channel, bootstrap and transport, but not yet the core that installs the dispatch.
  load_shell_world();
  load_scripts(0, 3);
  const std::string post = "window.__KORVANTA_INTERNALS__.postMessage";
  run("var early = {n: 1}; " + post +
      "({cmd: 'first', callback: 1, error: 2, payload: early, options: {headers: {}}}); early.n = 99;");
  run(post + "({cmd: 'second', callback: 3, error: 4, options: {headers: {a: 'b'}}});");
  // A dispatch that is not the channel's own is ignored: it receives nothing, and nothing leaves yet.
  run("var stolen = []; window.__KORVANTA_INTERNALS__.installDispatch(function (t) { stolen.push(t); });");
  EXPECT_TRUE(sent().empty());

  load_scripts(3, scripts_.size());
  auto texts = sent();
  ASSERT_EQ(texts.size(), 2u);
  auto first = parsed(texts[0]), second = parsed(texts[1]);
  ASSERT_TRUE(first && second) << texts[0] << "\n" << texts[1];
  EXPECT_EQ(first->command, "first");
  EXPECT_EQ(first->args, (json{{"n", 1}})) << "the payload is read when the call is made";
  EXPECT_EQ(first->key, kKey);
  EXPECT_EQ(second->command, "second");
  EXPECT_EQ(second->args, json::object());
  EXPECT_EQ(second->headers, (std::map<std::string, std::string>{{"a", "b"}}));
  EXPECT_EQ(run("JSON.stringify(stolen)"), "[]");

  // Once installed, a call leaves at once.
  run("window.__KORVANTA_INTERNALS__.invoke('third', {})");
  ASSERT_EQ(sent().size(), 1u);
}

// The engine runs the shell's world and the page's in either order. When the page's runs first, its
// channel leaves the node for the shell's world and refuses to write a text until the shell has taken
// the node out of the document: no page script could see it there.
TEST_F(PageScriptsInEngine, TheChannelWaitsForTheShellsWorldToTakeItsNode) {
  load_scripts(0, scripts_.size());
  EXPECT_EQ(run("var left = document.lastChild; left && left.nodeType === 8 ? left.data : 'nothing'"),
            "korvanta-channel");
  EXPECT_EQ(run("try { window.ipc.postMessage('early'); 'sent' } catch (e) { e.message }"),
            "the shell message channel is missing");
  EXPECT_EQ(run("left.text === 'korvanta-channel' ? 'untouched' : left.text"), "untouched");
  load_shell_world();
  EXPECT_EQ(run("document.lastChild === null ? 'taken' : 'left'"), "taken");
  run("window.__KORVANTA_INTERNALS__.invoke('korvanta-test|echo', {})");
  auto texts = sent();
  ASSERT_EQ(texts.size(), 1u);
  ASSERT_TRUE(parsed(texts[0]));
  EXPECT_EQ(run("left.text"), "") << "the text does not stay on the node";
}

// Each payload and header form the page may give invoke, as the shell core reads it.
TEST_F(PageScriptsInEngine, InvokeArgumentsReachTheShellAsTheyWereMeant) {
  load_all();
  struct Case {
    const char* name;
    const char* call;  // arguments of invoke after the command
    json args;
    std::map<std::string, std::string> headers;
  };
  const Case cases[] = {
      {"no arguments", "", json::object(), {}},
      {"plain object", "{a: [1, 'two', null], s: 'q\"uote\\u00e9'}", {{"a", {1, "two", nullptr}}, {"s", "q\"uote\u00e9"}}, {}},
      {"ArrayBuffer", "new Uint8Array([0, 127, 255]).buffer", json::array({0, 127, 255}), {}},
      {"empty ArrayBuffer", "new ArrayBuffer(0)", json::array(), {}},
      {"typed array: its own bytes", "new Uint16Array(new Uint8Array([1, 2, 3, 4, 5, 6]).buffer, 2, 1)",
       json::array({3, 4}), {}},
      {"DataView", "new DataView(new Uint8Array([9, 8, 7]).buffer, 1)", json::array({8, 7}), {}},
      {"a function has no JSON: the shell reads no arguments", "function () {}", json::object(), {}},
      {"headers object, names lower-cased, values as text", "{}, {headers: {'X-One': 1, 'x-two': 'b'}}",
       json::object(), {{"x-one", "1"}, {"x-two", "b"}}},
      {"headers as pairs", "{}, {headers: [['A-B', 'c'], ['D', false]]}", json::object(), {{"a-b", "c"}, {"d", "false"}}},
      {"no headers", "{}, {headers: null}", json::object(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string call = std::string("window.__KORVANTA_INTERNALS__.invoke('korvanta-test|echo'") +
                       (*c.call ? std::string(", ") + c.call : "") + ")";
    run(call);
    auto texts = sent();
    ASSERT_EQ(texts.size(), 1u);
    auto got = parsed(texts[0]);
    ASSERT_TRUE(got) << texts[0];
    EXPECT_EQ(got->command, "korvanta-test|echo");
    EXPECT_EQ(got->key, kKey);
    EXPECT_EQ(got->args, c.args) << texts[0];
    EXPECT_EQ(got->headers, c.headers);
  }
}

// What the transport refuses: callback ids that are not the registry's, a command that is not text, and
// arguments JSON cannot carry. Nothing is sent; invoke's promise is rejected with the reason.
TEST_F(PageScriptsInEngine, WhatCannotBeACallIsRefusedBeforeAnythingIsSent) {
  load_all();
  const char* bad_ids[] = {"0", "-1", "1.5", "4294967296", "NaN", "'7'", "{valueOf: function () { return 7; }}"};
  for (const char* id : bad_ids) {
    SCOPED_TRACE(id);
    std::string out = run(std::string("window.__KORVANTA_INTERNALS__.postMessage({cmd: 'x', callback: ") + id +
                          ", error: 2, payload: {}})");
    EXPECT_EQ(out, "exception: TypeError: invalid callback id");
  }
  EXPECT_EQ(run("window.__KORVANTA_INTERNALS__.postMessage({cmd: 5, callback: 1, error: 2})"),
            "exception: TypeError: the command must be a string");
  EXPECT_TRUE(sent().empty());

  run("var outcome; window.__KORVANTA_INTERNALS__.invoke('x', {big: 1n}).catch(function (e) { outcome = e; })");
  EXPECT_EQ(run("outcome"), "JSON.stringify cannot serialize BigInt.");
  run("outcome = undefined; window.__KORVANTA_INTERNALS__.invoke('x', {get bad() { throw new Error('no'); }})"
      ".catch(function (e) { outcome = e; })");
  EXPECT_EQ(run("outcome"), "no");
  EXPECT_TRUE(sent().empty());
}

// The answer path: the ids in the message name the two callbacks, and only the shell's answer, for this
// document, settles the promise, once. The page's runCallback with those ids, a receiver of its own on the
// channel and an answer for another document do nothing. The answer arrives as the service gave it.
TEST_F(PageScriptsInEngine, OnlyTheShellsAnswerSettlesThePromiseOnce) {
  load_all();
  run("var result = []; window.__KORVANTA_INTERNALS__.invoke('x').then("
      "function (v) { result.push(['ok', v]); }, function (e) { result.push(['error', e]); })");
  const auto [ok, err] = sent_call_ids();
  const std::string document = document_id();
  ASSERT_EQ(document.size(), 32u);
  run("var I = window.__KORVANTA_INTERNALS__; I.runCallback(" + std::to_string(ok) + ", 'forged'); I.runCallback(" +
      std::to_string(err) + ", 'forged')");
  run("var stolen = []; window.ipc.receive(function (t) { stolen.push(t); })");
  run(page_callback_script("another document", ok, "elsewhere"));
  run("var flushed = false; Promise.resolve().then(function () { flushed = true; })");
  EXPECT_EQ(run("flushed && JSON.stringify(result)"), "[]");

  const json hostile = "</script>\u2028\"); alert(1); //\u00e9";
  run(page_callback_script(document, err, hostile));
  run(page_callback_script(document, ok, "late"));
  run(page_callback_script(document, err, "again"));
  run("flushed = false; Promise.resolve().then(function () { flushed = true; })");
  EXPECT_EQ(json::parse(run("flushed && JSON.stringify(result)")), json::array({json::array({"error", hostile})}));
  EXPECT_EQ(run("JSON.stringify(stolen)"), "[]");
  EXPECT_EQ(run("String(window.__KORVANTA_INTERNALS__.dispatchEvent)"), "undefined");
}

// A listener exists only once the shell's answer to its listen call has named its event id; an event then
// reaches it by that id. What the page does itself (runCallback with the call's ids) adds none.
TEST_F(PageScriptsInEngine, ListenersComeOnlyFromTheShellsAnswer) {
  load_all();
  const std::string event = "korvanta://drag-enter";
  const json payload = {{"paths", {"/srv/charts/private.txt"}}};
  run("var got = [], listened = []; window.__KORVANTA_INTERNALS__.listen('korvanta://drag-enter', "
      "function (e) { got.push(e); }).then(function (unlisten) { listened.push(unlisten); })");
  const auto [ok, err] = sent_call_ids();
  const std::string document = document_id();
  run("window.__KORVANTA_INTERNALS__.runCallback(" + std::to_string(ok) + ", 7)");
  run(page_event_script(document, event, 7, payload));
  EXPECT_EQ(run("JSON.stringify([got, listened.length])"), "[[],0]") << "the page accepted its own listener";

  run(page_callback_script(document, ok, 7));
  run(page_event_script(document, event, 8, payload));
  run(page_event_script(document, "korvanta://drag-drop", 7, payload));
  run(page_event_script("another document", event, 7, payload));
  run(page_event_script(document, event, 7, payload));
  EXPECT_EQ(json::parse(run("JSON.stringify(got)")),
            json::array({{{"event", event}, {"id", 7}, {"payload", payload}}}));

  run("var unlistened; Promise.resolve().then(function () { unlistened = listened[0](); })");
  const auto unlisten = json::parse(sent().at(0));
  EXPECT_EQ(unlisten["cmd"], "plugin:event|unlisten");
  EXPECT_EQ(unlisten["payload"], (json{{"event", event}, {"eventId", 7}}));
  run(page_event_script(document, event, 7, payload));
  EXPECT_EQ(run("String(got.length)"), "1") << "an event after unlisten";
}

// At most kMaxWaitingCalls calls wait for their answers; one more is refused at once and never sent, so a
// flood leaves nothing waiting for an answer the shell's flood limit would never give. Once an answer has
// come, the next call goes out again.
TEST_F(PageScriptsInEngine, TooManyWaitingCallsAreRefusedUnsent) {
  load_all();
  const int limit = PageBridge::kMaxWaitingCalls;
  run("var refused = []; var I = window.__KORVANTA_INTERNALS__; for (var i = 0; i < " + std::to_string(limit + 2) +
      "; i++) I.invoke('x', {n: i}).catch(function (e) { refused.push(e); })");
  auto texts = sent();
  ASSERT_EQ(texts.size(), static_cast<std::size_t>(limit));
  run("var flushed = false; Promise.resolve().then(function () { flushed = true; })");
  EXPECT_EQ(json::parse(run("flushed && JSON.stringify(refused)")),
            json::array({"too many calls are waiting for the shell's answer",
                         "too many calls are waiting for the shell's answer"}));

  const json first = json::parse(texts[0]);
  run(page_callback_script(document_id(), first["error"].get<std::uint32_t>(), "answered"));
  run("I.invoke('x', {n: 'after'})");
  texts = sent();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(json::parse(texts[0])["payload"], (json{{"n", "after"}}));
}

}  // namespace
