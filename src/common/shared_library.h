// A library opened when it is first needed rather than by the loader before main: what the
// window's start does not use then costs the start nothing (neither its mapping nor its
// relocations, nor those of the libraries it pulls in).
#pragma once

#include <span>

#include "common/result.h"

namespace velmo {

struct SymbolSlot {
  const char* name;
  void** target;
};

// Names a function pointer to fill from the library.
template <class F>
SymbolSlot symbolSlot(const char* name, F*& fn) {
  static_assert(sizeof(F*) == sizeof(void*));
  return {name, reinterpret_cast<void**>(&fn)};
}

// Opens `soname` for the rest of the process (its symbols kept to whoever asked for them) and
// fills every slot; the error names the library, or the first call it lacks, and then no slot
// is to be used.
Status bindLibrary(const char* soname, std::span<const SymbolSlot> slots);

}  // namespace velmo
