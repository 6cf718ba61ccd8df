#pragma once
// A value or an error, carried upward until a flow turns it into words (std::expected arrives with C++23).

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace korvanta {

// What kind of failure an error is, for the callers that decide on it (a person's "Cancel" is no failure
// to report; a busy install may be tried again); the text alone is what a person reads.
enum class ErrorKind {
  Other,
  Cancelled,     // a person said no (the administrator prompt)
  NotFound,      // a file, a folder, an address that is not there
  Permission,    // not allowed: file modes, ownership, a refused prompt
  NoSpace,       // a full disk or quota
  Network,       // a connection, a proxy, a transfer that broke
  Verification,  // a signature, a hash, a version that does not hold
  Busy,          // another installation holds what this one needs
  TimedOut,      // what was waited for did not come within its limit
};

// An error travels as its display text; the text of an underlying service is passed on unchanged.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Other;
};

inline Error make_error(std::string message, ErrorKind kind = ErrorKind::Other) {
  return Error{std::move(message), kind};
}

// The same error, its text preceded by what was being done ("cannot write x: <text>"); the kind stays.
inline Error with_context(Error error, std::string_view doing) {
  error.message = std::string(doing) + ": " + error.message;
  return error;
}

// The same text as a failure of another kind: a check's own failure (a signature that does not
// decode, say) reported as the kind the caller answers for (a verification).
inline Error as_kind(Error error, ErrorKind kind) {
  error.kind = kind;
  return error;
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool ok_ = true;
};

inline Result<void> success() { return {}; }

}  // namespace korvanta
