#pragma once
// Where the main window was put, kept between runs: its text form, the rule that decides how much of it
// a new start may use (the screens may have changed meanwhile), and the tracker that turns what the
// window system reports into the place to come back to. Pure: no file, no window system.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/window_settings.h"

namespace korvanta {

// A connected screen's rectangle on the desktop, in logical pixels.
struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const ScreenRect&) const = default;
};

struct WindowPosition {
  int x = 0;
  int y = 0;
  bool operator==(const WindowPosition&) const = default;
};

// A window's place on the desktop, in logical pixels. The backend reports it as it is at the moment (a
// maximised window has its maximised size); what is saved is the place to come back to: the position and
// size the window has when it is neither maximised nor full screen, and those two states.
struct WindowPlacement {
  // The top-left corner of the window's frame; absent where the window system does not tell a program
  // where its windows are (Wayland).
  std::optional<WindowPosition> position;
  // The content area below the menu bar, as the configuration's "width" and "height".
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool fullscreen = false;
  bool operator==(const WindowPlacement&) const = default;
};

// The largest coordinate and side accepted from a saved file (the X11 protocol's limit).
inline constexpr int kPlacementLimit = 32767;

// The saved text: one JSON object {"x", "y" (both or neither), "width", "height", "maximized",
// "fullscreen"}. Anything else (empty, not JSON, a member missing or of another type, a number out of
// range) is no placement.
std::optional<WindowPlacement> parse_window_placement(std::string_view text);
std::string window_placement_text(const WindowPlacement& placement);

// How far a window must be on one screen to count as shown there: the top strip of its frame (where the
// title bar is), this high or the whole window when it is lower, lies on the screen over at least this
// width (or the whole width).
inline constexpr int kMinShownSide = 64;

// The index of the screen that shows the window's rectangle (see kMinShownSide), if any.
std::optional<std::size_t> screen_showing(const WindowPosition& position, int width, int height,
                                          const std::vector<ScreenRect>& screens);

// The window's settings for this start: the saved placement over the configured size, position,
// maximised and full-screen values. The saved rectangle (position and size) is used only when a
// connected screen shows it and it is no larger than that screen (without a saved position: when it fits
// on some screen); otherwise the configured size and position stay. The configured minimum and maximum
// sizes bound the saved size; a window that is not resizable keeps its configured size and maximised
// value, and only a maximizable one is maximised from the saved state.
WindowSettings settings_with_saved_placement(const WindowSettings& configured,
                                             const std::optional<WindowPlacement>& saved,
                                             const std::vector<ScreenRect>& screens);

// The place to come back to, from what the window system reports one change at a time. A maximised or
// full-screen window keeps the position and size it had before. The window manager may report the new
// size a moment before the new state, or the new state a moment before the new size; so the place kept
// for a maximised or full-screen window is the latest normal one whose size differs from the size the
// window has now (a size seen just before, equal to the maximised one, was the maximised window already).
class WindowPlacementTracker {
 public:
  // The place the window was created for.
  explicit WindowPlacementTracker(const WindowPlacement& initial);

  // One report of the window as it is now. True when the place to come back to changed.
  bool observe(const WindowPlacement& now);

  const WindowPlacement& placement() const { return saved_; }

 private:
  std::vector<WindowPlacement> normal_;  // the latest places seen in the normal state, newest last
  WindowPlacement saved_;
};

}  // namespace korvanta
