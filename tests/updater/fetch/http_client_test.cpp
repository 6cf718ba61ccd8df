// The HTTP client on its own: headers, streaming, the error texts, and callbacks that fail or throw.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check_fixture.h"

namespace korvanta::updater {
namespace {

class HttpClientTest : public CheckTest {
 protected:
  static HttpClient client() {
    HttpOptions options;
    options.extra_ca_file = server_->ca_file();
    return HttpClient(options);
  }
};

TEST_F(HttpClientTest, CollectsBodyAndLowerCasesHeaderNames) {
  server_->set_routes({{"/r", {{"status", 404}, {"body", "nope"}, {"headers", {{"X-Mixed-Case", "Value"}}}}}});
  auto r = client().get(server_->url("/r"), {{"X-Req", "1"}});
  ASSERT_TRUE(r.ok()) << r.error().message;  // a status is not an error
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "nope");
  EXPECT_EQ(r->headers["x-mixed-case"], "Value");
  EXPECT_EQ(r->headers["content-length"], "4");
  EXPECT_EQ(seen().at(0)["headers"]["X-Req"], "1");
}

TEST_F(HttpClientTest, StreamsPiecesAfterTheHead) {
  const std::string body(300000, 'k');
  for (bool with_length : {true, false}) {
    server_->set_routes({{"/big", {{"body", body}, {"no_length", !with_length}}}});
    std::vector<std::string> events;
    std::string received;
    auto r = client().get(
        server_->url("/big"), {},
        [&](const HttpResponse& head) {
          events.push_back("head " + std::to_string(head.status) + " " +
                           (head.headers.count("content-length") ? head.headers.at("content-length") : "-"));
        },
        [&](std::string_view piece) -> Result<void> {
          if (received.empty()) events.push_back("first piece");
          received += piece;
          return success();
        });
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_TRUE(r->body.empty());
    EXPECT_EQ(received, body);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], with_length ? "head 200 300000" : "head 200 -");
    EXPECT_EQ(events[1], "first piece");
  }
}

TEST_F(HttpClientTest, ErrorTexts) {
  server_->set_routes({{"/broken", {{"body", std::string(100000, 'x')}, {"break_after", 5000}}}});
  std::size_t got = 0;
  auto r = client().get(server_->url("/broken"), {}, {}, [&](std::string_view p) -> Result<void> {
    got += p.size();
    return success();
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "request or response body error");
  EXPECT_EQ(got, 5000u);
  EXPECT_EQ(r.status(), 200) << "the status came before the body broke off";

  // Only web addresses are fetched at all.
  r = client().get("file:///etc/hostname", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "error sending request for url (file:///etc/hostname)");
  EXPECT_EQ(r.status(), std::nullopt) << "no answer came";
}

TEST_F(HttpClientTest, ACallbackThatFailsOrThrowsEndsTheTransferWithItsError) {
  server_->set_routes({{"/big", {{"body", std::string(300000, 'k')}}}});
  auto refused = client().get(server_->url("/big"), {}, {},
                              [](std::string_view) -> Result<void> { return make_error("No space left on device (os error 28)"); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "No space left on device (os error 28)");
  EXPECT_EQ(refused.status(), 200);

  // Nothing may unwind through libcurl's C frames: an exception becomes the request's error.
  auto thrown = client().get(server_->url("/big"), {}, {}, [](std::string_view) -> Result<void> { throw std::bad_alloc(); });
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().message, "out of memory while receiving the response");
  auto thrown_in_head = client().get(server_->url("/big"), {}, [](const HttpResponse&) {
    throw std::runtime_error("head handler failed");
  });
  ASSERT_FALSE(thrown_in_head.ok());
  EXPECT_EQ(thrown_in_head.error().message, "head handler failed");
}

}  // namespace
}  // namespace korvanta::updater
