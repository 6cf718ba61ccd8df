#pragma once
// Where the tests find the tree, the build and the programs they start. The paths are defined in one
// generated source (test_paths.cpp.in), not given to every compile, so that two clones of the tree compile
// the same objects and share them through the compiler cache.

namespace korvanta::testing::paths {

extern const char* const kSourceDir;
extern const char* const kBinaryDir;
extern const char* const kShellGtkHarness;
extern const char* const kPageServer;
extern const char* const kDragSource;
extern const char* const kInstallDriver;
extern const char* const kDeltaTool;

}  // namespace korvanta::testing::paths

#define KORVANTA_SOURCE_DIR (::korvanta::testing::paths::kSourceDir)
#define KORVANTA_BINARY_DIR (::korvanta::testing::paths::kBinaryDir)
#define HARNESS_PATH (::korvanta::testing::paths::kShellGtkHarness)
#define PAGE_SERVER_PATH (::korvanta::testing::paths::kPageServer)
#define DRAG_SOURCE_PATH (::korvanta::testing::paths::kDragSource)
#define INSTALL_DRIVER (::korvanta::testing::paths::kInstallDriver)
#define DELTA_TOOL (::korvanta::testing::paths::kDeltaTool)
