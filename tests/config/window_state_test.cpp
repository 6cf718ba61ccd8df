// Where the main window was put: the saved text, how much of it a new start may use on the screens
// connected now, and the place to come back to from what the window system reports.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "config/window_state.h"

namespace {

using korvanta::ScreenRect;
using korvanta::WindowPlacement;
using korvanta::WindowPosition;
using korvanta::WindowSettings;

// The flags default to off, so at(100, 50, 1000, 700) is an ordinary window and only the cases
// about state spell them out.
WindowPlacement at(int x, int y, int w, int h, bool maximized = false, bool fullscreen = false) {
  return {WindowPosition{x, y}, w, h, maximized, fullscreen};
}
// A placement with no position at all, which is not the same as at(0, 0, ...): there the corner is
// a real place.
WindowPlacement unplaced(int w, int h, bool maximized = false, bool fullscreen = false) {
  return {std::nullopt, w, h, maximized, fullscreen};
}

// Flattens a placement to one line so that a failed comparison prints readable text: at(100, -50,
// 1000, 700, true) becomes "100,-50 1000x700 max". A missing placement gives "none" and a missing
// position "-", so neither can be mistaken for zeros.
std::string describe(const std::optional<WindowPlacement>& p) {
  if (!p) return "none";
  std::string s = p->position ? std::to_string(p->position->x) + "," + std::to_string(p->position->y) : "-";
  return s + " " + std::to_string(p->width) + "x" + std::to_string(p->height) + (p->maximized ? " max" : "") +
         (p->fullscreen ? " full" : "");
}

// A text is taken whole or not at all: one bad or missing member yields no placement, and nothing
// is repaired or filled in. A different member order and an unknown member are tolerated.
TEST(WindowPlacementText, ReadsOnlyWhatTheProgramWrites) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<WindowPlacement> expected;
  };
  // x and y may both be absent, but not one alone. Positions run from -32767 to 32767 and sides
  // from 1 to 32767, so 32768 and -40000 are refused while the row at the limits passes. The
  // binary row gives its length, 3, because its first byte is NUL: built from the bare literal,
  // the string would be empty and repeat the "empty" row.
  const std::vector<Case> cases = {
      {"whole", R"({"x":100,"y":-50,"width":1000,"height":700,"maximized":true,"fullscreen":false})",
       at(100, -50, 1000, 700, true)},
      {"no position (Wayland)", R"({"width":1000,"height":700,"maximized":false,"fullscreen":true})",
       unplaced(1000, 700, false, true)},
      {"members in another order, one unknown",
       R"({"fullscreen":false,"maximized":false,"height":700,"width":1000,"y":2,"x":1,"screen":"HDMI-1"})",
       at(1, 2, 1000, 700)},
      {"at the limits", R"({"x":-32767,"y":32767,"width":32767,"height":1,"maximized":false,"fullscreen":false})",
       at(-32767, 32767, 32767, 1)},
      {"empty", "", std::nullopt},
      {"blank", " \n", std::nullopt},
      {"cut short by a crash", R"({"x":100,"y":50,"width":10)", std::nullopt},
      {"not an object", R"([100,50,1000,700])", std::nullopt},
      {"null", "null", std::nullopt},
      {"binary", std::string("\0\xff\xfe", 3), std::nullopt},
      {"width missing", R"({"x":1,"y":2,"height":700,"maximized":false,"fullscreen":false})", std::nullopt},
      {"state missing", R"({"x":1,"y":2,"width":1000,"height":700,"maximized":false})", std::nullopt},
      {"x without y", R"({"x":1,"width":1000,"height":700,"maximized":false,"fullscreen":false})", std::nullopt},
      {"zero width", R"({"width":0,"height":700,"maximized":false,"fullscreen":false})", std::nullopt},
      {"negative height", R"({"width":10,"height":-7,"maximized":false,"fullscreen":false})", std::nullopt},
      {"side past the limit", R"({"width":32768,"height":700,"maximized":false,"fullscreen":false})", std::nullopt},
      {"position past the limit", R"({"x":-40000,"y":0,"width":10,"height":10,"maximized":false,"fullscreen":false})",
       std::nullopt},
      {"huge number", R"({"x":1e300,"y":0,"width":10,"height":10,"maximized":false,"fullscreen":false})", std::nullopt},
      {"fraction", R"({"width":1000.5,"height":700,"maximized":false,"fullscreen":false})", std::nullopt},
      {"number as text", R"({"width":"1000","height":700,"maximized":false,"fullscreen":false})", std::nullopt},
      {"state as a number", R"({"width":1000,"height":700,"maximized":1,"fullscreen":false})", std::nullopt},
  };
  for (const auto& c : cases) {
    // Every row fails at the same line, so the row's name has to be in the message.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(korvanta::parse_window_placement(c.text)), describe(c.expected));
  }
}

// Writer and parser must agree. The placements cover a negative x with both states on, a missing
// position, and a real position of 0,0 with sides of 1 and 32767, the limits the parser accepts.
TEST(WindowPlacementText, WhatIsWrittenReadsBack) {
  for (const auto& p : {at(-1920, 0, 800, 600, true, true), unplaced(1280, 800), at(0, 0, 1, 32767)}) {
    const std::string text = korvanta::window_placement_text(p);
    // The parser therefore has to accept a newline after the closing brace.
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(korvanta::parse_window_placement(text), p) << text;
  }
  // Fixes the exact text, since a round trip alone would not notice a member renamed in the writer
  // and the parser together.
  EXPECT_EQ(korvanta::window_placement_text(at(3, 4, 5, 6, true)),
            "{\"x\":3,\"y\":4,\"width\":5,\"height\":6,\"maximized\":true,\"fullscreen\":false}\n");
}

// The product's main window: 1280 x 800, at least 800 x 600, resizable, placed by the window system.
WindowSettings main_window() { return korvanta::AppConfig::builtin()->windows.at(0); }

// Rectangles are x, y, width, height in one shared coordinate space. The second screen starts at x
// 1920, where the first ends, and is 360 taller, so y from 1080 to 1439 is visible only from x
// 1920 on.
const ScreenRect kLaptop{0, 0, 1920, 1080};
const ScreenRect kRightOfLaptop{1920, 0, 2560, 1440};

// Saved position and size stand or fall together: if the title bar is no longer shown well enough,
// or no screen showing it is large enough, both go back to the configured values. The saved
// maximised state is kept even then.
TEST(SettingsWithSavedPlacement, TheSavedPlaceWhereTheScreensStillShowIt) {
  struct Case {
    const char* name;
    std::optional<WindowPlacement> saved;
    std::vector<ScreenRect> screens;
    std::string expected;  // "x,y WxH [max] [full]"; "-" for no position
  };
  // At x -900 a width of 1000 leaves 100 pixels on the screen, which is enough; at x 1890 only
  // 1920 - 1890 = 30 remain, which is not. At y 1060 only 20 pixels of height are left. A width of
  // 2500 is refused on the 1920 wide screen but fits the 2560 wide one. Without a position only
  // the size is tested: 2400x1300 fits the second screen, 3000x1300 fits neither. A saved 400x300
  // is raised to the minimum, not refused.
  const std::vector<Case> cases = {
      {"nothing saved: the configuration", std::nullopt, {kLaptop}, "- 1280x800"},
      {"on the screen", at(100, 50, 1000, 700), {kLaptop}, "100,50 1000x700"},
      {"maximised on the second screen", at(2000, 100, 1600, 1000, true), {kLaptop, kRightOfLaptop},
       "2000,100 1600x1000 max"},
      {"that screen gone: the configured place, still maximised", at(2000, 100, 1600, 1000, true), {kLaptop},
       "- 1280x800 max"},
      {"full screen where it was", at(1920, 0, 1280, 800, false, true), {kLaptop, kRightOfLaptop},
       "1920,0 1280x800 full"},
      {"hanging off the left edge, its title bar shown", at(-900, 100, 1000, 700), {kLaptop}, "-900,100 1000x700"},
      {"only 30 pixels shown at the right edge", at(1890, 100, 1000, 700), {kLaptop}, "- 1280x800"},
      {"its title bar above the screen", at(100, -20, 1000, 700), {kLaptop}, "- 1280x800"},
      {"its title bar at the very bottom", at(100, 1060, 1000, 700), {kLaptop}, "- 1280x800"},
      {"low on the taller of two screens", at(2000, 1200, 1000, 700),
       {kLaptop, kRightOfLaptop}, "2000,1200 1000x700"},
      {"below the shorter screen, beside the taller one", at(100, 1200, 1000, 700), {kLaptop, kRightOfLaptop},
       "- 1280x800"},
      {"larger than the screen that shows it", at(0, 0, 2500, 1000), {kLaptop}, "- 1280x800"},
      {"larger than one screen but shown by the larger one", at(1920, 0, 2500, 1000), {kLaptop, kRightOfLaptop},
       "1920,0 2500x1000"},
      {"smaller than the configured minimum: the minimum", at(100, 50, 400, 300), {kLaptop}, "100,50 800x600"},
      {"no position (Wayland), fits a screen", unplaced(1000, 700), {kLaptop}, "- 1000x700"},
      {"no position, fits only the larger screen", unplaced(2400, 1300), {kLaptop, kRightOfLaptop}, "- 2400x1300"},
      {"no position, fits no screen", unplaced(3000, 1300), {kLaptop, kRightOfLaptop}, "- 1280x800"},
      {"no screen known", at(100, 50, 1000, 700, true), {}, "- 1280x800 max"},
      {"corner at the limit", at(32767, 32767, 32767, 32767), {kLaptop}, "- 1280x800"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WindowSettings s = korvanta::settings_with_saved_placement(main_window(), c.saved, c.screens);
    std::optional<WindowPosition> position;
    // Only both coordinates together count as a position. The casts are needed because braces do
    // not allow a narrowing conversion to int.
    if (s.x && s.y) position = WindowPosition{static_cast<int>(*s.x), static_cast<int>(*s.y)};
    // The settings are turned back into a placement so that describe can print them in the form of
    // the expected column.
    EXPECT_EQ(describe(WindowPlacement{position, static_cast<int>(s.width), static_cast<int>(s.height), s.maximized,
                                       s.fullscreen}),
              c.expected);
    // What the saved state does not touch stays as configured.
    EXPECT_EQ(s.min_width, 800);
    EXPECT_EQ(s.title, main_window().title);
    EXPECT_TRUE(s.resizable);
  }
}

// Each block starts from its own copy of the main window's settings, so what one block configures
// does not reach the next.
TEST(SettingsWithSavedPlacement, TheSavedStateWinsWithinWhatTheConfigurationAllows) {
  const std::vector<ScreenRect> screens = {kLaptop};
  {
    SCOPED_TRACE("saved over configured: not maximised, not full screen, not centred");
    WindowSettings configured = main_window();
    // All three are switched on so that the false values checked below show the saved placement
    // overriding them.
    configured.maximized = configured.fullscreen = configured.center = true;
    configured.x = 5;
    configured.y = 6;
    // The saved flags are off by default in at(). Centring is dropped too, as it would compete
    // with the saved 100,50.
    const auto s = korvanta::settings_with_saved_placement(configured, at(100, 50, 1000, 700), screens);
    EXPECT_FALSE(s.maximized);
    EXPECT_FALSE(s.fullscreen);
    EXPECT_FALSE(s.center);
    EXPECT_EQ(s.x, 100);
    EXPECT_EQ(s.y, 50);
  }
  {
    SCOPED_TRACE("a saved place that is gone leaves the configured position and centring");
    WindowSettings configured = main_window();
    configured.center = true;
    configured.x = 5;
    configured.y = 6;
    // x 5000 lies past the screen's right edge at 1920, so nothing of the window would show. The
    // saved size is dropped with the position: the width stays 1280 instead of becoming 1000.
    const auto s = korvanta::settings_with_saved_placement(configured, at(5000, 50, 1000, 700), screens);
    EXPECT_TRUE(s.center);
    EXPECT_EQ(s.x, 5);
    EXPECT_EQ(s.width, 1280);
  }
  {
    SCOPED_TRACE("not resizable: the configured size and maximised value; the position and full screen saved");
    WindowSettings configured = main_window();
    configured.resizable = false;
    // With a fixed size, the saved 1000x700 and the maximised flag are both ignored, but the
    // window can still be moved, so 100,50 is used.
    const auto s = korvanta::settings_with_saved_placement(configured, at(100, 50, 1000, 700, true, true), screens);
    EXPECT_EQ(s.width, 1280);
    EXPECT_EQ(s.height, 800);
    EXPECT_EQ(s.x, 100);
    EXPECT_FALSE(s.maximized);
    EXPECT_TRUE(s.fullscreen);
    EXPECT_FALSE(s.resizable);
  }
  {
    SCOPED_TRACE("a configured maximum bounds the saved size; not maximizable: not maximised");
    WindowSettings configured = main_window();
    configured.max_width = 1200;
    configured.max_height = 900;
    configured.maximizable = false;
    // Each side is cut on its own: 1500 to 1200 and 1000 to 900. The 900 also shows that the saved
    // place was accepted, since a refused one would have left the configured height of 800.
    const auto s = korvanta::settings_with_saved_placement(configured, at(0, 0, 1500, 1000, true), screens);
    EXPECT_EQ(s.width, 1200);
    EXPECT_EQ(s.height, 900);
    EXPECT_FALSE(s.maximized);
  }
}

// The tracker keeps the last ordinary place, while the two flags follow the latest report. A
// maximised or full-screen report must not overwrite that place. Because the new size may arrive
// before the flag, a report that looks ordinary may have to be taken back when a later one says
// maximised.
TEST(WindowPlacementTracker, KeepsThePlaceToComeBackTo) {
  struct Case {
    const char* name;
    WindowPlacement initial;
    std::vector<WindowPlacement> reports;
    WindowPlacement expected;
  };
  const WindowPlacement start = at(10, 20, 1280, 800);
  // In the two-step row, 0,0 and 0,20 at 1920x1050 both look ordinary until the flag arrives.
  // Going back a single report would keep 0,0 1920x1050, yet 10,20 1280x800 must survive. In the
  // rows moved first, the 200,150 1000x700 must be kept, not the initial place. Without positions
  // the size alone is remembered: 1000x700, not 2560x1400.
  const std::vector<Case> cases = {
      {"moved and resized", start, {at(100, 50, 1280, 800), at(100, 50, 1000, 700)}, at(100, 50, 1000, 700)},
      {"maximised: size reported before the state", start,
       {at(0, 0, 1920, 1050), at(0, 0, 1920, 1050, true)}, at(10, 20, 1280, 800, true)},
      {"maximised: state reported before the size", start,
       {at(10, 20, 1280, 800, true), at(0, 0, 1920, 1050, true)}, at(10, 20, 1280, 800, true)},
      {"moved, then maximised: size reported before the state", start,
       {at(200, 150, 1000, 700), at(0, 0, 1920, 1050), at(0, 0, 1920, 1050, true)}, at(200, 150, 1000, 700, true)},
      {"moved, then maximised: state reported before the size", start,
       {at(200, 150, 1000, 700), at(200, 150, 1000, 700, true), at(0, 0, 1920, 1050, true)},
       at(200, 150, 1000, 700, true)},
      {"maximised in two steps, each reported first", start,
       {at(0, 0, 1920, 1050), at(0, 20, 1920, 1050), at(0, 0, 1920, 1050, true)}, at(10, 20, 1280, 800, true)},
      {"maximised and back", start,
       {at(0, 0, 1920, 1050), at(0, 0, 1920, 1050, true), at(0, 0, 1920, 1050), at(10, 20, 1280, 800)}, start},
      {"full screen from maximised, and back to maximised", start,
       {at(0, 0, 1920, 1050, true), at(0, 0, 1920, 1080, true, true), at(0, 0, 1920, 1050, true)},
       at(10, 20, 1280, 800, true)},
      {"full screen, the size reported first", start, {at(0, 0, 1920, 1080), at(0, 0, 1920, 1080, false, true)},
       at(10, 20, 1280, 800, false, true)},
      {"opened maximised on the second screen, the size reported first", at(2000, 100, 1600, 1000, true),
       {at(1920, 0, 2560, 1400), at(1920, 0, 2560, 1400, true)}, at(2000, 100, 1600, 1000, true)},
      {"opened maximised, then restored by the person", at(2000, 100, 1600, 1000, true),
       {at(1920, 0, 2560, 1400, true), at(2000, 100, 1600, 1000)}, at(2000, 100, 1600, 1000)},
      {"no positions (Wayland)", unplaced(1280, 800), {unplaced(1000, 700), unplaced(2560, 1400, true)},
       unplaced(1000, 700, true)},
      {"the first position comes from the window system", unplaced(1280, 800), {at(320, 140, 1280, 800)},
       at(320, 140, 1280, 800)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korvanta::WindowPlacementTracker tracker(c.initial);
    // The order matters, as several rows differ only in whether size or state comes first. What
    // observe returns is left to the next test.
    for (const auto& r : c.reports) tracker.observe(r);
    EXPECT_EQ(describe(tracker.placement()), describe(c.expected));
  }
}

// observe returns true when the kept placement, flags included, differs from before the call, so
// repeated reports can be ignored by the caller.
TEST(WindowPlacementTracker, SaysWhenThePlaceToComeBackToChanged) {
  korvanta::WindowPlacementTracker tracker(at(10, 20, 1280, 800));
  EXPECT_FALSE(tracker.observe(at(10, 20, 1280, 800))) << "where it was created";
  EXPECT_TRUE(tracker.observe(at(11, 20, 1280, 800)));
  EXPECT_FALSE(tracker.observe(at(11, 20, 1280, 800)));
  // The flag turning on is the change here; the maximised size is not kept. With the flag already
  // on, going from 1050 to 1049 in height changes nothing.
  EXPECT_TRUE(tracker.observe(at(0, 0, 1920, 1050, true)));
  EXPECT_FALSE(tracker.observe(at(0, 0, 1920, 1049, true))) << "a maximised window's own size is not kept";
}

}  // namespace
