// C libraries reached through a table of their functions, loaded on first use.
//
// Loading libpulse, libsecret, GLib or libsndfile costs 2 to 7 ms at process
// start each; a sub-command that never touches one must not pay for it. A
// wrapper lists its functions once with the types of the library's own
// header, so a mismatch fails to compile:
//
//   #define PULSE_FUNCTIONS(X) X(pa_context_new) X(pa_context_connect)
//   struct PulseApi { PULSE_FUNCTIONS(VESKO_DYNLIB_MEMBER) };
//   const PulseApi* pulse() {
//     static const auto* api = vesko::dynlib::load<PulseApi>("libpulse.so.0",
//         [](vesko::dynlib::Library& lib, PulseApi& a) {
//           PULSE_FUNCTIONS(VESKO_DYNLIB_RESOLVE) });
//     return api;  // nullptr when the library or a function is missing
//   }
#pragma once

#include <functional>

namespace vesko::dynlib {

class Library {
 public:
  explicit Library(const char* soname);
  bool ok() const { return handle_ != nullptr; }
  // False once any lookup has failed.
  bool complete() const { return ok() && complete_; }
  void* symbol(const char* name);

 private:
  void* handle_ = nullptr;
  bool complete_ = true;
};

// Opens soname, fills an Api with resolve and returns it for the life of the
// process, or nullptr when the library or any function is missing.
template <class Api>
const Api* load(const char* soname, const std::function<void(Library&, Api&)>& resolve) {
  Library lib(soname);
  if (!lib.ok())
    return nullptr;
  auto* api = new Api{};  // kept for the life of the process, like the library
  resolve(lib, *api);
  if (!lib.complete()) {
    delete api;
    return nullptr;
  }
  return api;
}

}  // namespace vesko::dynlib

#define VESKO_DYNLIB_MEMBER(name) decltype(&::name) name = nullptr;
#define VESKO_DYNLIB_RESOLVE(name) a.name = reinterpret_cast<decltype(&::name)>(lib.symbol(#name));
