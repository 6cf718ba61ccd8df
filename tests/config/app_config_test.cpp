#include <gtest/gtest.h>
#include <sodium.h>

#include <set>

#include "config/app_config.h"

using korvanta::AppConfig;

namespace {

const AppConfig& config() {
  static const AppConfig c = [] {
    auto built = AppConfig::builtin();
    EXPECT_TRUE(built.ok());
    return *built;
  }();
  return c;
}

std::vector<unsigned char> base64_decode(const std::string& text) {
  std::vector<unsigned char> out(text.size());
  size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return {};
  out.resize(len);
  return out;
}

TEST(AppConfig, IdentityAndPackage) {
  const auto& c = config();
  EXPECT_EQ(c.product_name, "Korvanta");
  EXPECT_EQ(c.version, "0.2.1");
  EXPECT_EQ(c.package.product_name, "Korvanta");
  EXPECT_EQ(c.package.version, *korvanta::SemVer::parse("0.2.1"));
  EXPECT_EQ(c.package.authors, "Brevmark");
  EXPECT_EQ(c.package.description, "Korvanta for macOS");
  EXPECT_EQ(c.package.package_name, "korvanta-macos");
  EXPECT_EQ(c.identifier.size(), 24u);
  EXPECT_EQ(c.identifier.substr(c.identifier.rfind('.') + 1), "korvanta");
  EXPECT_FALSE(c.inject_global_api);
  EXPECT_FALSE(c.use_private_platform_api);
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/icon.icns", "icons/icon.png"}));
  EXPECT_TRUE(c.page_assets.empty());
}

TEST(AppConfig, PageBaseIsTheHttpsChartPage) {
  const auto& url = config().page_base_url;
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->path(), "/chart");
  EXPECT_EQ(url->str().find('?'), std::string::npos);
  EXPECT_EQ(url->str().find('#'), std::string::npos);
  // The main window starts at the page itself.
  EXPECT_EQ(korvanta::resolve_window_url(config().windows.at(0).url, *url)->str(), url->str());
}

TEST(AppConfig, SecurityAndGrantsAreEmpty) {
  const auto& c = config();
  EXPECT_FALSE(c.security.content_security_policy.has_value());
  EXPECT_FALSE(c.security.dev_content_security_policy.has_value());
  EXPECT_FALSE(c.security.freeze_prototype);
  EXPECT_FALSE(c.security.local_file_access);
  EXPECT_TRUE(c.security.local_file_scope.empty());
  EXPECT_TRUE(c.security.capability_list.empty());
  EXPECT_FALSE(c.security.isolated_command_channel);
  EXPECT_TRUE(c.security.extra_response_headers.empty());
  EXPECT_TRUE(c.command_grants.allowed.empty());
  EXPECT_TRUE(c.command_grants.denied.empty());
  EXPECT_TRUE(c.command_grants.scopes.empty());
  EXPECT_FALSE(c.command_grants.application_flag);
}

TEST(AppConfig, UpdaterSettingsHoldExactlyEndpointsAndAWellFormedKey) {
  const auto& plugins = config().plugin_settings;
  ASSERT_EQ(plugins.size(), 1u);
  const nlohmann::json& updater = plugins.at("updater");
  ASSERT_TRUE(updater.is_object());
  EXPECT_EQ(updater.size(), 2u);
  ASSERT_TRUE(updater.at("endpoints").is_array());
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  const std::string endpoint = updater["endpoints"][0];
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  EXPECT_NE(endpoint.find("/korvanta/stable/macos/latest.json"), std::string::npos);

  const std::string pubkey = updater.at("pubkey");
  ASSERT_EQ(pubkey.size(), 152u);
  ASSERT_EQ(sodium_init() >= 0, true);
  auto file = base64_decode(pubkey);
  ASSERT_EQ(file.size(), 114u);
  const std::string text(file.begin(), file.end());
  ASSERT_EQ(text[56], '\n');
  ASSERT_EQ(text[113], '\n');
  const std::string comment = text.substr(0, 56), key_line = text.substr(57, 56);
  auto key = base64_decode(key_line);
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key[0], 'E');
  EXPECT_EQ(key[1], 'd');
  // The comment ends with the key identifier, stored least significant byte first in the key.
  char id[17];
  for (int i = 0; i < 8; ++i) snprintf(id + 2 * i, 3, "%02X", key[2 + 7 - i]);
  EXPECT_EQ(comment.substr(40), id);
}

TEST(AppConfig, DefaultWindowIconIs512SquareRgba) {
  const auto& icon = config().default_window_icon;
  EXPECT_EQ(icon.width, 512u);
  EXPECT_EQ(icon.height, 512u);
  ASSERT_EQ(icon.size, 1048576u);
  std::set<uint32_t> colours;
  for (size_t i = 0; i < icon.size; i += 4 * 997)
    colours.insert(icon.pixels[i] | icon.pixels[i + 1] << 8 | icon.pixels[i + 2] << 16 | icon.pixels[i + 3] << 24);
  EXPECT_GT(colours.size(), 3u) << "the icon should be a picture, not a blank";
}

TEST(AppConfig, ConstantsThatDoNotParseFailTheBuild) {
  korvanta::BuildConstants bad_url = korvanta::BuildConstants::product();
  bad_url.page_url = "not a url";
  EXPECT_FALSE(AppConfig::from_constants(bad_url).ok());
  korvanta::BuildConstants bad_version = korvanta::BuildConstants::product();
  bad_version.version = "0.2";
  EXPECT_FALSE(AppConfig::from_constants(bad_version).ok());
}

}  // namespace
