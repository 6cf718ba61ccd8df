// The page scripts in the engine of the web view (JavaScriptCore) without a web view around them: a plain
// context with a stand-in for the document and the comment node that the shell's end of the channel
// leaves in it, whose listener keeps every text it is given. Each text goes to the real PageBridge, so
// what is checked is the call the shell core reads. The window, the
// page server and the page's attacks are in shell_gtk_test.cpp; this covers what a page cannot reach:
// calls made before the dispatch is installed, and each payload and header form down to the parsed call.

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
// known; the channel's comment node, as the shell's world leaves it, keeps the texts it is sent.
constexpr const char* kEnvironment = R"(
  var window = globalThis;
  var sent = [];
  var nextRandom = 41;
  window.crypto = {getRandomValues: function (a) { a[0] = nextRandom++; return a; }};
  function EventTarget() {}
  EventTarget.prototype.dispatchEvent = function (event) { if (this.heard) this.heard(event); return true; };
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
  // The shell's world, as isolated_channel.js does it when it runs first: its node, with its listener.
  function shellTakes(node) {
    node.heard = function (event) { if (event.type === 'korvanta-message') sent.push(node.data); };
  }
  var channelNode = document.createComment('korvanta-channel');
  document.appendChild(channelNode);
  shellTakes(channelNode);
)";

class PageScriptsInEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = jsc_context_new();
    run(kEnvironment);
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
  void load_scripts(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < scripts_.size(); ++i) ASSERT_EQ(run(scripts_[i].source), "") << i;
  }
  std::vector<std::string> sent() {
    json texts = json::parse(run("JSON.stringify(sent)"));
    run("sent = []");
    return texts.get<std::vector<std::string>>();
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
  run("document.removeChild(channelNode);");
  load_scripts(0, scripts_.size());
  EXPECT_EQ(run("var left = document.lastChild; left && left.nodeType === 8 ? left.data : 'nothing'"),
            "korvanta-channel");
  EXPECT_EQ(run("try { window.ipc.postMessage('early'); 'sent' } catch (e) { e.message }"),
            "the shell message channel is missing");
  EXPECT_EQ(run("left.text === 'korvanta-channel' ? 'untouched' : left.text"), "untouched");
  run("document.removeChild(left); shellTakes(left);");
  run("window.__KORVANTA_INTERNALS__.invoke('korvanta-test|echo', {})");
  auto texts = sent();
  ASSERT_EQ(texts.size(), 1u);
  ASSERT_TRUE(parsed(texts[0]));
  EXPECT_EQ(run("left.text"), "") << "the text does not stay on the node";
}

// Each payload and header form the page may give invoke, as the shell core reads it.
TEST_F(PageScriptsInEngine, InvokeArgumentsReachTheShellAsTheyWereMeant) {
  load_scripts(0, scripts_.size());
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
  load_scripts(0, scripts_.size());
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

// The answer path: the ids in the message name the two callbacks, the promise takes the first answer only.
TEST_F(PageScriptsInEngine, TheAnswerSettlesThePromiseOnce) {
  load_scripts(0, scripts_.size());
  run("var result = []; window.__KORVANTA_INTERNALS__.invoke('x').then("
      "function (v) { result.push('ok:' + v); }, function (e) { result.push('error:' + e); })");
  auto texts = sent();
  ASSERT_EQ(texts.size(), 1u);
  json message = json::parse(texts[0]);
  std::string ok = std::to_string(message["callback"].get<std::uint32_t>());
  std::string err = std::to_string(message["error"].get<std::uint32_t>());
  run("var I = window.__KORVANTA_INTERNALS__; I.runCallback(" + err + ", 'refused'); I.runCallback(" + ok +
      ", 'late'); I.runCallback(" + err + ", 'again')");
  EXPECT_EQ(run("JSON.stringify(result)"), R"(["error:refused"])");
}

}  // namespace
