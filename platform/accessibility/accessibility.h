// The accessibility layer: reading other applications' windows.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vesko::platform {

// Owned by the platform; lives until the process exits. Any thread.
class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // Whether this process may read other applications' user interface.
  virtual bool isProcessTrusted() = 0;

  // The titles of the windows of application pid, in the order of its window
  // list, at most maxWindows windows read; a window whose title cannot be
  // read, or is not text, is nullopt. nullopt when the window list cannot be
  // read. Text is valid UTF-8.
  virtual std::optional<std::vector<std::optional<std::string>>> windowTitles(
      pid_t pid,
      size_t maxWindows) = 0;
};

Accessibility& accessibility();

}  // namespace vesko::platform
