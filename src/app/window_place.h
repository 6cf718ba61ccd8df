#pragma once
// The main window comes back where it was put: its saved place (window_state_file.h) is checked against
// the screens connected now and applied to the window's request, and from then on every change the
// window reports is folded into the place to come back to and written a little later
// (window_state_saver.h).

#include "app/app_state.h"
#include "shell/platform.h"

namespace korvanta {

// The label of the window whose place is kept.
inline constexpr const char* kKeptPlaceWindow = "main";

// Main thread, before the window is created. Sets the request's settings and its placement listener,
// and the application's tracker and saver (AppState::window_place, AppState::window_state).
void keep_window_place(AppState& state, shell::WindowRequest& request);

}  // namespace korvanta
