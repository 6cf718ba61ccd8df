#pragma once
// The text of an operating-system error number, as every layer reports it.

#include <string>
#include <string_view>

#include "common/result.h"

namespace korvanta::system {

// "<description> (os error <number>)", for example "Permission denied (os error 13)".
std::string error_text(int error_number);

// The kind of failure an error number is.
ErrorKind error_kind(int error_number);

// The error for an error number: its text and its kind.
Error os_error(int error_number);
// The same, preceded by what was being done: os_error(ENOSPC, "cannot write x") reads "cannot write x: No
// space left on device (os error 28)" and is of kind NoSpace.
Error os_error(int error_number, std::string_view doing);

}  // namespace korvanta::system
