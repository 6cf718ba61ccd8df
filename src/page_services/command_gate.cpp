/*
 * Decides whether a page's call may run and who runs it. on_page_call classifies the caller and
 * checks the launch key, asks resolve for the grants that fit that caller, and splits the
 * identifier to choose between a registered service and the application handler. A refused or
 * unknown command gets an error reply, while a wrong key gets none. The grant tables are read
 * under grants_mutex_, which is released before any handler runs.
 */
#include "page_services/command_gate.h"

#include <algorithm>
#include <cctype>

#include "page_services/channel_service.h"
#include "page_services/invoke_key.h"

namespace korvanta::page_services {

namespace {

constexpr std::string_view kServicePrefix = "plugin:";

// The size test must come first, because std::equal reads as many characters from b as a has. The
// casts keep negative char values away from std::tolower, where they are undefined.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool same_origin(const Url& a, const Url& b) {
  return equal_ignoring_case(a.scheme(), b.scheme()) && equal_ignoring_case(a.host(), b.host()) &&
         a.port_or_default() == b.port_or_default();
}

// "*" is special only as a whole pattern: "main*" matches just a label spelled that way. An empty
// list matches nothing.
bool label_matches(const std::vector<std::string>& patterns, const std::string& label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return p == "*" || p == label; });
}

bool grant_matches(const CommandGrant& grant, const std::string& window_label, const std::string& webview_label,
                   const CallerOrigin& origin, const std::optional<Url>& caller_url) {
  // One matching list is enough: a grant for window "main" covers a web view in it even if the
  // grant's webviews list is empty.
  if (!label_matches(grant.windows, window_label) && !label_matches(grant.webviews, webview_label)) return false;
  if (origin.is_local()) return grant.local;
  // A remote address that did not parse fits no grant, so resolve returns std::nullopt for it.
  if (!caller_url) return false;
  return std::any_of(grant.remote_origins.begin(), grant.remote_origins.end(), [&](const std::string& o) {
    // An entry that does not parse is skipped, and the grant's other origins can still match.
    auto allowed = Url::parse(o);
    return allowed && same_origin(*allowed, *caller_url);
  });
}

Url builtin_files_url() {
  auto url = Url::parse(shell::kBuiltinFilesAddress);
  return std::move(url).value();
}

}  // namespace

CommandIdentifier split_identifier(std::string_view identifier) {
  CommandIdentifier out;
  // substr stops at the end of the text, so an identifier shorter than the prefix just compares
  // unequal. Both parts then stay empty, and the gate works with the whole identifier instead.
  if (identifier.substr(0, kServicePrefix.size()) != kServicePrefix) return out;
  out.is_service = true;
  std::string_view rest = identifier.substr(kServicePrefix.size());
  auto first = rest.find('|');
  if (first == std::string_view::npos) {
    out.service = std::string(rest);
    return out;
  }
  // "plugin:window|print|x" gives service "window" and command "print".
  out.service = std::string(rest.substr(0, first));
  std::string_view after = rest.substr(first + 1);
  out.command = std::string(after.substr(0, after.find('|')));  // anything after a second "|" is ignored
  return out;
}

CommandGate::CommandGate(std::string invoke_key, CommandGrants grants, std::optional<Url> page_base_url,
                         std::vector<std::string> extra_schemes, const shell::ServiceRegistry& registry,
                         ApplicationHandler application_handler)
    : invoke_key_(std::move(invoke_key)),
      grants_(std::move(grants)),
      page_base_(page_base_url ? std::move(*page_base_url) : builtin_files_url()),
      extra_schemes_(std::move(extra_schemes)),
      registry_(registry),
      application_handler_(std::move(application_handler)) {}

CallerOrigin CommandGate::classify(const std::string& page_url) const {
  auto url = Url::parse(page_url);
  // An unreadable address falls on the stricter side, where application commands need a grant too.
  if (!url) return CallerOrigin::remote(page_url);
  static const Url builtin = builtin_files_url();
  // Only scheme and host count here; the page base below must also agree in port.
  if (equal_ignoring_case(url->scheme(), builtin.scheme()) && equal_ignoring_case(url->host(), builtin.host()))
    return CallerOrigin::local();
  if (same_origin(*url, page_base_)) return CallerOrigin::local();
  // For these schemes the host and port play no part.
  for (const auto& scheme : extra_schemes_)
    if (equal_ignoring_case(url->scheme(), scheme)) return CallerOrigin::local();
  return CallerOrigin::remote(page_url);
}

std::optional<std::vector<CommandGrant>> CommandGate::resolve(const std::string& identifier,
                                                              const std::string& window_label,
                                                              const std::string& webview_label,
                                                              const CallerOrigin& origin) const {
  // Parsed once for all grants, before the lock is taken.
  std::optional<Url> caller_url;
  if (!origin.is_local())
    if (auto parsed = Url::parse(origin.page_url)) caller_url = std::move(*parsed);

  std::lock_guard lock(grants_mutex_);
  // Both tables are keyed by the full identifier, so "plugin:a|b|c" does not find an entry for
  // "plugin:a|b".
  if (auto denied = grants_.denied.find(identifier); denied != grants_.denied.end())
    for (const auto& grant : denied->second)
      if (grant_matches(grant, window_label, webview_label, origin, caller_url)) return std::nullopt;
  auto allowed = grants_.allowed.find(identifier);
  if (allowed == grants_.allowed.end()) return std::nullopt;
  // The grants are copied, so the result stays valid after the lock is released.
  std::vector<CommandGrant> matching;
  for (const auto& grant : allowed->second)
    if (grant_matches(grant, window_label, webview_label, origin, caller_url)) matching.push_back(grant);
  if (matching.empty()) return std::nullopt;
  return matching;
}

shell::PageCallVerdict CommandGate::on_page_call(shell::PageCall call, shell::PageReplyFn reply) const {
  // Who is calling.
  const CallerOrigin origin = classify(call.page_url);

  // The per-launch key. A mismatch is dropped unanswered; the bridge records it, once for each page.
  if (invoke_key_.empty() || !invoke_keys_equal(call.key, invoke_key_)) return shell::PageCallVerdict::WrongKey;

  // Resolution; the tables' lock is held only inside resolve().
  const auto grants = resolve(call.command, call.window_label, call.webview_label, origin);

  // The identifier's parts.
  const CommandIdentifier id = split_identifier(call.command);

  // The grant check: for service commands, remote callers, or everything under the application flag;
  // never for the channel data fetch.
  bool application_flag;
  {
    // std::mutex is not recursive, so this lock may be taken only after resolve() has returned and
    // released its own.
    std::lock_guard lock(grants_mutex_);
    application_flag = grants_.application_flag;
  }
  // The exemption compares the whole identifier: the fetch command with a further "|x" splits into
  // the same service and command but still needs a grant.
  const bool check_applies = (id.is_service || !origin.is_local() || application_flag) &&
                             call.command != ChannelService::fetch_identifier();
  if (check_applies && !grants) {
    reply(shell::PageReply::failure("Command " + call.command + " not allowed by ACL"));
    return shell::PageCallVerdict::Taken;
  }

  // Dispatch to the service, or to the application's command handler.
  if (id.is_service) {
    const shell::ServiceDescription* service = registry_.find(id.service);
    // A handler that returns false must leave reply unused, because the gate then answers through
    // it. One that returns true may have moved it away to answer later.
    if (!service || !service->handle || !service->handle(id.command, call, reply))
      reply(shell::PageReply::failure("Command " + id.command + " not found"));
    return shell::PageCallVerdict::Taken;
  }
  if (!application_handler_ || !application_handler_(call, reply))
    reply(shell::PageReply::failure("Command " + call.command + " not found"));
  return shell::PageCallVerdict::Taken;
}

}  // namespace korvanta::page_services
