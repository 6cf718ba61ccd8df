#include "app/run.h"

#include <cstdlib>
#include <iostream>

#include "config/app_config.h"

namespace korvanta {

// Stand-in until start-up is assembled: builds the configuration and exits.
void run() {
  auto config = AppConfig::builtin();
  if (!config) {
    std::cerr << config.error().message << "\n";
    std::exit(101);
  }
  std::exit(0);
}

}  // namespace korvanta
