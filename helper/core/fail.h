#pragma once

#include <string_view>

namespace vesko {

// Writes message and a newline to standard error in one write, then ends the
// process with code.
[[noreturn]] void fail(int code, std::string_view message);

// Writes one diagnostic line to standard error without ending the process.
void diagnose(std::string_view message);

// Ends the process at once from any thread; the platform may note it first.
[[noreturn]] void exitProcess(int code);

}  // namespace vesko
