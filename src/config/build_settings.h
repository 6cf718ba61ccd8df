#pragma once
// The compiled-in settings: CMake cache variables (README, "Compiled-in settings"), defined in one generated
// translation unit (build_settings.cpp.in). Nothing else of the program depends on their values, so another
// version of the program, or one pointed at other servers, is one small compile and a relink.

namespace korvanta::build_settings {

extern const char* const kVersion;
extern const char* const kIdentifier;
extern const char* const kPageUrl;
extern const char* const kUpdateEndpoints;
extern const char* const kUpdatePubkey;
extern const char* const kExtraCaFile;
extern const long kConnectTimeoutSeconds;
extern const long kStallTimeoutSeconds;
extern const unsigned long long kMaxUpdateBytes;
extern const long kUpdateCheckIntervalSeconds;
extern const long kUpdateCheckSpreadSeconds;
extern const bool kFetchAhead;
extern const char* const kPkexecPath;

}  // namespace korvanta::build_settings
