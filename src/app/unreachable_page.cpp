/*
 * Fills the embedded page template with the reason, escaped as HTML, and the address, written as a
 * script string.
 */
#include "app/unreachable_page.h"

#include <nlohmann/json.hpp>

namespace korvanta::embedded {
// Must end in a zero byte, because the page is copied from it as a C string.
extern const char app_page_unreachable[];
}

namespace korvanta {
namespace {

std::string html_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A JavaScript string literal that cannot end the script element it stands in.
std::string script_string(const std::string& text) {
  std::string literal = nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  std::string out;
  for (char c : literal) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else out += c;
  }
  return out;
}

void replace_once(std::string& text, const std::string& placeholder, const std::string& value) {
  const auto at = text.find(placeholder);
  // Only the first occurrence is replaced; without one the text stays as it is.
  if (at != std::string::npos) text.replace(at, placeholder.size(), value);
}

}  // namespace

std::string unreachable_reason_text(shell::UnreachableReason reason) {
  using R = shell::UnreachableReason;
  switch (reason) {
    case R::NoNetwork: return "网络不可用";
    case R::NameNotResolved: return "无法解析服务器地址";
    case R::ConnectionRefused: return "服务器拒绝了连接";
    case R::ConnectionReset: return "连接被中断";
    case R::TimedOut: return "连接超时";
    case R::Tls: return "安全连接验证失败";
    case R::Other: break;
  }
  return "无法加载页面";
}

std::string unreachable_page(const std::string& address, shell::UnreachableReason reason) {
  std::string page = embedded::app_page_unreachable;
  replace_once(page, "__KORVANTA_REASON__", html_escaped(unreachable_reason_text(reason)));
  // The address goes in last, so a placeholder name inside it is not filled with the reason.
  replace_once(page, "__KORVANTA_ADDRESS__", script_string(address));
  return page;
}

}  // namespace korvanta
