// The check through the proxies a lookup names, against a real proxy (Debian's tinyproxy) on loopback:
// which proxy is used, in which order, with which credentials, and what a person reads when it fails.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "check_fixture.h"
#include "support/proxy_server.h"

namespace korvanta::updater {
namespace {

using ::testing::ElementsAre;

const char* kNewerOverAProxy = R"({"version":"0.3.0","platforms":{"darwin-x86_64":{"url":"https://dl.example.test/k.tar.gz",
  "signature":"SIG"}}})";

// A lookup that answers from a table by address prefix ("direct://" otherwise) and notes each question.
struct Lookup {
  std::vector<std::pair<std::string, Result<std::vector<std::string>>>> answers;
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();

  ProxyLookup function() const {
    return [answers = answers, asked = asked](const std::string& url) -> Result<std::vector<std::string>> {
      asked->push_back(url);
      for (const auto& [prefix, answer] : answers)
        if (url.rfind(prefix, 0) == 0) return answer;
      return std::vector<std::string>{"direct://"};
    };
  }
};

class ProxyCheckTest : public CheckTest {
 protected:
  std::string tunnel() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  Result<std::optional<AvailableUpdate>> check_through(const Lookup& lookup) {
    auto settings = settings_for({server_->url("/latest.json")});
    settings.proxies = lookup.function();
    return check(settings);
  }
};

TEST_F(ProxyCheckTest, TheNamedProxiesAreTriedInOrderAndDirectMeansNone) {
  testing::ProxyServer proxy;
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(testing::free_loopback_port());
  server_->set_routes({{"/latest.json", {{"body", kNewerOverAProxy}}}});

  struct Case {
    std::string name;
    std::vector<std::string> proxies;
    bool through_proxy;
  };
  const std::vector<Case> cases = {
      {"one proxy", {proxy.url()}, true},
      {"the first cannot be reached", {unreachable, proxy.url()}, true},
      {"the first is direct", {"direct://", proxy.url()}, false},
      {"a scheme libcurl has no use for is passed over", {"gopher://127.0.0.1:70", proxy.url()}, true},
      {"direct", {"direct://"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = proxy.connects().size();
    Lookup lookup{{{server_->origin(), c.proxies}}};
    auto r = check_through(lookup);
    ASSERT_TRUE(r.ok()) << error_of(r);
    EXPECT_TRUE(r->has_value());
    EXPECT_THAT(*lookup.asked, ElementsAre(server_->url("/latest.json")));
    const auto connects = proxy.connects();
    if (c.through_proxy) {
      ASSERT_EQ(connects.size(), before + 1);
      EXPECT_EQ(connects.back(), tunnel());
    } else {
      EXPECT_EQ(connects.size(), before);
    }
  }

  // A proxy that cannot be reached is the connection failure it is.
  Lookup dead{{{server_->origin(), std::vector<std::string>{unreachable}}}};
  EXPECT_EQ(error_of(check_through(dead)), "error sending request for url (" + server_->url("/latest.json") + ")");
  Lookup failing{{{server_->origin(), make_error("PAC script failed")}}};
  EXPECT_EQ(error_of(check_through(failing)),
            "could not find the proxy for url (" + server_->url("/latest.json") + "): PAC script failed");
}

TEST_F(ProxyCheckTest, AProxyThatWantsCredentialsGetsThoseOfItsUrlOrEndsTheRequestSayingSo) {
  testing::ProxyServer proxy({{"korvanta", "s3cret"}});
  server_->set_routes({{"/latest.json", {{"body", kNewerOverAProxy}}}});
  const std::string port = std::to_string(proxy.port());

  struct Case {
    std::string proxy;
    std::string error;  // empty: the check goes through
  };
  const std::vector<Case> cases = {
      {"http://korvanta:s3cret@127.0.0.1:" + port, ""},
      {"http://127.0.0.1:" + port,
       "The proxy http://127.0.0.1:" + port + " asks for a user name and password (407 Proxy Authentication Required)"},
      // tinyproxy answers wrong credentials with 401.
      {"http://korvanta:wrong@127.0.0.1:" + port,
       "The proxy http://127.0.0.1:" + port + " did not accept the user name and password it was given (401 Unauthorized)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    Lookup lookup{{{server_->origin(), std::vector<std::string>{c.proxy}}}};
    auto r = check_through(lookup);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << error_of(r);
      EXPECT_TRUE(r->has_value());
    } else {
      EXPECT_EQ(error_of(r), c.error);
    }
  }
  EXPECT_EQ(proxy.connects().back(), tunnel());
}

TEST_F(ProxyCheckTest, EachAddressOfARedirectGetsItsOwnProxy) {
  testing::ProxyServer proxy;
  // The same server under another name: the certificate names both.
  const std::string other = "https://localhost:" + std::to_string(server_->port());
  server_->set_routes({{"/moved", {{"redirect", other + "/latest.json"}}}, {"/latest.json", {{"body", kNewerOverAProxy}}}});
  Lookup lookup{{{other, std::vector<std::string>{proxy.url()}}}};
  auto settings = settings_for({server_->url("/moved")});
  settings.proxies = lookup.function();
  auto r = check(settings);
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_TRUE(r->has_value());
  EXPECT_THAT(*lookup.asked, ElementsAre(server_->url("/moved"), other + "/latest.json"));
  EXPECT_THAT(proxy.connects(), ElementsAre("localhost:" + std::to_string(server_->port())));
}

TEST(ProxyDisplayTest, CredentialsAreNeverShown) {
  EXPECT_EQ(proxy_for_display("http://user:pass@proxy.example:3128"), "http://proxy.example:3128");
  EXPECT_EQ(proxy_for_display("http://us%40er:p@ss@proxy.example:3128/"), "http://proxy.example:3128/");
  EXPECT_EQ(proxy_for_display("socks5://proxy.example:1080"), "socks5://proxy.example:1080");
}

}  // namespace
}  // namespace korvanta::updater
