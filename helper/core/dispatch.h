#pragma once

#include "helper/core/entries.h"

namespace vesko {

// Checks the arguments (the process arguments without the program path) and
// hands them to the sub-command's entry. Never returns.
[[noreturn]] void dispatch(const Arguments& arguments);

}  // namespace vesko
