#pragma once
// The text of an operating-system error number, as every layer reports it.

#include <string>

namespace korvanta::system {

// "<description> (os error <number>)", for example "Permission denied (os error 13)".
std::string error_text(int error_number);

}  // namespace korvanta::system
