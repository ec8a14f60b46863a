// Every block the program's C++ code frees is wiped first: the parser, the
// strings and their growth all pass secrets through buffers that no caller
// can reach to wipe by hand. Sanitizer builds keep their own allocator.
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VESKO_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VESKO_OWN_ALLOCATOR 1
#endif
#endif

#ifndef VESKO_OWN_ALLOCATOR
namespace {
void* allocate(std::size_t n) {
  void* p = ::malloc(n ? n : 1);
  if (!p)
    throw std::bad_alloc();
  return p;
}
void release(void* p) noexcept {
  if (!p)
    return;
  ::explicit_bzero(p, ::malloc_usable_size(p));
  ::free(p);
}
}  // namespace

void* operator new(std::size_t n) {
  return allocate(n);
}
void* operator new[](std::size_t n) {
  return allocate(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return ::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return ::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  release(p);
}
#endif
