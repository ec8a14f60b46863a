#include "platform/common/dynlib.h"

#include <dlfcn.h>

namespace vesko::dynlib {

Library::Library(const char* soname) {
  // Lazy: binding every function of a library's dependencies up front costs
  // more than a whole audio snapshot.
  handle_ = ::dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
}

void* Library::symbol(const char* name) {
  if (!handle_)
    return nullptr;
  void* p = ::dlsym(handle_, name);
  if (!p)
    complete_ = false;
  return p;
}

}  // namespace vesko::dynlib
