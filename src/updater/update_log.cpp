#include "updater/update_log.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "system/append_log.h"

namespace korvanta::updater {

struct UpdateLog::Step::State {
  Sink sink;
  Clock clock;
  long process_id;

  void write(std::string_view event, const LogFields& fields) const {
    std::string line = rfc3339_utc(clock());
    line += ' ';
    line += std::to_string(process_id);
    line += ' ';
    line += format_event(event, fields);
    sink(line);
  }
};

// Named, not anonymous: the library is built as one unit, beside files with helpers of the same names.
namespace update_log_detail {

bool needs_quotes(std::string_view value) {
  if (value.empty()) return true;
  for (unsigned char c : value)
    if (c <= 0x20 || c == 0x7F || c == '"' || c == '\\' || c == '=') return true;
  return false;
}

void append_value(std::string& out, std::string_view value) {
  if (!needs_quotes(value)) {
    out += value;
    return;
  }
  out += '"';
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04X", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool ends_url(char c) {
  return static_cast<unsigned char>(c) <= 0x20 || c == '"' || c == '\'' || c == '(' || c == ')' || c == '[' ||
         c == ']' || c == '<' || c == '>' || c == '`' || c == ',' || c == '{' || c == '}';
}

// An authority without its user information: what follows the last "@" before the path.
std::string_view without_user(std::string_view authority) {
  const auto at = authority.rfind('@');
  return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

std::string text_of(const Error& error) { return redact_text(error.message); }

}  // namespace update_log_detail

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto ms = time_point_cast<milliseconds>(time);
  auto seconds = time_point_cast<std::chrono::seconds>(ms);
  if (seconds > ms) seconds -= std::chrono::seconds(1);  // before 1970: the fraction counts forward
  const auto fraction = (ms - seconds).count();
  const std::time_t t = system_clock::to_time_t(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(fraction));
  return text;
}

std::string format_event(std::string_view event, const LogFields& fields) {
  std::string out(event);
  for (const auto& field : fields) {
    out += ' ';
    out += field.name;
    out += '=';
    update_log_detail::append_value(out, field.value);
  }
  return out;
}

std::string redact_url(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos) return std::string(url.substr(0, url.find_first_of("?#")));
  const std::string_view scheme = url.substr(0, separator + 3);
  std::string_view rest = url.substr(separator + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const auto path = rest.find('/');
  const std::string_view authority = rest.substr(0, path);
  std::string out(scheme);
  out += update_log_detail::without_user(authority);
  if (path != std::string_view::npos) out += rest.substr(path);
  return out;
}

std::string redact_text(std::string_view text) {
  std::string out;
  std::size_t done = 0;
  for (std::size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
    if (at < done) continue;
    std::size_t start = at;
    while (start > done && update_log_detail::is_scheme_char(text[start - 1])) --start;
    if (start == at) continue;  // "://" with no scheme before it
    std::size_t end = at + 3;
    while (end < text.size() && !update_log_detail::ends_url(text[end])) ++end;
    out += text.substr(done, start - done);
    out += redact_url(text.substr(start, end - start));
    done = end;
    at = end > 3 ? end - 3 : end;
  }
  out += text.substr(done);
  return out;
}

std::string redact_proxy(std::string_view proxy) {
  if (proxy.find("://") != std::string_view::npos) return redact_url(proxy);
  const auto path = proxy.find('/');
  std::string out(update_log_detail::without_user(proxy.substr(0, path)));
  if (path != std::string_view::npos) out += redact_url(proxy.substr(path));
  return out;
}

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Other: return "other";
    case ErrorKind::Cancelled: return "cancelled";
    case ErrorKind::NotFound: return "not-found";
    case ErrorKind::Permission: return "permission";
    case ErrorKind::NoSpace: return "no-space";
    case ErrorKind::Network: return "network";
    case ErrorKind::Verification: return "verification";
    case ErrorKind::Busy: return "busy";
    case ErrorKind::TimedOut: return "timed-out";
  }
  return "other";
}

UpdateLog::UpdateLog(Sink sink, Clock clock, long process_id) {
  if (!sink) return;
  state_ = std::make_shared<const Step::State>(
      Step::State{std::move(sink), clock ? std::move(clock) : Clock(std::chrono::system_clock::now),
                  process_id > 0 ? process_id : static_cast<long>(getpid())});
}

UpdateLog UpdateLog::in_file(const std::filesystem::path& file) {
  auto log = std::make_shared<system::AppendLog>(file);
  return UpdateLog([log](std::string_view line) { log->append(line); });
}

void UpdateLog::event(std::string_view name, LogFields fields) const {
  if (!state_) return;
  for (auto& field : fields) field.value = redact_text(field.value);
  state_->write(name, fields);
}

UpdateLog::Step::Step(std::shared_ptr<const State> log, std::string name)
    : log_(std::move(log)), name_(std::move(name)), start_(std::chrono::steady_clock::now()) {
  if (log_) log_->write("step-started", {{"name", name_}});
}

UpdateLog::Step::Step(Step&& other) noexcept
    : log_(std::move(other.log_)), name_(std::move(other.name_)), start_(other.start_), open_(other.open_) {
  other.open_ = false;
}

UpdateLog::Step::~Step() {
  if (open_) finish("abandoned", {});
}

void UpdateLog::Step::finish(std::string_view result, LogFields extra) {
  if (!open_) return;
  open_ = false;
  if (!log_) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
  LogFields fields{{"name", name_}, {"ms", std::to_string(ms.count())}, {"result", std::string(result)}};
  for (auto& field : extra) fields.push_back(std::move(field));
  log_->write("step-ended", fields);
}

void UpdateLog::Step::ended() { finish("ok", {}); }

const Error& UpdateLog::Step::failed(const Error& error) {
  finish("failed", {{"kind", std::string(error_kind_name(error.kind))}, {"text", update_log_detail::text_of(error)}});
  return error;
}

UpdateLog::Step UpdateLog::step(std::string_view name) const { return Step(state_, std::string(name)); }

void UpdateLog::check_started(bool manual) const { event("check-started", {{"asked", manual ? "menu" : "silent"}}); }

void UpdateLog::manifest_fetched(std::string_view url, long status, std::uint64_t bytes) const {
  event("manifest-fetched",
        {{"url", std::string(url)}, {"status", std::to_string(status)}, {"bytes", std::to_string(bytes)}});
}

void UpdateLog::up_to_date() const { event("up-to-date"); }

void UpdateLog::found(std::string_view version, std::string_view current_version) const {
  event("found", {{"version", std::string(version)}, {"current", std::string(current_version)}});
}

void UpdateLog::not_offered(std::string_view version, std::string_view reason) const {
  event("not-offered", {{"version", std::string(version)}, {"reason", std::string(reason)}});
}

void UpdateLog::answered(std::string_view version, bool yes) const {
  event("answered", {{"version", std::string(version)}, {"answer", yes ? "yes" : "no"}});
}

void UpdateLog::fetched(std::string_view what, std::uint64_t bytes, std::string_view url) const {
  event("fetched", {{"what", std::string(what)}, {"bytes", std::to_string(bytes)}, {"url", std::string(url)}});
}

void UpdateLog::resumed(std::string_view url, std::uint64_t from, const Error& why) const {
  event("resumed", {{"url", std::string(url)},
                    {"from", std::to_string(from)},
                    {"kind", std::string(error_kind_name(why.kind))},
                    {"after", why.message}});
}

void UpdateLog::fell_back_to_archive(const Error& reason) const {
  event("fell-back-to-archive", {{"kind", std::string(error_kind_name(reason.kind))}, {"reason", reason.message}});
}

void UpdateLog::administrator_step(std::string_view reported) const {
  event("administrator-step", {{"reached", std::string(reported)}});
}

void UpdateLog::installed(std::string_view version) const { event("installed", {{"version", std::string(version)}}); }

void UpdateLog::handover_started(std::string_view version) const {
  event("handover-started", {{"version", std::string(version)}});
}

void UpdateLog::verdict(std::string_view verdict, std::string_view version, std::string_view seen,
                        std::string_view what_happened) const {
  LogFields fields{{"verdict", std::string(verdict)}, {"version", std::string(version)}, {"seen", std::string(seen)}};
  if (!what_happened.empty()) fields.push_back({"what", std::string(what_happened)});
  event("verdict", std::move(fields));
}

void UpdateLog::rolled_back(std::string_view version, const Result<void>& outcome) const {
  if (outcome) {
    event("rolled-back", {{"version", std::string(version)}, {"result", "ok"}});
  } else {
    event("rolled-back", {{"version", std::string(version)},
                          {"result", "failed"},
                          {"kind", std::string(error_kind_name(outcome.error().kind))},
                          {"text", outcome.error().message}});
  }
}

void UpdateLog::told_ready(std::string_view version) const { event("told-ready", {{"version", std::string(version)}}); }

void UpdateLog::error(std::string_view during, const Error& error) const {
  event("error", {{"during", std::string(during)},
                  {"kind", std::string(error_kind_name(error.kind))},
                  {"text", error.message}});
}

}  // namespace korvanta::updater
