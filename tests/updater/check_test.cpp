// UpdateService::check against a real HTTPS server on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "check_fixture.h"

namespace korvanta::updater {
namespace {

using ::testing::ElementsAre;
using nlohmann::json;

const char* kNewer = R"({"version":"0.3.0","notes":"Fixes","pub_date":"2024-05-01T10:20:30.5+08:00",
  "platforms":{"darwin-x86_64":{"url":"https://dl.example.test/k-0.3.0.tar.gz","signature":"SIG"}}})";

json route(const std::string& body, int status = 200) { return {{"status", status}, {"body", body}}; }

// A loopback port with nothing listening on it.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

TEST_F(CheckTest, FindsANewerVersionAndFillsTheAvailableUpdate) {
  server_->set_routes({{"/latest.json", route(kNewer)}});
  auto r = check({server_->url("/latest.json")});
  ASSERT_TRUE(r.ok()) << error_of(r);
  ASSERT_TRUE(r->has_value());
  const AvailableUpdate& u = **r;
  EXPECT_EQ(u.version, "0.3.0");
  EXPECT_EQ(u.current_version, "0.2.1");
  EXPECT_EQ(u.notes, "Fixes");
  EXPECT_EQ(u.date, "2024-05-01T10:20:30.5+08:00");
  EXPECT_EQ(u.target, "darwin");
  EXPECT_EQ(u.download_url, "https://dl.example.test/k-0.3.0.tar.gz");
  EXPECT_EQ(u.signature, "SIG");
  EXPECT_EQ(u.manifest, json::parse(kNewer));
  EXPECT_EQ(u.install_location, bundle_->location().string());
  // An endpoint without template variables is fetched unchanged.
  EXPECT_THAT(seen_paths(), ElementsAre("/latest.json"));
}

TEST_F(CheckTest, SendsTemplatedUrlAcceptAndUserAgent) {
  server_->set_routes({{"/darwin/x86_64/app/latest.json", route(R"({"version":"0.0.1","url":"https://a.test/x","signature":"s"})")}});
  // Both spellings of the variables; the build metadata's "+" goes out as %2B.
  auto r = check({server_->url("/{{target}}/%7B%7Barch%7D%7D/{{bundle_type}}/latest.json?v={{current_version}}&w=%7B%7Bcurrent_version%7D%7D")},
                 "1.2.3-rc.1+build.5");
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_FALSE(r->has_value());
  auto requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/darwin/x86_64/app/latest.json?v=1.2.3-rc.1%2Bbuild.5&w=1.2.3-rc.1%2Bbuild.5");
  EXPECT_EQ(requests[0]["headers"]["Accept"], "application/json");
  EXPECT_EQ(requests[0]["headers"]["User-Agent"], HttpClient::user_agent());
  EXPECT_THAT(HttpClient::user_agent(), ::testing::MatchesRegex("korvanta-updater/[0-9]+\\.[0-9]+\\.[0-9]+.*"));
}

TEST_F(CheckTest, ExtraAcceptHeaderIsKept) {
  server_->set_routes({{"/m", route(kNewer)}});
  auto s = settings_for({server_->url("/m")});
  s.headers = {{"accept", "application/vnd.test+json"}, {"X-Channel", "beta"}};
  auto r = check(s);
  ASSERT_TRUE(r.ok()) << error_of(r);
  auto requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["headers"]["accept"], "application/vnd.test+json");
  EXPECT_FALSE(requests[0]["headers"].contains("Accept"));
  EXPECT_EQ(requests[0]["headers"]["X-Channel"], "beta");
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->headers, s.headers);
}

TEST_F(CheckTest, NoContentFromFirstEndpointEndsWithNoUpdate) {
  server_->set_routes({{"/first", {{"status", 204}}}, {"/second", route(kNewer)}});
  auto r = check({server_->url("/first"), server_->url("/second")});
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_THAT(seen_paths(), ElementsAre("/first"));
}

TEST_F(CheckTest, StatusOutsideSuccessRange) {
  // A 404 alone leaves no error of its own.
  auto r = check({server_->url("/missing")});
  EXPECT_EQ(error_of(r), "Could not fetch a valid release JSON from the remote");

  // A failing status goes on to the next endpoint.
  server_->set_routes({{"/down", route("oops", 503)}, {"/up", route(kNewer)}});
  r = check({server_->url("/down"), server_->url("/up")});
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_TRUE(r->has_value());

  // The status decides even when the body of the refusal then breaks off.
  server_->set_routes(
      {{"/down", {{"status", 503}, {"body", std::string(1000, 'x')}, {"break_after", 10}}}, {"/up", route(kNewer)}});
  r = check({server_->url("/down"), server_->url("/up")});
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_TRUE(r->has_value());

  // ... and does not clear an earlier failure.
  server_->set_routes({{"/bad", route(R"({"version":"1.0.0"})")}, {"/down", route("", 500)}});
  r = check({server_->url("/bad"), server_->url("/down")});
  EXPECT_EQ(error_of(r), "the `url` field was not set on the updater response");
}

TEST_F(CheckTest, BodyThatIsNotJsonStopsAtOnce) {
  server_->set_routes({{"/html", route("<html>maintenance</html>")}, {"/good", route(kNewer)}});
  auto r = check({server_->url("/html"), server_->url("/good")});
  EXPECT_EQ(error_of(r), "error decoding response body for url (" + server_->url("/html") + ")");
  EXPECT_THAT(seen_paths(), ElementsAre("/html"));
}

TEST_F(CheckTest, UnreachableEndpoint) {
  const std::string dead = "https://127.0.0.1:" + std::to_string(closed_port()) + "/latest.json";
  server_->set_routes({{"/good", route(kNewer)}});
  auto r = check({dead, server_->url("/good")});
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_TRUE(r->has_value());

  r = check({dead});
  EXPECT_EQ(error_of(r), "error sending request for url (" + dead + ")");

  // The most recent failure is the one reported.
  server_->set_routes({{"/bad", route(R"({"version":"x"})")}});
  r = check({server_->url("/bad"), dead});
  EXPECT_EQ(error_of(r), "error sending request for url (" + dead + ")");
}

TEST_F(CheckTest, ManifestFailureIsRememberedAndTheNextEndpointTried) {
  server_->set_routes({{"/bad", route(R"({"version":"0.3.0","pub_date":"yesterday","url":"https://a.test/x","signature":"s"})")},
                       {"/good", route(kNewer)}});
  auto r = check({server_->url("/bad"), server_->url("/good")});
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_TRUE(r->has_value());
  EXPECT_THAT(seen_paths(), ElementsAre("/bad", "/good"));
}

TEST_F(CheckTest, BrokenTransferIsABodyError) {
  server_->set_routes({{"/broken", {{"body", std::string(kNewer)}, {"break_after", 20}}}, {"/good", route(kNewer)}});
  auto r = check({server_->url("/broken"), server_->url("/good")});
  EXPECT_EQ(error_of(r), "request or response body error");
  EXPECT_THAT(seen_paths(), ElementsAre("/broken"));
}

TEST_F(CheckTest, RedirectsOnlyToHttps) {
  testing::HttpsServer plain(testing::HttpsServer::Plain);
  plain.set_routes({{"/latest.json", route(kNewer)}});
  server_->set_routes({{"/to-http", {{"redirect", plain.url("/latest.json")}}},
                       {"/to-https", {{"redirect", server_->url("/latest.json")}, {"status", 301}}},
                       {"/latest.json", route(kNewer)}});

  auto r = check({server_->url("/to-http")});
  EXPECT_EQ(error_of(r), "error sending request for url (" + server_->url("/to-http") + ")");
  EXPECT_TRUE(plain.requests().empty());

  r = check({server_->url("/to-https")});
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_TRUE(r->has_value());
}

TEST_F(CheckTest, UntrustedCertificateIsASendError) {
  server_->set_routes({{"/latest.json", route(kNewer)}});
  auto untrusting = settings_for({server_->url("/latest.json")});
  untrusting.extra_ca_file.clear();
  auto r = check(untrusting);
  EXPECT_EQ(error_of(r), "error sending request for url (" + server_->url("/latest.json") + ")");
  // Host names are verified too: the certificate names localhost and 127.0.0.1 only.
  const std::string other_name = "https://127.0.0.2:" + std::to_string(server_->port()) + "/latest.json";
  r = check({other_name});
  EXPECT_EQ(error_of(r), "error sending request for url (" + other_name + ")");
}

TEST_F(CheckTest, PreparationFailures) {
  EXPECT_EQ(error_of(check(settings_for({}))), "Updater does not have any endpoints set.");

  server_->set_routes({{"/latest.json", route(kNewer)}});
  auto s = settings_for({server_->url("/latest.json")});
  auto r = check(s, [] { return Result<std::string>(make_error("path contains a symbolic link: /x/y")); });
  EXPECT_EQ(error_of(r), "path contains a symbolic link: /x/y");
  // Only an executable at exactly <name>.app/Contents/MacOS/<executable> of a bundle with an Info.plist
  // is ever updated: the check fails before it asks anything.
  for (const std::string& exe : {std::string("korvanta"), std::string("/home/me/bin/korvanta"),
                                (bundle_->location() / "Contents/MacOS/sub/korvanta").string(),
                                std::string("/nowhere/Korvanta.app/Contents/MacOS/korvanta")}) {
    r = check(s, [exe] { return Result<std::string>(exe); });
    EXPECT_EQ(error_of(r), "Failed to determine updater package extract path.") << exe;
  }
  EXPECT_TRUE(seen().empty());
}

TEST_F(CheckTest, TemplatedUrlThatDoesNotParseEndsTheCheck) {
  server_->set_routes({{"/good", route(kNewer)}});
  auto s = settings_for({server_->url("/{{target}}/latest.json"), server_->url("/good")});
  s.os = "bad os";  // a bare space is not allowed in a URL
  auto r = check(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, Url::parse(server_->url("/bad os/latest.json")).error().message);
  EXPECT_TRUE(seen().empty());
}

TEST_F(CheckTest, ConcurrentChecksAreIndependent) {
  server_->set_routes({{"/a", route(kNewer)}, {"/b", {{"status", 204}}}});
  UpdateService a(settings_for({server_->url("/a")}), [] { return Result<std::string>(executable()); }, nullptr);
  UpdateService b(settings_for({server_->url("/b")}), [] { return Result<std::string>(executable()); }, nullptr);
  std::optional<Result<std::optional<AvailableUpdate>>> ra, rb;
  std::thread ta([&] { ra = a.check(); });
  std::thread tb([&] { rb = b.check(); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra->ok() && rb->ok());
  EXPECT_TRUE((*ra)->has_value());
  EXPECT_FALSE((*rb)->has_value());
}

TEST_F(CheckTest, EndlessManifestIsCutAtTheLimit) {
  server_->set_routes({{"/endless", {{"endless", true}}}, {"/good", route(kNewer)}});
  // Past the limit the endpoint counts as one without a usable manifest: the next one is tried.
  auto r = check({server_->url("/endless"), server_->url("/good")});
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_TRUE(r->has_value());
  r = check({server_->url("/endless")});
  EXPECT_EQ(error_of(r), "The update manifest at " + server_->url("/endless") +
                             " is larger than 4 MiB, so it was not read");
}

TEST_F(CheckTest, ServerThatStopsSendingEndsTheCheckAtTheStallLimit) {
  server_->set_routes({{"/silent", {{"stall", true}}},
                       {"/half", {{"body", std::string(kNewer).append(100, ' ')}, {"stall_after", 10}}}});
  // Long enough that a slow machine's TLS handshake never counts as the server's silence.
  auto silent = settings_for({server_->url("/silent")});
  silent.stall_timeout = std::chrono::seconds(5);
  EXPECT_EQ(error_of(check(silent)), "error sending request for url (" + server_->url("/silent") + ")");

  auto half = settings_for({server_->url("/half")});
  half.stall_timeout = std::chrono::seconds(5);
  EXPECT_EQ(error_of(check(half)), "request or response body error");
}

TEST_F(CheckTest, StalledChecksDoNotHoldUpOthers) {
  // Ten checks against a server of their own that never answers, with no stall limit within the test's
  // life: they end only when that server goes away.
  auto silent_server = std::make_unique<testing::HttpsServer>();
  silent_server->set_routes({{"/silent", {{"stall", true}}}});
  server_->set_routes({{"/good", route(kNewer)}});
  auto stalled = settings_for({silent_server->url("/silent")});
  stalled.extra_ca_file = silent_server->ca_file();
  stalled.stall_timeout = std::chrono::hours(1);
  std::atomic<int> stalled_done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] {
      (void)check(stalled);
      ++stalled_done;
    });
  }
  // Each check blocks only its own thread: an eleventh is answered while the ten still wait.
  auto r = check({server_->url("/good")});
  const int done_meanwhile = stalled_done.load();
  silent_server.reset();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_TRUE(r->has_value());
  EXPECT_EQ(done_meanwhile, 0);
}

}  // namespace
}  // namespace korvanta::updater
