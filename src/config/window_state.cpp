/*
 * Carries a window's place from one run to the next. Saved text is parsed strictly into a
 * placement, which is then tested against the connected screens and laid over the configured
 * settings. While the window lives, the tracker takes reports in the order they happen and works
 * out the placement to save, which is written back in the same text form. The tracker's history is
 * the only state kept between calls; everything else depends on its arguments alone.
 */
#include "config/window_state.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace korvanta {
namespace {

// Both bounds are inclusive. The value is compared as a long long before it is narrowed, so 40000
// against a limit of 32767 is refused, not cut down. A number written as 800.0 is a float in JSON
// and is refused too.
std::optional<int> integer_in(const nlohmann::json& object, const char* key, int low, int high) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  const auto value = it->get<long long>();
  if (value < low || value > high) return std::nullopt;
  return static_cast<int>(value);
}

std::optional<bool> boolean(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// How many normal places the tracker remembers; a maximise brings one or two.
constexpr std::size_t kNormalHistory = 8;

}  // namespace

std::optional<WindowPlacement> parse_window_placement(std::string_view text) {
  // The last argument turns parse exceptions off; malformed text comes back as a discarded value
  // instead.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  WindowPlacement p;
  const auto width = integer_in(j, "width", 1, kPlacementLimit);
  const auto height = integer_in(j, "height", 1, kPlacementLimit);
  const auto maximized = boolean(j, "maximized");
  const auto fullscreen = boolean(j, "fullscreen");
  if (!width || !height || !maximized || !fullscreen) return std::nullopt;
  p.width = *width;
  p.height = *height;
  p.maximized = *maximized;
  p.fullscreen = *fullscreen;
  // Presence is tested apart from validity: an "x" that is null or a text counts as present and
  // then fails below, so the whole placement is refused instead of passing for one without a
  // position.
  const bool has_x = j.contains("x"), has_y = j.contains("y");
  if (has_x != has_y) return std::nullopt;
  if (has_x) {
    const auto x = integer_in(j, "x", -kPlacementLimit, kPlacementLimit);
    const auto y = integer_in(j, "y", -kPlacementLimit, kPlacementLimit);
    if (!x || !y) return std::nullopt;
    p.position = WindowPosition{*x, *y};
  }
  return p;
}

std::string window_placement_text(const WindowPlacement& p) {
  // The ordered variant keeps the keys in the order they are added; plain nlohmann::json would
  // sort them by name.
  nlohmann::ordered_json j;
  if (p.position) {
    j["x"] = p.position->x;
    j["y"] = p.position->y;
  }
  j["width"] = p.width;
  j["height"] = p.height;
  j["maximized"] = p.maximized;
  j["fullscreen"] = p.fullscreen;
  return j.dump() + "\n";
}

std::optional<std::size_t> screen_showing(const WindowPosition& position, int width, int height,
                                          const std::vector<ScreenRect>& screens) {
  // 64-bit sums: a saved corner near the limit plus its size must not overflow.
  const long long left = position.x, top = position.y;
  const long long strip = std::min(height, kMinShownSide);
  const long long needed_width = std::min(width, kMinShownSide);
  for (std::size_t i = 0; i < screens.size(); ++i) {
    const ScreenRect& s = screens[i];
    const bool strip_inside_vertically = top >= s.y && top + strip <= static_cast<long long>(s.y) + s.height;
    const long long screen_left = s.x, screen_right = screen_left + s.width;
    // Negative when the window lies wholly beside the screen. For a screen from 0 to 1920 and a
    // window 800 wide, a left edge of -700 gives 100 - 0 = 100, enough for the 64 needed; -750
    // gives 50, which is too little.
    const long long overlap = std::min(left + width, screen_right) - std::max(left, screen_left);
    if (strip_inside_vertically && overlap >= needed_width) return i;
  }
  return std::nullopt;
}

WindowSettings settings_with_saved_placement(const WindowSettings& configured,
                                             const std::optional<WindowPlacement>& saved,
                                             const std::vector<ScreenRect>& screens) {
  WindowSettings s = configured;
  if (!saved) return s;

  // The size the window will really have decides whether it fits: a fixed-size window is tested
  // with its configured size, fractions dropped, whatever was saved.
  const int width = configured.resizable ? saved->width : static_cast<int>(configured.width);
  const int height = configured.resizable ? saved->height : static_cast<int>(configured.height);
  const auto fits = [&](const ScreenRect& screen) { return width <= screen.width && height <= screen.height; };
  bool usable = false;
  if (saved->position) {
    const auto shown = screen_showing(*saved->position, width, height, screens);
    // Only the first screen that shows the window is measured; a larger one elsewhere does not
    // help. The index is read only once `shown` holds one.
    usable = shown && fits(screens[*shown]);
  } else {
    usable = std::any_of(screens.begin(), screens.end(), fits);
  }

  if (usable) {
    if (configured.resizable) {
      double w = saved->width, h = saved->height;
      if (configured.min_width) w = std::max(w, *configured.min_width);
      if (configured.min_height) h = std::max(h, *configured.min_height);
      // The maximum is applied after the minimum, so it wins if the two conflict: 900 as minimum
      // and 700 as maximum give 700.
      if (configured.max_width) w = std::min(w, *configured.max_width);
      if (configured.max_height) h = std::min(h, *configured.max_height);
      s.width = w;
      s.height = h;
    }
    if (saved->position) {
      s.x = saved->position->x;
      s.y = saved->position->y;
      s.center = false;
    }
  }
  // The two states are taken over even when the saved rectangle was not usable, for instance
  // because its screen is gone.
  if (configured.resizable) s.maximized = saved->maximized && configured.maximizable;
  s.fullscreen = saved->fullscreen;
  return s;
}

// The history starts with one entry and is never emptied, so `observe` can read its newest entry
// without a check. The flags are cleared in that entry but kept in `saved_`.
WindowPlacementTracker::WindowPlacementTracker(const WindowPlacement& initial) : saved_(initial) {
  WindowPlacement rect = initial;
  rect.maximized = rect.fullscreen = false;
  normal_.push_back(rect);
}

bool WindowPlacementTracker::observe(const WindowPlacement& now) {
  WindowPlacement next;
  if (!now.maximized && !now.fullscreen) {
    if (!(normal_.back() == now)) normal_.push_back(now);
    if (normal_.size() > kNormalHistory) normal_.erase(normal_.begin());
    next = now;
  } else {
    // Falls back to the newest normal place if all remembered ones have the current size.
    // Otherwise, after 800x600 and then 1920x1080 reported as normal, a maximised report of
    // 1920x1080 skips the second and returns to 800x600.
    next = normal_.back();
    for (auto it = normal_.rbegin(); it != normal_.rend(); ++it) {
      if (it->width != now.width || it->height != now.height) {
        next = *it;
        break;
      }
    }
    next.maximized = now.maximized;
    next.fullscreen = now.fullscreen;
  }
  if (next == saved_) return false;
  saved_ = next;
  return true;
}

}  // namespace korvanta
