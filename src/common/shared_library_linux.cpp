#include "common/shared_library.h"

#include <dlfcn.h>

#include <string>

namespace velmo {

Status bindLibrary(const char* soname, std::span<const SymbolSlot> slots) {
  // Local: nothing loaded later resolves against it by accident.
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    return makeError(std::string("cannot load ") + soname + ": " + (why ? why : "unknown error"));
  }
  for (const SymbolSlot& s : slots) {
    void* sym = ::dlsym(lib, s.name);
    if (!sym) {
      ::dlclose(lib);
      return makeError(std::string(soname) + " lacks " + s.name);
    }
    *s.target = sym;
  }
  return {};
}

}  // namespace velmo
