// The page bridge without any window: what a message turns into, which messages are dropped, and how the
// one answer of a call reaches (or does not reach) the page.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/bridge.h"
#include "shell/page_scripts.h"

using nlohmann::json;
using namespace korvanta::shell;

namespace {

// A bridge whose main thread is a queue the test runs by hand, whose page records the scripts it is
// given, and whose clock the test moves. Calls are kept with their reply functions; a call carrying the
// key "wrong-key" is dropped as the gate drops it.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { bridge_ = make_bridge(); }

  // The backend's functions and the call handler all capture the fixture, so the bridge must not
  // outlive it.
  std::unique_ptr<PageBridge> make_bridge() {
    PageBridge::Backend backend;
    // Replies may come from other threads, so the queue is locked. Returning true tells the bridge
    // that the work was accepted; it runs when the test calls run_posted().
    backend.post_to_main = [this](std::function<void()> work) {
      std::lock_guard lock(mutex_);
      posted_.push_back(std::move(work));
      return true;
    };
    // Needs no lock: scripts arrive here from run_posted() or emit(), both of which the tests call
    // on their own thread.
    backend.evaluate = [this](const std::string& script) { evaluated_.push_back(script); };
    backend.now = [this] { return now_; };
    return std::make_unique<PageBridge>(
        "main", "main-view",
        [this](PageCall call, PageReplyFn reply) {
          // The key is read before the next line moves the call away. A call with the wrong key is
          // still recorded in calls_, so a count of calls_ includes it.
          const bool wrong = call.key == "wrong-key";
          calls_.push_back({std::move(call), reply});
          return wrong ? PageCallVerdict::WrongKey : PageCallVerdict::Taken;
        },
        std::move(backend));
  }

  // A message from the chart's document, or from another one.
  void receive(const std::string& text, const std::string& url = "https://chart.example/chart",
               const std::string& document = "document-1") {
    // Tests that don't name a document share "document-1", and with it that document's limits,
    // listeners and refusal log.
    bridge_->receive(PageBridge::Sender{document, url}, text);
  }

  // The work posted so far, run as the main thread would.
  void run_posted() {
    std::vector<std::function<void()>> work;
    {
      // The queue is swapped out under the lock and run after it is released. Work that posts more
      // work would otherwise lock the same mutex twice; what it posts waits for the next
      // run_posted().
      std::lock_guard lock(mutex_);
      work.swap(posted_);
    }
    for (auto& w : work) w();
  }

  // A well-formed message, changed by `edit`.
  static std::string message(const std::function<void(json&)>& edit = nullptr) {
    // A success runs callback 11 and a failure runs callback 12, so the id in a recorded script
    // shows which way the call was answered.
    json m = {{"cmd", "plugin:dialog|message"},
              {"callback", 11},
              {"error", 12},
              {"payload", {{"message", "hi"}}},
              {"options", {{"headers", json::object()}}},
              {"key", "invoke-key"}};
    if (edit) edit(m);
    return m.dump();
  }

  // Sends a well-formed message and returns the reply function of the call it made.
  PageReplyFn call() {
    // Expects exactly one recorded call, so a test that calls this again must clear calls_ first.
    // If no call was made, the expectation fails and a reply that does nothing is returned, which
    // avoids reading back() of an empty vector.
    receive(message());
    EXPECT_EQ(calls_.size(), 1u);
    return calls_.empty() ? PageReplyFn([](PageReply) {}) : calls_.back().reply;
  }

  // One call as the handler got it, with the function that answers it. The test decides when to
  // reply, or whether to reply at all.
  struct Received {
    PageCall call;
    PageReplyFn reply;
  };
  // Guards posted_ alone; the other members are used from the test's thread.
  std::mutex mutex_;
  std::vector<std::function<void()>> posted_;
  std::vector<std::string> evaluated_;
  std::vector<Received> calls_;
  // Stands still unless a test moves it, so by default all messages of a test fall within the same
  // second of the rate limits.
  std::chrono::steady_clock::time_point now_{};
  // Declared last and therefore destroyed first, while the queue and the vectors its functions use
  // still exist.
  std::unique_ptr<PageBridge> bridge_;
};

TEST_F(BridgeTest, AWellFormedMessageBecomesAPageCall) {
  // The query is part of the address: page_url below must equal the whole text, not a trimmed
  // form.
  receive(message(), "https://chart.example/chart?x=1");
  ASSERT_EQ(calls_.size(), 1u);
  const PageCall& c = calls_[0].call;
  EXPECT_EQ(c.command, "plugin:dialog|message");
  EXPECT_EQ(c.key, "invoke-key");
  EXPECT_EQ(c.args, json({{"message", "hi"}}));
  EXPECT_EQ(c.window_label, "main");
  EXPECT_EQ(c.webview_label, "main-view");
  EXPECT_EQ(c.page_url, "https://chart.example/chart?x=1");
  EXPECT_TRUE(c.headers.empty());
}

TEST_F(BridgeTest, PayloadIsPassedAsItIsAndAbsentOrNullGivesAnEmptyObject) {
  // An array and a string are valid payloads too; they are not wrapped in an object or refused.
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    json args;
  } cases[] = {
      {"absent", [](json& m) { m.erase("payload"); }, json::object()},
      {"null", [](json& m) { m["payload"] = nullptr; }, json::object()},
      {"array", [](json& m) { m["payload"] = {1, 2, 3}; }, {1, 2, 3}},
      {"string", [](json& m) { m["payload"] = "text"; }, "text"},
  };
  for (const auto& c : cases) {
    calls_.clear();
    // An empty sender address does not stop a message from becoming a call.
    receive(message(c.edit), "");
    ASSERT_EQ(calls_.size(), 1u) << c.name;
    EXPECT_EQ(calls_[0].call.args, c.args) << c.name;
  }
}

TEST_F(BridgeTest, MalformedMessagesAreDropped) {
  // Covers text that is not JSON, JSON that is not an object, and a complete object followed by
  // more text, which must not be read as far as it goes.
  const std::string texts[] = {"", "{", "not json", "[1, 2]", "\"cmd\"", "null", "{\"cmd\": \"a\"} trailing"};
  for (const auto& text : texts) receive(text, "");

  // The large ids are 2^32 and 2^64-1. Cut to 32 bits they would become 0 and 4294967295, both
  // valid ids, so the range has to be checked before the number is narrowed.
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
  } cases[] = {
      {"no cmd", [](json& m) { m.erase("cmd"); }},
      {"cmd not a string", [](json& m) { m["cmd"] = 5; }},
      {"no key", [](json& m) { m.erase("key"); }},
      {"key null", [](json& m) { m["key"] = nullptr; }},
      {"no callback", [](json& m) { m.erase("callback"); }},
      {"no error callback", [](json& m) { m.erase("error"); }},
      {"callback as a string", [](json& m) { m["callback"] = "11"; }},
      {"callback negative", [](json& m) { m["callback"] = -1; }},
      {"callback fractional", [](json& m) { m["callback"] = 1.5; }},
      {"callback beyond 32 bits", [](json& m) { m["callback"] = 4294967296ull; }},
      {"error callback beyond 32 bits", [](json& m) { m["error"] = 18446744073709551615ull; }},
  };
  for (const auto& c : cases) receive(message(c.edit), "");

  EXPECT_TRUE(calls_.empty());
  // An answer would sit in the queue until this runs; without it the next expectation would hold
  // even if a dropped message had been answered.
  run_posted();
  EXPECT_TRUE(evaluated_.empty()) << "a dropped message gets no answer";
}

// A page can post any text. One nested deeper than 64 levels of objects and arrays is dropped: a payload
// nested 100000 deep once overflowed the main thread's stack while the bridge copied it.
TEST_F(BridgeTest, MessagesNestedTooDeeplyAreDropped) {
  // Two levels give "[[]]".
  auto arrays = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // Two levels give {"a":{"a":1}}; the innermost value is a number and adds no level.
  auto objects = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "{\"a\":";
    return text + "1" + std::string(levels, '}');
  };
  // The deep text is spliced over the nine characters of "PAYLOAD" with its quotes, after the
  // message has been serialized. The test thus never builds or dumps a json value 100000 levels
  // deep itself.
  auto with_payload = [](const std::string& payload_text) {
    std::string m = message([](json& m) { m["payload"] = "PAYLOAD"; });
    return m.replace(m.find("\"PAYLOAD\""), 9, payload_text);
  };
  // The message object is level 1, so a payload of 63 levels makes 64 and is read, while 64 makes
  // 65 and is dropped. For the array's second value the sum is 1 + 1 + 63 = 65, though its sibling
  // reaches just 64. For the headers it is message, options and headers, then 62 arrays, again 65.
  const struct {
    const char* name;
    std::string text;
    bool read;
  } cases[] = {
      {"64 levels of arrays, the message included", with_payload(arrays(63)), true},
      {"65 levels of arrays", with_payload(arrays(64)), false},
      {"64 levels of objects", with_payload(objects(63)), true},
      {"65 levels of objects", with_payload(objects(64)), false},
      {"the deep value second in its array", with_payload("[" + arrays(62) + "," + arrays(63) + "]"), false},
      {"deep inside the headers", message([&](json& m) { m["options"]["headers"]["x"] = json::parse(arrays(62)); }),
       false},
      {"a payload 100000 levels deep", with_payload(arrays(100000)), false},
      {"a text that is only brackets", arrays(100000), false},
  };
  for (const auto& c : cases) {
    calls_.clear();
    receive(c.text, "");
    EXPECT_EQ(calls_.size(), c.read ? 1u : 0u) << c.name;
  }
}

TEST_F(BridgeTest, CallbackIdsAtTheEdgesOf32BitsAreKept) {
  // Both ends of the range in one message: 2^32-1 for success and 0 for failure. Zero is a real id
  // and must not be taken for a missing one.
  receive(message([](json& m) {
            m["callback"] = 4294967295u;
            m["error"] = 0;
          }),
          "");
  ASSERT_EQ(calls_.size(), 1u);
  PageReplyFn failing = calls_[0].reply;
  // A failure picks the error id, so the expected script names callback 0.
  failing(PageReply::failure("no"));
  run_posted();
  EXPECT_EQ(evaluated_, std::vector<std::string>{page_callback_script("document-1", 0, "no")});

  receive(message([](json& m) { m["callback"] = 4294967295u; }), "");
  // calls_ still holds the first call, hence back().
  calls_.back().reply(PageReply::success(true));
  run_posted();
  EXPECT_EQ(evaluated_.back(), page_callback_script("document-1", 4294967295u, true));
}

// Each call is the sending document's: its address as the backend read it with the message, whatever
// the window shows by the time the message is read; and its answer is for that document alone.
TEST_F(BridgeTest, ACallCarriesTheAddressOfTheDocumentThatSentIt) {
  // The two documents alternate, so the third call would get the wrong address if the bridge
  // remembered the latest page instead of using each message's own sender.
  receive(message(), "https://elsewhere.example/leaving", "leaving");
  receive(message(), "https://chart.example/chart", "arriving");
  receive(message(), "https://elsewhere.example/leaving", "leaving");
  ASSERT_EQ(calls_.size(), 3u);
  EXPECT_EQ(calls_[0].call.page_url, "https://elsewhere.example/leaving");
  EXPECT_EQ(calls_[1].call.page_url, "https://chart.example/chart");
  EXPECT_EQ(calls_[2].call.page_url, "https://elsewhere.example/leaving");
  // Both calls use callback id 11; the document id in the script is what keeps the two answers
  // apart.
  calls_[0].reply(PageReply::success(1));
  calls_[1].reply(PageReply::success(2));
  run_posted();
  EXPECT_EQ(evaluated_, (std::vector<std::string>{page_callback_script("leaving", 11, 1),
                                                  page_callback_script("arriving", 11, 2)}));
}

// Events go only to the listeners the shell accepted for a document: a listen call of that document whose
// answer, an event id, has reached it. A refused listen, an answer that is no event id, one not yet
// delivered, another document's listener, one unlistened and every listener of a replaced page get none.
TEST_F(BridgeTest, EventsGoOnlyToListenersTheShellAcceptedForTheDocument) {
  const std::string enter = "korvanta://drag-enter", drop = "korvanta://drag-drop";
  const json payload = {{"paths", {"/srv/charts/private.txt"}}, {"position", {{"x", 1}, {"y", 2}}}};
  // Sends one command from the given document and returns its reply function, so each step below
  // can choose its answer or leave it out.
  auto call_from = [&](const std::string& document, const std::string& command, json args) {
    receive(message([&](json& m) {
              m["cmd"] = command;
              m["payload"] = args;
            }),
            "https://chart.example/chart", document);
    return calls_.back().reply;
  };
  auto listen = [&](const std::string& document, const std::string& event) {
    return call_from(document, "plugin:event|listen", {{"event", event}, {"target", {{"kind", "Any"}}}});
  };
  // Clears the scripts of earlier answers first, so the result holds just what this emit
  // evaluated. The queue is not run here: emit hands its scripts to the backend directly.
  auto emitted = [&](const std::string& event) {
    evaluated_.clear();
    bridge_->emit(event, payload);
    return evaluated_;
  };
  using Scripts = std::vector<std::string>;

  EXPECT_EQ(emitted(enter), Scripts{}) << "no listener at all";
  // Five attempts that must not register a listener: a refusal, an id sent as a string, a negative
  // id, a valid id given to a different command, and a listen with no answer yet.
  listen("document-1", enter)(PageReply::failure("Command plugin:event|listen not allowed by ACL"));
  listen("document-1", enter)(PageReply::success("7"));
  listen("document-1", enter)(PageReply::success(-7));
  call_from("document-1", "plugin:event|other", {{"event", enter}})(PageReply::success(7));
  PageReplyFn unanswered = listen("document-1", enter);
  // Delivers the four answers, so the silence that follows comes from what they contain and not
  // from their still being queued.
  run_posted();
  EXPECT_EQ(emitted(enter), Scripts{}) << "refused, not an event id, not a listen call, or not answered";

  // One id is a signed and the other an unsigned json number; both count as event ids.
  listen("document-1", enter)(PageReply::success(7));
  listen("document-2", drop)(PageReply::success(8u));
  EXPECT_EQ(emitted(enter), Scripts{}) << "answered, but the answer has not reached the page";
  run_posted();
  // Each event reaches the document that listened for it, under that listener's id: 7 for
  // document-1 and 8 for document-2.
  EXPECT_EQ(emitted(enter), Scripts{page_event_script("document-1", enter, 7, payload)});
  EXPECT_EQ(emitted(drop), Scripts{page_event_script("document-2", drop, 8, payload)});

  // Id 7 belongs to document-1, so the same id and event sent by document-2 must change nothing.
  call_from("document-2", "plugin:event|unlisten", {{"event", enter}, {"eventId", 7}});
  EXPECT_EQ(emitted(enter), Scripts{page_event_script("document-1", enter, 7, payload)})
      << "another document cannot unlisten it";
  // The returned reply function is not used: unlisten takes effect when the message is received.
  call_from("document-1", "plugin:event|unlisten", {{"event", enter}, {"eventId", 7}});
  EXPECT_EQ(emitted(enter), Scripts{}) << "unlistened, before any answer";

  // The listen still open from before is answered after the replacement. Its answer must neither
  // reach the new page nor register a listener there.
  bridge_->page_replaced();
  unanswered(PageReply::success(9));
  run_posted();
  EXPECT_EQ(emitted(enter), Scripts{});
  EXPECT_EQ(emitted(drop), Scripts{}) << "the replaced page's listeners are gone";
}

// What one document may send: one message of at most 1 MiB, at most 1000 messages and 16 MiB in one
// second. Beyond that its messages are refused (never read, never answered) until its next second; other
// documents are counted apart.
TEST_F(BridgeTest, WhatOneDocumentSendsIsBounded) {
  const std::string call_text = message();
  // The three characters of PAD make way for size - text.size() + 3 letters: a 100-byte text
  // padded to 1000 gets 903, and 100 - 3 + 903 = 1000. The size must not be smaller than the
  // unpadded text, or the unsigned subtraction wraps.
  auto padded = [&](std::size_t size) {  // a well-formed call of exactly `size` bytes
    std::string text = message([](json& m) { m["payload"] = "PAD"; });
    return text.replace(text.find("PAD"), 3, std::string(size - text.size() + 3, 'p'));
  };
  {
    SCOPED_TRACE("the size of one message");
    // The limit is inclusive: exactly kMaxMessageBytes is taken, one byte more is refused. Each
    // block uses documents of its own, so no count carries over from one to the next.
    receive(padded(PageBridge::kMaxMessageBytes), "https://chart.example/chart", "sizes");
    receive(padded(PageBridge::kMaxMessageBytes + 1), "https://chart.example/chart", "sizes");
    EXPECT_EQ(calls_.size(), 1u);
  }
  {
    SCOPED_TRACE("messages in one second");
    calls_.clear();
    // The clock stands still in this loop, so the 50 messages beyond the limit fall in the same
    // second and are refused.
    for (int i = 0; i < PageBridge::kMaxMessagesPerSecond + 50; ++i) receive(call_text, "https://a.example/", "many");
    EXPECT_EQ(calls_.size(), static_cast<std::size_t>(PageBridge::kMaxMessagesPerSecond));
    receive(call_text, "https://b.example/", "another document");
    EXPECT_EQ(calls_.size(), static_cast<std::size_t>(PageBridge::kMaxMessagesPerSecond) + 1);
    // At 999 ms the second that began with the first message is still running; at 1000 ms a new
    // one begins. The messages refused in between do not prolong the wait.
    now_ += std::chrono::milliseconds(999);
    receive(call_text, "https://a.example/", "many");
    EXPECT_EQ(calls_.size(), static_cast<std::size_t>(PageBridge::kMaxMessagesPerSecond) + 1);
    now_ += std::chrono::milliseconds(1);
    receive(call_text, "https://a.example/", "many");
    EXPECT_EQ(calls_.size(), static_cast<std::size_t>(PageBridge::kMaxMessagesPerSecond) + 2) << "a new second";
  }
  {
    SCOPED_TRACE("bytes in one second");
    calls_.clear();
    const std::string large = padded(PageBridge::kMaxMessageBytes);
    // 16 MiB divided by 1 MiB gives 16, so 19 messages are sent and 16 taken. That is far below
    // the limit on the number of messages, which leaves the byte limit as the one being tested.
    const std::size_t fit = PageBridge::kMaxBytesPerSecond / large.size();
    for (std::size_t i = 0; i < fit + 3; ++i) receive(large, "https://a.example/", "heavy");
    EXPECT_EQ(calls_.size(), fit);
  }
  // The test replied to none of the calls that were taken, so a script here could only be an
  // answer to a refused message.
  run_posted();
  EXPECT_TRUE(evaluated_.empty());
}

// Every refusal of a document (too large, too many, not a call, the wrong key) writes one line for that
// document, the first; a document of its own writes its own line. The line names the page's origin only.
TEST_F(BridgeTest, RefusalsAreLoggedOncePerDocument) {
  // This text is not valid JSON either, yet the expected line speaks of its size: the size is
  // checked before the text is read.
  const std::string oversized(PageBridge::kMaxMessageBytes + 1, '{');
  // A well-formed message that gets past the bridge's own checks. The handler's WrongKey verdict
  // is what leads to the log line.
  const std::string wrong_key = message([](json& m) { m["key"] = "wrong-key"; });
  // Each case begins with a different reason and goes on with others, which must not add a second
  // line for the same document.
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    const char* logged;
  } cases[] = {
      {"too large first", {oversized, "not a call", wrong_key, oversized}, "a message larger than 1 MiB"},
      {"not a call first", {"not a call", oversized, "not a call"}, "a message that is not a command call"},
      {"the wrong key first", {wrong_key, wrong_key, "[]"}, "a call whose invoke key did not match this launch's key"},
  };
  int document = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    // A new id for each case, since a document that has already been logged would stay silent.
    const std::string id = "document-" + std::to_string(++document);
    for (const auto& text : c.texts) receive(text, "https://chart.example:8443/path?secret=1#f", id);
    receive(message(), "https://chart.example:8443/path?secret=1#f", id);  // refusals do not stop its calls
    const std::string log = testing::internal::GetCapturedStderr();
    // Comparing the whole output also proves that there is just one line. The port belongs to the
    // origin and stays; path, query and fragment are left out.
    EXPECT_EQ(log, std::string("korvanta: refused a page message from https://chart.example:8443: ") + c.logged +
                       "; further refusals for that page are not logged\n");
    // Wrong-key calls are recorded as well, so the last entry is checked: it must be the good call
    // sent after the refusals.
    EXPECT_EQ(calls_.back().call.key, "invoke-key");
  }
  {
    SCOPED_TRACE("too many messages");
    testing::internal::CaptureStderr();
    const std::string call_text = message();
    // Of 3000 messages at one moment the first 1000 are taken; the other 2000 share a single line.
    // The address about:blank has no origin to name, so the line says so.
    for (int i = 0; i < 3 * PageBridge::kMaxMessagesPerSecond; ++i) receive(call_text, "about:blank", "flood");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "korvanta: refused a page message from a page without an origin: more than 1000 messages in one "
              "second; further refusals for that page are not logged\n");
  }
}

TEST_F(BridgeTest, HeaderNamesAreLowerCasedAndOnlyStringValuesKept) {
  using Headers = std::map<std::string, std::string>;
  // The bytes c3 84 are one non-ASCII letter in UTF-8. They must come through unchanged while the
  // X before them is lowered; lowering byte by byte under some locale could break the character.
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    Headers headers;
  } cases[] = {
      {"mixed case names", [](json& m) { m["options"]["headers"] = {{"X-Korvanta-Channel", "42"}, {"ACCEPT", "a/b"}}; },
       Headers{{"x-korvanta-channel", "42"}, {"accept", "a/b"}}},
      {"values are kept as they are", [](json& m) { m["options"]["headers"] = {{"x-v", " Mixed Case "}}; },
       Headers{{"x-v", " Mixed Case "}}},
      {"only ASCII letters are lowered", [](json& m) { m["options"]["headers"] = {{"X-\xc3\x84", "v"}}; },
       Headers{{"x-\xc3\x84", "v"}}},
      {"non-string values skipped",
       [](json& m) {
         // Other values are left out, not turned into text: the number 1 does not become "1".
         m["options"]["headers"] = {{"x-number", 1},           {"x-bool", true},           {"x-null", nullptr},
                                    {"x-object", {{"a", 1}}}, {"x-array", json::array()}, {"x-string", "s"}};
       },
       Headers{{"x-string", "s"}}},
      {"no options", [](json& m) { m.erase("options"); }, Headers{}},
      {"options not an object", [](json& m) { m["options"] = "headers"; }, Headers{}},
      {"headers not an object", [](json& m) { m["options"]["headers"] = json::array({"x-a", "1"}); }, Headers{}},
  };
  for (const auto& c : cases) {
    calls_.clear();
    receive(message(c.edit), "");
    // Unusable options or headers cost the call its headers but do not drop it.
    ASSERT_EQ(calls_.size(), 1u) << c.name;
    EXPECT_EQ(calls_[0].call.headers, c.headers) << c.name;
  }
}

TEST_F(BridgeTest, TheReplyScriptRunsTheCallbackForSuccessOrTheOneForFailure) {
  PageReplyFn ok = call();
  ok(PageReply::success({{"answer", 42}}));
  // call() expects a single recorded call. The reply function taken above is a copy and stays
  // usable after the clear.
  calls_.clear();
  PageReplyFn failing = call();
  failing(PageReply::failure("Command x not allowed by ACL"));
  // Both replies have been given, but their scripts are still waiting in the queue.
  EXPECT_TRUE(evaluated_.empty()) << "scripts run on the main thread only";
  run_posted();
  EXPECT_EQ(evaluated_,
            (std::vector<std::string>{page_callback_script("document-1", 11, {{"answer", 42}}),
                                      page_callback_script("document-1", 12, "Command x not allowed by ACL")}));
}

TEST_F(BridgeTest, OnlyTheFirstReplyIsDelivered) {
  PageReplyFn reply = call();
  // Copies of a reply function share one answer: once the original has been used, the copy must do
  // nothing, and the other way round.
  PageReplyFn copy = reply;
  reply(PageReply::success(1));
  copy(PageReply::failure("late"));
  reply(PageReply::success(2));
  run_posted();
  EXPECT_EQ(evaluated_, std::vector<std::string>{page_callback_script("document-1", 11, 1)});
}

TEST_F(BridgeTest, RepliesRacingFromManyThreadsAreDeliveredOnce) {
  PageReplyFn reply = call();
  std::vector<std::thread> threads;
  // Each thread replies through its own copy, so what stops the second answer must be shared
  // between copies and hold under concurrent use.
  for (int i = 0; i < 8; ++i) threads.emplace_back([reply, i] { reply(PageReply::success(i)); });
  // After the joins all replies have been made, so run_posted() sees whatever they queued. Which
  // thread wins is open, so just the number of scripts is checked.
  for (auto& t : threads) t.join();
  run_posted();
  EXPECT_EQ(evaluated_.size(), 1u);
}

TEST_F(BridgeTest, AReplyForAReplacedPageIsDropped) {
  {
    SCOPED_TRACE("answered after the page was replaced");
    PageReplyFn reply = call();
    // The document id stays "document-1" throughout this test, so an old reply can't be told from
    // a new one by that id; page_replaced() is what makes the difference.
    bridge_->page_replaced();
    reply(PageReply::success(1));
    run_posted();
    EXPECT_TRUE(evaluated_.empty());
  }
  {
    SCOPED_TRACE("answered before, but the page was replaced before the answer reached it");
    calls_.clear();
    PageReplyFn reply = call();
    reply(PageReply::success(2));
    // The answer is already queued here, so checking for a replaced page when the reply is given
    // is not enough; it must be checked again when the queued work runs.
    bridge_->page_replaced();
    run_posted();
    EXPECT_TRUE(evaluated_.empty());
  }
  {
    SCOPED_TRACE("the new page's own calls are answered");
    calls_.clear();
    PageReplyFn reply = call();
    reply(PageReply::success(3));
    run_posted();
    EXPECT_EQ(evaluated_, std::vector<std::string>{page_callback_script("document-1", 11, 3)});
  }
}

TEST_F(BridgeTest, AReplyOutlivingItsWindowIsDropped) {
  PageReplyFn answered_before = call();
  calls_.clear();
  PageReplyFn answered_after = call();
  answered_before(PageReply::success(1));
  // One answer is queued and one call is still open when the bridge goes. Neither the queued work
  // nor the later reply may reach into the destroyed bridge; both must end without a script.
  bridge_.reset();
  answered_after(PageReply::success(2));
  run_posted();
  EXPECT_TRUE(evaluated_.empty());
}

}  // namespace
