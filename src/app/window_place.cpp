/*
 * Restores the saved placement into the window request, then seeds a tracker with the placement
 * now requested and passes each change the tracker accepts to a saver that writes it under the
 * same identifier.
 */
#include "app/window_place.h"

#include <memory>

#include "app/window_state_file.h"
#include "app/window_state_saver.h"

namespace korvanta {

void keep_window_place(AppState& state, shell::WindowRequest& request) {
  const std::string identifier = state.config.identifier;
  const auto saved = read_window_state(identifier);
  request.settings = settings_with_saved_placement(request.settings, saved, state.platform.screens());

  const WindowSettings& s = request.settings;
  WindowPlacement initial;
  // A position needs both coordinates; with just one of them it stays unset. The casts drop any
  // fraction.
  if (s.x && s.y) initial.position = WindowPosition{static_cast<int>(*s.x), static_cast<int>(*s.y)};
  initial.width = static_cast<int>(s.width);
  initial.height = static_cast<int>(s.height);
  initial.maximized = s.maximized;
  initial.fullscreen = s.fullscreen;

  // The saver compares with `saved`, what the file holds, not with `initial`: a placement adjusted
  // to other screens then still counts as unsaved.
  auto saver = std::make_shared<WindowStateSaver>(
      [identifier](const WindowPlacement& placement) {
        // Nowhere to tell of a failure (no log sink); the next change tries again.
        (void)write_window_state(identifier, placement);
      },
      kWindowStateQuiet, saved);
  auto tracker = std::make_shared<WindowPlacementTracker>(initial);
  state.window_place = tracker;
  state.window_state = saver;
  request.on_placement_changed = [tracker, saver](const WindowPlacement& now) {
    if (tracker->observe(now)) saver->changed(tracker->placement());
  };
}

}  // namespace korvanta
