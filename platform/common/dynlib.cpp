#include "platform/common/dynlib.h"

#include <dlfcn.h>

namespace vesko::dynlib {

Library::Library(const char* soname) {
  handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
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
