/*
 * Holds the settings of one window as plain values that can be copied and changed freely. The
 * placement code in window_state.cpp takes a configured entry, copies it and overwrites the size,
 * position, centring, maximised and full-screen values in the copy, so the configured entry stays
 * as it was. Nothing here checks the values or how they fit together.
 */
#pragma once
// One window's entry in the configuration. Fields carry the configuration keys' defaults; keys
// without a value are absent (std::nullopt) and leave the choice to the window system.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace korvanta {

enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class ScrollBarStyle { Default, FluentOverlay };

struct WindowSettings {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  double width = 800;
  double height = 600;
  // Absent means no bound: a saved width is raised to this value only when there is one.
  std::optional<double> min_width;
  std::optional<double> min_height;

  bool create = true;
  bool drag_drop_enabled = true;
  // When false, a saved placement changes neither the size nor `maximized`, though its position
  // and full-screen state can still apply.
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool focusable = true;
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  bool allow_link_preview = true;
  bool general_autofill_enabled = true;

  // Cleared when a saved position is used, so that the entry does not ask for a fixed corner and
  // for centring at once.
  bool center = false;
  bool fullscreen = false;
  bool transparent = false;
  bool maximized = false;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  bool javascript_disabled = false;
  bool disable_input_accessory_view = false;

  std::optional<std::string> user_agent;
  // The placement code sets `x` and `y` together, from a saved corner in whole logical pixels.
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<bool> prevent_overflow;
  std::optional<std::string> window_classname;
  std::optional<std::string> theme;
  std::optional<nlohmann::json> traffic_light_position;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> additional_browser_args;
  std::optional<nlohmann::json> window_effects;
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  std::optional<bool> devtools;
  std::optional<std::string> background_color;
  std::optional<std::string> background_throttling;
  std::optional<std::string> data_directory;
  std::optional<std::string> data_store_identifier;
  std::optional<std::string> activity_name;
  std::optional<std::string> created_by_activity_name;
  std::optional<std::string> requested_by_scene_identifier;

  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;

  // The entry as configuration keys ("minWidth", "zoomHotkeysEnabled", ...); keys without a value are
  // left out.
  nlohmann::json to_json() const;
};

}  // namespace korvanta
