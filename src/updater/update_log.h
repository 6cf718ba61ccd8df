#pragma once
// The update log: one line for each event of a check, an installation and its hand-over, in words a
// person can send when an update went wrong. A line is
//
//   <time, RFC 3339 in UTC to the millisecond> <process id> <event> [<name>=<value> ...]
//
// for example `2026-12-18T04:05:06.123Z 4242 step-ended name=download ms=1840 result=ok`. A value that
// holds a space, a quote, a backslash, "=" or a control character is written in double quotes, with `\"`,
// `\\`, `\n`, `\r`, `\t` and `\u00XX` inside. Every text that reaches a line goes through redact_text: a
// URL keeps its scheme, host, port and path, never a user, a password, a query or a fragment.
//
// An UpdateLog is a cheap value, copied to where the events happen; a default one writes nothing. It
// never fails what it logs: a line that cannot be written is lost (system/append_log.h).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace korvanta::updater {

struct LogField {
  std::string name;
  std::string value;
};
using LogFields = std::vector<LogField>;

// "2026-12-18T04:05:06.123Z".
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

// The line after its time and process id: the event, then each field as name=value (quoted as above).
std::string format_event(std::string_view event, const LogFields& fields);

// A URL as the log holds it: "https://user:secret@host:8443/a/b?token=x#top" is "https://host:8443/a/b".
std::string redact_url(std::string_view url);
// Every "<scheme>://..." in a text redacted as by redact_url; a URL ends at a space, a quote, a bracket,
// "<", ">", a backquote or a comma.
std::string redact_text(std::string_view text);
// A proxy as it is named to the updater, with or without a scheme ("user:secret@proxy:3128"), without its
// user and password.
std::string redact_proxy(std::string_view proxy);

// "network", "verification", ...: an error kind as the log names it.
std::string_view error_kind_name(ErrorKind kind);

class UpdateLog {
 public:
  using Sink = std::function<void(std::string_view line)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  UpdateLog() = default;
  explicit UpdateLog(Sink sink, Clock clock = std::chrono::system_clock::now, long process_id = 0);
  // The log in `file` (system::AppendLog, capped at about 1 MiB with one older file).
  static UpdateLog in_file(const std::filesystem::path& file);

  // Whether lines go anywhere.
  bool enabled() const { return static_cast<bool>(state_); }

  // A timed step: "step-started name=<name>" now, "step-ended name=<name> ms=<duration> result=ok" or
  // "result=failed" when it ends (ended, failed, or destroyed without either: then "result=abandoned").
  class Step {
   public:
    Step(Step&& other) noexcept;
    Step& operator=(Step&&) = delete;
    Step(const Step&) = delete;
    ~Step();
    void ended();
    // Returns the error, for `return step.failed(error);`.
    const Error& failed(const Error& error);
    // ended() or failed() by the outcome; returns it.
    template <typename T>
    const Result<T>& ended_with(const Result<T>& outcome) {
      if (outcome) ended();
      else failed(outcome.error());
      return outcome;
    }

   private:
    friend class UpdateLog;
    struct State;
    Step(std::shared_ptr<const State> log, std::string name);
    void finish(std::string_view result, LogFields extra);
    std::shared_ptr<const State> log_;
    std::string name_;
    std::chrono::steady_clock::time_point start_;
    bool open_ = true;
  };

  // Checks.
  void check_started(bool manual) const;
  void manifest_fetched(std::string_view url, long status, std::uint64_t bytes) const;
  void up_to_date() const;
  void found(std::string_view version, std::string_view current_version) const;
  // A silent check's version that is not offered: "failed-before", "declined", "phase-not-reached".
  void not_offered(std::string_view version, std::string_view reason) const;
  void answered(std::string_view version, bool yes) const;

  // Installation.
  [[nodiscard]] Step step(std::string_view name) const;
  // A download's whole: what it was ("archive", "patch"), its bytes, and from where.
  void fetched(std::string_view what, std::uint64_t bytes, std::string_view url) const;
  // A broken transfer taken up again: from the bytes on disk (`from` > 0) or from the start.
  void resumed(std::string_view url, std::uint64_t from, const Error& why) const;
  void fell_back_to_archive(const Error& reason) const;
  // What the administrator's step reported ("verified", "swapped", ...).
  void administrator_step(std::string_view reported) const;
  void installed(std::string_view version) const;

  // Hand-over.
  void handover_started(std::string_view version) const;
  void verdict(std::string_view verdict, std::string_view version, std::string_view seen,
               std::string_view what_happened = {}) const;
  void rolled_back(std::string_view version, const Result<void>& outcome) const;
  // This process was started by a hand-over and told the version that started it that it is ready.
  void told_ready(std::string_view version) const;

  // Any failure: "error during=<where> kind=<kind> text=<text>".
  void error(std::string_view during, const Error& error) const;

  // Any other event, for code that has one of its own; the values are redacted as every other.
  void event(std::string_view name, LogFields fields = {}) const;

 private:
  std::shared_ptr<const Step::State> state_;
};

}  // namespace korvanta::updater
