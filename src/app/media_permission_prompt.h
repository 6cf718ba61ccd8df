#pragma once
// The prompt a window shows when its page asks for the camera or the microphone.

#include "shell/platform.h"

namespace korvanta {

// "允许使用<what>？" with "<origin> 请求使用<what>。" (or "此页面" for a page without an address), where
// <what> is the camera, the microphone or both; buttons "允许" (allows) and "拒绝".
shell::AlertSpec media_permission_prompt(const shell::MediaPermissionRequest& request);

}  // namespace korvanta
