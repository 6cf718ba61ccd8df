/*
 * Words the alert from the request: both devices are tested first, then video alone, and whatever
 * remains is worded as the microphone.
 */
#include "app/media_permission_prompt.h"

namespace korvanta {

shell::AlertSpec media_permission_prompt(const shell::MediaPermissionRequest& request) {
  const std::string what = request.video && request.audio ? "摄像头和麦克风" : request.video ? "摄像头" : "麦克风";
  const std::string asker = request.origin ? *request.origin : "此页面";
  return {"允许使用" + what + "？", asker + " 请求使用" + what + "。", shell::AlertLevel::Info,
          {std::string("允许"), std::string("拒绝")}};
}

}  // namespace korvanta
