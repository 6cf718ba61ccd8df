#pragma once
// The page a window shows while the chart cannot be reached: in the app's language and look, with the
// reason in small type and a button that tries again at once.

#include <string>

#include "shell/platform.h"

namespace korvanta {

// The reason as the page says it: "网络不可用", "无法解析服务器地址", "服务器拒绝了连接", "连接被中断",
// "连接超时", "安全连接验证失败", or "无法加载页面".
std::string unreachable_reason_text(shell::UnreachableReason reason);

// The whole page for that address and reason (app/pages/unreachable.html, embedded at build time).
std::string unreachable_page(const std::string& address, shell::UnreachableReason reason);

}  // namespace korvanta
