/*
 * Lays out small bundles in scratch folders and checks which program a restart would run and which
 * executable paths are accepted at launch. relaunch_target gets the path of the running executable
 * and answers with a file in the same directory; the name comes from the Info.plist one level up
 * if the layout and the plist allow it, and otherwise stays as it was. capture_executable_path
 * turns a start path into an absolute one and refuses links. The last test looks at what was
 * captured for the test process itself.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "app/launch_context.h"
#include "app/relaunch.h"
#include "support/scratch.h"

namespace fs = std::filesystem;

namespace {

// A scratch folder in TMPDIR.
struct TempDir : korvanta::testing::ScratchDir {
  TempDir() : ScratchDir("korvanta-app-test", fs::temp_directory_path()) {}
};

using korvanta::testing::write_file;

std::string xml_plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body + "\n</plist>\n";
}

std::string binary_plist_with_executable(const std::string& name) {
  plist_t dict = plist_new_dict();
  // The dictionary takes over the string node, so freeing the dictionary later frees both.
  plist_dict_set_item(dict, "CFBundleExecutable", plist_new_string(name.c_str()));
  char* data = nullptr;
  uint32_t size = 0;
  plist_to_bin(dict, &data, &size);
  // The binary form may contain zero bytes, so the copy goes by size. It is made before the
  // library's buffer is freed.
  std::string out(data, size);
  free(data);
  plist_free(dict);
  return out;
}

TEST(RelaunchTarget, FollowsTheBundleOrFallsBackToTheExecutable) {
  struct Case {
    const char* name;
    const char* layout;  // directory holding the executable, relative to the temp dir
    std::optional<std::string> info_plist;
    // Only korvanta is ever written there, so a name from the plist is returned without its file
    // having to exist.
    const char* expected;  // file name expected in the executable's directory
  };
  const Case cases[] = {
      {"xml names another file", "Korvanta.app/Contents/MacOS",
       xml_plist("<dict><key>CFBundleExecutable</key><string>korvanta-next</string></dict>"), "korvanta-next"},
      {"binary plist", "Korvanta.app/Contents/MacOS", binary_plist_with_executable("from-binary"), "from-binary"},
      {"no Info.plist", "Korvanta.app/Contents/MacOS", std::nullopt, "korvanta"},
      {"unreadable plist", "Korvanta.app/Contents/MacOS", std::string("not a property list"), "korvanta"},
      {"key missing", "Korvanta.app/Contents/MacOS",
       xml_plist("<dict><key>CFBundleName</key><string>Korvanta</string></dict>"), "korvanta"},
      {"key not a string", "Korvanta.app/Contents/MacOS",
       xml_plist("<dict><key>CFBundleExecutable</key><integer>7</integer></dict>"), "korvanta"},
      {"not a dictionary", "Korvanta.app/Contents/MacOS", xml_plist("<array><string>x</string></array>"), "korvanta"},
      {"not in MacOS", "Korvanta.app/Contents/Bin",
       xml_plist("<dict><key>CFBundleExecutable</key><string>other</string></dict>"), "korvanta"},
      {"MacOS not under Contents", "Korvanta.app/Stuff/MacOS",
       xml_plist("<dict><key>CFBundleExecutable</key><string>other</string></dict>"), "korvanta"},
      {"names are case-sensitive", "Korvanta.app/contents/MacOS",
       xml_plist("<dict><key>CFBundleExecutable</key><string>other</string></dict>"), "korvanta"},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so that no Info.plist of an earlier one is found.
    TempDir tmp;
    const fs::path dir = tmp.path() / c.layout;
    write_file(dir / "korvanta", "#!/bin/sh\n");
    // Written one level above the executable in the wrong layouts too: were the layout not
    // checked, those rows would answer with "other" instead of korvanta.
    if (c.info_plist) write_file(dir.parent_path() / "Info.plist", *c.info_plist);
    EXPECT_EQ(korvanta::relaunch_target((dir / "korvanta").string()), (dir / c.expected).string()) << c.name;
  }
}

TEST(CaptureExecutablePath, RefusesASymbolicLinkAnywhereInThePath) {
  TempDir tmp;
  const fs::path real = tmp.path() / "Applications/Korvanta.app/Contents/MacOS/korvanta";
  write_file(real, "#!/bin/sh\n");
  fs::create_directory_symlink(tmp.path() / "Applications", tmp.path() / "Linked");
  fs::create_symlink(real, tmp.path() / "korvanta-link");

  // The second argument is the folder a relative path starts from; it plays no part for an
  // absolute one like this.
  auto direct = korvanta::capture_executable_path(real.string(), "/");
  ASSERT_TRUE(direct.ok()) << direct.error().message;
  EXPECT_EQ(*direct, fs::canonical(real).string());

  // The leading "./" must be gone from the result, which is compared as text with the canonical
  // path.
  auto relative = korvanta::capture_executable_path("./Applications/Korvanta.app/Contents/MacOS/korvanta",
                                                    tmp.path().string());
  ASSERT_TRUE(relative.ok()) << relative.error().message;
  EXPECT_EQ(*relative, fs::canonical(real).string());

  // The first path has its link in a parent folder and the second is itself a link. Both lead to
  // the real executable, so they are refused for the link and not for a missing file.
  for (const fs::path& linked : {tmp.path() / "Linked/Korvanta.app/Contents/MacOS/korvanta", tmp.path() / "korvanta-link"}) {
    auto captured = korvanta::capture_executable_path(linked.string(), "/");
    ASSERT_FALSE(captured.ok()) << linked;
    EXPECT_NE(captured.error().message.find("symbolic link"), std::string::npos);
  }
  // A path that leads to nothing is an error as well.
  EXPECT_FALSE(korvanta::capture_executable_path((tmp.path() / "missing").string(), "/").ok());
}

TEST(LaunchContext, CapturesThisProcessAtLoad) {
  const auto& launch = korvanta::LaunchContext::captured();
  ASSERT_FALSE(launch.arguments.empty());
  // The test binary is started through a plain path in the build tree.
  if (launch.executable.ok()) {
    EXPECT_EQ(fs::path(*launch.executable).filename(), "app_tests");
  }
}

}  // namespace
