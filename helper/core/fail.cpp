#include "helper/core/fail.h"

#include <unistd.h>

#include <string>

#include "helper/core/emit.h"
#include "platform/process/process.h"

namespace vesko {

void diagnose(std::string_view message) {
  std::string line(message);
  if (line.empty() || line.back() != '\n')
    line += '\n';
  writeAll(STDERR_FILENO, line.data(), line.size());
}

void fail(int code, std::string_view message) {
  diagnose(message);
  exitProcess(code);
}

void exitProcess(int code) {
  platform::process().exit(code);
  __builtin_unreachable();
}

}  // namespace vesko
