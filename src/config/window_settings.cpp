/*
 * Turns one window's settings into a JSON object in two steps. An initializer list first writes
 * the settings that have a value in every case, defaults included; a small template then adds each
 * optional setting that is set. A reader of the result can therefore tell an unset option by its
 * missing key. Nothing here validates values or changes the settings.
 */
#include "config/window_settings.h"

namespace korvanta {
namespace {

// T is deduced from the std::optional passed in, so one template serves each optional field; T
// itself must be convertible to nlohmann::json, or the call does not compile.
template <typename T>
void put_optional(nlohmann::json& j, const char* key, const std::optional<T>& value) {
  // Tests presence, not the value: an optional holding 0 or false still writes its key, while an
  // empty one adds no key, not even a null.
  if (value) j[key] = *value;
}

}  // namespace

nlohmann::json WindowSettings::to_json() const {
  // nlohmann::json makes an object of this list only because each entry is a pair starting with a
  // string. One entry of another shape would turn the whole into an array, and the keyed writes
  // below would throw. In the style entries the last branch takes whatever is left, so a new
  // enumerator needs its own branch or it is written as "Overlay" or "fluentOverlay".
  nlohmann::json j = {
      {"label", label},
      {"url", url},
      {"title", title},
      {"width", width},
      {"height", height},
      {"create", create},
      {"dragDropEnabled", drag_drop_enabled},
      {"resizable", resizable},
      {"maximizable", maximizable},
      {"minimizable", minimizable},
      {"closable", closable},
      {"focus", focus},
      {"focusable", focusable},
      {"visible", visible},
      {"decorations", decorations},
      {"shadow", shadow},
      {"allowLinkPreview", allow_link_preview},
      {"generalAutofillEnabled", general_autofill_enabled},
      {"center", center},
      {"fullscreen", fullscreen},
      {"transparent", transparent},
      {"maximized", maximized},
      {"alwaysOnBottom", always_on_bottom},
      {"alwaysOnTop", always_on_top},
      {"visibleOnAllWorkspaces", visible_on_all_workspaces},
      {"contentProtected", content_protected},
      {"skipTaskbar", skip_taskbar},
      {"hiddenTitle", hidden_title},
      {"acceptFirstMouse", accept_first_mouse},
      {"incognito", incognito},
      {"zoomHotkeysEnabled", zoom_hotkeys_enabled},
      {"browserExtensionsEnabled", browser_extensions_enabled},
      {"useHttpsScheme", use_https_scheme},
      {"javascriptDisabled", javascript_disabled},
      {"disableInputAccessoryView", disable_input_accessory_view},
      {"titleBarStyle", title_bar_style == TitleBarStyle::Visible       ? "Visible"
                        : title_bar_style == TitleBarStyle::Transparent ? "Transparent"
                                                                        : "Overlay"},
      {"scrollBarStyle", scroll_bar_style == ScrollBarStyle::Default ? "default" : "fluentOverlay"},
  };
  // These keys are distinct from each other and from those above, so no call overwrites another's
  // value and their order does not matter: nlohmann::json keeps object keys sorted.
  put_optional(j, "minWidth", min_width);
  put_optional(j, "minHeight", min_height);
  put_optional(j, "userAgent", user_agent);
  put_optional(j, "x", x);
  put_optional(j, "y", y);
  put_optional(j, "maxWidth", max_width);
  put_optional(j, "maxHeight", max_height);
  put_optional(j, "preventOverflow", prevent_overflow);
  put_optional(j, "windowClassname", window_classname);
  put_optional(j, "theme", theme);
  put_optional(j, "trafficLightPosition", traffic_light_position);
  put_optional(j, "tabbingIdentifier", tabbing_identifier);
  put_optional(j, "additionalBrowserArgs", additional_browser_args);
  put_optional(j, "windowEffects", window_effects);
  put_optional(j, "parent", parent);
  put_optional(j, "proxyUrl", proxy_url);
  put_optional(j, "devtools", devtools);
  put_optional(j, "backgroundColor", background_color);
  put_optional(j, "backgroundThrottling", background_throttling);
  put_optional(j, "dataDirectory", data_directory);
  put_optional(j, "dataStoreIdentifier", data_store_identifier);
  put_optional(j, "activityName", activity_name);
  put_optional(j, "createdByActivityName", created_by_activity_name);
  put_optional(j, "requestedBySceneIdentifier", requested_by_scene_identifier);
  return j;
}

}  // namespace korvanta
