// Text rules that several sub-commands share.
#pragma once

#include <string>
#include <string_view>

namespace vesko {

// Full Unicode lower-casing in the root locale ("İX.APP" becomes "i̇x.app"),
// as bundle identifiers and their roots are compared. ASCII text is lowered
// without opening ICU; without ICU only the ASCII letters are lowered.
std::string lowercased(std::string_view text);

}  // namespace vesko
