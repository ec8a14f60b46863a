#include <string.h>

#include "platform/secret_store/secret_store.h"

namespace vesko::platform {

void SecretBytes::assign(std::string_view bytes) {
  wipe();
  s_.reserve(bytes.size());
  s_.assign(bytes);
}

void SecretBytes::wipe() {
  // The whole buffer, not just the text: shorter texts leave old bytes behind.
  if (s_.capacity() > 0)
    ::explicit_bzero(s_.data(), s_.capacity());
  s_.clear();
}

}  // namespace vesko::platform
