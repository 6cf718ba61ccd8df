#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "config/app_config.h"
#include "support/test_paths.h"

namespace {

const std::string kBundle = std::string(KORVANTA_BINARY_DIR) + "/Korvanta.app";

std::string string_value(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_STRING) return "<missing>";
  char* value = nullptr;
  plist_get_string_val(node, &value);
  std::string out(value);
  free(value);
  return out;
}

TEST(Bundle, InfoPlistDescribesTheBuiltBundle) {
  std::ifstream in(kBundle + "/Contents/Info.plist", std::ios::binary);
  ASSERT_TRUE(in) << "bundle not built";
  std::stringstream text;
  text << in.rdbuf();
  const std::string xml = text.str();
  plist_t root = nullptr;
  plist_from_memory(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(plist_get_node_type(root), PLIST_DICT);

  const auto& constants = korvanta::BuildConstants::product();
  const std::string executable = string_value(root, "CFBundleExecutable");
  EXPECT_EQ(string_value(root, "CFBundleIdentifier"), constants.identifier);
  EXPECT_EQ(string_value(root, "CFBundleName"), "Korvanta");
  EXPECT_EQ(string_value(root, "CFBundleShortVersionString"), constants.version);
  EXPECT_EQ(string_value(root, "CFBundleVersion"), constants.version);
  EXPECT_EQ(string_value(root, "CFBundleIconFile"), "icon.icns");
  plist_free(root);

  struct stat st {};
  ASSERT_EQ(stat((kBundle + "/Contents/MacOS/" + executable).c_str(), &st), 0) << executable;
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_EQ(stat((kBundle + "/Contents/Resources/icon.icns").c_str(), &st), 0);
}

}  // namespace
