// sway's IPC (the i3 protocol on $SWAYSOCK): the window tree and the outputs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/window_server/linux/desktop_windows.h"

namespace vesko::platform::sway {

// The views of a get_tree reply, front to back: fullscreen views first, then
// floating ones (the last raised first), then tiled ones; views that are not
// visible (another workspace, a tab behind, the scratchpad) after all that
// are. False when the text is no tree.
bool parseTree(std::string_view json, std::vector<desktop::Window>* windows);

// The active outputs of a get_outputs reply, in sway's order.
bool parseOutputs(std::string_view json, std::vector<desktop::Output>* outputs);

// Asks the compositor at socketPath for both at once, each reply bounded by
// timeoutMs and both by budgetMs. False with *error filled when either
// cannot be had; outputs untouched then.
// query tells what the list is read for: for numbers alone the outputs are
// not asked for (and left empty).
bool read(const std::string& socketPath,
          int timeoutMs,
          int budgetMs,
          const WindowQuery& query,
          std::vector<desktop::Window>* windows,
          std::vector<desktop::Output>* outputs,
          std::string* error);

}  // namespace vesko::platform::sway
