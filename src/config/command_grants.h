#pragma once
// The command grant tables: which page may run which command. The product grants nothing, so every
// table is empty; the matching itself lives with the command gate.

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvanta {

// One grant of one command identifier.
struct CommandGrant {
  std::vector<std::string> windows;        // window labels it applies to; "*" matches any
  std::vector<std::string> webviews;       // web-view labels it applies to; "*" matches any
  bool local = true;                       // applies to the shell's own content
  std::vector<std::string> remote_origins; // remote page origins (scheme://host[:port]) it applies to
  nlohmann::json scope;                    // data handed to the command, unchecked by the gate
};

struct CommandGrants {
  std::map<std::string, std::vector<CommandGrant>> allowed;  // keyed by command identifier
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::string, nlohmann::json> scopes;              // command scopes, keyed by identifier
  bool application_flag = false;  // application commands go through the grant check too
};

}  // namespace korvanta
