#pragma once

namespace korvanta {

// The program: assembles the application, runs the event loop on the calling (main) thread and ends
// the process from inside it. Never returns.
[[noreturn]] void run();

}  // namespace korvanta
