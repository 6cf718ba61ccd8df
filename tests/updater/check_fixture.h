#pragma once
// One real HTTPS server on loopback for a test suite, trusted by the HTTP client through its test hook,
// and helpers to build an UpdateService against it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/https_server.h"
#include "support/scratch.h"
#include "updater/update_service.h"

namespace korvanta::updater {

// A real application bundle for the checks to run from: only an executable inside one is ever offered
// an update.
class InstalledBundle {
 public:
  InstalledBundle() {
    testing::write_file(location() / "Contents/MacOS/korvanta", "#!/bin/sh\n");
    testing::write_file(location() / "Contents/Info.plist", "<plist/>");
  }
  std::filesystem::path location() const { return root_ / "Applications/Korvanta.app"; }
  std::string executable() const { return (location() / "Contents/MacOS/korvanta").string(); }

 private:
  testing::ScratchDir root_{"korvanta-check-bundle"};
};

class CheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The loopback server is reached directly even where the CI sets a proxy.
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    server_ = std::make_unique<testing::HttpsServer>();
    bundle_ = std::make_unique<InstalledBundle>();
  }
  static void TearDownTestSuite() {
    server_.reset();
    bundle_.reset();
  }
  static std::string executable() { return bundle_->executable(); }
  void SetUp() override {
    server_->set_routes(nlohmann::json::object());
    baseline_ = server_->requests().size();
  }

  static UpdateSettings settings_for(const std::vector<std::string>& endpoints, const std::string& current = "0.2.1") {
    UpdateSettings s;
    for (const auto& e : endpoints) {
      auto url = Url::parse(e);
      EXPECT_TRUE(url.ok()) << e;
      if (url) s.endpoints.push_back(*url);
    }
    s.pubkey = "key";
    s.extra_ca_file = server_->ca_file();
    auto version = SemVer::parse(current);
    EXPECT_TRUE(version.ok()) << current;
    if (version) s.current_version = *version;
    return s;
  }

  static Result<std::optional<AvailableUpdate>> check(UpdateSettings settings,
                                                      UpdateService::ExecutableProvider exe = nullptr) {
    if (!exe) exe = [] { return Result<std::string>(executable()); };
    UpdateService service(std::move(settings), std::move(exe), nullptr);
    return service.check();
  }

  static Result<std::optional<AvailableUpdate>> check(const std::vector<std::string>& endpoints,
                                                      const std::string& current = "0.2.1") {
    return check(settings_for(endpoints, current));
  }

  // The requests the server saw during this test, in order.
  std::vector<nlohmann::json> seen() const {
    auto all = server_->requests();
    return std::vector<nlohmann::json>(all.begin() + static_cast<long>(baseline_), all.end());
  }
  std::vector<std::string> seen_paths() const {
    std::vector<std::string> paths;
    for (const auto& r : seen()) paths.push_back(r["path"].get<std::string>());
    return paths;
  }

  std::size_t baseline_ = 0;

  static inline std::unique_ptr<testing::HttpsServer> server_;
  static inline std::unique_ptr<InstalledBundle> bundle_;
};

inline std::string error_of(const Result<std::optional<AvailableUpdate>>& r) {
  return r.ok() ? std::string("<no error>") : r.error().message;
}

}  // namespace korvanta::updater
